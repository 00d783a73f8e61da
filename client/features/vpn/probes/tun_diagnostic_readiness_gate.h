#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/clock.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// Holds back the in-tunnel diagnostics of one connection until the native host reports the
// tunnel's IPv4 address ready, or until 4500 ms have passed, and then starts them once with a
// readiness record that says why:
//   {"stage":"diagnostic_readiness.gate","source":"app_observer","scope":"diagnostic_only",
//    "addressFamily":"ipv4","status":"ready"|"timeout",
//    "cause":"ipv4_ready"|"deadline_ipv4_<unknown|pending|unavailable>","durationMs":0..4500}
// The start callback runs at most once, never after cancel(), and never once the owner test
// gave false (or raised). Knows nothing of where its observations come from. No call throws.
// Not copyable or movable: its deadline timer refers to it.
class TunDiagnosticReadinessGate {
public:
    static constexpr async::Duration kDeadline = std::chrono::milliseconds(4500);

    // Starts the stopwatch and the deadline timer on `clock` (the system clock when null).
    TunDiagnosticReadinessGate(std::function<bool()> ownerTest,
                               std::function<void(const json::Value&)> start,
                               std::shared_ptr<async::Clock> clock = nullptr);
    ~TunDiagnosticReadinessGate();
    TunDiagnosticReadinessGate(const TunDiagnosticReadinessGate&) = delete;
    TunDiagnosticReadinessGate& operator=(const TunDiagnosticReadinessGate&) = delete;

    // One readiness observation of the native host (a map with at least "addressFamily" and
    // "status"). Only IPv4 counts: "ready" releases the gate; "pending" and
    // "unavailable"/"timeout" only change the cause an expiry will name.
    void observe(const json::Value& observation);
    // The caller could not set up or keep its readiness observations: IPv4 readiness counts as
    // unavailable when nothing was seen yet.
    void unavailable();
    // Makes the gate inert; the start callback will never run. Idempotent.
    void cancel();

    // "unknown", "pending", "unavailable" or "ready".
    const std::string& ipv4State() const { return ipv4State_; }
    bool isCancelled() const { return cancelled_; }

private:
    bool owned();
    void expire();
    void release(const std::string& status, const std::string& cause);

    std::function<bool()> ownerTest_;
    std::function<void(const json::Value&)> start_;
    std::shared_ptr<async::Clock> clock_;
    async::MonoTime started_;
    async::Timer deadlineTimer_;
    bool cancelled_ = false;
    std::string ipv4State_ = "unknown";
};

}  // namespace zorv::vpn
