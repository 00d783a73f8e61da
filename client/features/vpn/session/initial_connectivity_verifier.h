#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/probes/connectivity_probe.h"
#include "platform/async/clock.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// What one verification found. Exactly one of `outcome` and `status` carries the verdict:
// `outcome` when the answer rests on a probe run (tunnelOk, noNetwork, or tunnelDown for every
// failure that has no native status to show), `status` when the native side ended it (error,
// disconnecting, a disconnected status, the connected status of a native-ready start-up or the
// plain disconnected status of a lost owner).
struct InitialConnectivityResult {
    std::optional<ProbeOutcome> outcome;
    VpnStatusPtr status;  // null: none
    // "verified", "no_network", "native_ready_only", "native_error", "native_disconnecting",
    // "native_disconnected", "status_checks_exhausted", "probe_attempts_exhausted",
    // "deadline_exhausted", "operation_timeout", or the cause that Settings::endsOn named for
    // the status it ended on; none for a refused native-ready status and
    // for a lost owner.
    std::optional<std::string> cause;
    // Only with cause "native_ready_only".
    bool nativeReady = false;
    // The last probe run saw a read of its in-tunnel DNS answer time out and said tunnelDown;
    // only with outcome tunnelDown.
    bool tunDnsReadTimeout = false;
};

// Decides whether a freshly started (or still running) tunnel carries traffic: inside one time
// budget it alternates reads of the native status with connectivity probe runs, spaced by a
// pause. It knows nothing of the session controller: the probe, the status reader, the clocks,
// the limits, the ownership test and the sinks are all given, and it publishes nothing.
//
// Every status read, probe run and pause is limited to what is left of the budget, so run()
// returns when the budget ends. A read or probe run abandoned by its limit is not cancelled; it
// runs on by itself and its answer is dropped. Nothing it holds reaches back into the verifier:
// its event forwarding stops with its run, and all emission stops when run() returns.
class InitialConnectivityVerifier {
public:
    // One probe run: ConnectivityProbe::run's arguments (the sink and the read time-out
    // callback may be empty). probeRunner binds the real probe; tests give a script.
    using RunProbe = std::function<QCoro::Task<ProbeOutcome>(ConnectivityProbe::Emit sink,
                                                             std::function<void()> onReadTimeout,
                                                             bool proxyMode, int socksPort)>;

    struct Settings {
        RunProbe probe;
        // Reads the native status. A null answer reads as disconnected, as the bridge reads a
        // reply it cannot parse.
        std::function<QCoro::Task<VpnStatusPtr>()> readStatus;
        // Most probe runs, and most status checks made before a probe.
        int maxProbeAttempts = 1;
        int maxStatusChecks = 1;
        async::Duration overallTimeout{};
        async::Duration retryDelay{};
        // Runs the pauses and the time limits of the waits (a limit raises async::TimeoutError).
        // Must outlive every run, including the reads and probe runs it abandons.
        async::Clock* clock = nullptr;
        // The monotonic clock the budget is measured on; absent: the clock's own monotonic
        // time. Never the wall clock, whose steps would cut the budget short or stretch a
        // silent native side's wait far past it.
        std::function<async::Duration()> monotonicNow;
        // Trace sink: one short line per round phase and per decision (states, counts and
        // probe verdicts only).
        std::function<void(const std::string&)> log;
        // Sink of the diagnostic events; its errors are swallowed.
        std::function<void(const json::Value&)> onEvent;
        // Native-ready start-up: the first connected status ends the verification, no probe.
        bool nativeReadyOnly = false;
        // Test applied to that connected status; absent means ready.
        std::function<bool(const VpnStatus&)> isNativeReady;
        // Ownership test, asked at the start of each round and after its first status read;
        // false ends the verification quietly. Absent means always current.
        std::function<bool()> isCurrent;
        // A status read that ends the verification at once: the cause it answers becomes the
        // result's, with the status (none: the read counts as usual). Absent means none does.
        std::function<std::optional<std::string>(const VpnStatus&)> endsOn;
    };

    explicit InitialConnectivityVerifier(Settings settings);

    const Settings& settings() const { return settings_; }

    // One verification. `trackTunDnsReadTimeout` hands the probe a read time-out callback so
    // that the result can tell a silent in-tunnel resolver. Time-outs end it with a result;
    // any other failure of the status reader or the probe propagates. The verifier must
    // outlive the run.
    QCoro::Task<InitialConnectivityResult> run(bool proxyMode, int socksPort,
                                               bool trackTunDnsReadTimeout = false) const;

    // A RunProbe over `probe`; each run keeps the probe alive until it ends, also when the
    // verifier has abandoned it.
    static RunProbe probeRunner(std::shared_ptr<const ConnectivityProbe> probe);

private:
    Settings settings_;
};

}  // namespace zorv::vpn
