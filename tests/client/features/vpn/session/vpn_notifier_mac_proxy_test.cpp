// The session controller's macOS proxy-mode session against the scriptable native host over the
// real bridge, on a manual clock: which proxy session is current, the held cleanup status, the
// fail-open request and its retries, the quit with a pending cleanup, the re-check events and
// the start-up probes of both loopback listeners (scripted through the probe seams).

#include <deque>

#include "platform/async/completer.h"
#include "vpn_notifier_fixture.h"

namespace zorv::vpn {
namespace {

using namespace notifier_test;
using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// A status of the proxy session `id`.
Value proxy(const char* state, const char* id, Value extra = Value::object()) {
    // Extra keys are copied in after the two proxy keys, so a key given in `extra` replaces one of
    // the same name. proxy("disconnected", "s1", {{"nativeStopped", true}}) keeps activeMode and
    // coreInstanceId and gains nativeStopped.
    Value map = status(state, {{"activeMode", "proxy"}, {"coreInstanceId", id}});
    for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
    return map;
}

// One scripted round of a listener probe: decided after `delay` on the clock, or false at once
// when cancelled, disposed or dropped (a round never outlives its probe).
class ScriptedProxyProbe final : public MacProxyMonitorProbe {
public:
    // The clock is held by reference and must outlive the probe. Without a `delay` the verdict is
    // ready as soon as run() is called.
    ScriptedProxyProbe(async::Clock& clock, bool verdict, std::optional<async::Duration> delay)
        : clock_(clock), verdict_(verdict), delay_(delay) {}
    // Completing here releases a caller still awaiting run() when the probe is dropped. A round
    // that already has its verdict passes through here too, so the class relies on a second
    // complete() changing nothing.
    ~ScriptedProxyProbe() override { outcome_.complete(false); }

    QCoro::Task<bool> run() override {
        // The coroutine awaits a local copy that shares its result with outcome_, so it can resume
        // after the probe itself is destroyed without touching a member.
        async::Completer<bool> outcome = outcome_;
        if (delay_) {
            // The timer callback takes the verdict and the completer by value and does not capture
            // `this`, for the same lifetime reason.
            const bool verdict = verdict_;
            timer_ = clock_.singleShot(*delay_,
                                       [outcome, verdict]() mutable { outcome.complete(verdict); });
        } else {
            // The verdict is set before the await below, so the round needs no time on the manual
            // clock and a test can see its effect after settle() alone.
            outcome.complete(verdict_);
        }
        co_return co_await outcome.future();
    }
    void cancel() override {
        // The timer is stopped before the round is decided, so the scripted verdict cannot arrive
        // after a cancel.
        timer_.cancel();
        outcome_.complete(false);
    }
    void dispose() override { cancel(); }
    // These rounds give a bare pass or fail, so there is no health detail to report.
    std::optional<MacProxyHealthResult> lastResult() const override { return std::nullopt; }

private:
    async::Clock& clock_;
    bool verdict_;
    std::optional<async::Duration> delay_;
    async::Completer<bool> outcome_;
    async::Timer timer_;
};

// The verdicts of the probes a seam makes: in turn, then `fallback`.
struct ProbeScript {
    // One entry is taken for each probe made, at creation and not when it runs. With {false,
    // false} and a true fallback, the third probe passes.
    std::deque<bool> verdicts;
    bool fallback = true;
    // Copied into a probe when it is made, so a change affects later probes and not one already
    // running. Unset means decided at once.
    std::optional<async::Duration> delay;
    // Counts probes handed out, whether or not they finished. Tests compare it before and after an
    // event to see if a check was started.
    int made = 0;
};

// The outcome of a task with a result, once it has ended.
template <typename T>
struct Outcome {
    // The slot is shared because the spawned coroutine writes to it after startValue() has
    // returned. For a VpnStatusPtr result there are two levels to test: has_value() says the task
    // has ended, and the pointer inside may still be null.
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
};
template <typename T>
Outcome<T> startValue(QCoro::Task<T> task) {
    Outcome<T> outcome;
    // The lambda captures nothing and takes the task and the slot as parameters. Parameters are
    // kept in the coroutine frame, while captures would be destroyed with the temporary lambda at
    // the first suspension.
    async::spawn("test",
                 [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<void> {
                     *into = co_await t;
                 }(std::move(task), outcome.value));
    return outcome;
}

// Adds scripted listener probes and a confirmable native stop to the common notifier fixture.
// Scripts set after buildProxy() still take effect, because the factories share the same
// ProbeScript objects with the test. Table tests end each case with restartProxy().
class MacProxySessionTest : public VpnNotifierTest {
public:
    void SetUp() override {
        VpnNotifierTest::SetUp();
        scriptProxyStop();
    }

    // A proxy session counts as stopped only once the native side also says nativeStopped.
    void scriptProxyStop() {
        // The confirmed stop is put at the front of the status queue while the disconnect is being
        // answered. A test that has already queued the next session's "connected" therefore still
        // has the old session's stop read first. Clearing stopConfirms leaves the stop
        // unconfirmed.
        answer("disconnect", [this](const FakeNativeHost::Call&) {
            if (stopConfirms) {
                statusReplies.push_front(
                    Reply::value(status("disconnected", {{"nativeStopped", true}})));
            }
            return Reply::value(nullptr);
        });
    }

    // The returned factory owns the clock and the script through shared pointers, so it stays
    // usable after the fixture has moved on to new scripts. The probes themselves borrow the clock
    // from it.
    MacProxyMonitorProbeFactory factoryOf(std::shared_ptr<ProbeScript> script) {
        std::shared_ptr<async::ManualClock> manual = clock;
        return [manual, script]() -> std::shared_ptr<MacProxyMonitorProbe> {
            ++script->made;
            bool verdict = script->fallback;
            // Queued verdicts win over the fallback, so changing `fallback` has no effect until
            // the queue is empty.
            if (!script->verdicts.empty()) {
                verdict = script->verdicts.front();
                script->verdicts.pop_front();
            }
            return std::make_shared<ScriptedProxyProbe>(*manual, verdict, script->delay);
        };
    }

    void buildProxy() {
        // Both overrides have to be in place before build(). Start-up and monitor probes get
        // separate scripts, so a test can fail one kind and let the other pass.
        extraOverrides.push_back(vpnMacProxyStartupProbeProvider.overrideWithValue(
            factoryOf(startupProbes)));
        extraOverrides.push_back(vpnMacProxyMonitorProbeProvider.overrideWithValue(
            factoryOf(monitorProbes)));
        build("proxy");
    }

    void restartProxy() {
        // The disconnect answer is scripted again after the restart, and new probe scripts replace
        // the old ones, so verdicts, delays and counts do not leak into the next case. Call
        // buildProxy() afterwards, because a factory keeps the script it was given when built.
        restart();
        scriptProxyStop();
        startupProbes = std::make_shared<ProbeScript>();
        monitorProbes = std::make_shared<ProbeScript>();
    }

    // An explicit connect that ends with the proxy session `id` connected.
    void connectProxy(const char* id) {
        // The status is queued before the tap so that the connect finds it. The assertion at the
        // end leaves just this helper on failure; the calling test goes on.
        nativeStatuses({proxy("connected", id)});
        start(notifier->toggle());
        advance(2s);
        ASSERT_EQ(shown(), "connected");
    }

    // A session the native host reports at start-up as waiting for its cleanup.
    void buildWithPendingCleanup(const char* id) {
        // The two reason codes matter to the callers: several tests check that they stay on screen
        // while a retry runs or after the native side confirms the stop.
        nativeStatuses({proxy("error", id,
                              {{"requiresExplicitRetry", true},
                               {"reasonCode", "mac_proxy_restore_failed"},
                               {"stopReasonCode", "mac_proxy_settings_changed"}})});
        buildProxy();
        ASSERT_EQ(shown(), "error");
    }

    // Three failed checks of the connected monitor in a row.
    void failMonitor() {
        // The fallback goes back to true afterwards, so monitor checks made during or after a
        // recovery pass. This works while the verdict queue is empty, since queued verdicts come
        // first.
        monitorProbes->fallback = false;
        advance(60s);
        monitorProbes->fallback = true;
    }

    void expectCleanupFailed(const char* id, const char* stopReason) {
        // This error is built by the controller after a fail-open request got no answer, so its
        // reasonCode is fixed. The stopReason varies, because a reason from the native side takes
        // precedence over the local one.
        const VpnStatusPtr s = published();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->state, VpnState::error);
        EXPECT_EQ(s->activeMode, "proxy");
        EXPECT_EQ(s->coreInstanceId, id);
        EXPECT_TRUE(s->requiresExplicitRetry);
        EXPECT_EQ(s->nativeStopped, false);
        EXPECT_EQ(s->reasonCode, "mac_proxy_cleanup_failed");
        EXPECT_EQ(s->stopReasonCode, stopReason);
    }

    // A confirmed stop that still carries requiresExplicitRetry: the cleanup is done, yet the
    // session must not be reconnected automatically.
    static Value restored(const char* id) {
        return proxy("disconnected", id, {{"nativeStopped", true}, {"requiresExplicitRetry", true}});
    }

    std::shared_ptr<ProbeScript> startupProbes = std::make_shared<ProbeScript>();
    std::shared_ptr<ProbeScript> monitorProbes = std::make_shared<ProbeScript>();
};

// ------------------------------------------------------------------- which session is current

TEST_F(MacProxySessionTest, AReplacedSessionsStatusesAreSwallowedEvenWhenConnected) {
    buildProxy();
    connectProxy("s1");
    // The second connect is explicit, so s2 replaces s1 as the current session and s1 becomes the
    // stale one whose events are tested below.
    nativeStatuses({proxy("connected", "s2")});
    start(notifier->connectExplicitly(makeNode("Osaka 2")));
    advance(2s);
    ASSERT_EQ(shown(), "connected");
    ASSERT_EQ(published()->coreInstanceId, "s2");

    // Each event would change the screen if it came from the current session, or would make s1
    // current again in the case of "connected".
    const std::vector<Value> late = {
        proxy("connected", "s1"),
        proxy("disconnected", "s1", {{"nativeStopped", true}}),
        proxy("error", "s1", {{"requiresExplicitRetry", true}}),
    };
    // Also while a connect runs, which may take a new session over.
    for (const bool connecting : {false, true}) {
        if (connecting) {
            // The long preparation holds the connect in "connecting", so the late events arrive
            // before the new session's id is known.
            preparationDelay = 10s;
            start(notifier->connectExplicitly(makeNode("Osaka 3")));
            settle();
            ASSERT_EQ(shown(), "connecting");
        }
        for (const Value& event : late) {
            SCOPED_TRACE(event.dump());
            // The comparison is between pointers, so even publishing an equal status again would
            // fail the test.
            const VpnStatusPtr before = published();
            push(event);
            EXPECT_EQ(published(), before);
        }
    }
}

TEST_F(MacProxySessionTest, ASecondSessionIsAdoptedOnlyByAnAutomaticReconnect) {
    struct Case {
        const char* name;
        bool reconnect;
        std::string shownAfterItsError;
    };
    const std::vector<Case> cases = {
        // The session found at start-up is the current one although no connect runs.
        {"outside any connect", false, "connected"},
        {"during an automatic reconnect", true, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildProxy();
        connectProxy("s1");
        if (c.reconnect) {
            // The reconnect is given s2 as its new session. The single tunnelDown outcome makes
            // the recovery's check fail, so it goes on to a restart, and within 10 s s2 is
            // connected.
            nativeStatuses({proxy("connected", "s2")});
            probeOutcomes = {ProbeOutcome::tunnelDown};
            failMonitor();
            ASSERT_TRUE(published()->isRecovering);
            advance(10s);
            ASSERT_EQ(shown(), "connected");
        }
        // The same event is pushed in both cases. Without a reconnect s1 is still current and the
        // error is dropped; after one, s2 is current and its error is shown.
        push(proxy("error", "s2", {{"requiresExplicitRetry", true}}));
        EXPECT_EQ(shown(), c.shownAfterItsError);
        restartProxy();
    }
}

TEST_F(MacProxySessionTest, TheSessionFoundAtStartUpIsTakenAndASecondOneIsNot) {
    // The status is queued before the build and nothing is tapped, so s1 can come from the
    // start-up read alone.
    nativeStatuses({proxy("connected", "s1")});
    buildProxy();
    advance(1s);
    ASSERT_EQ(shown(), "connected");
    EXPECT_EQ(published()->coreInstanceId, "s1");

    push(proxy("error", "s2", {{"requiresExplicitRetry", true}}));
    EXPECT_EQ(shown(), "connected");
    // This event differs from the one before it in the session id alone, which shows that the id
    // decides whether it is taken.
    push(proxy("error", "s1", {{"requiresExplicitRetry", true}}));
    EXPECT_EQ(shown(), "error");
}

// --------------------------------------------------------------------- the held cleanup status

TEST_F(MacProxySessionTest, AStatusThatNeedsAnExplicitRetryIsHeldAndShown) {
    struct Case {
        const char* name;
        Value status;
        VpnState shownState;
    };
    // A "disconnected" that needs an explicit retry is shown as such when nativeStopped is true.
    // With the flag absent or false it is shown as an error, since the system may still need its
    // cleanup. "error" and "disconnecting" keep their state.
    const std::vector<Case> cases = {
        {"disconnected, stop not confirmed",
         proxy("disconnected", "s1", {{"requiresExplicitRetry", true}}), VpnState::error},
        {"disconnected, nativeStopped false",
         proxy("disconnected", "s1", {{"requiresExplicitRetry", true}, {"nativeStopped", false}}),
         VpnState::error},
        {"disconnected, stop confirmed", restored("s1"), VpnState::disconnected},
        {"error", proxy("error", "s1", {{"requiresExplicitRetry", true}}), VpnState::error},
        {"disconnecting", proxy("disconnecting", "s1", {{"requiresExplicitRetry", true}}),
         VpnState::disconnecting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildProxy();
        connectProxy("s1");
        push(c.status);
        const VpnStatusPtr held = published();
        EXPECT_EQ(held->state, c.shownState);
        EXPECT_TRUE(held->requiresExplicitRetry);
        EXPECT_EQ(held->coreInstanceId, "s1");
        EXPECT_FALSE(held->isRecovering);
        // The session's monitor is gone with it.
        const int checks = monitorProbes->made;
        // In failMonitor() the same 60 s are enough for three checks, so a monitor still running
        // would raise the count here.
        advance(60s);
        EXPECT_EQ(monitorProbes->made, checks);
        EXPECT_EQ(published(), held);
        // A held status does not start a cleanup request on its own; that waits for the user.
        EXPECT_TRUE(calls("failOpenProxy").empty());
        restartProxy();
    }
}

TEST_F(MacProxySessionTest, WhileACleanupIsPendingOnlyTheNativeConfirmedStopChangesTheScreen) {
    struct Case {
        const char* name;
        Value status;
        bool swallowed;
    };
    // While the cleanup is pending, even a "connected" or a "disconnected" from the right session
    // is dropped. What counts is nativeStopped being true, not the state's name.
    const std::vector<Case> cases = {
        {"connected", proxy("connected", "s1"), true},
        {"disconnected, not confirmed", proxy("disconnected", "s1", {{"nativeStopped", false}}),
         true},
        {"disconnecting", proxy("disconnecting", "s1"), true},
        {"confirmed stop", proxy("disconnected", "s1", {{"nativeStopped", true}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildWithPendingCleanup("s1");
        const VpnStatusPtr held = published();
        push(c.status);
        if (c.swallowed) {
            EXPECT_EQ(published(), held);
        } else {
            // The pushed status has neither requiresExplicitRetry nor reason codes. They are
            // carried over from the held status, so the stop is shown without losing its
            // explanation.
            const VpnStatusPtr now = published();
            EXPECT_EQ(now->state, VpnState::disconnected);
            EXPECT_EQ(now->nativeStopped, true);
            EXPECT_TRUE(now->requiresExplicitRetry);
            // The reason stays the one the user was shown.
            EXPECT_EQ(now->reasonCode, "mac_proxy_restore_failed");
            EXPECT_EQ(now->stopReasonCode, "mac_proxy_settings_changed");
        }
        restartProxy();
    }
}

// --------------------------------------------------------------------------- fail-open

TEST_F(MacProxySessionTest, AnAutomaticFailOpenWithoutAReplyEndsInTheLocalCleanupError) {
    struct Case {
        const char* name;
        bool startup;  // the start-up probes of a connect fail, else the connected monitor
        std::optional<Value> nativeMeanwhile;
        const char* stopReason;
    };
    const std::vector<Case> cases = {
        {"monitor of the session found at start-up", false, std::nullopt,
         "mac_proxy_health_failed"},
        {"start-up probes of an explicit connect", true, std::nullopt, "mac_proxy_health_failed"},
        {"a native stop reason came first", false,
         proxy("error", "s1",
               {{"requiresExplicitRetry", true}, {"stopReasonCode", "mac_proxy_settings_changed"}}),
         "mac_proxy_settings_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is never answered, so the final error can come from nothing but the
        // controller's own time limit.
        answer("failOpenProxy", Reply::never());
        if (c.startup) {
            buildProxy();
            // Set after the build, which works because the factory reads the shared script each
            // time it makes a probe. With no delay, both rounds fail within settle().
            startupProbes->fallback = false;
            nativeStatuses({proxy("connected", "s1")});
            start(notifier->toggle());
            settle();
            EXPECT_EQ(startupProbes->made, 2);
        } else {
            nativeStatuses({proxy("connected", "s1")});
            buildProxy();
            advance(1s);
            ASSERT_EQ(shown(), "connected");
            failMonitor();
        }
        ASSERT_EQ(calls("failOpenProxy").size(), 1u);
        // The session id lets the native side tell which session is meant, and the reason marks
        // this as an automatic request. A manual retry sends mac_proxy_cleanup_retry instead.
        const Value args = *calls("failOpenProxy").front().args;
        EXPECT_EQ(args["expectedSessionId"], "s1");
        EXPECT_EQ(args["reason"], "mac_proxy_health_failed");
        EXPECT_EQ(shown(), "disconnecting");
        EXPECT_EQ(published()->reasonCode, "mac_proxy_health_failed");
        // This error arrives while the request is open. It does not end the wait, but its stop
        // reason replaces the local one in the final error.
        if (c.nativeMeanwhile) push(*c.nativeMeanwhile);

        // By now the request's time limit has passed, and the controller stops showing
        // "disconnecting".
        advance(9s);
        expectCleanupFailed("s1", c.stopReason);
        restartProxy();
    }
}

TEST_F(MacProxySessionTest, RetriesUnderOneIntentShareOneRequestAndAModeChangeQueuesBehindIt) {
    buildWithPendingCleanup("s1");
    // The answer is again an error needing a retry, so the cleanup stays pending and the second
    // half of the test can ask once more.
    answer("failOpenProxy",
           Reply::value(proxy("error", "s1", {{"requiresExplicitRetry", true}})).after(5s));
    // Two taps and two direct retries, one naming the session and one not, all ask for the same
    // cleanup. The first sends the request and the other three join it.
    start(notifier->toggle());
    const Outcome<VpnStatusPtr> first = startValue(notifier->retryMacProxyCleanup());
    const Outcome<VpnStatusPtr> second = startValue(notifier->retryMacProxyCleanup("s1"));
    start(notifier->toggle());
    settle();
    ASSERT_EQ(calls("failOpenProxy").size(), 1u);
    const Value args = *calls("failOpenProxy").front().args;
    EXPECT_EQ(args["expectedSessionId"], "s1");
    EXPECT_EQ(args["reason"], "mac_proxy_cleanup_retry");
    EXPECT_FALSE(args.contains("diagnosticContext"));
    EXPECT_EQ(shown(), "disconnecting");
    // While the retry runs, the reasons shown are still those of the held status.
    EXPECT_EQ(published()->reasonCode, "mac_proxy_restore_failed");
    EXPECT_EQ(published()->stopReasonCode, "mac_proxy_settings_changed");

    advance(5s);
    EXPECT_EQ(calls("failOpenProxy").size(), 1u);
    // The first check says that both tasks have ended, and the next that the answer is not a null
    // pointer, which would mean that nothing was sent.
    ASSERT_TRUE(first.value->has_value() && second.value->has_value());
    ASSERT_TRUE(**first.value);
    EXPECT_EQ(**first.value, **second.value);  // one answer for both
    EXPECT_EQ(shown(), "error");

    // A retry asked for under another mode waits for the running one, whose answer is then
    // stale and dropped.
    answer("failOpenProxy", Reply::value(restored("s1")).after(5s));
    // This tap sends request 2. The mode then changes to "tun", so the retry below belongs to a
    // new intent and has to queue.
    start(notifier->toggle());
    settle();
    start(container->notifier(vpnModeProvider)->setMode("tun"));
    settle();
    const Outcome<VpnStatusPtr> queued = startValue(notifier->retryMacProxyCleanup());
    settle();
    // Two requests in total: the finished one and the running one. The queued retry has sent
    // nothing yet.
    EXPECT_EQ(calls("failOpenProxy").size(), 2u);
    advance(5s);
    // After 5 s request 2 is answered and request 3 goes out. The dropped answer was a confirmed
    // stop, yet the screen stays on "disconnecting" until request 3 is answered 5 s later.
    EXPECT_EQ(calls("failOpenProxy").size(), 3u);
    EXPECT_EQ(shown(), "disconnecting");
    advance(5s);
    ASSERT_TRUE(queued.value->has_value());
    ASSERT_TRUE(**queued.value);
    EXPECT_EQ(shown(), "disconnected");
    EXPECT_EQ(published()->nativeStopped, true);
}

TEST_F(MacProxySessionTest, TheNativeSidesConfirmedStopDuringARequestOutlivesItsAnswer) {
    struct Case {
        const char* name;
        bool manual;
        Reply answer;
        const char* reasonShown;  // of the confirmed stop that stays, or of a confirming answer
    };
    // The pushed stop carries native_restored. An error status, a failed request or a timeout must
    // not undo it; an answer that itself confirms the stop may replace it, and then its own reason
    // is shown.
    const std::vector<Case> cases = {
        {"retry answered with an error status", true,
         Reply::value(proxy("error", "s1",
                            {{"requiresExplicitRetry", true}, {"reasonCode", "mac_proxy_late"}}))
             .after(5s),
         "native_restored"},
        {"retry that fails", true, Reply::error("mac_proxy_helper_unavailable").after(5s),
         "native_restored"},
        {"retry answered with a confirmed stop", true,
         Reply::value(proxy("disconnected", "s1",
                            {{"requiresExplicitRetry", true},
                             {"nativeStopped", true},
                             {"reasonCode", "mac_proxy_reply"}}))
             .after(5s),
         "mac_proxy_reply"},
        {"automatic request that times out", false, Reply::never(), "native_restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("failOpenProxy", c.answer);
        if (c.manual) {
            buildWithPendingCleanup("s1");
            start(notifier->toggle());
        } else {
            // An automatic request is reached through a failing monitor, while the manual cases
            // start from a pending cleanup and a tap.
            nativeStatuses({proxy("connected", "s1")});
            buildProxy();
            advance(1s);
            failMonitor();
        }
        settle();
        ASSERT_EQ(calls("failOpenProxy").size(), 1u);
        ASSERT_EQ(shown(), "disconnecting");
        push(proxy("disconnected", "s1",
                   {{"requiresExplicitRetry", true},
                    {"nativeStopped", true},
                    {"reasonCode", "native_restored"}}));
        ASSERT_EQ(shown(), "disconnected");

        // Long enough for the 5 s answers and for the automatic request to time out, so whatever
        // could overwrite the stop has happened.
        advance(10s);
        EXPECT_EQ(shown(), "disconnected");
        EXPECT_EQ(published()->nativeStopped, true);
        EXPECT_EQ(published()->reasonCode, c.reasonShown);
        restartProxy();
    }
}

TEST_F(MacProxySessionTest, ARetryForASessionNotWaitingForItsCleanupSendsNothing) {
    struct Case {
        const char* name;
        std::function<void(MacProxySessionTest&)> arrange;
        std::optional<std::string> session;
    };
    const std::vector<Case> cases = {
        {"connected session", [](MacProxySessionTest& t) { t.connectProxy("s1"); }, "s1"},
        {"restored session",
         [](MacProxySessionTest& t) { t.push(MacProxySessionTest::restored("s1")); }, "s1"},
        {"restored while another retry was queued",
         [](MacProxySessionTest& t) {
             // The first tap sends a request that never ends, and the mode change makes the second
             // tap queue behind it. The restored status then settles the cleanup, so 30 s later
             // the queued retry has still sent nothing.
             t.answer("failOpenProxy", Reply::never());
             t.push(proxy("error", "s1", {{"requiresExplicitRetry", true}}));
             start(t.notifier->toggle());
             start(t.container->notifier(vpnModeProvider)->setMode("tun"));
             t.settle();
             start(t.notifier->toggle());
             t.settle();
             t.push(MacProxySessionTest::restored("s1"));
             t.advance(30s);
             ASSERT_EQ(t.calls("failOpenProxy").size(), 1u);
         },
         "s1"},
        {"another session", [](MacProxySessionTest& t) { t.connectProxy("s1"); }, "s9"},
        {"no session", [](MacProxySessionTest&) {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildProxy();
        c.arrange(*this);
        // A baseline is needed because the queued case has already sent one request by now.
        const std::size_t sent = calls("failOpenProxy").size();
        const VpnStatusPtr before = published();
        const Outcome<VpnStatusPtr> retried = startValue(notifier->retryMacProxyCleanup(c.session));
        advance(31s);
        ASSERT_TRUE(retried.value->has_value());
        // The task ends with a null pointer, which tells the caller that no retry took place.
        EXPECT_FALSE(**retried.value);
        EXPECT_EQ(calls("failOpenProxy").size(), sent);
        EXPECT_EQ(published(), before);
        restartProxy();
    }
}

TEST_F(MacProxySessionTest, AManualRetryWaitsAsLongAsTheNativeSideTakesAndTakesItsLateAnswer) {
    buildWithPendingCleanup("s1");
    // Unlike the automatic request, which gives up within 9 s in the test above, a manual retry
    // has no such limit: at 4 minutes it is still waiting, and the answer at 5 minutes is used.
    answer("failOpenProxy", Reply::value(restored("s1")).after(5min));
    const Outcome<VpnStatusPtr> retried = startValue(notifier->retryMacProxyCleanup());
    settle();
    EXPECT_EQ(shown(), "disconnecting");
    advance(4min);
    EXPECT_FALSE(retried.value->has_value());
    EXPECT_EQ(shown(), "disconnecting");
    EXPECT_EQ(published()->reasonCode, "mac_proxy_restore_failed");

    // Another tap meanwhile joins the running retry.
    start(notifier->toggle());
    settle();
    EXPECT_EQ(calls("failOpenProxy").size(), 1u);

    advance(1min);
    ASSERT_TRUE(retried.value->has_value());
    ASSERT_TRUE(**retried.value);
    EXPECT_EQ(shown(), "disconnected");
    EXPECT_EQ(published()->nativeStopped, true);
    EXPECT_EQ(published()->coreInstanceId, "s1");
}

// --------------------------------------------------------------------------------- quit

TEST_F(MacProxySessionTest, QuitWithAPendingCleanupAsksTheNativeSideOnlyForAPendingSession) {
    struct Case {
        const char* name;
        std::function<void(MacProxySessionTest&)> arrange;
        std::optional<Reply> answer;
        bool expected;
    };
    // Shared by the three cases that differ just in how the native side answers.
    const auto pending = [](MacProxySessionTest& t) { t.buildWithPendingCleanup("s1"); };
    const std::vector<Case> cases = {
        {"accepted", pending, Reply::value(true), true},
        {"refused", pending, Reply::value(false), false},
        {"failed", pending, Reply::error("native_busy"), false},
        {"no proxy session", [](MacProxySessionTest& t) { t.buildProxy(); }, std::nullopt, false},
        {"already restored",
         [](MacProxySessionTest& t) {
             t.nativeStatuses({MacProxySessionTest::restored("s1")});
             t.buildProxy();
         },
         std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An answer is scripted only where a request is expected, so the same optional also gives
        // the expected number of calls below: one or none.
        if (c.answer) answer("quitWithPendingProxyCleanup", *c.answer);
        c.arrange(*this);
        const Outcome<bool> quit = startValue(notifier->quitWithPendingMacProxyCleanup());
        settle();
        ASSERT_TRUE(quit.value->has_value());
        // A native error comes back as false, like a refusal, and does not escape as an exception.
        EXPECT_EQ(**quit.value, c.expected);
        const auto sent = calls("quitWithPendingProxyCleanup");
        ASSERT_EQ(sent.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_FALSE(sent.front().args.has_value());
        }
        restartProxy();
    }
}

// ------------------------------------------------------------------------ re-check events

TEST_F(MacProxySessionTest, ARecheckEventChecksTheListenersOnlyOfAMonitoredSession) {
    struct Case {
        const char* name;
        bool connected;
        const char* source;
        int checks;
    };
    const std::vector<Case> cases = {
        {"settings change, connected", true, "settings_observer", 1},
        {"wake, connected", true, "power", 1},
        {"settings change, no session", false, "settings_observer", 0},
        {"wake, no session", false, "power", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildProxy();
        if (c.connected) connectProxy("s1");
        // Counted just before the event, so probes the monitor made while connecting are left out.
        const int before = monitorProbes->made;
        push(Value{{"event", "mac_proxy_wake"}, {"source", c.source}});
        // The clock is not advanced after the event, so the check must start at once and not at
        // the monitor's next regular turn.
        EXPECT_EQ(monitorProbes->made - before, c.checks);
        restartProxy();
    }
}

// ------------------------------------------------------------------- start-up verification

TEST_F(MacProxySessionTest, BothListenersPassingPublishesTheNativeStatusWithTheNodesLabel) {
    buildProxy();
    connectProxy("s1");
    // The first round passes, so no second one is made.
    EXPECT_EQ(startupProbes->made, 1);
    const VpnStatusPtr shownStatus = published();
    EXPECT_EQ(shownStatus->serverName, "Tokyo 1");
    EXPECT_EQ(shownStatus->activeMode, "proxy");
    EXPECT_EQ(shownStatus->coreInstanceId, "s1");
    EXPECT_TRUE(calls("failOpenProxy").empty());
}

TEST_F(MacProxySessionTest, TwoFailedRoundsOfAnExplicitConnectFailTheSessionOpen) {
    buildProxy();
    // The fallback is still true, so a third round would pass. A count of exactly two shows that
    // the connect gave up after the second failure.
    startupProbes->verdicts = {false, false};
    answer("failOpenProxy", Reply::value(restored("s1")).after(1s));
    nativeStatuses({proxy("connected", "s1")});
    const Running tap = start(notifier->toggle());
    settle();
    EXPECT_EQ(startupProbes->made, 2);
    ASSERT_EQ(calls("failOpenProxy").size(), 1u);
    EXPECT_EQ((*calls("failOpenProxy").front().args)["reason"], "mac_proxy_health_failed");
    EXPECT_EQ(shown(), "disconnecting");
    // The answer comes after 1 s. The tap has ended by then, and the confirmed stop is shown in
    // place of the connection.
    advance(1s);
    EXPECT_TRUE(*tap.done);
    EXPECT_EQ(shown(), "disconnected");
    EXPECT_EQ(published()->nativeStopped, true);
    EXPECT_TRUE(published()->requiresExplicitRetry);
}

TEST_F(MacProxySessionTest, TwoFailedRoundsOfARestartWaitTwentySecondsBeforeTheNextOne) {
    buildProxy();
    connectProxy("s1");
    nativeStatuses({proxy("connected", "s2")});
    // The recovery's own checks keep failing, so restarts go on. The start-up verdicts are changed
    // after connectProxy(), so the first connect still passes.
    probeOutcomes.assign(20, ProbeOutcome::tunnelDown);
    startupProbes->fallback = false;
    startupProbes->delay = 5s;
    failMonitor();
    // The first call is from connectProxy(), the second from the restart.
    ASSERT_EQ(calls("connect").size(), 2u);  // the restart has begun
    advance(10s);                            // and both of its rounds fail
    // An automatic reconnect keeps trying after two failed rounds, where an explicit connect would
    // fail open.
    EXPECT_TRUE(calls("failOpenProxy").empty());

    // The two 5 s rounds end at 10 s and the wait of 20 s starts there. At 29 s there is still no
    // third connect; at 31 s there is.
    advance(19s);
    EXPECT_EQ(calls("connect").size(), 2u);
    advance(2s);
    EXPECT_EQ(calls("connect").size(), 3u);
}

// Every restart of a proxy session re-points the system proxy through the helper: restarts are
// at least 20 s apart even when the checks in between keep failing.
TEST_F(MacProxySessionTest, ProxyRestartsOfOneRecoveryAreTwentySecondsApart) {
    buildProxy();
    connectProxy("s1");
    nativeStatuses({proxy("connected", "s2")});
    probeOutcomes.assign(40, ProbeOutcome::tunnelDown);
    failMonitor();
    std::vector<int> restartedAt;  // seconds after the monitor gave up
    // Connects made before this point are not recorded; the loop notes later ones to the nearest
    // second.
    std::size_t seen = calls("connect").size();
    for (int second = 1; second <= 60; ++second) {
        advance(1s);
        if (calls("connect").size() != seen) {
            seen = calls("connect").size();
            restartedAt.push_back(second);
        }
    }
    // With fewer than two restarts the loop below would compare nothing and pass without testing
    // the gap.
    ASSERT_GE(restartedAt.size(), 2u);
    for (std::size_t i = 1; i < restartedAt.size(); ++i) {
        EXPECT_GE(restartedAt[i] - restartedAt[i - 1], 20) << i;
    }
    EXPECT_TRUE(published()->isRecovering);
}

TEST_F(MacProxySessionTest, TheStartUpVerificationEndsWithinTheConnectDeadline) {
    struct Case {
        const char* name;
        async::Duration preparation;
        std::optional<async::Duration> roundTime;
    };
    // With slow rounds, 28 s of preparation and a first 5 s round reach 33 s, and a second would
    // run to 38 s, past the 35 s checked below, so the deadline has to cut it short. In the other
    // case the rounds fail at once at 30 s and the unanswered request uses up the rest.
    const std::vector<Case> cases = {
        {"slow rounds", 28s, 5s},
        {"silent fail-open", 30s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("failOpenProxy", Reply::never());
        buildProxy();
        startupProbes->fallback = false;
        startupProbes->delay = c.roundTime;
        preparationDelay = c.preparation;
        nativeStatuses({proxy("connected", "s1")});
        const Running tap = start(notifier->toggle());
        settle();
        advance(35s);
        // The tap has ended although the fail-open request is still unanswered, so the screen
        // shows "disconnecting".
        EXPECT_TRUE(*tap.done);
        EXPECT_EQ(calls("failOpenProxy").size(), 1u);
        EXPECT_EQ(shown(), "disconnecting");
        // The request goes on after the connect has ended, until its own time limit turns the
        // status into the local cleanup error.
        advance(10s);
        expectCleanupFailed("s1", "mac_proxy_health_failed");
        restartProxy();
    }
}

}  // namespace
}  // namespace zorv::vpn
