// The app's VPN bridge against the development host's native side, over the real seam: the
// host reports a stopped session and refuses, as not implemented, everything it cannot do.

#include <gtest/gtest.h>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "host/native_channel_router.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/platform_exception.h"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;

class VpnBridgeHostTest : public ::testing::Test {
protected:
    VpnBridgeHostTest() { VpnBridgeHost::serve(router); }
    ~VpnBridgeHostTest() override { bridge.dispose(); }

    NativeChannelRouter router;
    channels::HostMessenger app{router.messenger()};
    vpn::VpnBridgeImpl bridge{async::Clock::system(), app, false};
};

TEST_F(VpnBridgeHostTest, ReportsAStoppedSession) {
    const auto status = async::runTask(bridge.getStatus(), 10s);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->state, vpn::VpnState::disconnected);
    EXPECT_EQ(status->nativeStopped, std::optional<bool>(true));
}

TEST_F(VpnBridgeHostTest, RefusesToConnectAsNotImplemented) {
    vpn::VpnConnectRequest request;
    request.configJson = "{}";
    request.serverName = "node";
    request.assetDir = "/tmp";
    EXPECT_THROW(async::runTask(bridge.connect(request), 10s), channels::MissingPluginException);
}

}  // namespace
}  // namespace zorv::host
