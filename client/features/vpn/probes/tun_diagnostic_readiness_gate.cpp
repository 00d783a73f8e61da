#include "client/features/vpn/probes/tun_diagnostic_readiness_gate.h"

#include <algorithm>
#include <utility>

namespace zorv::vpn {

namespace {

// The text of `key` in an observation map, or empty when it is absent or not a text.
std::string textOf(const json::Value& observation, const char* key) {
    if (!observation.is_object()) return {};
    const auto it = observation.find(key);
    if (it == observation.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

TunDiagnosticReadinessGate::TunDiagnosticReadinessGate(
    std::function<bool()> ownerTest, std::function<void(const json::Value&)> start,
    std::shared_ptr<async::Clock> clock)
    : ownerTest_(std::move(ownerTest)),
      start_(std::move(start)),
      clock_(clock ? std::move(clock) : async::Clock::system()),
      started_(clock_->now()) {
    deadlineTimer_ = clock_->singleShot(kDeadline, [this] { expire(); });
}

TunDiagnosticReadinessGate::~TunDiagnosticReadinessGate() {
    deadlineTimer_.cancel();
}

bool TunDiagnosticReadinessGate::owned() {
    if (cancelled_) return false;
    bool ok = false;
    try {
        ok = ownerTest_ && ownerTest_();
    } catch (...) {
        ok = false;
    }
    if (!ok) cancel();
    return ok;
}

void TunDiagnosticReadinessGate::observe(const json::Value& observation) {
    try {
        if (!owned()) return;
        if (textOf(observation, "addressFamily") != "ipv4") return;
        const auto status = textOf(observation, "status");
        if (status == "ready") {
            ipv4State_ = "ready";
            release("ready", "ipv4_ready");
        } else if (status == "pending") {
            ipv4State_ = "pending";
        } else if (status == "unavailable" || status == "timeout") {
            // The diagnostics still wait for "ready" or the deadline.
            ipv4State_ = "unavailable";
        }
    } catch (...) {
        // An observation never disturbs its caller.
    }
}

void TunDiagnosticReadinessGate::unavailable() {
    if (!owned()) return;
    if (ipv4State_ == "unknown") ipv4State_ = "unavailable";
}

void TunDiagnosticReadinessGate::cancel() {
    cancelled_ = true;
    deadlineTimer_.cancel();
}

void TunDiagnosticReadinessGate::expire() {
    if (!owned()) return;
    release("timeout", "deadline_ipv4_" + ipv4State_);
}

void TunDiagnosticReadinessGate::release(const std::string& status, const std::string& cause) {
    if (!owned()) return;
    // Cancelled before the callback runs, so nothing can release a second time.
    cancel();
    try {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_);
        const auto deadlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline);
        const std::int64_t durationMs =
            std::clamp<std::int64_t>(elapsed.count(), 0, deadlineMs.count());
        json::Value record = json::Value::object();
        record["stage"] = "diagnostic_readiness.gate";
        record["source"] = "app_observer";
        record["scope"] = "diagnostic_only";
        record["addressFamily"] = "ipv4";
        record["status"] = status;
        record["cause"] = cause;
        record["durationMs"] = durationMs;
        // The callback may drop this gate; nothing touches it afterwards.
        auto start = start_;
        if (start) start(record);
    } catch (...) {
        // Released all the same; nothing is retried.
    }
}

}  // namespace zorv::vpn
