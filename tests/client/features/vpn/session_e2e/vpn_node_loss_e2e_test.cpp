// A node whose server dies while the session is connected, end to end in proxy mode: the app's
// own connection checks aimed at the demo servers' check server (as a development run without
// internet aims them), the app's document from the real builder, the real host side, core and
// proxy-lease helper, and the real shadowsocks server, killed with SIGKILL. The checks must go
// through the node, so that the health monitor notices the loss, the controller shows that it
// is recovering and restarts the tunnel; the session comes back with the server, and without
// it the user's proxy settings are given back while the error stays shown.
// Holds the fixed loopback listener ports 2080 and 2081.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/shared/network/check_endpoint_override.h"
#include "host/vpn/proxy_session.h"
#include "platform/json/json_write.h"
#include "support/scratch_dir.h"
#include "tests/host/vpn/vpn_host_test_support.h"
#include "tests/support/demo_servers.h"
#include "tests/support/vpn_world_fixture.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using subscription::ProxyNodePtr;
using subscription::ProxyProtocol;
using ::zorv::testing::describe;
using ::zorv::testing::isConnected;
using ::zorv::testing::isDisconnected;
using ::zorv::testing::VpnWorldFixture;

// Bounded waits for conditions (never timing checks).
constexpr auto kTaskLimit = 90s;
constexpr auto kPublishedLimit = 60s;
constexpr auto kCleanupLimit = 30s;
// The connected health monitor checks every 20 s and acts on the third failure in a row; each
// check may take its 8 s.
constexpr auto kLossNoticedLimit = 110s;
// A restart of the reconnect cycle: its check, then teardown and connect within 35 s.
constexpr auto kRestartLimit = 60s;
// The cycle retries 20 s after a restart whose start-up check failed, then restarts and checks
// again 4 s after that restart.
constexpr auto kRecoveredLimit = 100s;

const char* const kNodeProtocol = "shadowsocks";

bool isRecoveringLoss(const VpnStatus& status) {
    return status.state == VpnState::error && status.isRecovering;
}

class VpnNodeLossE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sentrel::test::runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        ::zorv::testing::VpnWorldOptions options;
        options.appChecks = true;
        world_ = VpnWorldFixture::start({}, options);
        const auto refused = world_->signIn();
        ASSERT_FALSE(refused) << *refused;
        const auto catalog = world_->loadCatalog();
        ASSERT_TRUE(catalog.nodes);
    }
    void TearDown() override { world_.reset(); }

    VpnNotifier& controller() { return *world_->controller(); }

    // One round of the connected health monitor's probe (any listener, 8 s), as it runs now.
    bool healthRoundPasses() {
        const auto probe = world_->container().read(macProxyConnectedHealthProbeFactoryProvider)();
        return ::zorv::testing::runUntilDone(probe->run(), kTaskLimit);
    }

    std::string hostRun() { return world_->hostSession().status().value("coreInstanceId", ""); }
    bool hostConnected() {
        return world_->hostSession().status().value("state", "") == "connected";
    }

    std::unique_ptr<VpnWorldFixture> world_;
};

TEST_F(VpnNodeLossE2eTest, ALostNodeIsRecoveredWhenItsServerReturnsAndElseGivesTheProxyBack) {
    ASSERT_TRUE(checkEndpointOverride());
    auto& servers = world_->servers();
    auto& helper = world_->helper();
    const ProxyNodePtr node = world_->catalogNode(ProxyProtocol::shadowsocks);
    ASSERT_TRUE(node);

    world_->select(node);
    world_->waitOutToggleDebounce();
    world_->clearPublications();
    ::zorv::testing::runUntilDone(controller().toggle(), kTaskLimit);
    ASSERT_TRUE(world_->waitForPublished(isConnected, kPublishedLimit))
        << describe(world_->publications());
    EXPECT_TRUE(helper.pointsAtListeners());
    const std::size_t answeredBefore = servers.check().checksAnswered();
    ASSERT_TRUE(healthRoundPasses());
    EXPECT_GT(servers.check().checksAnswered(), answeredBefore);

    // ---- the node's server dies: the core lives on, the checks fail through it.
    const std::string firstRun = hostRun();
    const qint64 firstCore = world_->corePid();
    ASSERT_GT(firstCore, 0);
    world_->clearPublications();
    servers.killServer(kNodeProtocol);
    EXPECT_FALSE(healthRoundPasses()) << "a check passed without the node: it went around it";
    EXPECT_FALSE(host::testing::processGone(firstCore));
    EXPECT_TRUE(hostConnected());

    // Noticed within the monitor's window: the recovering error, then the cycle's restart.
    ASSERT_TRUE(world_->waitForPublished(isRecoveringLoss, kLossNoticedLimit))
        << describe(world_->publications());
    EXPECT_EQ(world_->published()->errorMessage,
              std::optional<std::string>("connectivity_verification_failed"));
    EXPECT_EQ(world_->published()->serverName, std::optional<std::string>(node->label()));
    EXPECT_TRUE(::zorv::testing::waitUntil(
        [&] { return host::testing::processGone(firstCore) && hostRun() != firstRun; },
        kRestartLimit))
        << "the reconnect cycle did not restart the tunnel";

    // ---- the server returns: the cycle brings the session back by itself.
    servers.restartServer(kNodeProtocol);
    const bool recovered = ::zorv::testing::waitUntil(
        [&] {
            const VpnStatusPtr shown = world_->published();
            return shown && isConnected(*shown) && hostConnected() && !hostRun().empty() &&
                   hostRun() != firstRun;
        },
        kRecoveredLimit);
    ASSERT_TRUE(recovered) << "published after the kill:" << describe(world_->publications());
    EXPECT_TRUE(helper.pointsAtListeners());
    EXPECT_TRUE(world_->carriesPage(world_->fetchPage(true)));
    EXPECT_TRUE(healthRoundPasses());

    // ---- the server dies again and stays away: the error stays shown while the cycle goes on,
    // and between its restarts the user's own proxy settings are back.
    const std::string secondRun = hostRun();
    world_->clearPublications();
    servers.killServer(kNodeProtocol);
    ASSERT_TRUE(world_->waitForPublished(isRecoveringLoss, kLossNoticedLimit))
        << describe(world_->publications());
    const bool givenBack = ::zorv::testing::waitUntil(
        [&] {
            const VpnStatusPtr shown = world_->published();
            return shown && isRecoveringLoss(*shown) && hostRun() != secondRun &&
                   helper.settingsBytes() == world_->baselineSettings() &&
                   helper.helperStatus().value("state", "") == "idle";
        },
        kRestartLimit);
    EXPECT_TRUE(givenBack) << "published after the second kill:" << describe(world_->publications())
                           << "\nhelper: " << helper.helperStatus().dump();
    EXPECT_EQ(world_->published()->errorMessage,
              std::optional<std::string>("connectivity_verification_failed"));
    EXPECT_FALSE(world_->firstPublication(isConnected)) << describe(world_->publications());

    // The user's stop ends the recovery and leaves nothing behind.
    ::zorv::testing::runUntilDone(controller().disconnect(), kTaskLimit);
    EXPECT_TRUE(world_->waitForPublished(isDisconnected, kPublishedLimit))
        << describe(world_->published());
    EXPECT_TRUE(::zorv::testing::waitUntil(
        [&] { return helper.settingsBytes() == world_->baselineSettings(); }, kCleanupLimit));
    EXPECT_EQ(helper.helperStatus().value("state", ""), "idle");
    EXPECT_TRUE(::zorv::testing::waitUntil(
        [&] { return world_->coreProcesses().empty() && host::testing::listenersFree(); },
        kCleanupLimit));
}

}  // namespace
}  // namespace zorv::vpn
