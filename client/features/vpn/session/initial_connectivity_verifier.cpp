/*
 * Runs rounds of native status read, probe run and confirming status read until one gives a
 * verdict, or until the probe count, the check count or the time budget is used up. Each wait gets
 * the budget left as its limit, and a time-out leaves the loop for the common tail, which names
 * the cause. The counters and flags live in the coroutine frame, while the event sink sits in a
 * shared Emission that abandoned probes may still hold. A verdict's event is sent before the
 * return, because leaving run() switches that Emission off.
 */
#include "client/features/vpn/session/initial_connectivity_verifier.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "client/features/vpn/bridge/vpn_state.h"
#include "platform/async/sleep.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSource = "app_verifier";
constexpr std::string_view kStagePrefix = "verification.";
// Less than this counts as no time at all.
constexpr async::Duration kNoTime = 1us;

std::int64_t wholeMs(async::Duration duration) {
    // Rounds towards zero and clamps an overspent budget: 1999 us gives 1, and -5 ms gives 0.
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// What a run shares with the event forwarders of its probe runs, which may outlive it.
struct Emission {
    std::function<void(const json::Value&)> onEvent;
    // What is left of the run's budget; read only while `enabled`, that is while the run lives.
    std::function<async::Duration()> remaining;
    bool enabled = true;

    void send(const json::Value& event) const {
        if (!enabled || !onEvent) return;
        try {
            onEvent(event);
        } catch (...) {
            // A diagnostics sink never decides a verification.
        }
    }
};

// Whatever way the run leaves its body (a result or an error), nothing is emitted after it.
struct EmissionStop {
    std::shared_ptr<Emission> emission;
    ~EmissionStop() { emission->enabled = false; }
};

// One probe run: whether it has ended (its forwarding stops then) and whether it saw a read
// of its in-tunnel DNS answer time out.
struct ProbeRunState {
    bool ended = false;
    bool readTimedOut = false;
};

// Marks the run ended after a normal end, a time-out or an exception, so events from a probe still
// running past its limit are dropped.
struct ProbeRunEnd {
    std::shared_ptr<ProbeRunState> run;
    ~ProbeRunEnd() { run->ended = true; }
};

// Takes the probe by value, so the coroutine frame shares ownership until the run finishes, even
// when the verifier and its RunProbe are gone by then.
QCoro::Task<ProbeOutcome> runHeldProbe(std::shared_ptr<const ConnectivityProbe> probe,
                                       ConnectivityProbe::Emit sink,
                                       std::function<void()> onReadTimeout, bool proxyMode,
                                       int socksPort) {
    QCoro::Task<ProbeOutcome> running =
        probe->run(std::move(sink), std::move(onReadTimeout), proxyMode, socksPort);
    const ProbeOutcome outcome = co_await std::move(running);
    co_return outcome;
}

bool endsTheVerification(VpnState state) {
    return state == VpnState::error || state == VpnState::disconnecting;
}

}  // namespace

InitialConnectivityVerifier::InitialConnectivityVerifier(Settings settings)
    : settings_(std::move(settings)) {}

InitialConnectivityVerifier::RunProbe InitialConnectivityVerifier::probeRunner(
    std::shared_ptr<const ConnectivityProbe> probe) {
    // A plain lambda, not a coroutine: a coroutine lambda's captures live in the closure and would
    // die with it, so the probe is passed on to a coroutine that holds its own copy.
    return [probe](ConnectivityProbe::Emit sink, std::function<void()> onReadTimeout,
                   bool proxyMode, int socksPort) {
        return runHeldProbe(probe, std::move(sink), std::move(onReadTimeout), proxyMode, socksPort);
    };
}

QCoro::Task<InitialConnectivityResult> InitialConnectivityVerifier::run(
    bool proxyMode, int socksPort, bool trackTunDnsReadTimeout) const {
    const Settings& s = settings_;
    async::Clock& clock = *s.clock;

    std::function<async::Duration()> monotonicNow = s.monotonicNow;
    if (!monotonicNow) {
        // Captures the clock's address by value, since an abandoned probe may keep this function
        // alive through Emission after run() and its local reference are gone.
        monotonicNow = [steady = &clock] {
            return std::chrono::duration_cast<async::Duration>(steady->now().time_since_epoch());
        };
    }
    const async::Duration start = monotonicNow();
    const async::Duration budget = s.overallTimeout;

    const auto emission = std::make_shared<Emission>();
    emission->onEvent = s.onEvent;
    // Goes negative once the budget is overspent: a 5 s budget with 6 s elapsed gives -1 s, which
    // timeLeft() reads as none.
    emission->remaining = [monotonicNow, start, budget] {
        return budget - (monotonicNow() - start);
    };
    const EmissionStop stopOnExit{emission};

    int probes = 0;
    int checks = 0;

    const auto remaining = [&] { return emission->remaining(); };
    const auto timeLeft = [&] { return remaining() >= kNoTime; };
    const auto emitEvent = [&](std::string_view phase, std::string_view status,
                               std::string_view cause = {}) {
        if (!emission->enabled || !emission->onEvent) return;
        json::Value event = json::Value::object();
        event["stage"] = std::string(kStagePrefix) + std::string(phase);
        event["status"] = std::string(status);
        event["source"] = std::string(kSource);
        // Zero until the first probe run, because the count is raised just before that run's
        // started event.
        event["attempt"] = probes;
        event["remainingMs"] = wholeMs(remaining());
        if (!cause.empty()) event["cause"] = std::string(cause);
        emission->send(event);
    };
    const auto trace = [&](const std::string& line) {
        if (!s.log) return;
        try {
            s.log(line);
        } catch (...) {
        }
    };
    const auto counted = [](int n, int of) { return std::to_string(n) + "/" + std::to_string(of); };
    const auto lostOwnership = [&] {
        // Switched off before the return, so a run that lost its place sends no result event; the
        // log still gets one line.
        emission->enabled = false;
        trace("ownership lost");
        InitialConnectivityResult result;
        result.status = VpnStatus::stamped(VpnStatus{}, clock);
        return result;
    };
    const auto nativeResult = [&](const VpnStatusPtr& status) {
        const std::string cause = "native_" + std::string(wireName(status->state));
        emitEvent("result", "failed", cause);
        trace("result: " + cause);
        InitialConnectivityResult result;
        result.status = status;
        result.cause = cause;
        return result;
    };
    // A status the caller ends the verification on, with the cause it names.
    const auto endedByCaller = [&](const VpnStatusPtr& status) -> std::optional<InitialConnectivityResult> {
        if (!s.endsOn) return std::nullopt;
        std::optional<std::string> cause = s.endsOn(*status);
        if (!cause) return std::nullopt;
        emitEvent("result", "failed", *cause);
        trace("result: " + *cause);
        InitialConnectivityResult result;
        result.status = status;
        result.cause = std::move(cause);
        return result;
    };
    // The bridge reads an unreadable reply as disconnected; a reader that gives nothing is
    // taken the same way rather than dereferenced.
    const auto orDisconnected = [&](VpnStatusPtr status) {
        return status ? status : VpnStatus::stamped(VpnStatus{}, clock);
    };

    emitEvent("budget", "started");
    bool progress = false;  // a connecting or connected status was seen
    VpnStatusPtr kept;      // a disconnected status seen before any progress
    bool readTimeoutFlag = false;
    // The phase of the wait under way, named by its time-out event.
    std::string_view label = "native_before";
    bool timedOut = false;

    // The check count goes up once a round, as the confirming read after a probe is not counted. A
    // limit of zero or less skips the loop and goes straight to the tail.
    while (probes < s.maxProbeAttempts && checks < s.maxStatusChecks) {
        if (s.isCurrent && !s.isCurrent()) {
            InitialConnectivityResult lost = lostOwnership();
            co_return lost;
        }
        if (!timeLeft()) {
            // The budget ended the run here, not the last probe's verdict, so that probe's read
            // time-out must not reach the result.
            readTimeoutFlag = false;
            break;
        }

        ++checks;
        label = "native_before";
        emitEvent(label, "started");
        VpnStatusPtr read;
        {
            // Taken afresh for each wait, so earlier reads, probes and pauses shrink it; the
            // counts alone would not bound a silent reader.
            const async::Duration limit = remaining();
            QCoro::Task<VpnStatusPtr> reading = s.readStatus();
            try {
                read = co_await async::withTimeout(clock, limit, std::move(reading));
            } catch (const async::TimeoutError&) {
                timedOut = true;
            }
        }
        if (timedOut) {
            readTimeoutFlag = false;
            break;
        }
        // Ownership may have changed during the wait; without this second test the old owner would
        // act on the status and could start a probe.
        if (s.isCurrent && !s.isCurrent()) {
            InitialConnectivityResult lost = lostOwnership();
            co_return lost;
        }
        const VpnStatusPtr status = orDisconnected(read);
        const std::string_view stateName = wireName(status->state);
        emitEvent("native_before", stateName);
        trace("check " + counted(checks, s.maxStatusChecks) +
              " native_before: " + std::string(stateName));

        // Asked before the native state is judged, so a cause named by the caller wins over
        // native_error for the same status.
        if (std::optional<InitialConnectivityResult> ended = endedByCaller(status)) {
            InitialConnectivityResult result = std::move(*ended);
            co_return result;
        }
        if (endsTheVerification(status->state)) {
            InitialConnectivityResult ended = nativeResult(status);
            co_return ended;
        }
        if (status->state == VpnState::disconnected) {
            // The native host says disconnected until its start has begun: keep polling.
            if (progress) {
                // A start was already seen, so disconnected now means the session fell back, and
                // further polling would only delay that answer.
                InitialConnectivityResult ended = nativeResult(status);
                co_return ended;
            }
            // If polling ends with nothing but disconnected reads, the last one becomes the result
            // instead of tunnelDown.
            kept = status;
        } else if (status->state == VpnState::connecting) {
            // Progress makes the earlier disconnected status stale; left in place, the tail would
            // return it as the verdict.
            kept = nullptr;
            progress = true;
            readTimeoutFlag = false;
        } else if (s.nativeReadyOnly) {
            // A refused status still ends the run: nativeReady stays false and the result has no
            // cause, though the event carries native_not_ready.
            const bool ready = !s.isNativeReady || s.isNativeReady(*status);
            if (ready) {
                emitEvent("result", "native_ready", "native_ready_only");
            } else {
                emitEvent("result", "failed", "native_not_ready");
            }
            trace(ready ? "result: native_ready_only" : "result: native_not_ready");
            InitialConnectivityResult result;
            result.status = status;
            result.nativeReady = ready;
            if (ready) result.cause = "native_ready_only";
            co_return result;
        } else {
            kept = nullptr;
            // The status read may have used up the budget; stopping here keeps a probe that never
            // started out of the count.
            if (!timeLeft()) {
                readTimeoutFlag = false;
                break;
            }
            ++probes;
            label = "probe";
            emitEvent(label, "started");
            const auto probeRun = std::make_shared<ProbeRunState>();
            // Holds shared state and a copied attempt number but no reference to the frame,
            // because the probe may call it after run() has returned.
            ConnectivityProbe::Emit sink = [emission, probeRun,
                                            attempt = probes](const json::Value& event) {
                if (!emission->enabled || probeRun->ended || !emission->onEvent) return;
                try {
                    json::Value forwarded = event;
                    forwarded["attempt"] = attempt;
                    forwarded["remainingMs"] = wholeMs(emission->remaining());
                    emission->onEvent(forwarded);
                } catch (...) {
                }
            };
            std::function<void()> onReadTimeout;
            if (trackTunDnsReadTimeout)
                onReadTimeout = [probeRun] { probeRun->readTimedOut = true; };

            ProbeOutcome outcome = ProbeOutcome::tunnelDown;
            {
                // Scoped to the probe wait, so forwarding closes before the probe's own verdict
                // event goes out.
                const ProbeRunEnd endRun{probeRun};
                const async::Duration limit = remaining();
                QCoro::Task<ProbeOutcome> probing =
                    s.probe(std::move(sink), std::move(onReadTimeout), proxyMode, socksPort);
                try {
                    outcome = co_await async::withTimeout(clock, limit, std::move(probing));
                } catch (const async::TimeoutError&) {
                    timedOut = true;
                }
            }
            if (timedOut) {
                readTimeoutFlag = false;
                break;
            }
            const std::string_view outcomeName = probeOutcomeName(outcome);
            emitEvent("probe", outcomeName);
            trace("probe " + counted(probes, s.maxProbeAttempts) + ": " + std::string(outcomeName));
            // A verdict that arrives with no budget left is dropped: even tunnelOk then ends as
            // tunnelDown with deadline_exhausted.
            if (!timeLeft()) {
                readTimeoutFlag = false;
                break;
            }

            // The tunnel may have dropped while the probe ran, so its verdict counts only together
            // with a fresh status read.
            label = "native_after";
            emitEvent(label, "started");
            VpnStatusPtr readAfter;
            {
                const async::Duration limit = remaining();
                QCoro::Task<VpnStatusPtr> reading = s.readStatus();
                try {
                    readAfter = co_await async::withTimeout(clock, limit, std::move(reading));
                } catch (const async::TimeoutError&) {
                    timedOut = true;
                }
            }
            if (timedOut) {
                readTimeoutFlag = false;
                break;
            }
            const VpnStatusPtr after = orDisconnected(readAfter);
            const std::string_view afterName = wireName(after->state);
            emitEvent("native_after", afterName);
            trace("check " + counted(checks, s.maxStatusChecks) +
                  " native_after: " + std::string(afterName));
            if (std::optional<InitialConnectivityResult> ended = endedByCaller(after)) {
                InitialConnectivityResult result = std::move(*ended);
                co_return result;
            }
            // Disconnected ends the run at once here, whatever the progress flag says, since this
            // round began with a connected status.
            if (endsTheVerification(after->state) || after->state == VpnState::disconnected) {
                InitialConnectivityResult ended = nativeResult(after);
                co_return ended;
            }

            // A connecting status gives no verdict: even tunnelOk is put aside, and another round
            // follows if the limits allow.
            const bool up = timeLeft() && after->state == VpnState::connected;
            readTimeoutFlag = probeRun->readTimedOut && up && outcome == ProbeOutcome::tunnelDown;
            // noNetwork ends the run just as tunnelOk does; only tunnelDown is worth another
            // round.
            if (up && outcome != ProbeOutcome::tunnelDown) {
                const bool verified = outcome == ProbeOutcome::tunnelOk;
                const std::string cause = verified ? "verified" : "no_network";
                emitEvent("result", verified ? "verified" : "failed", cause);
                trace("result: " + cause);
                InitialConnectivityResult result;
                result.outcome = outcome;
                result.cause = cause;
                co_return result;
            }
            // The tunnel has been connected, so a disconnected read in a later round ends the run
            // instead of being polled past.
            progress = true;
        }

        // Skips a pause that no round would follow: with maxProbeAttempts 1, a tunnelDown goes
        // straight to the tail.
        if (probes >= s.maxProbeAttempts || checks >= s.maxStatusChecks || !timeLeft()) break;
        label = "retry_delay";
        emitEvent(label, "started");
        // With 300 ms left and a 1 s delay this sleeps 300 ms, and the next round's budget test
        // then ends the run.
        const async::Duration pause = std::min(remaining(), s.retryDelay);
        co_await async::sleep(clock, pause);
    }

    std::string cause;
    if (timedOut) {
        // The limit is timed by the clock but the budget by monotonicNow, so a time-out can arrive
        // while budget is still left.
        cause = timeLeft() ? "operation_timeout" : "deadline_exhausted";
        emitEvent(label, "timeout", cause);
        trace("timeout in " + std::string(label));
    } else if (!timeLeft()) {
        cause = "deadline_exhausted";
    } else if (probes < s.maxProbeAttempts) {
        // Fewer probes than allowed means the checks ran out: with 3 probes and 10 checks allowed,
        // ten disconnected reads end here. When both limits are reached together, the probe limit
        // is named.
        cause = "status_checks_exhausted";
    } else {
        cause = "probe_attempts_exhausted";
    }
    emitEvent("result", "failed", cause);
    trace("result: " + cause);

    InitialConnectivityResult result;
    result.cause = cause;
    // Set only when no connecting or connected status followed. A first read that times out leaves
    // it null, so the result is tunnelDown although no probe ran.
    if (kept) {
        result.status = kept;
    } else {
        result.outcome = ProbeOutcome::tunnelDown;
        result.tunDnsReadTimeout = readTimeoutFlag;
    }
    co_return result;
}

}  // namespace zorv::vpn
