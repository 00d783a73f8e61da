// The app's VPN bridge against the host's native VPN side, over the real seam, with no helper
// configured: every served method's answer and every refusal by code, and nothing started.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "host/native_channel_router.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/platform_exception.h"
#include "vpn_host_test_support.h"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;
using channels::Value;

// Joins both ends of the channel in one process: the app's bridge and raw method calls go through
// the same messenger and router to the host. A fresh set is built for each test, so no state
// carries over.
class VpnBridgeHostTest : public ::testing::Test {
protected:
    // The destructor body runs before the members are destroyed, so the bridge is disposed while
    // the messenger, host and router it works through still exist.
    ~VpnBridgeHostTest() override { bridge.dispose(); }

    // The code a channel call fails with; "" when it succeeds.
    std::string codeOf(const std::string& method, std::optional<Value> arguments) {
        channels::MethodChannel channel(kVpnBridgeChannel, app);
        try {
            // Absent arguments and an empty object are different inputs: std::nullopt calls invoke
            // without an argument, while Value::object() is sent as a value.
            if (arguments) {
                async::runTask(channel.invoke(method, *arguments), 10s);
            } else {
                async::runTask(channel.invoke(method), 10s);
            }
        } catch (const channels::PlatformException& failure) {
            return failure.code();
        }
        // An accepted call gives "", which matches none of the expected codes, so a refusal case
        // fails if the host takes the call. Exceptions other than PlatformException are not turned
        // into a code and leave this function.
        return {};
    }

    // The order matters: the host and the messenger are built from the router, and the bridge from
    // the messenger. Destruction runs the other way round.
    NativeChannelRouter router;
    VpnBridgeHost host{router, VpnHostOptions{}};
    channels::HostMessenger app{router.messenger()};
    vpn::VpnBridgeImpl bridge{async::Clock::system(), app, false};
};

TEST_F(VpnBridgeHostTest, AnswersEveryServedMethodWithoutAHelper) {
    const auto status = async::runTask(bridge.getStatus(), 10s);
    EXPECT_EQ(status->state, vpn::VpnState::disconnected);
    // Compared as an optional, so a status that leaves the field out fails just as one that says
    // false does.
    EXPECT_EQ(status->nativeStopped, std::optional<bool>(true));

    // Without a helper, prepare answers false instead of failing, whereas connect in the next test
    // is refused with a code.
    EXPECT_FALSE(async::runTask(bridge.prepare({"t", "b", "c", "x"}), 10s));
    EXPECT_NO_THROW(async::runTask(bridge.setMode("proxy"), 10s));
    EXPECT_NO_THROW(async::runTask(bridge.pingRoutes({"203.0.113.1"}, true), 10s));
    EXPECT_EQ(async::runTask(bridge.getTrafficStats(), 10s), std::nullopt);
    EXPECT_EQ(async::runTask(bridge.pingNode("203.0.113.1", 443), 10s), std::nullopt);
    // No system-proxy stand-in configured: nothing another owner could have left on.
    channels::MethodChannel channel(kVpnBridgeChannel, app);
    // Asked over the raw channel, so the check is on the value the host sends rather than on the
    // bridge's reading of it.
    const Value external = async::runTask(channel.invoke("hasExternalMacNetworkSettings"), 10s);
    EXPECT_EQ(external, Value(false));
    // The id belongs to no session, yet the call is answered with the current status rather than
    // an error.
    const auto failedOpen = async::runTask(
        bridge.failOpenProxy("SOME-ID", "mac_proxy_health_failed", std::nullopt), 10s);
    EXPECT_EQ(failedOpen->state, vpn::VpnState::disconnected);
    // No cleanup is owed here, so a quit is turned down both without a request id and with an
    // unknown one.
    EXPECT_FALSE(async::runTask(bridge.quitWithPendingProxyCleanup(std::nullopt), 10s));
    EXPECT_FALSE(async::runTask(bridge.quitWithPendingProxyCleanup(std::string("Q")), 10s));
    EXPECT_FALSE(async::runTask(bridge.cancelPendingProxyQuit("Q"), 10s));
    // An owned stop with nothing running is still confirmed for its owner.
    vpn::VpnDisconnectRequest stop;
    stop.requestId = "R1";
    stop.parentStartId = "S1";
    EXPECT_NO_THROW(async::runTask(bridge.disconnect(stop), 10s));
}

TEST_F(VpnBridgeHostTest, RefusesByCodeAndStartsNothing) {
    const std::string rules = testing::ruleFilesDir().toStdString();
    // Starts from complete arguments and lets the case spoil one thing, so a refusal can be traced
    // to that change. For example, erasing serverName leaves a valid configJson and assetDir.
    const auto connectArgs = [&](const std::function<void(Value&)>& change) {
        Value args = {{"configJson", testing::directProxyDocument()},
                      {"serverName", "n"},
                      {"assetDir", rules}};
        change(args);
        return args;
    };
    struct Case {
        const char* name;
        std::string method;
        std::optional<Value> arguments;
        const char* code;
    };
    // The first case changes nothing, so its complete arguments get past the argument checks and
    // fail on the missing helper. The malformed connects expect vpn_invalid_arguments although the
    // helper is missing for them too, which pins that arguments are checked first.
    const std::vector<Case> cases = {
        {"no helper", "connect", connectArgs([](Value&) {}), "mac_proxy_helper_unavailable"},
        {"connect without arguments", "connect", std::nullopt, "vpn_invalid_arguments"},
        {"a document that is no text", "connect",
         connectArgs([](Value& a) { a["configJson"] = 1; }), "vpn_invalid_arguments"},
        {"no server name", "connect", connectArgs([](Value& a) { a.erase("serverName"); }),
         "vpn_invalid_arguments"},
        {"an unknown mode", "setMode", Value{{"mode", "bridge"}}, "vpn_invalid_mode"},
        {"fail-open without its session", "failOpenProxy", Value{{"reason", "r"}},
         "vpn_invalid_arguments"},
        {"a quit cancel without its request", "cancelPendingProxyQuit", Value::object(),
         "vpn_invalid_arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf(c.method, c.arguments), c.code);
    }
    // Looked at once after all the cases, so a listener left behind by any of the refused connects
    // would show here.
    EXPECT_TRUE(testing::listenersFree());
}

}  // namespace
}  // namespace zorv::host
