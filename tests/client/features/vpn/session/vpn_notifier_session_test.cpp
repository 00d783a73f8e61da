// The session controller once a session runs: its proof, the health tick and the automatic
// reconnect, the intake of native statuses (adoption of the node the tunnel serves, connected
// statuses of unproven sessions) and the in-tunnel observation, against the scriptable native
// host and a manual clock.

#include "vpn_notifier_fixture.h"

#include "client/shared/diagnostics/tun_diagnostic_observation.h"

namespace zorv::vpn {
namespace {

using namespace notifier_test;
using namespace std::chrono_literals;
using json::Value;
using subscription::ProxyNodePtr;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

class VpnSessionTest : public VpnNotifierTest {
public:
    // A tun session of the selected node, connected and published.
    void connectTun() {
        build("tun");
        nativeStatuses({status("connected")});
        start(notifier->toggle());
        advance(1s);
        ASSERT_EQ(shown(), "connected");
    }
    bool recoveringShown() const {
        const auto s = published();
        return s && s->state == VpnState::error && s->isRecovering;
    }
    std::size_t connects() const { return calls("connect").size(); }
    // The "scope" of the one record of `stage`, "-" without a scope, "none" without the record.
    std::string scopeOfRecord(const char* stage) const {
        std::string found = "none";
        for (const auto& [kind, data] : records) {
            if (data.value("stage", "") != stage) continue;
            if (found != "none") return "twice";
            found = data.value("scope", "-");
        }
        return found;
    }
    std::string catalogSelection() const {
        const auto value = container->read(subscription::subscriptionNotifierProvider);
        const auto* state = value.valueOrNull();
        return state && state->selectedNode ? state->selectedNode->label() : "none";
    }
};

// -------------------------------------------------------------------------- proof of a start

TEST_F(VpnSessionTest, ATunStartIsProvenByNativeReadinessAloneAndAProxyStartByAProbeRun) {
    connectTun();
    EXPECT_TRUE(probeRuns.empty());
    EXPECT_EQ(scopeOfRecord("ui_native_ready_publication"), "native_ready_only");
    restart();

    build("proxy");
    nativeStatuses({status("connected")});
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelOk};
    start(notifier->toggle());
    advance(2s);
    EXPECT_EQ(shown(), "connected");
    // The failed run was tried again before connected was published.
    ASSERT_EQ(probeRuns.size(), 2u);
    EXPECT_TRUE(probeRuns[0].proxyMode);
    EXPECT_EQ(probeRuns[0].socksPort, 2080);
    EXPECT_EQ(scopeOfRecord("ui_verified_publication"), "-");
}

TEST_F(VpnSessionTest, ATerminalEventDuringTheProofFailsTheStartWithItsCode) {
    build("tun");
    nativeStatuses({status("connecting")});
    start(notifier->toggle());
    settle();
    push(status("error", {{"errorMessage", "core_crashed"}}));
    nativeStatuses({status("connected")});
    advance(2s);
    EXPECT_EQ(shown(), "error:core_crashed");
}

// ------------------------------------------------------------------------ the health tick

TEST_F(VpnSessionTest, ThreeFailedChecksSurfaceARecoveringErrorAndACycle200msLater) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown};
    advance(30s);
    EXPECT_EQ(shown(), "connected");  // two failures are below the threshold
    advance(15s);
    EXPECT_EQ(shown(), "error:connectivity_verification_failed");
    EXPECT_TRUE(recoveringShown());
    const std::size_t runs = probeRuns.size();
    advance(199ms);
    EXPECT_EQ(probeRuns.size(), runs);
    advance(1ms);
    // The cycle's check finds the tunnel working again: recovered without a restart.
    EXPECT_EQ(probeRuns.size(), runs + 1);
    EXPECT_EQ(shown(), "connected");
    EXPECT_EQ(published()->serverName, "Tokyo 1");
    EXPECT_EQ(connects(), 1u);
}

TEST_F(VpnSessionTest, AWorkingCheckBeforeTheThresholdResetsTheCount) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelOk,
                     ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown};
    advance(75s);
    EXPECT_EQ(shown(), "connected");
}

TEST_F(VpnSessionTest, WithoutANetworkTheCycleWaits10sEachTimeAndNeverRestarts) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown,
                     ProbeOutcome::noNetwork,  ProbeOutcome::noNetwork,  ProbeOutcome::noNetwork};
    advance(45s);
    ASSERT_TRUE(recoveringShown());
    advance(200ms);
    const std::size_t runs = probeRuns.size();
    advance(9s);
    EXPECT_EQ(probeRuns.size(), runs);
    advance(1s);
    EXPECT_EQ(probeRuns.size(), runs + 1);
    advance(10s);
    EXPECT_EQ(probeRuns.size(), runs + 2);
    EXPECT_TRUE(recoveringShown());
    EXPECT_EQ(connects(), 1u);
    advance(10s);
    EXPECT_EQ(shown(), "connected");
}

TEST_F(VpnSessionTest, ADeadTunnelIsRestartedAndTheNextCheckDeclaresTheRecovery) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown,
                     ProbeOutcome::tunnelDown};
    advance(45s);
    advance(200ms);
    // The restart stops the tunnel and starts it again without publishing anything itself.
    advance(2s);
    EXPECT_EQ(connects(), 2u);
    EXPECT_TRUE(recoveringShown());
    advance(4s);
    EXPECT_EQ(shown(), "connected");
    EXPECT_EQ(connects(), 2u);
}

TEST_F(VpnSessionTest, TheFirstPauseOfAReconnectGrowsWithTheAttempts) {
    const std::vector<std::pair<int, async::Duration>> table = {
        {0, 200ms}, {1, 2000ms}, {2, 4000ms}, {5, 4000ms}};
    for (const auto& [attempts, delay] : table) {
        EXPECT_EQ(VpnNotifier::reconnectDelay(attempts), delay) << attempts;
    }
}

TEST_F(VpnSessionTest, AUserStopDuringACyclePublishesNothingMore) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown,
                     ProbeOutcome::tunnelOk};
    advance(45s);
    probeDelay = 3s;
    advance(200ms);  // the cycle's check is running
    start(notifier->disconnect());
    advance(1s);
    EXPECT_EQ(shown(), "disconnected");
    advance(60s);
    EXPECT_EQ(shown(), "disconnected");
    EXPECT_EQ(connects(), 1u);
}

// A failing check whose recovery is not allowed any more (the account changed while it ran)
// ends in a plain error: a recovering error with nothing scheduled would stay for ever.
TEST_F(VpnSessionTest, ALossThatMayNotRecoverIsAPlainError) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown};
    advance(30s);
    probeDelay = 5s;
    advance(15s);  // the third check runs
    authHolder->publish(makeUser("account-2"));
    advance(5s);
    EXPECT_EQ(shown(), "error:connectivity_verification_failed");
    EXPECT_FALSE(published()->isRecovering);
    advance(60s);
    EXPECT_EQ(connects(), 1u);
}

// A restart whose stop the native side never confirms says so, although a recovering error is
// already shown.
TEST_F(VpnSessionTest, AnUnconfirmedRestartStopIsShownAsDisconnectTimeout) {
    connectTun();
    probeOutcomes = {ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown,
                     ProbeOutcome::tunnelDown, ProbeOutcome::tunnelDown};
    advance(45s);
    ASSERT_EQ(shown(), "error:connectivity_verification_failed");
    stopConfirms = false;
    advance(200ms);
    advance(10s);
    EXPECT_EQ(shown(), "error:disconnect_timeout");
    EXPECT_TRUE(published()->isRecovering);
    EXPECT_EQ(connects(), 1u);
    // The tunnel itself still runs: the next check finds it working.
    advance(30s);
    EXPECT_EQ(shown(), "connected");
}

// -------------------------------------------------------------------------- status intake

TEST_F(VpnSessionTest, ANativeDropOfAVerifiedSessionRecoversInsteadOfShowingTheDrop) {
    connectTun();
    push(status("disconnected", {{"errorMessage", "native_lost"}}));
    EXPECT_EQ(shown(), "error:native_lost");
    EXPECT_TRUE(recoveringShown());
    // During the recovery a native disconnected status is not shown.
    push(status("disconnected"));
    EXPECT_EQ(shown(), "error:native_lost");
    advance(200ms);
    EXPECT_EQ(shown(), "connected");
}

TEST_F(VpnSessionTest, AConnectedStatusOfAnUnprovenSessionIsShownOnlyOnceVerified) {
    build("tun");
    EXPECT_EQ(shown(), "disconnected");
    nativeStatuses({status("connecting"), status("connected")});
    push(status("connected", {{"serverName", "Elsewhere"}}));
    EXPECT_EQ(shown(), "disconnected");
    // A duplicate while the verification runs is dropped.
    push(status("connected", {{"serverName", "Elsewhere"}}));
    advance(1s);
    EXPECT_EQ(shown(), "connected");
    EXPECT_EQ(published()->serverName, "Elsewhere");
    EXPECT_EQ(calls("disconnect").size(), 0u);
}

// A rejected status ends with a bounded status read: a native side that stops answering must
// not hold up the verification of the next connected status.
TEST_F(VpnSessionTest, ARejectedStatusDoesNotWaitForeverForTheNativeSide) {
    build("tun");
    nativeStatuses({status("connected", {{"shutdownPhase", "running"}})});
    bool silent = false;
    answer("getStatus", [this, &silent](const FakeNativeHost::Call&) {
        if (silent) return Reply::never();
        return statusReplies.front();
    });
    // The native side goes silent once the rejecting stop is sent.
    answer("disconnect", [&silent](const FakeNativeHost::Call&) {
        silent = true;
        return Reply::value(nullptr);
    });
    push(status("connected"));
    advance(10s);
    EXPECT_EQ(shown(), "error:connectivity_verification_failed");
    silent = false;
    nativeStatuses({status("connected")});
    push(status("connected", {{"serverName", "Again"}}));
    advance(1s);
    EXPECT_EQ(shown(), "connected");
}

TEST_F(VpnSessionTest, TheNodeOfTheRunningTunnelIsAdoptedOnlyByAUniqueKey) {
    struct Case {
        const char* name;
        std::vector<ProxyNodePtr> others;
        const char* key;
        std::string selected;
    };
    const std::vector<Case> cases = {
        {"listed once", {makeNode("Osaka", false, 444)}, "127.0.0.1:444", "Osaka"},
        {"listed twice",
         {makeNode("Osaka", false, 444), makeNode("Osaka 2", false, 444)},
         "127.0.0.1:444",
         "Tokyo 1"},
        {"unknown", {makeNode("Osaka", false, 444)}, "127.0.0.1:999", "Tokyo 1"},
        // A subscription node may carry the pseudo-node's label: it is still adopted by key.
        {"labelled like the pseudo-node", {makeNode("Secure DNS", false, 445)}, "127.0.0.1:445",
         "Secure DNS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        otherNodes = c.others;
        build("tun");
        push(status("disconnected", {{"activeNodeKey", c.key}, {"serverName", "Secure DNS"}}));
        advance(1s);
        EXPECT_EQ(catalogSelection(), c.selected);
        EXPECT_EQ(shown(), "disconnected");  // a stopped tunnel begins no intent
        restart();
    }
}

TEST_F(VpnSessionTest, AnotherNodeTakingTheTunnelOverSupersedesOurOwnStart) {
    otherNodes = {makeNode("Osaka", false, 444)};
    build("tun");
    nativeStatuses({status("connecting")});
    start(notifier->toggle());
    settle();
    nativeStatuses({status("connected", {{"activeNodeKey", "127.0.0.1:444"}})});
    push(status("connected", {{"activeNodeKey", "127.0.0.1:444"}, {"serverName", "Osaka"}}));
    advance(2s);
    EXPECT_EQ(catalogSelection(), "Osaka");
    EXPECT_EQ(shown(), "connected");
    EXPECT_EQ(published()->serverName, "Osaka");
}

// ------------------------------------------------------------------ in-tunnel observation

class CountingLease final : public diagnostics::TunDiagnosticObservationLease {
public:
    bool isActive() const override { return !disposed; }
    void record(const json::Value& data) override { recorded.push_back(data); }
    std::function<void()> listenRevocation(std::function<void(const std::string&)>) override {
        return [] {};
    }
    void dispose() override { disposed = true; }
    bool disposed = false;
    std::vector<json::Value> recorded;
};

class CountingSource final : public diagnostics::TunDiagnosticObservationSource {
public:
    std::function<void()> listen(std::function<void()>) override { return [] {}; }
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> captureLease() override {
        auto lease = std::make_shared<CountingLease>();
        leases.push_back(lease);
        return lease;
    }
    std::vector<std::shared_ptr<CountingLease>> leases;
};

TEST_F(VpnSessionTest, OnlyAVerifiedTunSessionIsObservedAndOnlyOnce) {
    for (const char* mode : {"proxy", "tun"}) {
        SCOPED_TRACE(mode);
        auto source = std::make_shared<CountingSource>();
        extraOverrides.push_back(diagnostics::tunDiagnosticObservationSourceProvider
                                     .overrideWithValue(std::static_pointer_cast<
                                                        diagnostics::TunDiagnosticObservationSource>(
                                         source)));
        // Endpoints nobody answers on: the run ends on its own at once.
        TunHttpsObservationDependencies deps;
        deps.endpoints.primaryUrl = "https://127.0.0.1:1/generate_204";
        deps.endpoints.fallbackUrl = "https://127.0.0.1:1/";
        extraOverrides.push_back(tunHttpsObservationProvider.overrideWithValue(
            std::make_shared<const TunHttpsObservation>(4s, 4s, deps)));
        build(mode);
        nativeStatuses({status("connected")});
        start(notifier->toggle());
        advance(2s);
        ASSERT_EQ(shown(), "connected");
        const std::size_t expected = std::string(mode) == "tun" ? 1u : 0u;
        EXPECT_EQ(source->leases.size(), expected);
        // Publishing connected again for the same session starts nothing new.
        push(status("connected"));
        advance(1s);
        EXPECT_EQ(source->leases.size(), expected);
        // A session that ends gives its lease back.
        start(notifier->disconnect());
        advance(1s);
        for (const auto& lease : source->leases) EXPECT_TRUE(lease->disposed);
        restart();
    }
}

TEST_F(VpnSessionTest, AConnectionRecordsItsFirstFailureOnce) {
    build("tun");
    answer("prepare", Reply::value(false));
    start(notifier->toggle());
    advance(1s);
    ASSERT_EQ(shown(), "error:permission_denied");
    int firsts = 0;
    for (const auto& [kind, data] : records)
        if (data.value("stage", "") == "failure.first_observed") {
            ++firsts;
            EXPECT_EQ(data["source"], "app_connect");
            EXPECT_EQ(data["cause"], "native-prepare");
            EXPECT_EQ(data["errorClass"], "permission_denied");
            EXPECT_TRUE(data.contains("connectionId"));
        }
    EXPECT_EQ(firsts, 1);
}

}  // namespace
}  // namespace zorv::vpn
