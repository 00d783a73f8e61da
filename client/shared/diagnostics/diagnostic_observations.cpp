/*
 * Grants leases against the recording status and keeps the live ones beside the listeners.
 * captureLease() stores a lease in leases_ and starts its expiry timer; the timer, the owner or
 * revoke() ends it through dispose(), which calls back into removeLease() and frees the slot.
 * allowed_ starts false, so allow(true) has to come before the first grant.
 */
#include "client/shared/diagnostics/diagnostic_observations.h"

#include <chrono>

#include "client/shared/diagnostics/diagnostic_safe_data.h"

namespace zorv::diagnostics {

DiagnosticObservations::DiagnosticObservations(DiagnosticLifetime& life,
                                               const DiagnosticRecordingStatus& status,
                                               std::shared_ptr<async::Clock> clock)
    : life_(life), status_(status), clock_(std::move(clock)) {}

void DiagnosticObservations::revoke() {
    allowed_ = false;
    // Copied because dispose() takes the lease out of leases_ during the loop. allowed_ is already
    // false, so a lease callback cannot obtain a new lease here.
    auto live = leases_;
    for (auto& lease : live) lease->dispose();
    notify();
}

void DiagnosticObservations::notify() {
    // A copy lets a listener add or remove listeners during the round; one removed before its turn
    // is still called this once.
    auto listeners = listeners_;
    for (auto& [id, callback] : listeners) {
        try {
            callback();
        } catch (...) {
        }
    }
}

bool DiagnosticObservations::leaseCurrent(std::uint64_t epoch,
                                          const std::string& generation) const {
    return allowed_ && status_.isCurrent(epoch, generation, *clock_);
}

void DiagnosticObservations::removeLease(const DiagnosticObservationLease* lease) {
    std::erase_if(leases_, [lease](const auto& l) { return l.get() == lease; });
}

std::shared_ptr<DiagnosticObservationLease> DiagnosticObservations::captureLease() {
    const DiagnosticState& state = status_.state;
    if (!status_.configured || !allowed_) return nullptr;
    if (!state.available || !state.enabled) return nullptr;
    if (status_.clearing || status_.revocationPending) return nullptr;
    if (!status_.unexpired(*clock_)) return nullptr;
    if (leases_.size() >= kMaxLiveLeases) return nullptr;
    if (!isWellFormedGeneration(state.generation)) return nullptr;
    auto lease = std::make_shared<DiagnosticObservationLease>(
        DiagnosticObservationLease::Grant{}, life_.watch(this), status_.epoch, state.generation);
    // leases_ shares ownership, so a lease its owner drops without dispose() keeps its slot until
    // it expires or is revoked.
    leases_.push_back(lease);
    // unexpired() above has made sure that expiresAtMs is set. An expiry of 61000 at wall time
    // 1000 gives a timer of 60000 ms.
    const auto remaining = std::chrono::milliseconds(*state.expiresAtMs - clock_->wallNowMs());
    std::weak_ptr<DiagnosticObservationLease> weakLease = lease;
    lease->expiry_ = clock_->singleShot(remaining, [weakLease]() {
        if (auto l = weakLease.lock()) l->dispose();
    });
    return lease;
}

std::function<void()> DiagnosticObservations::listen(std::function<void()> onChanged) {
    if (!onChanged) return [] {};
    const auto id = ++nextListenerId_;
    listeners_.emplace_back(id, std::move(onChanged));
    std::weak_ptr<DiagnosticObservations> weak = life_.watch(this);
    return [weak, id]() {
        if (auto s = weak.lock()) {
            std::erase_if(s->listeners_, [id](const auto& e) { return e.first == id; });
        }
    };
}

}  // namespace zorv::diagnostics
