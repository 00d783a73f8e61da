// The proxy health monitor on a manual clock with scripted probes: the periodic checks, the
// consecutive-failure count and its hand-over, checks dropped by stop(), overlapping triggers,
// and failures of the callbacks.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_monitor.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using async::Completer;
using async::Future;
using Trigger = MacProxyHealthCheckTrigger;

constexpr std::chrono::milliseconds kTaskLimit{5000};
constexpr auto kInterval = MacProxyHealthMonitorOptions::kDefaultInterval;

// Starts a task without waiting for it, so a test can act while a check is still held and can ask
// isCompleted() whether a call returned at once. An error travels through the future as well and
// comes out when a test awaits it.
template <typename T>
Future<T> start(QCoro::Task<T> task) {
    Completer<T> done;
    async::forwardTo(std::move(task), done);
    return done.future();
}

// What a scripted probe's round does.
enum class Plan { pass, fail, raise, hold };

// A probe whose round ends as its plan says; a held round ends when the test (or cancel)
// decides it.
class ScriptedProbe final : public MacProxyMonitorProbe {
public:
    // cancelSettles: whether cancel() decides the round at once (false: it ends later, when the
    // test finishes it, as a round whose sockets take a while to close).
    ScriptedProbe(Plan plan, int serial, bool cancelSettles = true)
        : plan_(plan), serial_(serial), cancelSettles_(cancelSettles) {}

    // Pass, fail and raise settle the verdict before the task is returned, so such a round is over
    // as soon as it is run. Only hold returns a task that is still pending, which keeps the
    // monitor's check in flight.
    QCoro::Task<bool> run() override {
        ++runs;
        switch (plan_) {
            case Plan::pass:
                verdict_.complete(true);
                break;
            case Plan::fail:
                verdict_.complete(false);
                break;
            case Plan::raise:
                verdict_.completeError(CodedError("probe_broke"));
                break;
            case Plan::hold:
                break;
        }
        return async::toTask(verdict_.future());
    }
    void cancel() override {
        ++cancels;
        // cancel(), dispose() and finish() can all reach a verdict that is already decided, so the
        // probe relies on Completer tolerating a repeated completion. The first one decides the
        // round.
        if (cancelSettles_) verdict_.complete(false);
    }
    void dispose() override {
        disposed = true;
        verdict_.complete(false);
    }
    std::optional<MacProxyHealthResult> lastResult() const override {
        // A round that is still held has no result to report.
        if (!verdict_.isCompleted()) return std::nullopt;
        return MacProxyHealthResult{serial_, {}};  // the serial tells which probe answered
    }

    void finish(bool verdict) { verdict_.complete(verdict); }

    int runs = 0;
    int cancels = 0;
    bool disposed = false;

private:
    Plan plan_;
    std::int64_t serial_;
    bool cancelSettles_;
    Completer<bool> verdict_;
};

// Turns an observation into one comparable string, such as "attempt(periodic,1,unhealthy)".
// Optional fields that are empty are left out, so "started(periodic)" also proves that this stage
// carries neither an attempt number nor a verdict.
std::string describe(const MacProxyHealthObservation& o) {
    std::string text;
    switch (o.stage) {
        case MacProxyHealthObservationStage::started:
            text = "started";
            break;
        case MacProxyHealthObservationStage::attemptCompleted:
            text = "attempt";
            break;
        case MacProxyHealthObservationStage::skippedInFlight:
            text = "skipped";
            break;
        case MacProxyHealthObservationStage::failed:
            text = "failed";
            break;
    }
    text += "(" + std::string(wireName(o.trigger));
    if (o.attempt) text += "," + std::to_string(*o.attempt);
    if (o.healthy) text += *o.healthy ? ",healthy" : ",unhealthy";
    return text + ")";
}

// The callbacks capture the fixture and read its fields when they are called, so a test can script
// plans, errors and hooks through plain members. The clock and the threshold are fixed once
// makeMonitor() has returned.
class MacProxyHealthMonitorTest : public ::testing::Test {
protected:
    std::unique_ptr<MacProxyHealthMonitor> makeMonitor(int threshold = 3) {
        MacProxyHealthMonitorOptions options;
        options.clock = clock;
        options.failureThreshold = threshold;
        options.probeFactory = [this]() -> std::shared_ptr<MacProxyMonitorProbe> {
            // Each check takes one plan from the front; once the list is empty, further checks
            // pass. A test that sets no plans thus gets a healthy monitor.
            const Plan plan = plans.empty() ? Plan::pass : plans.front();
            if (!plans.empty()) plans.pop_front();
            if (noProbe) return nullptr;
            // The serial is the probe's index in probes, taken before it is added: 0 for the
            // first, 1 for the second.
            auto probe = std::make_shared<ScriptedProbe>(plan, static_cast<int>(probes.size()),
                                                         cancelSettles);
            probes.push_back(probe);
            return probe;
        };
        options.onFailure = [this]() -> QCoro::Task<void> {
            ++handOvers;
            // Captures the monitor's state at the moment of the hand-over, which can't be told
            // afterwards. The field starts as true, so a test expecting false fails if no
            // hand-over came.
            runningAtHandOver = monitor && monitor->isRunning();
            Completer<void> done;
            if (handOverFails) {
                done.completeError(CodedError("recovery_failed"));
            } else {
                done.complete();
            }
            return async::toTask(done.future());
        };
        options.onObservation = [this](const MacProxyHealthObservation& o) {
            // The observation is stored before the hook runs and before the scripted throw, so
            // both lists stay complete even when the observer fails or stops the monitor.
            seen.push_back(describe(o));
            observations.push_back(o);
            if (onObservation) onObservation(o);
            if (observerThrows) throw CodedError("observer_broke");
        };
        return std::make_unique<MacProxyHealthMonitor>(std::move(options));
    }

    void TearDown() override {
        // Held rounds are ended first so that no check stays suspended, then the monitor goes, and
        // the clock moves last: a timer that was left behind would fire here, while the fixture's
        // members still exist.
        for (auto& probe : probes) probe->finish(false);
        monitor.reset();
        clock->advance(kInterval * 4);
    }

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::deque<Plan> plans;
    bool noProbe = false;
    bool cancelSettles = true;
    std::vector<std::shared_ptr<ScriptedProbe>> probes;
    std::vector<std::string> seen;
    std::vector<MacProxyHealthObservation> observations;
    bool observerThrows = false;
    std::function<void(const MacProxyHealthObservation&)> onObservation;
    int handOvers = 0;
    bool handOverFails = false;
    bool runningAtHandOver = true;
    // Declared last and so destroyed first, before the members its callbacks use.
    std::unique_ptr<MacProxyHealthMonitor> monitor;
};

TEST_F(MacProxyHealthMonitorTest, ThreeFailedPeriodicChecksStopTheMonitorAndHandOverOnce) {
    plans = {Plan::fail, Plan::fail, Plan::fail};
    monitor = makeMonitor();
    monitor->start();
    // One millisecond short of the interval, to pin the first check to exactly one interval after
    // start().
    clock->advance(kInterval - 1ms);
    EXPECT_TRUE(probes.empty()) << "the first check comes one interval after start";

    // The missing millisecond plus two intervals brings the clock to exactly three intervals, so
    // three ticks have fired.
    clock->advance(1ms + 2 * kInterval);
    EXPECT_EQ(seen, (std::vector<std::string>{"started(periodic)", "attempt(periodic,1,unhealthy)",
                                              "started(periodic)", "attempt(periodic,2,unhealthy)",
                                              "started(periodic)", "attempt(periodic,3,unhealthy)",
                                              "failed(periodic,3,unhealthy)"}));
    EXPECT_EQ(handOvers, 1);
    EXPECT_FALSE(runningAtHandOver) << "the monitor stops itself before it hands over";
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_FALSE(monitor->isCheckInFlight());
    // Stopping must also remove the periodic timer, not just ignore its ticks.
    EXPECT_EQ(clock->pendingTimers(), 0u);

    clock->advance(kInterval * 5);
    EXPECT_EQ(probes.size(), 3u) << "monitoring does not resume by itself";
    EXPECT_EQ(handOvers, 1);
    for (const auto& probe : probes) {
        EXPECT_EQ(probe->runs, 1);
        EXPECT_TRUE(probe->disposed);
    }
    // Each attempt reports the result of its own probe.
    ASSERT_EQ(observations.size(), 7u);
    // Index 3 is the second check's attempt (0 started, 1 attempt, 2 started, 3 attempt), so its
    // result must carry serial 1. Index 6 is the failed stage, which carries no result.
    EXPECT_EQ(observations[3].result, (MacProxyHealthResult{1, {}}));
    EXPECT_FALSE(observations[6].result.has_value());
}

// The reported attempt number is the count of failures before the check plus one, for healthy
// checks too. In the first case two failures make the healthy third check report 3; it then resets
// the count, so the next failure reports 1.
TEST_F(MacProxyHealthMonitorTest, CountsOnlyConsecutiveFailures) {
    struct Case {
        const char* name;
        std::vector<Plan> plans;
        int threshold;
        std::vector<int> attempts;  // attempt number reported by each check
        bool handedOver;
    };
    const std::vector<Case> cases = {
        {"fail fail healthy fail",
         {Plan::fail, Plan::fail, Plan::pass, Plan::fail},
         3,
         {1, 2, 3, 1},
         false},
        {"a failing probe counts as unhealthy",
         {Plan::raise, Plan::fail, Plan::raise},
         3,
         {1, 2, 3},
         true},
        {"healthy in between resets",
         {Plan::fail, Plan::pass, Plan::fail, Plan::fail},
         3,
         {1, 2, 1, 2},
         false},
        {"threshold of one", {Plan::fail}, 1, {1}, true},
        {"threshold of two after a healthy check",
         {Plan::pass, Plan::fail, Plan::fail},
         2,
         {1, 1, 2},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so everything the assertions read is reset here. The new
        // monitor brings a failure count of zero.
        plans.assign(c.plans.begin(), c.plans.end());
        probes.clear();
        observations.clear();
        handOvers = 0;
        monitor = makeMonitor(c.threshold);
        monitor->start();
        // One interval for each plan, so each plan is used by one periodic check.
        clock->advance(kInterval * static_cast<int>(c.plans.size()));

        std::vector<int> attempts;
        // Zero stands for no failed observation, since a real one carries an attempt of at least
        // 1.
        int failedAt = 0;
        for (const auto& o : observations) {
            if (o.stage == MacProxyHealthObservationStage::attemptCompleted) {
                attempts.push_back(*o.attempt);
            }
            if (o.stage == MacProxyHealthObservationStage::failed) failedAt = *o.attempt;
        }
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(handOvers, c.handedOver ? 1 : 0);
        EXPECT_EQ(failedAt, c.handedOver ? c.threshold : 0);
        EXPECT_EQ(monitor->isRunning(), !c.handedOver);
        // Removes this case's timer from the shared clock before the next case advances it.
        monitor.reset();
    }
}

TEST_F(MacProxyHealthMonitorTest, ACheckWithoutAProbeCountsAsFailed) {
    // The factory now returns null. Such a check must still report started and attempt and move
    // the count, or a monitor unable to build probes would never hand over.
    noProbe = true;
    monitor = makeMonitor(2);
    monitor->start();
    clock->advance(kInterval * 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"started(periodic)", "attempt(periodic,1,unhealthy)",
                                              "started(periodic)", "attempt(periodic,2,unhealthy)",
                                              "failed(periodic,2,unhealthy)"}));
    EXPECT_EQ(handOvers, 1);
}

TEST_F(MacProxyHealthMonitorTest, TriggersDuringACheckAreReportedAndDropped) {
    // The first round is held to keep a check in flight; the second plan is for the check made
    // after it ends.
    plans = {Plan::hold, Plan::fail};
    monitor = makeMonitor();
    monitor->start();
    clock->advance(kInterval);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_TRUE(monitor->isCheckInFlight());

    auto resume = start(monitor->checkNow(Trigger::appResume));
    auto wake = start(monitor->checkNow(Trigger::nativeWake));
    // A dropped trigger returns at once instead of waiting for the running check.
    EXPECT_TRUE(resume.isCompleted());
    EXPECT_TRUE(wake.isCompleted());
    clock->advance(kInterval);  // a tick while the first check still runs is dropped as well
    EXPECT_EQ(probes.size(), 1u);

    // Ending the held round must free the monitor right away, or the next checkNow() would be
    // skipped too. The count carries over between triggers: periodic reports 1 and settings_change
    // 2, still below the threshold of 3.
    probes[0]->finish(false);
    auto settings = start(monitor->checkNow(Trigger::settingsChange));
    async::runTask(async::toTask(settings), kTaskLimit);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "started(periodic)", "skipped(app_resume)", "skipped(native_wake)",
                        "skipped(periodic)", "attempt(periodic,1,unhealthy)",
                        "started(settings_change)", "attempt(settings_change,2,unhealthy)"}));
}

TEST_F(MacProxyHealthMonitorTest, StopDropsTheRunningCheck) {
    plans = {Plan::hold};
    monitor = makeMonitor();
    monitor->start();
    auto check = start(monitor->checkNow(Trigger::appResume));
    ASSERT_EQ(probes.size(), 1u);

    monitor->stop();
    // Here cancel() settles the round as unhealthy, yet that verdict came from the stop and must
    // not be reported or counted.
    EXPECT_EQ(probes[0]->cancels, 1) << "stop cancels the running probe";
    async::runTask(async::toTask(check), kTaskLimit);
    EXPECT_EQ(seen, std::vector<std::string>{"started(app_resume)"})
        << "a check ended by stop reports no attempt";
    EXPECT_FALSE(monitor->isCheckInFlight());

    auto later = start(monitor->checkNow(Trigger::nativeWake));
    // After stop() a check returns at once, without an observation and without asking for a probe.
    EXPECT_TRUE(later.isCompleted());
    clock->advance(kInterval * 3);
    EXPECT_EQ(probes.size(), 1u) << "a stopped monitor makes no checks";
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(MacProxyHealthMonitorTest, ACheckFromBeforeARestartCountsForNothing) {
    plans = {Plan::fail, Plan::fail, Plan::hold, Plan::fail};
    // The factory reads this when it builds a probe, so it has to be set before the third check
    // begins.
    cancelSettles = false;  // the held round ends only after the restart
    monitor = makeMonitor();
    monitor->start();
    clock->advance(kInterval * 3);  // two failures, the third check is held
    ASSERT_EQ(probes.size(), 3u);

    monitor->stop();
    monitor->start();
    // The cancelled round has not ended yet, so its check stays in flight across the restart.
    EXPECT_TRUE(monitor->isCheckInFlight());
    // With two failures already counted, this would be the third and would hand over if the old
    // check still counted. It must only clear the in-flight state.
    probes[2]->finish(false);
    EXPECT_FALSE(monitor->isCheckInFlight());
    EXPECT_EQ(observations.back().stage, MacProxyHealthObservationStage::started)
        << "the check from before the restart reports nothing more";
    EXPECT_EQ(monitor->consecutiveFailures(), 0);
    // The next tick uses the fourth plan and shows that the restarted monitor checks normally.
    clock->advance(kInterval);
    EXPECT_EQ(observations.back().attempt, 1) << "the restart began a new count";
    EXPECT_EQ(handOvers, 0);
}

TEST_F(MacProxyHealthMonitorTest, AnObserverThatStopsTheMonitorEndsTheCheck) {
    plans = {Plan::fail};
    // With a threshold of one this single failure would hand over, so only the stop made inside
    // the observer prevents it. The monitor has to look at its running state again after each
    // observer call.
    monitor = makeMonitor(1);
    onObservation = [this](const MacProxyHealthObservation& o) {
        if (o.stage == MacProxyHealthObservationStage::attemptCompleted) monitor->stop();
    };
    monitor->start();
    auto check = start(monitor->checkNow(Trigger::periodic));
    async::runTask(async::toTask(check), kTaskLimit);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"started(periodic)", "attempt(periodic,1,unhealthy)"}));
    EXPECT_EQ(handOvers, 0) << "the failure that reached the threshold came after the stop";
    EXPECT_FALSE(monitor->isCheckInFlight());
}

TEST_F(MacProxyHealthMonitorTest, NothingHappensBeforeStartAndStartTwiceKeepsOneTimer) {
    monitor = makeMonitor();
    // Before start() a check is a no-op that completes at once: no observation, no probe.
    auto check = start(monitor->checkNow(Trigger::appResume));
    EXPECT_TRUE(check.isCompleted());
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(probes.empty());

    monitor->start();
    monitor->start();
    // The second start() must not add a timer of its own; two intervals then bring two checks.
    EXPECT_EQ(clock->pendingTimers(), 1u);
    clock->advance(kInterval * 2);
    EXPECT_EQ(probes.size(), 2u);
}

TEST_F(MacProxyHealthMonitorTest, FailingCallbacksDoNotEscapeTheTimer) {
    // The observer fails on every observation and the hand-over fails too: the periodic
    // ticks, which nobody awaits, still run the count to its end and leave a clean monitor.
    observerThrows = true;
    // The hand-over's error has no caller to go to here, because the check was begun by a timer
    // tick.
    handOverFails = true;
    plans = {Plan::fail, Plan::fail, Plan::fail};
    monitor = makeMonitor();
    monitor->start();
    clock->advance(kInterval * 3);
    // The last observation is reached although each earlier one threw, so an observer's error
    // neither ends a check nor disturbs the count.
    EXPECT_EQ(seen.back(), "failed(periodic,3,unhealthy)");
    EXPECT_EQ(handOvers, 1);
    EXPECT_FALSE(monitor->isRunning());
    EXPECT_FALSE(monitor->isCheckInFlight());
}

TEST_F(MacProxyHealthMonitorTest, AFailedHandOverReachesTheCallerOfCheckNow) {
    handOverFails = true;
    plans = {Plan::fail};
    monitor = makeMonitor(1);
    monitor->start();
    // Unlike a timer tick, this call has someone waiting for it, so the hand-over's error must
    // come through the returned task.
    auto check = start(monitor->checkNow(Trigger::nativeWake));
    try {
        async::runTask(async::toTask(check), kTaskLimit);
        ADD_FAILURE() << "the hand-over's failure was swallowed";
    } catch (const CodedError& e) {
        EXPECT_EQ(e.code(), "recovery_failed");
    }
    // The in-flight state has to be cleared on the error path as well, or later checks would be
    // skipped.
    EXPECT_FALSE(monitor->isCheckInFlight());
    EXPECT_EQ(handOvers, 1);
}

TEST_F(MacProxyHealthMonitorTest, DestroyingTheMonitorSilencesItsRunningCheck) {
    plans = {Plan::hold};
    // A threshold of one makes the test strict: if the abandoned round were counted, it would hand
    // over at once.
    monitor = makeMonitor(1);
    monitor->start();
    clock->advance(kInterval);
    ASSERT_EQ(probes.size(), 1u);
    // Destruction cancels the probe, which settles its round while the monitor is going away. The
    // check that resumes must not touch the monitor or its callbacks.
    monitor.reset();
    EXPECT_EQ(probes[0]->cancels, 1);
    probes[0]->finish(false);
    clock->advance(kInterval * 3);
    EXPECT_EQ(seen, std::vector<std::string>{"started(periodic)"});
    EXPECT_EQ(handOvers, 0);
    // The periodic timer must go with the monitor, since the clock outlives it.
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(MacProxyHealthMonitorTest, RefusesAnIntervalOrThresholdThatCannotWork) {
    // Each pair breaks one value only: a zero interval, a negative interval, then a zero threshold
    // with a usable interval.
    for (auto [interval, threshold] :
         {std::pair{async::Duration::zero(), 3}, std::pair{async::Duration{-1s}, 3},
          std::pair{async::Duration{20s}, 0}}) {
        MacProxyHealthMonitorOptions options;
        options.clock = clock;
        options.interval = interval;
        options.failureThreshold = threshold;
        // The refusal comes from the constructor, so a monitor with such options never exists and
        // cannot be started.
        EXPECT_THROW(MacProxyHealthMonitor{std::move(options)}, CodedError);
    }
}

}  // namespace
}  // namespace zorv::vpn
