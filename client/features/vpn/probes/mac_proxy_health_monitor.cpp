/*
 * Runs one health check at a time for a connected session and hands over when enough of them fail
 * in a row. The periodic timer and checkNow() both lead to runCheck(), which runs a new probe
 * through runProbe(), updates the failure count and tells the observer. All of them work on one
 * shared State that running checks keep alive, so a check may outlast the monitor. stop() raises
 * the epoch, by which a check that was suspended meanwhile learns that its verdict no longer
 * matters.
 */
#include "client/features/vpn/probes/mac_proxy_health_monitor.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "platform/async/coded_error.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

namespace {

// Adapts the real probe to what the monitor needs of it.
class RealMonitorProbe final : public MacProxyMonitorProbe {
public:
    explicit RealMonitorProbe(std::shared_ptr<MacProxyHealthProbe> probe)
        : probe_(std::move(probe)) {}

    // The probe's own round; the monitor keeps this adapter, and with it the probe, alive
    // until the round ends.
    QCoro::Task<bool> run() override { return probe_->run(); }
    void cancel() override { probe_->cancel(); }
    void dispose() override { probe_->dispose(); }
    std::optional<MacProxyHealthResult> lastResult() const override { return probe_->lastResult(); }

private:
    std::shared_ptr<MacProxyHealthProbe> probe_;
};

}  // namespace

std::string_view wireName(MacProxyHealthCheckTrigger trigger) {
    switch (trigger) {
        case MacProxyHealthCheckTrigger::periodic:
            return "periodic";
        case MacProxyHealthCheckTrigger::appResume:
            return "app_resume";
        case MacProxyHealthCheckTrigger::nativeWake:
            return "native_wake";
        case MacProxyHealthCheckTrigger::settingsChange:
            return "settings_change";
    }
    // Reached only by a value outside the enumerators.
    return "periodic";
}

// An empty factory is noticed when a check asks for a probe, not here. The null it gives makes
// runProbe() report false, so it counts towards the threshold.
MacProxyMonitorProbeFactory macProxyMonitorProbeFactory(MacProxyHealthProbeFactory factory) {
    return [factory = std::move(factory)]() -> std::shared_ptr<MacProxyMonitorProbe> {
        if (!factory) return nullptr;
        auto probe = factory();
        if (!probe) return nullptr;
        return std::make_shared<RealMonitorProbe>(std::move(probe));
    };
}

struct MacProxyHealthMonitor::State {
    MacProxyHealthMonitorOptions options;
    bool running = false;
    // Not cleared by stop(): it stays true until the check itself ends. After a quick stop() and
    // start(), triggers are therefore skipped until the old check has finished.
    bool inFlight = false;
    std::uint64_t epoch = 0;
    int consecutiveFailures = 0;
    async::Timer timer;
    // Set while a round runs, so that stop() can reach and cancel it.
    std::shared_ptr<MacProxyMonitorProbe> currentProbe;

    void observe(const MacProxyHealthObservation& observation) {
        if (!options.onObservation) return;
        try {
            options.onObservation(observation);
        } catch (...) {
            // An observer's failure never changes what the monitor does.
        }
    }

    void stop() {
        running = false;
        // Raised before the probe is cancelled: should the cancel resume the waiting check at
        // once, that check already finds itself outdated.
        ++epoch;
        consecutiveFailures = 0;
        timer.cancel();
        // Taken out of the state first, so code reached through cancel() finds no probe to cancel
        // a second time.
        auto probe = std::move(currentProbe);
        currentProbe.reset();
        if (probe) {
            try {
                probe->cancel();
            } catch (...) {
            }
        }
    }

    // Running alone is not enough. A check begun in epoch 4 that sees stop() and start() finds the
    // monitor running again, but in epoch 5, and is dropped.
    bool stillCounts(std::uint64_t checkEpoch) const { return running && epoch == checkEpoch; }
};

namespace {

using State = MacProxyHealthMonitor::State;
using Stage = MacProxyHealthObservationStage;

struct ProbeOutcome {
    bool healthy = false;
    std::optional<MacProxyHealthResult> result;
};

// One run of a new probe. Every failure (no probe, a throwing factory or run) counts as the
// verdict false. The result is read before the probe is disposed.
QCoro::Task<ProbeOutcome> runProbe(std::shared_ptr<State> state) {
    ProbeOutcome outcome;
    std::shared_ptr<MacProxyMonitorProbe> probe;
    try {
        if (state->options.probeFactory) probe = state->options.probeFactory();
    } catch (...) {
        probe.reset();
    }
    // The untouched outcome already means failure: healthy is false and there is no result.
    if (!probe) co_return outcome;
    state->currentProbe = probe;

    try {
        auto round = probe->run();
        outcome.healthy = co_await round;
    } catch (...) {
        outcome.healthy = false;
    }
    try {
        // Failing to read the result loses only the details; the verdict stands.
        outcome.result = probe->lastResult();
    } catch (...) {
        outcome.result.reset();
    }
    try {
        probe->dispose();
    } catch (...) {
    }
    // stop() may have emptied this already, so it is cleared only if it still holds this probe.
    if (state->currentProbe == probe) state->currentProbe.reset();
    co_return outcome;
}

QCoro::Task<void> runCheck(std::shared_ptr<State> state, MacProxyHealthCheckTrigger trigger) {
    if (!state->running) co_return;
    if (state->inFlight) {
        state->observe({trigger, Stage::skippedInFlight, std::nullopt, std::nullopt, std::nullopt});
        co_return;
    }
    // Set before the observer is told, so a checkNow() made from the observer is skipped instead
    // of starting a second probe. Every way out below has to clear it, or all later triggers would
    // be skipped.
    state->inFlight = true;
    const std::uint64_t epoch = state->epoch;
    state->observe({trigger, Stage::started, std::nullopt, std::nullopt, std::nullopt});

    ProbeOutcome outcome = co_await runProbe(state);
    const bool healthy = outcome.healthy;

    // An outdated check is neither counted nor reported; it just frees the slot.
    if (!state->stillCounts(epoch)) {
        state->inFlight = false;
        co_return;
    }
    const int before = state->consecutiveFailures;
    // With threshold 3, the verdicts false, false, true, false, false, false give counts 1, 2, 0,
    // 1, 2, 3, and only the last one hands over.
    state->consecutiveFailures = healthy ? 0 : before + 1;
    state->observe(
        {trigger, Stage::attemptCompleted, before + 1, healthy, std::move(outcome.result)});
    // The observer may have called stop(), which must also prevent the hand-over.
    if (!state->stillCounts(epoch)) {
        state->inFlight = false;
        co_return;
    }

    if (!healthy && state->consecutiveFailures >= state->options.failureThreshold) {
        state->observe({trigger, Stage::failed, state->consecutiveFailures, false, std::nullopt});
        if (state->stillCounts(epoch)) {
            // Comes after the failed observation, since it clears the count reported there, and
            // before onFailure, which then finds the monitor stopped.
            state->stop();
            // A local copy keeps the callable alive until the hand-over it started has finished.
            auto onFailure = state->options.onFailure;
            if (onFailure) {
                try {
                    auto handOver = onFailure();
                    co_await handOver;
                } catch (...) {
                    // Frees the slot before the error goes on to whoever awaits the check.
                    state->inFlight = false;
                    throw;
                }
            }
        }
    }
    state->inFlight = false;
}

}  // namespace

MacProxyHealthMonitor::MacProxyHealthMonitor(MacProxyHealthMonitorOptions options)
    : state_(std::make_shared<State>()) {
    if (options.interval <= async::Duration::zero() || options.failureThreshold < 1) {
        throw CodedError("invalid_argument");
    }
    if (!options.clock) options.clock = async::Clock::system();
    state_->options = std::move(options);
}

MacProxyHealthMonitor::~MacProxyHealthMonitor() {
    // A check still suspended owns the state too, so it can finish after the monitor is gone.
    state_->stop();
}

void MacProxyHealthMonitor::start() {
    if (state_->running) return;
    state_->running = true;
    state_->consecutiveFailures = 0;
    // The timer lives inside the state, so a strong pointer in its callback would be a cycle that
    // keeps both alive.
    std::weak_ptr<State> weak = state_;
    state_->timer = state_->options.clock->periodic(state_->options.interval, [weak]() {
        auto state = weak.lock();
        if (!state) return;
        // Nobody awaits a tick: whatever the check raises (a failing hand-over) ends here.
        async::spawn("mac_proxy_health_monitor",
                     runCheck(std::move(state), MacProxyHealthCheckTrigger::periodic));
    });
}

void MacProxyHealthMonitor::stop() {
    state_->stop();
}

QCoro::Task<void> MacProxyHealthMonitor::checkNow(MacProxyHealthCheckTrigger trigger) {
    // The check takes its own share of the state, so the caller may destroy the monitor while
    // awaiting it.
    return runCheck(state_, trigger);
}

bool MacProxyHealthMonitor::isRunning() const {
    return state_->running;
}

bool MacProxyHealthMonitor::isCheckInFlight() const {
    return state_->inFlight;
}

int MacProxyHealthMonitor::consecutiveFailures() const {
    // Reads 0 once the threshold has stopped the monitor; the number that was reached is in the
    // failed observation.
    return state_->consecutiveFailures;
}

}  // namespace zorv::vpn
