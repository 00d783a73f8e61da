#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "platform/async/clock.h"

namespace zorv::vpn {

// What asked for a health check. The wire name goes into diagnostic records as the check's
// scope.
enum class MacProxyHealthCheckTrigger { periodic, appResume, nativeWake, settingsChange };

// "periodic", "app_resume", "native_wake", "settings_change".
std::string_view wireName(MacProxyHealthCheckTrigger trigger);

enum class MacProxyHealthObservationStage { started, attemptCompleted, skippedInFlight, failed };

// One step of the monitor, as its observer sees it.
//
//   stage             attempt                               healthy     result
//   started           -                                     -           -
//   attemptCompleted  consecutive failures before it + 1    verdict     the probe's lastResult
//   skippedInFlight   -                                     -           -
//   failed            the failure count that hit the limit  false       -
struct MacProxyHealthObservation {
    MacProxyHealthCheckTrigger trigger = MacProxyHealthCheckTrigger::periodic;
    MacProxyHealthObservationStage stage = MacProxyHealthObservationStage::started;
    std::optional<int> attempt;
    std::optional<bool> healthy;
    std::optional<MacProxyHealthResult> result;

    friend bool operator==(const MacProxyHealthObservation&,
                           const MacProxyHealthObservation&) = default;
};

// What the monitor needs of one health probe. The monitor makes a new one for every check, so
// a check never shares a round with anyone else. MacProxyHealthProbe is adapted to it by
// macProxyMonitorProbeFactory(); tests script their own.
class MacProxyMonitorProbe {
public:
    virtual ~MacProxyMonitorProbe() = default;
    // The round's verdict; a failure counts as false.
    virtual QCoro::Task<bool> run() = 0;
    // Ends a running round; its verdict becomes false unless already decided.
    virtual void cancel() = 0;
    // Final: the probe is not used again.
    virtual void dispose() = 0;
    virtual std::optional<MacProxyHealthResult> lastResult() const = 0;
};

using MacProxyMonitorProbeFactory = std::function<std::shared_ptr<MacProxyMonitorProbe>()>;

// Wraps a factory of real probes (the connected configuration in production). A factory that
// gives no probe makes the monitor's check fail.
MacProxyMonitorProbeFactory macProxyMonitorProbeFactory(MacProxyHealthProbeFactory factory);

struct MacProxyHealthMonitorOptions {
    static constexpr auto kDefaultInterval = std::chrono::seconds{20};
    static constexpr int kDefaultFailureThreshold = 3;

    // A new probe for each check.
    MacProxyMonitorProbeFactory probeFactory;
    // Awaited once when the failure threshold is reached, after the monitor stopped itself.
    std::function<QCoro::Task<void>()> onFailure;
    // Period of the automatic checks (> 0); the first comes one interval after start().
    async::Duration interval = kDefaultInterval;
    // Consecutive failed checks that end monitoring (>= 1).
    int failureThreshold = kDefaultFailureThreshold;
    // Told of every step; anything it throws is ignored.
    std::function<void(const MacProxyHealthObservation&)> onObservation;
    // Runs the periodic timer; the system clock when null.
    std::shared_ptr<async::Clock> clock;
};

// Keeps checking, while a proxy-mode session is connected, that the loopback proxy listeners
// still carry traffic: a fresh probe every interval and on demand (app resume, native wake-ups),
// one check at a time. Consecutive failed checks are counted; the one that reaches the
// threshold stops the monitor and hands the session to onFailure. Monitoring does not resume
// by itself.
//
// Counting: only checks that end while the monitor runs in the epoch they started in count
// (every stop() starts a new epoch); a healthy check resets the count, and so do start() and
// stop(). A trigger that arrives while a check runs is reported as skipped and dropped.
//
// Event loop only. Destroying the monitor stops it: no more ticks, and a check still running
// ends without reporting anything.
class MacProxyHealthMonitor {
public:
    // Throws CodedError("invalid_argument") for an interval <= 0 or a threshold < 1.
    explicit MacProxyHealthMonitor(MacProxyHealthMonitorOptions options);
    ~MacProxyHealthMonitor();
    MacProxyHealthMonitor(const MacProxyHealthMonitor&) = delete;
    MacProxyHealthMonitor& operator=(const MacProxyHealthMonitor&) = delete;

    // Starts the periodic checks and resets the failure count; nothing when already running.
    void start();
    // Stops: new epoch, count 0, no more ticks, the running probe cancelled and forgotten.
    // Does not wait for the running check.
    void stop();
    // One check (nothing at all when the monitor is not running). Completes when the check is
    // over. A failure of onFailure is passed on to the caller; the periodic ticks swallow it,
    // since nobody awaits them.
    QCoro::Task<void> checkNow(
        MacProxyHealthCheckTrigger trigger = MacProxyHealthCheckTrigger::periodic);

    bool isRunning() const;
    bool isCheckInFlight() const;
    int consecutiveFailures() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zorv::vpn
