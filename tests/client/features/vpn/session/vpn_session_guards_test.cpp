/*
 * Drives the small guards around a VPN session on their own: the start-up status gate, the epoch
 * tokens, the connect deadline, the run-once and shared-run wrappers, the guarded runner and the
 * monotonic time source. Time limits and elapsed time run on a ManualClock, so they move when a
 * test advances it. Completers hold a coroutine at a chosen wait, which lets a test look at the
 * guard while work is still in flight. The outcome helper turns a task's value or coded failure
 * into a string, so both are compared the same way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "client/features/vpn/session/startup_verification_gate.h"
#include "client/features/vpn/session/vpn_connect_deadline.h"
#include "client/features/vpn/session/vpn_guarded_async.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "client/features/vpn/session/vpn_operation_epochs.h"
#include "client/features/vpn/session/vpn_shared_native_teardown.h"
#include "client/features/vpn/session/vpn_single_flight.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using async::Completer;
using async::ManualClock;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;

// Each call allocates a new object, so two calls with the same address give nodes with equal
// contents but different pointers. The epoch test relies on this to build a lookalike.
ProxyNodePtr node(const char* address) {
    ProxyNode::Fields f;
    f.protocol = subscription::ProxyProtocol::vless;
    f.address = address;
    f.port = 443;
    return std::make_shared<const ProxyNode>(f);
}

// The outcome of a finished task: its value, or "error:<code>|<message>".
template <typename T>
std::string outcome(QCoro::Task<T> task) {
    try {
        // std::to_string has no form for void, so a task without a value reports "ok" instead. A
        // number goes through as its digits, so 7 becomes "7".
        if constexpr (std::is_void_v<T>) {
            async::runTask(std::move(task), 1s);
            return "ok";
        } else {
            return std::to_string(async::runTask(std::move(task), 1s));
        }
    } catch (const CodedError& e) {
        // Only CodedError becomes text; an exception of another type leaves this helper and fails
        // the calling test.
        return "error:" + e.code() + "|" + e.what();
    }
}

// ------------------------------------------------------------------ start-up verification gate

VpnStatusPtr gateStatus(VpnState state) {
    VpnStatus s;
    s.state = state;
    return std::make_shared<const VpnStatus>(s);
}

TEST(StartupVerificationEventGate, ObservesProgressKeepsTerminalStatusesAndStalesOldEpochs) {
    using Action = StartupVerificationEventAction;
    struct Case {
        const char* name;
        // Handed to begin, so that a window can open as if progress had already been observed.
        bool progressAlreadySeen;
        std::vector<VpnState> statuses;
        // One expected action for each status, in the same order.
        std::vector<Action> actions;
        bool keepsTerminal;
    };
    const std::vector<Case> cases = {
        {"disconnected before progress is ignored", false, {VpnState::disconnected},
         {Action::ignoredPreProgressDisconnected}, false},
        {"disconnected after progress is terminal", false,
         {VpnState::connecting, VpnState::disconnected},
         {Action::nativeProgress, Action::terminal}, true},
        {"progress seen at start-up", true, {VpnState::disconnected}, {Action::terminal}, true},
        {"error at once", false, {VpnState::error}, {Action::terminal}, true},
        {"disconnecting at once", false, {VpnState::disconnecting}, {Action::terminal}, true},
        {"connected", false, {VpnState::connected}, {Action::nativeProgress}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupVerificationEventGate gate;
        // An error would be terminal in an open window, but before the first begin the gate
        // answers none and keeps nothing.
        EXPECT_EQ(gate.observe(gateStatus(VpnState::error)), Action::none);  // closed
        const std::uint64_t epoch = gate.begin(c.progressAlreadySeen);
        std::vector<Action> actions;
        // Order matters within a row: connecting counts as progress, so the disconnected after it
        // is terminal, while the same disconnected as a first status is ignored unless begin was
        // told of earlier progress.
        for (VpnState state : c.statuses) actions.push_back(gate.observe(gateStatus(state)));
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(gate.terminalStatus() != nullptr, c.keepsTerminal);
        // A later begin makes this epoch stale: its owner can no longer end the window.
        const std::uint64_t next = gate.begin(false);
        EXPECT_FALSE(gate.activeAt(epoch));
        // The new window starts empty, even in the rows where the previous one had kept a terminal
        // status.
        EXPECT_EQ(gate.terminalStatus(), nullptr);
        // The refused end must also leave the newer window open, which the next check confirms.
        EXPECT_FALSE(gate.end(epoch));
        EXPECT_TRUE(gate.active());
        EXPECT_TRUE(gate.end(next));
        EXPECT_FALSE(gate.active());
        // The window is already closed here, so this form also returns true when there is nothing
        // left to end.
        EXPECT_TRUE(gate.end());  // without an epoch it always ends
    }
}

// ------------------------------------------------------------------------------------ epochs

TEST(VpnOperationEpochs, EveryChangeInvalidatesAndStalesTheTokensItShould) {
    // Counts the callback's runs. The expected totals below build on each other: 1 after the
    // intent, 2 after the session advance, 3 after the recovery begins and 4 after it ends.
    int invalidations = 0;
    VpnOperationEpochs epochs([&] { ++invalidations; });
    const ProxyNodePtr a = node("a.example");

    const VpnOperationToken intent = epochs.beginIntent(a);
    EXPECT_EQ(invalidations, 1);
    EXPECT_TRUE(epochs.isCurrent(intent));

    // A node with equal contents is another intent.
    VpnOperationToken lookalike = intent;
    lookalike.targetNode = node("a.example");
    EXPECT_FALSE(epochs.isCurrent(lookalike));

    const VpnOperationToken session = epochs.advanceSession();
    EXPECT_EQ(invalidations, 2);
    EXPECT_FALSE(epochs.isCurrent(intent));
    // A session change makes the full token stale but not its intent, so work that depends only on
    // the chosen target can still go on.
    EXPECT_TRUE(epochs.isIntentCurrent(intent));
    EXPECT_TRUE(epochs.isCurrent(session));

    // A second begin joins the running recovery: one advance, one invalidation, equal tokens.
    const VpnOperationToken first = epochs.beginRecovery();
    const VpnOperationToken second = epochs.beginRecovery();
    EXPECT_EQ(invalidations, 3);
    EXPECT_EQ(second.recoveryEpoch, first.recoveryEpoch);
    // Two begins moved the recovery epoch by one, not two, because the second found a recovery
    // already running.
    EXPECT_EQ(second.recoveryEpoch, session.recoveryEpoch + 1);
    EXPECT_TRUE(second.recovering);
    EXPECT_TRUE(epochs.isCurrentForRecovery(first));

    // The end of the recovery stales what was taken during it.
    epochs.endRecovery();
    EXPECT_EQ(invalidations, 4);
    EXPECT_FALSE(epochs.isCurrentForRecovery(first));
    EXPECT_FALSE(epochs.isCurrent(first));
    // This form takes the bare epoch number. The intent outlives a recovery that began and ended
    // within it.
    EXPECT_TRUE(epochs.isIntentCurrent(first.intentEpoch));

    // Ending a recovery that is not running changes nothing.
    const VpnOperationToken calm = epochs.snapshot();
    // Both the count and the token taken just before are checked, so neither a stray callback nor
    // a silent epoch change could pass.
    epochs.endRecovery();
    EXPECT_EQ(invalidations, 4);
    EXPECT_TRUE(epochs.isCurrent(calm));

    // A new intent ends the recovery and moves every epoch.
    epochs.beginRecovery();
    const VpnOperationToken next = epochs.beginIntent(nullptr);
    EXPECT_FALSE(next.recovering);
    // Exactly one more than the first intent, although a session advance and two recoveries came
    // between: those leave the intent and node epochs alone.
    EXPECT_EQ(next.intentEpoch, intent.intentEpoch + 1);
    EXPECT_EQ(next.nodeEpoch, intent.nodeEpoch + 1);
    EXPECT_TRUE(epochs.isCurrent(next));  // both nodes absent count as the same
}

TEST(VpnOperationEpochs, DisposeStalesEveryTokenAndRefusesRecovery) {
    bool throwing = true;
    int invalidations = 0;
    VpnOperationEpochs epochs([&] {
        // Counted before the throw, so a failing callback still shows up in the total.
        ++invalidations;
        if (throwing) throw std::runtime_error("observer_failed");
    });
    const VpnOperationToken intent = epochs.beginIntent(node("a.example"));  // failure swallowed
    const VpnOperationToken recovery = epochs.beginRecovery();
    throwing = false;
    epochs.dispose();
    EXPECT_TRUE(epochs.disposed());
    EXPECT_FALSE(epochs.isCurrent(intent));
    EXPECT_FALSE(epochs.isCurrent(recovery));
    // Even a token taken after dispose is refused, so a caller cannot get a valid one by asking
    // again.
    EXPECT_FALSE(epochs.isCurrent(epochs.snapshot()));  // nothing is current once disposed

    // Taken after dispose, so the check below covers the refused recovery alone, whatever dispose
    // itself added.
    const int before = invalidations;
    const VpnOperationToken after = epochs.beginRecovery();
    EXPECT_EQ(invalidations, before);
    EXPECT_FALSE(after.recovering);
    // The token no longer carries the node of the earlier intent.
    EXPECT_EQ(after.targetNode, nullptr);
}

// ---------------------------------------------------------------------------------- deadline

TEST(VpnConnectDeadline, RemainingAndCapFollowTheMonotonicClock) {
    ManualClock clock;
    VpnConnectDeadline deadline(30s, clock);
    EXPECT_EQ(deadline.remaining(), 30s);
    clock.advance(25s);
    EXPECT_EQ(deadline.remaining(), 5s);
    EXPECT_EQ(deadline.cap(2s), 2s);
    // 25 s of the 30 s are spent, so a request for 30 s is cut to the 5 s left, while the 2 s
    // above fits and is unchanged.
    EXPECT_EQ(deadline.cap(30s), 5s);
    clock.advance(10s);
    // 35 s have passed on a 30 s budget, which gives zero rather than minus 5 s.
    EXPECT_EQ(deadline.remaining(), 0s);  // never negative
    EXPECT_EQ(deadline.cap(1s), 0s);
}

TEST(VpnConnectDeadline, WaitIsLimitedByTheShorterOfMaximumAndWhatRemains) {
    struct Case {
        const char* name;
        std::chrono::seconds spentBefore;
        std::optional<async::Duration> maximum;
        // The smaller of the maximum and 30 s less the time already spent: with 25 s spent and a
        // maximum of 30 s, that is 5 s.
        std::chrono::seconds timesOutAfter;
    };
    const Case cases[] = {
        {"maximum shorter", 0s, 2s, 2s},
        {"remaining shorter", 25s, 30s, 5s},
        {"no maximum", 10s, std::nullopt, 20s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        VpnConnectDeadline deadline(30s, clock);
        // The deadline already exists at this point, so this time comes off its budget before the
        // wait begins.
        clock.advance(c.spentBefore);
        Completer<int> never;
        auto waiting = deadline.wait(async::toTask(never.future()), c.maximum);
        // Stops one millisecond short of the limit, so the completion that follows is the latest
        // one still in time.
        clock.advance(c.timesOutAfter - 1ms);
        never.complete(7);  // in time: the value comes through
        EXPECT_EQ(outcome(std::move(waiting)), "7");

        Completer<int> silent;
        // The first deadline is nearly used up by now. A new one counts from its own construction
        // on the same clock, so the row's numbers hold again.
        VpnConnectDeadline again(30s, clock);
        clock.advance(c.spentBefore);
        auto late = again.wait(async::toTask(silent.future()), c.maximum);
        clock.advance(c.timesOutAfter - 1ms);
        // The limit is still armed one millisecond before it is due; the next step makes it fire.
        EXPECT_EQ(clock.pendingTimers(), 1u);
        clock.advance(1ms);
        EXPECT_EQ(outcome(std::move(late)), "error:timeout|timeout");
        silent.complete(0);  // the abandoned work ends, its late value dropped
    }
}

TEST(VpnConnectDeadline, AnExhaustedDeadlineFailsAtOnceWithoutWaiting) {
    ManualClock clock;
    VpnConnectDeadline deadline(5s, clock);
    clock.advance(6s);
    bool started = false;
    auto work = [&]() -> QCoro::Task<int> {
        started = true;
        co_return 1;
    };
    // The task given is never awaited (it has already run to its end here, as tasks start at
    // once; what matters is that no time limit is set up and the failure is immediate).
    auto waiting = deadline.wait(work(), 10s);
    EXPECT_TRUE(started);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // The message differs from the plain "timeout" of a limit that ran out during the wait, though
    // the code is the same.
    EXPECT_EQ(outcome(std::move(waiting)), "error:timeout|VPN connect deadline exhausted");
}

// ----------------------------------------------------------------------------- single flight

TEST(VpnSingleFlight, RefusesWhileRunningAndOnceDisposed) {
    VpnSingleFlight flight;
    Completer<int> gate;
    int bodies = 0;
    // A coroutine lambda reaches its captures through the lambda object, so this is a named local
    // that stays alive while the body is suspended on the gate.
    auto body = [&]() -> QCoro::Task<int> {
        ++bodies;
        co_return co_await gate.future();
    };
    auto first = flight.run(body);
    EXPECT_TRUE(flight.running());
    auto refused = flight.run(body);
    // The result is wrapped in an optional: empty means refused, and a body that ran gives its
    // value, as the 5 below shows.
    EXPECT_EQ(async::runTask(std::move(refused), 1s), std::nullopt);  // at once, not joined
    EXPECT_EQ(bodies, 1);
    gate.complete(5);
    EXPECT_EQ(async::runTask(std::move(first), 1s), std::optional<int>(5));
    EXPECT_FALSE(flight.running());

    // A failing body reaches its caller and frees the flight.
    auto failing = flight.run([]() -> QCoro::Task<void> {
        throw CodedError("health_check_failed");
        // Never reached, but it makes the lambda a coroutine, so the exception travels inside the
        // task instead of leaving the call itself.
        co_return;
    });
    EXPECT_EQ(outcome(std::move(failing)), "error:health_check_failed|health_check_failed");
    EXPECT_FALSE(flight.running());
    // A void body has no value to wrap, so the flight reports true for a run and, as after dispose
    // below, false for a refusal.
    EXPECT_TRUE(async::runTask(flight.run([]() -> QCoro::Task<void> { co_return; }), 1s));

    flight.dispose();
    EXPECT_FALSE(async::runTask(flight.run([]() -> QCoro::Task<void> { co_return; }), 1s));
}

// ------------------------------------------------------------------------------ native stop

TEST(VpnSharedNativeTeardown, ConcurrentStopsShareOneRunAndTheNextStartsAgain) {
    VpnSharedNativeTeardown teardown;
    int bodies = 0;
    Completer<bool> gate;
    const auto body = [&]() -> QCoro::Task<bool> {
        ++bodies;
        co_return co_await gate.future();
    };
    auto first = teardown.run(body);
    auto joined = teardown.run(body);
    // Both requests were made before the gate opened, yet the body started once; the second caller
    // waits for the first run and gets its result.
    EXPECT_EQ(bodies, 1);
    EXPECT_TRUE(teardown.inFlight());
    gate.complete(true);
    EXPECT_TRUE(async::runTask(std::move(first), 1s));
    EXPECT_TRUE(async::runTask(std::move(joined), 1s));
    EXPECT_FALSE(teardown.inFlight());

    // After the end, a new request runs the body again.
    auto nextRun = teardown.run([&]() -> QCoro::Task<bool> {
        ++bodies;
        co_return false;
    });
    // Checked before the task is awaited: the body already starts inside run.
    EXPECT_EQ(bodies, 2);
    EXPECT_FALSE(async::runTask(std::move(nextRun), 1s));
    EXPECT_FALSE(teardown.inFlight());

    // A body that fails before its first wait fails its callers, and holds nothing.
    auto failed = teardown.run([]() -> QCoro::Task<bool> { throw CodedError("stop_failed"); });
    // The body above contains no co_ keyword, so it is a plain function that throws when called,
    // before any task exists. The failure must still arrive through the returned task and leave
    // nothing marked as in flight.
    EXPECT_EQ(outcome(std::move(failed)), "error:stop_failed|stop_failed");
    EXPECT_FALSE(teardown.inFlight());
}

// --------------------------------------------------------------------------- guarded runner

TEST(RunGuardedVpnAsync, EveryFailureGoesToTheCallbackAndNoFurther) {
    std::vector<std::string> errors;
    const auto record = [&](std::exception_ptr e) { errors.push_back(errorCode(e)); };

    // This body is a plain function too and throws when called, whereas the next one throws from a
    // resumed coroutine. Both ways must end in the callback, since an exception out of runTask
    // would fail the test.
    async::runTask(runGuardedVpnAsync([]() -> QCoro::Task<void> { throw CodedError("before_wait"); },
                                      record),
                   1s);
    Completer<void> gate;
    auto late = runGuardedVpnAsync(
        [&]() -> QCoro::Task<void> {
            co_await gate.future();
            throw CodedError("after_wait");
        },
        record);
    gate.complete();
    async::runTask(std::move(late), 1s);
    // A body that succeeds must not call the callback; the final list would show an extra entry.
    async::runTask(runGuardedVpnAsync([]() -> QCoro::Task<void> { co_return; }, record), 1s);
    // A failing error callback is contained as well.
    async::runTask(runGuardedVpnAsync([]() -> QCoro::Task<void> { throw CodedError("x"); },
                                      [](std::exception_ptr) { throw std::runtime_error("y"); }),
                   1s);
    // Two entries, in order: the success added nothing, and the last failure went to the throwing
    // callback instead of the recorder.
    EXPECT_EQ(errors, (std::vector<std::string>{"before_wait", "after_wait"}));
}

TEST(VpnMonotonicNowProvider, StartsWhenFirstReadAndFollowsTheSessionClock) {
    ManualClock clock;
    // Gives the clock a reading other than zero, so a provider that passed the raw reading on
    // would be noticed.
    clock.advance(100s);
    // The container holds a plain pointer to the clock, which is declared first and therefore
    // destroyed after it.
    providers::ProviderContainer container({vpnSessionClockProvider.overrideWithValue(&clock)});
    clock.advance(3s);
    const auto now = container.read(vpnMonotonicNowProvider);
    // The 3 s that passed between creating the container and the read are not counted.
    EXPECT_EQ(now(), 0s);
    clock.advance(1500ms);
    EXPECT_EQ(now(), 1500ms);
}

}  // namespace
}  // namespace zorv::vpn
