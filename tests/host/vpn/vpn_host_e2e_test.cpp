// The app's VPN bridge end to end through the host's channel router, with the real core, the
// real proxy-lease helper and real servers of every protocol: a page through both listeners,
// the user's settings back byte for byte after each session, a core killed and a host killed
// while connected, what the core cannot run, a connect while connected and a disconnect while
// connecting. Holds the fixed loopback listener ports 2080 and 2081.
//
// The page lives on loopback, which the app's documents send directly: the test takes that one
// rule out of each document, so that a page that arrives has crossed the tunnel.

#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/subscription/repositories/subscription_repository.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "host/native_channel_router.h"
#include "host/vpn/proxy_session.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_write.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "tests/support/demo_servers.h"
#include "tests/support/net_test_peers.h"
#include "vpn_host_test_support.h"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;
using testing::HelperInstallation;
using testing::pumpUntil;
using vpn::VpnState;
using vpn::VpnStatusPtr;

// Both port numbers are written out again in listenersFree and pointsAtListeners, so a change here
// has to be made there as well.
constexpr std::uint16_t kSocksPort = 2080;
constexpr std::uint16_t kHttpPort = 2081;
constexpr const char* kPageHost = "127.0.0.1";

// The link goes through the app's own subscription parser, so each test starts from the node a
// user would get by importing it. The node is returned by value because the list that holds it
// ends with this call.
subscription::ProxyNode nodeOf(const ::zorv::testing::DemoServer& server) {
    const subscription::NodeList nodes =
        subscription::SubscriptionRepository::parse(server.shareLink);
    EXPECT_EQ(nodes->size(), 1u) << server.shareLink;
    return *nodes->front();
}


// A final state alone is not enough: nativeStopped has to be true as well, and a missing flag
// counts as false. An error reported while the native side is still stopping therefore keeps a
// wait going. A null status is not stopped.
bool stopped(const VpnStatusPtr& status) {
    return status &&
           (status->state == VpnState::disconnected || status->state == VpnState::error) &&
           status->nativeStopped.value_or(false);
}

// App and host live in this one process and talk through router_, while the helper, the core and,
// in one test, a second host are processes of their own. Members are destroyed in reverse order of
// declaration, so the bridge and messenger go before the host, the host before the router, and the
// helper installation last.
class VpnHostE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sentrel::test::runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        ASSERT_TRUE(testing::listenersFree()) << "something else listens on 2080 or 2081";
        ASSERT_FALSE(testing::ruleFilesDir().isEmpty()) << "ZORV_RULE_FILES_DIR is not set";
        ASSERT_TRUE(helper_.start());
        // Taken once the helper answers and before any session exists; every later comparison of
        // the settings is against these bytes.
        baseline_ = helper_.settingsBytes();
        // On ports of their own, so that no other test's fixed ports matter.
        servers_ = ::zorv::testing::DemoServers::startOnFreePorts();
        // The core, a child of this process, trusts the trojan server's test authority.
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(servers_->caFile()));
        // The host takes the router before the bridge subscribes, which is the first call the app
        // side sends through it.
        host_ = std::make_unique<VpnBridgeHost>(router_, helper_.hostOptions());
        statuses_ = bridge_.subscribeStatus(
            [this](const VpnStatusPtr& status) { events_.push_back(status); });
    }
    // GoogleTest runs this even when SetUp skipped or failed, with host_ and servers_ still null,
    // so it may touch only members that exist from construction.
    void TearDown() override {
        bridge_.dispose();
        // The stream's "cancel" is answered through the event loop; let the answer arrive.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Asks the host through the channel each time instead of reading events_, so a wait built on
    // it sees the present state and not the last event delivered.
    VpnStatusPtr status() { return async::runTask(bridge_.getStatus(), 30s); }

    // Prepares and connects the document; the session's coreInstanceId once it is connected.
    std::string connect(const std::string& document) {
        EXPECT_TRUE(async::runTask(bridge_.prepare({"t", "b", "c", "x"}), 30s));
        vpn::VpnConnectRequest request;
        request.configJson = document;
        request.serverName = "Demo";
        request.assetDir = testing::ruleFilesDir().toStdString();
        request.cause = "manual_connect";
        // The answer to connect does not mean that the session is up, which is why the state is
        // polled afterwards.
        async::runTask(bridge_.connect(request), 30s);
        VpnStatusPtr now;
        // A start that fails also ends the wait, so the check below prints the host's error
        // message at once instead of after the full time limit.
        EXPECT_TRUE(pumpUntil([&] {
            now = status();
            return now->state == VpnState::connected || stopped(now);
        }));
        EXPECT_EQ(now->state, VpnState::connected) << now->errorMessage.value_or("");
        return now->coreInstanceId.value_or("");
    }

    // The disconnect call may be answered before everything is down, so the state is polled until
    // it is final. The status that ended the wait is returned, for checks on how the session
    // ended.
    VpnStatusPtr disconnectAndWait() {
        async::runTask(bridge_.disconnect({}), 30s);
        VpnStatusPtr now;
        EXPECT_TRUE(pumpUntil([&] { return stopped(now = status()); }));
        return now;
    }

    // The user's settings are back byte for byte, the helper holds no lease and no core runs.
    void expectNothingLeft(qint64 corePid) {
        // Settings, lease and journal are checked without waiting: a status that says stopped
        // before they are done must fail here. Only the process and its ports are given time to
        // go. A pid of 0 counts as gone.
        EXPECT_EQ(helper_.settingsBytes(), baseline_);
        EXPECT_EQ(helper_.helperStatus().value("state", ""), "idle");
        EXPECT_FALSE(helper_.journalExists());
        EXPECT_TRUE(
            pumpUntil([&] { return testing::processGone(corePid) && testing::listenersFree(); }));
    }

    // The page through one listener.
    std::string fetch(bool socks) {
        return socks ? ::zorv::testing::fetchThroughSocks5(kSocksPort, kPageHost,
                                                           servers_->pagePort(), demo::kPagePath)
                     : ::zorv::testing::fetchThroughHttpProxy(
                           kHttpPort, kPageHost, servers_->pagePort(), demo::kPagePath);
    }
    // The search limited to position 0 is a prefix test. The status line and the whole body are
    // compared; the headers between them are not.
    bool carriesPage(const std::string& response) const {
        return response.rfind("HTTP/1.1 200 ", 0) == 0 && response.ends_with(servers_->pageBody());
    }

    // The runner is admitted because one test runs the host inside that program;
    // HelperInstallation adds this test's own executable itself.
    HelperInstallation helper_{{VPN_HOST_RUNNER_BINARY}};
    std::string baseline_;
    std::unique_ptr<::zorv::testing::DemoServers> servers_;
    NativeChannelRouter router_;
    std::unique_ptr<VpnBridgeHost> host_;
    channels::HostMessenger app_{router_.messenger()};
    vpn::VpnBridgeImpl bridge_{async::Clock::system(), app_, false};
    async::Subscription statuses_;
    // Filled in order of arrival and never cleared, so a test with several sessions has to
    // remember where its current one began.
    std::vector<VpnStatusPtr> events_;
};

TEST_F(VpnHostE2eTest, EveryProtocolCarriesThePageThroughBothListenersAndGivesTheSettingsBack) {
    for (const auto& server : servers_->servers()) {
        SCOPED_TRACE(server.protocol);
        // Events of the servers already tried stay in the list; the search for this session's
        // events starts at this index.
        const std::size_t seen = events_.size();
        const std::string id = connect(testing::tunnelOnlyDocument(nodeOf(server)));
        // Kept while the session is up, for the check after the stop that this very process is
        // gone.
        const qint64 pid = host_->session().corePid();
        EXPECT_TRUE(helper_.pointsAtListeners());

        const std::string viaSocks = fetch(true);
        EXPECT_TRUE(carriesPage(viaSocks)) << viaSocks;
        const std::string viaHttp = fetch(false);
        EXPECT_TRUE(carriesPage(viaHttp)) << viaHttp;
        // The core's own counters saw both directions.
        const auto counters = async::runTask(bridge_.getTrafficStats(), 30s);
        ASSERT_TRUE(counters);
        EXPECT_GT(counters->txBytes, 0);
        // The page was fetched once through each listener, so a body of 1000 bytes must give more
        // than 2000, the rest being headers. If only one listener were counted, the sum would fall
        // short for any body larger than its headers.
        EXPECT_GT(counters->rxBytes, static_cast<std::int64_t>(2 * servers_->pageBody().size()));

        const VpnStatusPtr last = disconnectAndWait();
        EXPECT_EQ(last->state, VpnState::disconnected);
        // The stopped status still names the session that ended, so the app can tell which one it
        // belongs to.
        EXPECT_EQ(last->coreInstanceId, id);
        expectNothingLeft(pid);
        // The event channel carried the session from connected to stopped.
        ASSERT_TRUE(pumpUntil([&] { return events_.size() > seen && stopped(events_.back()); }));
        // The first connected event at or after the remembered index; without that offset the
        // second server's round would find the first server's event and compare the wrong id.
        const auto connected =
            std::find_if(events_.begin() + static_cast<std::ptrdiff_t>(seen), events_.end(),
                         [](const VpnStatusPtr& s) { return s->state == VpnState::connected; });
        ASSERT_NE(connected, events_.end());
        EXPECT_EQ((*connected)->coreInstanceId, id);
        EXPECT_EQ((*connected)->activeMode, std::optional<std::string>("proxy"));
    }
}

TEST_F(VpnHostE2eTest, ACoreKilledWhileConnectedIsReportedAndTheSettingsComeBack) {
    const std::string id = connect(testing::tunnelOnlyDocument(nodeOf(servers_->servers().front())));
    const qint64 pid = host_->session().corePid();
    // SIGKILL cannot be caught, so the core gets no chance to say goodbye and the host has to
    // notice the exit by itself.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

    // Only the event list is watched and no status is requested, so the host has to report the
    // loss without being asked.
    ASSERT_TRUE(pumpUntil([&] { return !events_.empty() && stopped(events_.back()); }));
    const VpnStatusPtr reported = events_.back();
    EXPECT_EQ(reported->state, VpnState::error);
    EXPECT_EQ(reported->errorMessage, std::optional<std::string>("core_exited"));
    EXPECT_EQ(reported->stopReasonCode, std::optional<std::string>("core_exited"));
    EXPECT_EQ(reported->coreInstanceId, id);
    EXPECT_FALSE(reported->requiresExplicitRetry);
    expectNothingLeft(pid);
}

// The host that gets killed runs in a separate program, since killing the one in this process
// would end the test. The fixture's own host stays unused; the helper, its settings and the
// servers are shared.
TEST_F(VpnHostE2eTest, AHostKilledWhileConnectedLeavesNothingBehind) {
    QTemporaryDir dir;
    const QString documentPath = dir.filePath("document.json");
    QFile file(documentPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::fromStdString(testing::tunnelOnlyDocument(nodeOf(servers_->servers().front()))));
    // Closing flushes the document to disk before the runner is started to read it.
    file.close();
    const VpnHostOptions options = helper_.hostOptions();
    sentrel::test::ChildProgram runner({VPN_HOST_RUNNER_BINARY, *options.helperSocket,
                                        options.systemConfigurationDir.toStdString(),
                                        *options.helperExecutable, documentPath.toStdString(),
                                        testing::ruleFilesDir().toStdString()});
    const auto at = runner.waitForOutput("connected ", 60s);
    ASSERT_TRUE(at) << runner.outputSoFar();
    // The line may arrive in pieces: without waiting for its end, "connected 4321" could be read
    // as "connected 43", giving a wrong pid.
    ASSERT_TRUE(runner.waitForOutput("\n", 5s, *at));
    // "connected " is 10 characters long, so the digits begin 10 past its position; the conversion
    // stops at the line break.
    const qint64 pid = std::stoll(runner.outputSoFar().substr(*at + 10));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(helper_.pointsAtListeners());
    EXPECT_TRUE(carriesPage(fetch(true)));

    runner.kill(SIGKILL);
    (void)runner.wait();
    // The helper restores when its owner's connection ends; the core dies with its host.
    ASSERT_TRUE(pumpUntil([&] { return helper_.helperStatus().value("state", "") == "idle"; }));
    expectNothingLeft(pid);
}

TEST_F(VpnHostE2eTest, WhatTheCoreCannotRunIsRefusedWithNothingStartedAndNoLease) {
    const subscription::ProxyNode node = nodeOf(servers_->servers().front());
    // This node combines REALITY with a flow. It carries the address and port of a server that is
    // really running, so the refusal cannot come from an unreachable server. The public key need
    // not be a real one, as nothing gets as far as using it.
    subscription::ProxyNode::Fields reality;
    reality.protocol = subscription::ProxyProtocol::vless;
    reality.label = "reality";
    reality.address = "127.0.0.1";
    reality.port = servers_->servers()[2].port;
    reality.uuid = servers_->nodes().vlessUuid;
    reality.reality = true;
    reality.realityPublicKey = "key";
    reality.flow = "xtls-rprx-vision";
    struct Case {
        const char* name;
        std::string mode;
        std::string document;
        const char* code;
    };
    // Tun is refused on two grounds, each tried alone: the second case has the mode set with a
    // proxy document, the third the proxy mode with a tun document.
    const std::vector<Case> cases = {
        {"a REALITY node with a flow", "proxy", testing::tunnelOnlyDocument(subscription::ProxyNode(reality)),
         "core_unsupported_node"},
        {"tun mode", "tun", testing::tunnelOnlyDocument(node), "tun_mode_unsupported"},
        {"a tun-shaped document", "proxy", testing::tunnelOnlyDocument(node, true), "tun_mode_unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode outlives a connect, so every case sets its own; otherwise the third would still
        // run in the tun mode of the second.
        async::runTask(bridge_.setMode(c.mode), 30s);
        vpn::VpnConnectRequest request;
        request.configJson = c.document;
        request.serverName = "Refused";
        request.assetDir = testing::ruleFilesDir().toStdString();
        // Stays empty if connect does not throw, so an accepted document fails the comparison
        // below.
        std::string code;
        try {
            async::runTask(bridge_.connect(request), 30s);
        } catch (const channels::PlatformException& refused) {
            code = refused.code();
        }
        EXPECT_EQ(code, c.code);
        const VpnStatusPtr now = status();
        // The refusal reaches the app twice, as the failed call and as an error status with the
        // same code.
        EXPECT_EQ(now->state, VpnState::error);
        EXPECT_EQ(now->errorMessage, std::optional<std::string>(c.code));
        EXPECT_TRUE(stopped(now));
        EXPECT_EQ(host_->session().corePid(), 0);
        EXPECT_TRUE(testing::listenersFree());
        const auto helperStatus = helper_.helperStatus();
        EXPECT_EQ(helperStatus.value("state", ""), "idle");
        // A missing sessionId and an explicit null both mean that no lease was taken.
        EXPECT_TRUE(helperStatus.value("sessionId", nlohmann::json()).is_null())
            << helperStatus.dump();
        EXPECT_EQ(helper_.settingsBytes(), baseline_);
    }
}

TEST_F(VpnHostE2eTest, AConnectWhileConnectedMovesOverAndADisconnectWhileConnectingStopsIt) {
    const auto& servers = servers_->servers();
    const std::string first = connect(testing::tunnelOnlyDocument(nodeOf(servers[1])));
    const qint64 firstPid = host_->session().corePid();
    const std::string second = connect(testing::tunnelOnlyDocument(nodeOf(servers[3])));
    EXPECT_NE(second, first);
    // Checked without waiting: both cores need the same two listener ports, so the first has to be
    // gone by the time the second is connected.
    EXPECT_TRUE(testing::processGone(firstPid));
    EXPECT_TRUE(carriesPage(fetch(true)));
    EXPECT_TRUE(helper_.pointsAtListeners());
    const qint64 secondPid = host_->session().corePid();

    // A third start, stopped before it could connect.
    vpn::VpnConnectRequest request;
    request.configJson = testing::tunnelOnlyDocument(nodeOf(servers[0]));
    request.serverName = "Demo";
    request.assetDir = testing::ruleFilesDir().toStdString();
    // Nothing waits for the connected state here, so the disconnect that follows meets the session
    // while it is still starting.
    async::runTask(bridge_.connect(request), 30s);
    const VpnStatusPtr last = disconnectAndWait();
    EXPECT_EQ(last->state, VpnState::disconnected);
    // The final status has to belong to the third start, not to the second session that it
    // replaced.
    EXPECT_NE(last->coreInstanceId, std::optional<std::string>(second));
    EXPECT_TRUE(std::none_of(events_.begin(), events_.end(), [&](const VpnStatusPtr& s) {
        return s->coreInstanceId == last->coreInstanceId && s->state == VpnState::connected;
    }));
    // The third start's pid was never read; the free listeners and the idle helper have to speak
    // for it.
    expectNothingLeft(secondPid);
}

}  // namespace
}  // namespace zorv::host
