// The session controller under the Android and iOS identities, over the real bridge and the
// scriptable native host on a manual clock: the cold-start recovery (authorised, revoked,
// refused by the cleanup barrier), the watchdog of a connecting status the native side started
// by itself, terminal and desired-off statuses, the LAN host token pair, the owned native calls
// and a recovery that leaves the native side's own reconnect to it; under the iOS identity the
// node key of a start, the re-read on resume and the health threshold of a silent in-tunnel
// resolver. Most tables also run the macOS identity, where the behaviour differs.

#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "tests/client/features/vpn/session/vpn_notifier_fixture.h"
#include "tests/support/fake_cleanup_coordinator.h"

namespace zorv::vpn::notifier_test {
namespace {

enum class Identity { macOS, android, iOS };

const char* nameOf(Identity identity) {
    switch (identity) {
        case Identity::android:
            return "android";
        case Identity::iOS:
            return "ios";
        case Identity::macOS:
            break;
    }
    return "macos";
}

std::optional<std::string> text(const std::optional<Value>& args, const char* key) {
    if (!args || !args->is_object() || !args->contains(key) || !(*args)[key].is_string())
        return std::nullopt;
    return (*args)[key].get<std::string>();
}

class VpnAndroidTest : public VpnNotifierTest {
public:
    void SetUp() override {
        VpnNotifierTest::SetUp();
        scriptNative();
    }

    // The native side: "getStatus" answers `native`; an owned start or stop is confirmed with
    // its ids; a start leaves the native side connected under its start id, a stop disconnected.
    void scriptNative() {
        answer("getStatus", [this](const FakeNativeHost::Call&) { return Reply::value(native); });
        answer("connect", [this](const FakeNativeHost::Call& call) {
            startId = text(call.args, "requestId");
            if (connectLeavesConnected) {
                Value fields{{"coreInstanceId", "core-1"}};
                if (startId) {
                    fields["requestId"] = *startId;
                    fields["parentStartId"] = *startId;
                }
                native = status("connected", fields);
            }
            return Reply::value(receipt("accepted", call));
        });
        answer("disconnect", [this](const FakeNativeHost::Call& call) {
            native = status("disconnected");
            return Reply::value(receipt("stopped", call));
        });
        answer("recoverColdStart", [this](const FakeNativeHost::Call& call) {
            if (call.args && call.args->contains("authorized")) return Reply::value(nullptr);
            return Reply::value(coldStartReply);
        });
    }
    static Value receipt(const char* flag, const FakeNativeHost::Call& call) {
        const auto requestId = text(call.args, "requestId");
        if (!requestId) return nullptr;
        Value reply{{flag, true}, {"requestId", *requestId}};
        const auto parent = text(call.args, "parentStartId");
        reply["parentStartId"] = parent ? Value(*parent) : Value(nullptr);
        return reply;
    }

    void buildAs(Identity identity) {
        this->identity = identity;
        if (identity == Identity::android)
            extraOverrides.push_back(vpnPlatformIsAndroidProvider.overrideWithValue(true));
        if (identity == Identity::iOS)
            extraOverrides.push_back(vpnPlatformIsIOSProvider.overrideWithValue(true));
        if (identity != Identity::macOS)
            extraOverrides.push_back(vpnPlatformIsMacOSProvider.overrideWithValue(false));
        extraOverrides.push_back(accountRuntimeCleanupCoordinatorProvider.overrideWithValue(
            std::static_pointer_cast<AccountRuntimeCleanupCoordinator>(coordinator)));
        build();
    }
    void reset() {
        restart();
        scriptNative();
        coordinator = std::make_shared<testing::FakeCleanupCoordinator>();
        native = status("disconnected");
        startId.reset();
        connectLeavesConnected = true;
    }

    // A verified session of an explicit connect to the selected node.
    void connectAndVerify() {
        auto running = start(notifier->connectExplicitly(selectedNode));
        advance(10s);
        ASSERT_TRUE(*running.done);
        ASSERT_EQ(shown(), "connected");
    }
    void setLifecycle(sys::LifecycleState state) {
        container->notifier(vpnAppLifecycleProvider)->setState(state);
        settle();
    }
    std::vector<FakeNativeHost::Call> coldStartCalls() const { return calls("recoverColdStart"); }
    // A connecting status of a start the native side made by itself after a cold start.
    static Value coldStart(const char* id, Value extra = Value::object()) {
        Value fields{{"parentStartId", id}, {"coldStartRecoveryRequired", true}};
        for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
        return status("connecting", fields);
    }

    Identity identity = Identity::macOS;
    Value native = status("disconnected");
    Value coldStartReply = nullptr;
    std::optional<std::string> startId;
    bool connectLeavesConnected = true;
    std::shared_ptr<testing::FakeCleanupCoordinator> coordinator =
        std::make_shared<testing::FakeCleanupCoordinator>();
};

// ------------------------------------------------------------------------ cold-start recovery

TEST_F(VpnAndroidTest, ColdStartRecoveryIsAskedForOnceTheBarrierAllowsAndFollowsTheReply) {
    struct Row {
        Identity identity;
        bool barrierReady;
        std::size_t asked;
    };
    const Row rows[] = {
        {Identity::android, true, 1},
        {Identity::android, false, 0},
        {Identity::macOS, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(nameOf(row.identity)) + (row.barrierReady ? " ready" : " refused"));
        reset();
        coordinator->appConnectReady = row.barrierReady;
        native = coldStart("cold-1");
        coldStartReply = coldStart("cold-1", Value{{"coldStartRecoveryAuthorized", true}});
        buildAs(row.identity);
        EXPECT_EQ(shown(), "connecting");
        const auto asked = coldStartCalls();
        ASSERT_EQ(asked.size(), row.asked);
        if (row.asked) {
            EXPECT_EQ(*asked[0].args, (Value{{"requestId", "cold-1"}}));
            EXPECT_EQ(coordinator->connectReadyChecks, 1);
        }
        // The native side finishes the recovered start; the app proves it before showing it.
        native = status("connected", Value{{"parentStartId", "cold-1"}});
        push(native);
        advance(5s);
        if (row.identity == Identity::android && row.barrierReady) {
            EXPECT_EQ(shown(), "connected");
            ASSERT_FALSE(probeRuns.empty());
            EXPECT_TRUE(probeRuns.back().proxyMode);
            EXPECT_EQ(probeRuns.back().socksPort, 10801);
        }
        // An authorised start id is not asked for again.
        push(coldStart("cold-1"));
        EXPECT_EQ(coldStartCalls().size(), row.asked);
    }
}

TEST_F(VpnAndroidTest, AnAuthorisedColdStartIsRevokedByATapLeavingTheAppOrAnAccountChange) {
    enum class Trigger { tap, background, signOut };
    for (Trigger trigger : {Trigger::tap, Trigger::background, Trigger::signOut}) {
        SCOPED_TRACE(static_cast<int>(trigger));
        reset();
        native = coldStart("cold-1");
        coldStartReply = coldStart("cold-1", Value{{"coldStartRecoveryAuthorized", true}});
        buildAs(Identity::android);
        ASSERT_EQ(coldStartCalls().size(), 1u);
        switch (trigger) {
            case Trigger::tap: {
                auto running = start(notifier->toggle());
                advance(1s);
                EXPECT_TRUE(*running.done);
                // The tap cancels the start the native side made: an owned stop of that start.
                const auto stops = calls("disconnect");
                ASSERT_EQ(stops.size(), 1u);
                EXPECT_EQ(text(stops[0].args, "cause"), "cancel");
                EXPECT_EQ(text(stops[0].args, "parentStartId"), "cold-1");
                EXPECT_EQ(text(stops[0].args, "requestId").value_or("").size(), 36u);
                EXPECT_EQ(shown(), "disconnected");
                break;
            }
            case Trigger::background:
                setLifecycle(sys::LifecycleState::Paused);
                break;
            case Trigger::signOut:
                authHolder->publish(std::nullopt);
                settle();
                break;
        }
        const auto asked = coldStartCalls();
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(*asked[1].args, (Value{{"requestId", "cold-1"}, {"authorized", false}}));
    }
}

TEST_F(VpnAndroidTest, ColdStartRecoveryWaitsForTheForegroundAndAsksAgainOnReturn) {
    reset();
    native = coldStart("cold-1");
    coldStartReply = coldStart("cold-1");  // not authorised (yet)
    buildAs(Identity::android);
    ASSERT_EQ(coldStartCalls().size(), 1u);
    setLifecycle(sys::LifecycleState::Paused);
    // Not authorised: nothing to revoke, and nothing is asked while the app is away.
    push(coldStart("cold-1"));
    EXPECT_EQ(coldStartCalls().size(), 1u);
    coldStartReply = coldStart("cold-1", Value{{"coldStartRecoveryAuthorized", true}});
    setLifecycle(sys::LifecycleState::Resumed);
    EXPECT_EQ(coldStartCalls().size(), 2u);
}

// ---------------------------------------------------------------- external connecting watchdog

TEST_F(VpnAndroidTest, TheExternalConnectingWatchdogGivesTheStartUpAfterItsTime) {
    struct Row {
        Identity identity;
        Value remainingMs;
        async::Duration fires;
    };
    const Row rows[] = {
        {Identity::android, nullptr, 45s},
        {Identity::android, 0, 1ms},
        {Identity::android, -20, 1ms},
        {Identity::android, 3000, 3s},
        {Identity::macOS, nullptr, 45s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(nameOf(row.identity)) + " " + row.remainingMs.dump());
        reset();
        Value fields{{"parentStartId", "ext-1"}, {"serverName", "Osaka 2"}};
        if (!row.remainingMs.is_null()) fields["recoveryRemainingMs"] = row.remainingMs;
        native = status("connecting", fields);
        buildAs(row.identity);
        // By then the native side names no time left of its own.
        native = status("connecting", Value{{"parentStartId", "ext-1"}});
        const std::size_t reads = calls("getStatus").size();
        advance(row.fires - 1ms);
        EXPECT_EQ(calls("getStatus").size(), reads);
        advance(1ms);
        advance(1s);
        if (row.identity == Identity::macOS) {
            advance(60s);
            EXPECT_TRUE(calls("disconnect").empty());
            EXPECT_EQ(shown(), "connecting");
            continue;
        }
        // Still connecting with no time of its own: the start is stopped as a connect time-out.
        EXPECT_EQ(calls("getStatus").size(), reads + 2);
        ASSERT_EQ(stopCauses(), std::vector<std::string>{"connect_timeout"});
        EXPECT_EQ(text(calls("disconnect")[0].args, "parentStartId"), "ext-1");
        EXPECT_EQ(shown(), "error:native_connect_timeout");
        EXPECT_EQ(published()->serverName, "Osaka 2");
    }
}

TEST_F(VpnAndroidTest, TheWatchdogFollowsTheNativeAnswerAndANewerIntentCancelsIt) {
    enum class Case { rearmed, settledConnected, newerIntent, unconfirmedStop };
    for (Case which : {Case::rearmed, Case::settledConnected, Case::newerIntent,
                       Case::unconfirmedStop}) {
        SCOPED_TRACE(static_cast<int>(which));
        reset();
        native = status("connecting", Value{{"parentStartId", "ext-1"}});
        buildAs(Identity::android);
        switch (which) {
            case Case::rearmed:
                // The native side still works on it and says how long: another 5 s.
                native = status("connecting",
                                Value{{"parentStartId", "ext-1"}, {"recoveryRemainingMs", 5000}});
                advance(45s);
                EXPECT_TRUE(calls("disconnect").empty());
                native = status("connecting", Value{{"parentStartId", "ext-1"}});
                advance(5s);
                EXPECT_EQ(stopCauses(), std::vector<std::string>{"connect_timeout"});
                break;
            case Case::settledConnected:
                native = status("connected", Value{{"parentStartId", "ext-1"}});
                advance(45s);
                advance(10s);
                EXPECT_TRUE(calls("disconnect").empty());
                EXPECT_EQ(shown(), "connected");
                break;
            case Case::newerIntent: {
                auto running = start(notifier->connectExplicitly(selectedNode));
                advance(10s);
                EXPECT_TRUE(*running.done);
                advance(60s);
                for (const auto& cause : stopCauses()) EXPECT_NE(cause, "connect_timeout");
                EXPECT_EQ(shown(), "connected");
                break;
            }
            case Case::unconfirmedStop:
                // A stop the native side does not confirm with its ids is not a stop.
                answer("disconnect", Reply::value(nullptr));
                advance(45s);
                EXPECT_EQ(stopCauses(), std::vector<std::string>{"connect_timeout"});
                EXPECT_EQ(shown(), "error:disconnect_timeout");
                break;
        }
    }
}

// ------------------------------------------------------------- terminal and desired-off statuses

TEST_F(VpnAndroidTest, ANativeTerminalStatusIsTakenOnceAndHeldForAnExplicitRetry) {
    reset();
    buildAs(Identity::android);
    connectAndVerify();
    ASSERT_TRUE(startId);
    const Value terminal = status("error", Value{{"parentStartId", *startId},
                                                {"requiresExplicitRetry", true},
                                                {"reasonCode", "ERR_CORE_EXITED"},
                                                {"errorMessage", "core_exited"}});
    native = terminal;
    push(terminal);
    EXPECT_EQ(shown(), "error:core_exited");
    const VpnStatusPtr held = published();
    EXPECT_TRUE(held->requiresExplicitRetry);
    // Taken once: the same report again, a plain stop and a native reconnect all leave it.
    push(terminal);
    push(status("disconnected", Value{{"parentStartId", *startId}}));
    push(status("connected", Value{{"parentStartId", *startId}}));
    advance(30s);
    EXPECT_EQ(published(), held);
    EXPECT_EQ(calls("connect").size(), 1u);
    // Another start's terminal status is not this session's.
    push(status("error", Value{{"parentStartId", "other"}, {"requiresExplicitRetry", true}}));
    EXPECT_EQ(published(), held);
    // The explicit retry clears it.
    native = status("disconnected");
    auto retry = start(notifier->toggle());
    advance(10s);
    EXPECT_TRUE(*retry.done);
    EXPECT_EQ(calls("connect").size(), 2u);
    EXPECT_EQ(shown(), "connected");
}

TEST_F(VpnAndroidTest, AFailedStartShowsTheNativeTerminalStatusInsteadOfItsOwnFailure) {
    reset();
    buildAs(Identity::android);
    connectLeavesConnected = false;
    answer("connect", [this](const FakeNativeHost::Call& call) {
        startId = text(call.args, "requestId");
        native = status("error", Value{{"parentStartId", *startId},
                                       {"requiresExplicitRetry", true},
                                       {"errorMessage", "vpn_permission_revoked"}});
        return Reply::error("start_failed");
    });
    auto running = start(notifier->connectExplicitly(selectedNode));
    advance(40s);
    EXPECT_TRUE(*running.done);
    EXPECT_EQ(shown(), "error:vpn_permission_revoked");
    EXPECT_TRUE(published()->requiresExplicitRetry);
}

TEST_F(VpnAndroidTest, TheSameDesiredOffMarkerEndsTheIntentOnce) {
    struct Row {
        const char* secondCause;
        std::size_t connects;
    };
    // A pending connect survives the same stop reported again, not a new one.
    const Row rows[] = {{"notification_stop", 2}, {"revoke", 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.secondCause);
        reset();
        buildAs(Identity::android);
        connectAndVerify();
        const Value stop = status("disconnected", Value{{"parentStartId", *startId},
                                                        {"requestId", "stop-1"},
                                                        {"reasonCode", "ERR_NATIVE_STOP"},
                                                        {"cause", "notification_stop"},
                                                        {"isRecovering", true}});
        native = status("disconnected");
        push(stop);
        EXPECT_EQ(shown(), "disconnected");
        EXPECT_FALSE(published()->isRecovering);
        advance(30s);
        EXPECT_EQ(calls("connect").size(), 1u);  // the user's stop is not recovered

        coordinator->holdConnectReady = true;
        auto again = start(notifier->connectExplicitly(selectedNode));
        settle();
        Value repeated = stop;
        repeated["cause"] = row.secondCause;
        push(repeated);
        coordinator->releaseConnectReady();
        advance(10s);
        EXPECT_TRUE(*again.done);
        EXPECT_EQ(calls("connect").size(), row.connects);
    }
}

TEST_F(VpnAndroidTest, OnlyTheUsersOwnStopsCountAsDesiredOff) {
    struct Row {
        const char* reasonCode;
        const char* cause;
        bool desiredOff;
    };
    const Row rows[] = {
        {"ERR_NATIVE_STOP", "notification_stop", true}, {"ERR_NATIVE_STOP", "revoke", true},
        {"ERR_USER_STOP", "explicit_stop", true},       {"ERR_USER_STOP", "manual_stop", true},
        {"ERR_USER_STOP", "user_stop", true},           {"ERR_NATIVE_STOP", "core_exited", false},
        {"ERR_OTHER", "notification_stop", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.reasonCode) + " " + row.cause);
        reset();
        buildAs(Identity::android);
        connectAndVerify();
        native = status("disconnected");
        push(status("disconnected", Value{{"parentStartId", *startId},
                                          {"reasonCode", row.reasonCode},
                                          {"cause", row.cause}}));
        // A stop that was not the user's is a lost session, shown as recovering.
        EXPECT_EQ(published()->isRecovering, !row.desiredOff);
    }
}

// ------------------------------------------------------------------------- LAN host and start ids

TEST_F(VpnAndroidTest, TheLanHostTokenFollowsTheConnectedNativeSession) {
    for (Identity identity : {Identity::android, Identity::macOS}) {
        SCOPED_TRACE(nameOf(identity));
        reset();
        buildAs(identity);
        connectAndVerify();
        const auto connects = calls("connect");
        ASSERT_EQ(connects.size(), 1u);
        const std::string lease = *text(connects[0].args, "lanHostToken");
        if (identity == Identity::macOS) {
            // Only the start id: no owned start, no native pair.
            EXPECT_FALSE(text(connects[0].args, "requestId"));
            ASSERT_TRUE(notifier->lanHost());
            EXPECT_EQ(notifier->lanHost()->hostToken, lease);
            continue;
        }
        EXPECT_EQ(text(connects[0].args, "requestId"), lease);
        EXPECT_EQ(text(connects[0].args, "parentStartId"), lease);
        EXPECT_EQ(text(connects[0].args, "cause"), "manual_connect");
        EXPECT_EQ(text(connects[0].args, "lanAccountScope"), "account-1");
        ASSERT_TRUE(notifier->lanHost());
        EXPECT_EQ(notifier->lanHost()->hostToken, "core-1|" + lease);
        const std::uint64_t before = *notifier->lanHostGeneration();

        // The core restarted under the same start: the host follows it.
        push(status("connected", Value{{"coreInstanceId", "core-2"}, {"requestId", lease}}));
        ASSERT_TRUE(notifier->lanHost());
        EXPECT_EQ(notifier->lanHost()->hostToken, "core-2|" + lease);
        EXPECT_GT(*notifier->lanHostGeneration(), before);
        // A status of another start is not this session's.
        push(status("connected", Value{{"coreInstanceId", "core-3"}, {"requestId", "other"}}));
        EXPECT_EQ(notifier->lanHost()->hostToken, "core-2|" + lease);
        // The session ends: no host.
        auto stopping = start(notifier->disconnect());
        advance(5s);
        EXPECT_TRUE(*stopping.done);
        EXPECT_FALSE(notifier->lanHost());
        const auto stops = calls("disconnect");
        ASSERT_FALSE(stops.empty());
        EXPECT_EQ(text(stops.back().args, "parentStartId"), lease);
    }
}

TEST_F(VpnAndroidTest, ANativeSessionFoundAtStartUpKeepsItsStartId) {
    reset();
    native = status("connecting", Value{{"parentStartId", "ext-1"}, {"recoveryRemainingMs", 60000}});
    buildAs(Identity::android);
    // Statuses of another start are dropped; those of the found start go through.
    push(status("disconnected", Value{{"parentStartId", "other"}}));
    EXPECT_EQ(shown(), "connecting");
    push(status("error", Value{{"parentStartId", "ext-1"}, {"errorMessage", "core_failed"}}));
    EXPECT_EQ(shown(), "error:core_failed");
}

// ----------------------------------------------------------------- recovery and native reconnects

TEST_F(VpnAndroidTest, ARecoveryLeavesTheNativeSidesOwnReconnectToIt) {
    enum class Case { connectingDuringTheWait, connectingReadByTheCycle, connectedWhileRecovering };
    struct Row {
        Case which;
        Identity identity;
        // Native starts in all: a restart of the app's own would be the second.
        std::size_t connects;
    };
    const Row rows[] = {
        {Case::connectingDuringTheWait, Identity::android, 1},
        {Case::connectingDuringTheWait, Identity::macOS, 1},
        {Case::connectingReadByTheCycle, Identity::android, 1},
        {Case::connectingReadByTheCycle, Identity::macOS, 2},
        {Case::connectedWhileRecovering, Identity::android, 1},
        {Case::connectedWhileRecovering, Identity::macOS, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(nameOf(row.identity)) + " case " +
                     std::to_string(static_cast<int>(row.which)));
        reset();
        buildAs(row.identity);
        connectAndVerify();
        const Value ids = startId ? Value{{"parentStartId", *startId}} : Value::object();
        const std::size_t stops = calls("disconnect").size();
        // The native side loses the verified session: shown as recovering, a cycle in 200 ms.
        native = status("disconnected", ids);
        push(native);
        ASSERT_EQ(published()->state, VpnState::error);
        ASSERT_TRUE(published()->isRecovering);
        switch (row.which) {
            case Case::connectingDuringTheWait:
                // The native side reconnects by itself before the cycle runs, and gets there.
                push(status("connecting", ids));
                native = status("connected", ids);
                push(native);
                break;
            case Case::connectingReadByTheCycle:
                native = status("connecting", ids);
                advance(5s);
                if (row.identity == Identity::android) {
                    // Left to the native side: no stop, no start of ours, still recovering.
                    EXPECT_EQ(calls("disconnect").size(), stops);
                    EXPECT_EQ(calls("connect").size(), 1u);
                    EXPECT_TRUE(published()->isRecovering);
                }
                native = status("connected", ids);
                break;
            case Case::connectedWhileRecovering:
                native = status("connected", ids);
                push(native);
                break;
        }
        advance(15s);
        EXPECT_EQ(shown(), "connected");
        EXPECT_FALSE(published()->isRecovering);
        EXPECT_EQ(calls("connect").size(), row.connects);
    }
}

TEST_F(VpnAndroidTest, ARejectedObservedSessionIsStoppedAsAFailedStartUpOnAndroid) {
    for (Identity identity : {Identity::android, Identity::macOS}) {
        SCOPED_TRACE(nameOf(identity));
        reset();
        buildAs(identity);
        // A session the native side started by itself that cannot be proven: under Android the
        // probes fail, under macOS the native side never says it is ready.
        probeOutcomes.assign(40, ProbeOutcome::tunnelDown);
        native = identity == Identity::android
                     ? status("connected")
                     : status("connected", Value{{"shutdownPhase", "running"}});
        push(native);
        advance(40s);
        const auto stops = calls("disconnect");
        ASSERT_FALSE(stops.empty());
        if (identity == Identity::android) {
            EXPECT_EQ(text(stops[0].args, "cause"), "startup_failed");
        } else {
            EXPECT_FALSE(text(stops[0].args, "cause"));
        }
        EXPECT_EQ(published()->state, VpnState::error);
    }
}

// --------------------------------------------------------------------- held terminal statuses

TEST_F(VpnAndroidTest, ATerminalStatusFirstHeldDuringAStopIsShownByTheStopsOwner) {
    enum class Case { failedStartCleanup, watchdogStop, supersededStop };
    for (Case which : {Case::failedStartCleanup, Case::watchdogStop, Case::supersededStop}) {
        SCOPED_TRACE(static_cast<int>(which));
        reset();
        // The native side answers a stop a second later and reports the terminal failure of
        // the stopped start while the stop still runs.
        answer("disconnect", [this](const FakeNativeHost::Call& call) {
            return Reply::value(receipt("stopped", call)).after(1s);
        });
        std::string stoppedStart;
        switch (which) {
            case Case::failedStartCleanup:
                buildAs(Identity::android);
                answer("connect", [this](const FakeNativeHost::Call& call) {
                    startId = text(call.args, "requestId");
                    return Reply::error("start_failed");
                });
                start(notifier->connectExplicitly(selectedNode));
                // Past the stop before the start (answered at 1 s): the failed start's own
                // stop is under way.
                advance(1500ms);
                ASSERT_TRUE(startId);
                stoppedStart = *startId;
                break;
            case Case::watchdogStop:
                native = status("connecting", Value{{"parentStartId", "ext-1"}});
                buildAs(Identity::android);
                advance(45s);
                stoppedStart = "ext-1";
                break;
            case Case::supersededStop:
                buildAs(Identity::android);
                // A start that never gets proven, then a newer request that waits at the
                // account barrier while the older start is stopped.
                connectLeavesConnected = false;
                start(notifier->connectExplicitly(selectedNode));
                advance(2s);
                ASSERT_TRUE(startId);
                stoppedStart = *startId;
                coordinator->holdConnectReady = true;
                start(notifier->connectExplicitly(selectedNode));
                settle();
                break;
        }
        ASSERT_EQ(host->waitingCalls(), 1u);  // the stop, not answered yet
        const std::size_t stops = calls("disconnect").size();
        EXPECT_EQ(shown(), "connecting");
        native = status("error", Value{{"parentStartId", stoppedStart},
                                       {"requiresExplicitRetry", true},
                                       {"errorMessage", "vpn_permission_revoked"}});
        push(native);
        advance(3s);
        EXPECT_EQ(shown(), "error:vpn_permission_revoked");
        EXPECT_TRUE(published()->requiresExplicitRetry);
        EXPECT_EQ(calls("disconnect").size(), stops);
        if (which == Case::supersededStop) coordinator->releaseConnectReady();
    }
}

// --------------------------------------------------------------- cold-start revocation

TEST_F(VpnAndroidTest, OnlyARunningRevocationHoldsBackTheNextColdStartRecovery) {
    enum class Revocation { failed, succeeded, stillRunning };
    for (Revocation revocation :
         {Revocation::failed, Revocation::succeeded, Revocation::stillRunning}) {
        SCOPED_TRACE(static_cast<int>(revocation));
        reset();
        native = coldStart("cold-1");
        coldStartReply = coldStart("cold-1", Value{{"coldStartRecoveryAuthorized", true}});
        answer("recoverColdStart", [this, revocation](const FakeNativeHost::Call& call) {
            if (!call.args || !call.args->contains("authorized")) return Reply::value(coldStartReply);
            switch (revocation) {
                case Revocation::failed:
                    return Reply::error("revoke_failed");
                case Revocation::succeeded:
                    return Reply::value(nullptr);
                case Revocation::stillRunning:
                    break;
            }
            return Reply::value(nullptr).after(5s);
        });
        buildAs(Identity::android);
        const auto asked = [this]() {
            std::size_t n = 0;
            for (const auto& call : coldStartCalls())
                if (call.args && !call.args->contains("authorized")) ++n;
            return n;
        };
        ASSERT_EQ(asked(), 1u);
        // Leaving the app revokes the authorisation; coming back asks for it again, once the
        // revocation is no longer running.
        setLifecycle(sys::LifecycleState::Paused);
        settle();
        setLifecycle(sys::LifecycleState::Resumed);
        if (revocation == Revocation::stillRunning) {
            EXPECT_EQ(asked(), 1u);
            advance(5s);
        }
        EXPECT_EQ(asked(), 2u);
    }
}

// ------------------------------------------------------------------------------- iOS identity

TEST_F(VpnAndroidTest, AnIOSStartCarriesTheNodeKeyAndConfirmsTheShortcutConnection) {
    struct Row {
        Identity identity;
        bool secureDns;
        bool nodeKey;
    };
    const Row rows[] = {
        {Identity::iOS, false, true},
        {Identity::iOS, true, false},
        {Identity::macOS, false, false},
        {Identity::android, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(nameOf(row.identity)) + (row.secureDns ? " secure dns" : ""));
        reset();
        buildAs(row.identity);
        const ProxyNodePtr node = row.secureDns ? subscription::secureDnsPseudoNode() : selectedNode;
        auto running = start(notifier->connectExplicitly(node));
        advance(10s);
        EXPECT_TRUE(*running.done);
        EXPECT_EQ(shown(), "connected");
        const auto connects = calls("connect");
        ASSERT_EQ(connects.size(), 1u);
        const auto key = text(connects[0].args, "nodeKey");
        EXPECT_EQ(key.has_value(), row.nodeKey);
        if (row.nodeKey) {
            EXPECT_EQ(*key, subscription::nodeKey(*selectedNode));
        }
        EXPECT_EQ(coordinator->shortcutRuntimeReads, row.nodeKey ? 1 : 0);
        // Under iOS the native readiness is the proof: no probe before connected.
        if (row.identity == Identity::iOS) {
            EXPECT_TRUE(probeRuns.empty());
        }
    }
}

TEST_F(VpnAndroidTest, ReturningToTheAppReadsTheNativeStatusOnIOSAndAndroid) {
    for (Identity identity : {Identity::iOS, Identity::android, Identity::macOS}) {
        SCOPED_TRACE(nameOf(identity));
        reset();
        buildAs(identity);
        ASSERT_EQ(shown(), "disconnected");
        setLifecycle(sys::LifecycleState::Paused);
        native = status("error", Value{{"errorMessage", "core_failed"}});
        setLifecycle(sys::LifecycleState::Resumed);
        EXPECT_EQ(shown(), identity == Identity::macOS ? "disconnected" : "error:core_failed");
    }
}

TEST_F(VpnAndroidTest, UnderIOSASilentInTunnelResolverIsLostOnlyAtItsSecondFailedCheck) {
    struct Row {
        Identity identity;
        std::size_t checksToLoss;
    };
    for (const Row& row : {Row{Identity::iOS, 2}, Row{Identity::macOS, 1}}) {
        SCOPED_TRACE(nameOf(row.identity));
        reset();
        VpnRuntimePolicy policy = VpnRuntimePolicy::standard();
        policy.healthFailureThreshold = 1;
        extraOverrides.push_back(vpnRuntimePolicyProvider.overrideWithValue(policy));
        buildAs(row.identity);
        connectAndVerify();
        ASSERT_TRUE(probeRuns.empty());  // the native readiness proved the start
        // Every in-tunnel check now times out reading its DNS answer.
        probeOutcomes.assign(4, ProbeOutcome::tunnelDown);
        probeReadTimeouts = 4;
        for (int i = 0; i < 60 && !published()->isRecovering; ++i) advance(1s);
        ASSERT_TRUE(published()->isRecovering);
        EXPECT_EQ(probeRuns.size(), row.checksToLoss);
    }
}

}  // namespace
}  // namespace zorv::vpn::notifier_test
