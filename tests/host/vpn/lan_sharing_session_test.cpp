// LAN sharing owned by the real VPN session (the real core and the real proxy-lease helper):
// the token of the session's connect admits the listener, and its disconnect ends it.
// Uses the fixed ports 2080/2081 and 12080.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/native_channel_router.h"
#include "host/vpn/core_process.h"
#include "host/vpn/lan_sharing_host.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/method_channel.h"
#include "vpn_host_test_support.h"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;
using channels::Value;
using testing::pumpUntil;

// Sent twice, as lanHostToken in the connect and as hostToken in the start request. The start is
// admitted on the session's own token, so both places must use this constant.
constexpr char kToken[] = "host-token-1";

// The host gets this offer as its whole interface list, and startArguments copies the id, address,
// prefix length and network id from it, so the request and the host's view cannot drift apart.
LanInterfaceOffer loopbackOffer() {
    return {"lo-test", "lo-test", "127.0.0.1", 8, "127.0.0.0/8", {"127.0.0.1"}};
}

// Port 12080 stands in both the inbound and the session entry, so change the two together. The
// document travels as text made by dump(), not as a nested value, and configWithoutLanJson is the
// same document that the test's connect sends.
Value startArguments(const std::string& sessionId) {
    const LanInterfaceOffer offer = loopbackOffer();
    const Value inbound = {{"listen", offer.address}, {"port", 12080}, {"protocol", "socks"},
                           {"settings", {{"udp", false}, {"auth", "noauth"}}}, {"tag", "lan-in"}};
    const Value document = {
        {"inbounds", Value::array({inbound})},
        {"outbounds", Value::array({Value{{"protocol", "freedom"}, {"tag", "proxy"}}})}};
    Value session = {{"id", sessionId},         {"interfaceId", offer.id},
                     {"address", offer.address}, {"prefixLength", offer.prefixLength},
                     {"networkId", offer.networkId}, {"port", 12080}};
    return {{"session", session},
            {"configJson", document.dump()},
            {"configWithoutLanJson", testing::directProxyDocument()},
            {"hostToken", kToken}};
}

// With the real VPN session (the real core and proxy-lease helper): the token of its connect
// admits the listener, and its disconnect ends the listener.
TEST(LanSharingSessionTest, TheConnectedSessionsTokenAdmitsTheListenerUntilItDisconnects) {
    if (!sentrel::test::runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
    // Checked before anything starts, because the same check at the end only says something about
    // this run if the ports were free to begin with.
    ASSERT_TRUE(testing::listenersFree()) << "something else listens on 2080 or 2081";
    ASSERT_FALSE(testing::ruleFilesDir().isEmpty()) << "ZORV_RULE_FILES_DIR is not set";
    // Declared before the router and the host, so it is destroyed after them and the session ends
    // while its helper still exists.
    testing::HelperInstallation helper;
    ASSERT_TRUE(helper.start());
    NativeChannelRouter router;
    VpnBridgeHost host{router, helper.hostOptions(),
                       [] { return std::vector<LanInterfaceOffer>{loopbackOffer()}; }};
    channels::HostMessenger app{router.messenger()};
    channels::MethodChannel channel(kVpnBridgeChannel, app);

    const Value connect = {{"configJson", testing::directProxyDocument()},
                           {"serverName", "Direct"},
                           {"assetDir", testing::ruleFilesDir().toStdString()},
                           {"lanHostToken", kToken}};
    async::runTask(channel.invoke("connect", connect), 10s);
    // The return of the connect call is not taken as proof of a running session. The state is
    // polled, so the start request below is made only with a connected owner.
    ASSERT_TRUE(pumpUntil([&] { return host.session().status()["state"] == "connected"; }))
        << host.session().status().dump();

    async::runTask(channel.invoke("startLanSharing", startArguments("session-f")), 15s);
    EXPECT_EQ(async::runTask(channel.invoke("getLanStatus"), 10s)["state"], "listening");

    async::runTask(channel.invoke("disconnect"), 10s);
    ASSERT_TRUE(pumpUntil([&] { return host.session().status()["state"] == "disconnected"; }));
    const Value status = async::runTask(channel.invoke("getLanStatus"), 10s);
    EXPECT_EQ(status["state"], "off");
    // The status still names the session that ended, which ties the reason and the revocation to
    // that one.
    EXPECT_EQ(status["sessionId"], "session-f");
    EXPECT_EQ(status["reason"], "ownerDisconnected");
    EXPECT_EQ(status["revoked"], true);
    // Polled rather than read once, which leaves the port time to close after the status already
    // says off.
    EXPECT_TRUE(pumpUntil([] { return !CoreProcess::loopbackPortAccepts(kLanSharingPort); }));
    EXPECT_TRUE(testing::listenersFree());
}

}  // namespace
}  // namespace zorv::host
