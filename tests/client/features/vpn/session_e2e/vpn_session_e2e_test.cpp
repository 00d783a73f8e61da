// The session controller end to end in proxy mode: the app's container signed in at the
// account service stand-in and holding its real node catalog, the controller driving the host's
// VPN side in-process over the app's bridge (the real core, the real proxy-lease helper), and
// real servers of every protocol. Its probes' targets are a local HTTPS server and a local DNS
// server that only the tunnel leads to. Holds the fixed loopback listener ports 2080 and 2081.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "host/vpn/proxy_session.h"
#include "platform/json/json_write.h"
#include "support/scratch_dir.h"
#include "tests/host/vpn/vpn_host_test_support.h"
#include "tests/support/demo_servers.h"
#include "tests/support/dns_tcp_test_server.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_test_peers.h"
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
// A killed core is noticed by the native status drop at once, or by the proxy health monitor
// (a check every 20 s, acting after three failures in a row), then reconnected.
constexpr auto kRecoveryLimit = 150s;

std::string describe(const std::vector<channels::Value>& statuses) {
    std::ostringstream text;
    for (const auto& status : statuses) text << "\n  " << json::writeCompact(status);
    return text.str();
}

class VpnSessionE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sentrel::test::runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        world_ = VpnWorldFixture::start();
        const auto refused = world_->signIn();
        ASSERT_FALSE(refused) << *refused;
        const auto catalog = world_->loadCatalog();
        ASSERT_TRUE(catalog.nodes);
        ASSERT_EQ(catalog.nodes->size(), world_->servers().servers().size());
    }
    void TearDown() override { world_.reset(); }

    VpnNotifier& controller() { return *world_->controller(); }

    // The user's way: the node chosen in the catalog, then the power button.
    void connectWithPowerButton(const ProxyNodePtr& node) {
        world_->select(node);
        world_->waitOutToggleDebounce();
        world_->clearPublications();
        ::zorv::testing::runUntilDone(controller().toggle(), kTaskLimit);
    }

    void disconnect() {
        ::zorv::testing::runUntilDone(controller().disconnect(), kTaskLimit);
        EXPECT_TRUE(world_->waitForPublished(isDisconnected, kPublishedLimit))
            << describe(world_->published());
    }

    // The user's settings are back byte for byte, the helper holds no lease and no core of this
    // world runs any more.
    void expectNothingLeft() {
        auto& helper = world_->helper();
        EXPECT_TRUE(::zorv::testing::waitUntil(
            [&] { return helper.settingsBytes() == world_->baselineSettings(); }, kCleanupLimit));
        EXPECT_EQ(helper.settingsBytes(), world_->baselineSettings());
        EXPECT_EQ(helper.helperStatus().value("state", ""), "idle");
        EXPECT_FALSE(helper.journalExists());
        EXPECT_TRUE(::zorv::testing::waitUntil(
            [&] { return world_->coreProcesses().empty() && host::testing::listenersFree(); },
            kCleanupLimit))
            << world_->coreProcesses().size() << " core process(es) left";
        EXPECT_EQ(world_->corePid(), 0);
    }

    void expectPagesThroughBothListeners() {
        const std::string viaSocks = world_->fetchPage(true);
        EXPECT_TRUE(world_->carriesPage(viaSocks)) << viaSocks;
        const std::string viaHttp = world_->fetchPage(false);
        EXPECT_TRUE(world_->carriesPage(viaHttp)) << viaHttp;
    }

    // The probes the controller is given (targets on loopback, behind the tunnel) pass through
    // the running session: its proof can only fail for a reason of its own.
    void expectProbesPassThroughTheTunnel() {
        const auto listeners = world_->container().read(macProxyHealthProbeFactoryProvider)();
        const bool bothListeners = ::zorv::testing::runUntilDone(listeners->run(), kTaskLimit);
        std::string endpoints;
        if (const auto result = listeners->lastResult()) {
            for (const auto& endpoint : result->endpoints) {
                endpoints += " " + std::string(wireName(endpoint.listener)) + "/" +
                             endpoint.target + ":" + std::string(wireName(endpoint.outcome)) + "@" +
                             std::string(wireName(endpoint.phase));
            }
        }
        EXPECT_TRUE(bothListeners) << endpoints;
        const auto connectivity = world_->container().read(connectivityProbeProvider);
        const ProbeOutcome outcome = ::zorv::testing::runUntilDone(
            connectivity->run({}, {}, true, ::zorv::testing::kCoreSocksPort), kTaskLimit);
        EXPECT_EQ(probeOutcomeName(outcome), probeOutcomeName(ProbeOutcome::tunnelOk));
    }

    std::string hostCoreInstanceId() {
        return world_->hostSession().status().value("coreInstanceId", "");
    }

    std::unique_ptr<VpnWorldFixture> world_;
};

TEST_F(VpnSessionE2eTest, EveryProtocolIsProvenThroughTheTunnelAndGivesTheSettingsBack) {
    for (const ProxyProtocol protocol : {ProxyProtocol::shadowsocks, ProxyProtocol::vmess,
                                         ProxyProtocol::vless, ProxyProtocol::trojan}) {
        SCOPED_TRACE(std::string(subscription::wireName(protocol)));
        const ProxyNodePtr node = world_->catalogNode(protocol);
        ASSERT_TRUE(node);
        const std::size_t probedBefore = world_->probeTarget().requestCount();
        const std::size_t queriedBefore = world_->dnsTarget().queryCount();

        connectWithPowerButton(node);
        ASSERT_TRUE(world_->waitForPublished(isConnected, kPublishedLimit))
            << describe(world_->publications());
        EXPECT_EQ(world_->published()->serverName, std::optional<std::string>(node->label()));
        // A probe reached its target, which only the tunnel leads to, before the session was
        // shown as connected: the listeners' HTTPS page when the proxy session already said
        // connected at the first look, else the DNS question through the SOCKS listener.
        const auto shown = world_->firstPublication(isConnected);
        ASSERT_TRUE(shown);
        EXPECT_GT(shown->probeRequests + shown->dnsQueries, probedBefore + queriedBefore)
            << "connected was published before any probe crossed the tunnel";
        EXPECT_TRUE(world_->helper().pointsAtListeners());
        expectPagesThroughBothListeners();
        expectProbesPassThroughTheTunnel();

        disconnect();
        expectNothingLeft();
    }
}

// Separate from the rest: the controller must bring a killed core back by itself.
TEST_F(VpnSessionE2eTest, ACoreKilledWhileConnectedIsReconnectedWithoutTheUser) {
    const ProxyNodePtr node = world_->catalogNode(ProxyProtocol::vmess);
    ASSERT_TRUE(node);
    connectWithPowerButton(node);
    ASSERT_TRUE(world_->waitForPublished(isConnected, kPublishedLimit))
        << describe(world_->publications());
    const std::string killedRun = hostCoreInstanceId();
    const qint64 killedPid = world_->corePid();
    ASSERT_GT(killedPid, 0);

    world_->clearHostStatuses();
    world_->clearPublications();
    ASSERT_EQ(::kill(static_cast<pid_t>(killedPid), SIGKILL), 0);

    // Back when the host runs a new core and the controller, after the kill, showed the
    // session connected again.
    const bool recovered = ::zorv::testing::waitUntil(
        [&] {
            const VpnStatusPtr shown = world_->published();
            const std::string run = hostCoreInstanceId();
            return shown && isConnected(*shown) && world_->firstPublication(isConnected) &&
                   !run.empty() && run != killedRun &&
                   world_->hostSession().status().value("state", "") == "connected";
        },
        kRecoveryLimit);
    EXPECT_TRUE(recovered) << "host statuses after the kill:" << describe(world_->hostStatuses())
                           << "\npublished after the kill:" << describe(world_->publications());
    EXPECT_TRUE(host::testing::processGone(killedPid));
    if (recovered) {
        EXPECT_TRUE(world_->helper().pointsAtListeners());
        expectPagesThroughBothListeners();
    }

    disconnect();
    expectNothingLeft();
}

}  // namespace
}  // namespace zorv::vpn
