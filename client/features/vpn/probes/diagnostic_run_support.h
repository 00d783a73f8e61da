#pragma once

// Plumbing the diagnostic probes' runs share: whether the run's owner still holds it, the
// releasing of its lease and revocation listener, the cancel callbacks of a request, and the
// cancellation reasons a run records as given.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "platform/async/clock.h"

namespace zorv::vpn {

// Whether the lease still permits observing and the owner still calls the run current; a
// failing test counts as no.
template <typename Lease>
bool diagnosticOwnerActive(const std::shared_ptr<Lease>& lease,
                           const std::function<bool()>& isCurrent) noexcept {
    try {
        return lease && lease->isActive() && isCurrent && isCurrent();
    } catch (...) {
        return false;
    }
}

// Whether the lease still permits observing; a failing test counts as no.
template <typename Lease>
bool diagnosticLeaseActive(const std::shared_ptr<Lease>& lease) noexcept {
    try {
        return lease && lease->isActive();
    } catch (...) {
        return false;
    }
}

// Ends the lease, if there is one; its failure is dropped.
template <typename Lease>
void disposeDiagnosticLease(const std::shared_ptr<Lease>& lease) noexcept {
    if (!lease) return;
    try {
        lease->dispose();
    } catch (...) {
    }
}

// Registers `revoked` with the lease's revocation, or runs it at once when there is no lease.
// The remover of the registration, if any.
std::function<void()> onDiagnosticLeaseRevoked(
    const std::shared_ptr<diagnostics::DiagnosticObservationLease>& lease,
    std::function<void()> revoked);

// Runs a listener's remover once and forgets it; its failure is dropped.
void releaseDiagnosticListener(std::function<void()>& remover) noexcept;

// Milliseconds on `clock` since `started`.
std::int64_t diagnosticElapsedMs(const async::Clock& clock, async::MonoTime started);

// The reasons the in-tunnel observations record as given when cancelled.
inline constexpr std::array<std::string_view, 7> kTunObservationCancelReasons = {
    "owner_cancelled",      "session_changed", "lease_revoked",          "sequence_timeout",
    "observation_complete", "lease_replaced",  "observation_unavailable"};

// `reason` when it is one of `known`, else "owner_cancelled".
std::string knownDiagnosticCancelCause(const std::string& reason,
                                       std::span<const std::string_view> known);

// Cancels the run behind `weak` with the lease's revocation reason. The remover, or nothing
// when the lease does not take the listener.
template <typename Run>
std::function<void()> cancelOnTunLeaseRevocation(diagnostics::TunDiagnosticObservationLease& lease,
                                                 std::weak_ptr<Run> weak) {
    try {
        return lease.listenRevocation([weak](const std::string& reason) {
            if (auto run = weak.lock()) run->cancel(reason);
        });
    } catch (...) {
        return nullptr;
    }
}

// Whether a transport's phase report is one a request records: one of `phases`, "started" or
// "completed".
bool isReportableDiagnosticPhase(std::span<const std::string_view> phases, const std::string& name,
                                 const std::string& status);

// The callbacks a probe request runs when it closes, at most kLimit of them.
class DiagnosticCancelCallbacks {
public:
    static constexpr std::size_t kLimit = 16;

    bool full() const { return callbacks_.size() >= kLimit; }
    void add(std::function<void()> callback) { callbacks_.push_back(std::move(callback)); }

    // Runs and forgets them all, the most recently added first; their failures are dropped.
    void runAll() noexcept;

    // Runs one callback, if set; its failure is dropped.
    static void runQuietly(const std::function<void()>& callback) noexcept;

private:
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace zorv::vpn
