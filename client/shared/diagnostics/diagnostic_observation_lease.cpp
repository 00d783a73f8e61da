/*
 * Ends an observation permission once and tells those who registered for its end. isActive()
 * combines the lease's own flag with the service's present state, so a lease can turn inactive
 * before dispose() runs; callbacks registered earlier then still wait for dispose(). The service
 * is held weakly, and a lease that outlives it is inactive.
 */
#include "client/shared/diagnostics/diagnostic_observation_lease.h"

#include "client/shared/diagnostics/diagnostic_observations.h"

namespace zorv::diagnostics {

DiagnosticObservationLease::DiagnosticObservationLease(
    Grant, std::weak_ptr<DiagnosticObservations> observations, std::uint64_t epoch,
    std::string generation)
    : observations_(std::move(observations)), epoch_(epoch), generation_(std::move(generation)) {}

DiagnosticObservationLease::~DiagnosticObservationLease() = default;

bool DiagnosticObservationLease::isActive() const {
    if (!active_) return false;
    auto observations = observations_.lock();
    return observations && observations->leaseCurrent(epoch_, generation_);
}

std::function<void()> DiagnosticObservationLease::onRevoked(std::function<void()> callback) {
    if (!callback) return [] {};
    if (!isActive()) {
        try {
            callback();
        } catch (...) {
        }
        return [] {};
    }
    const auto id = ++nextCallbackId_;
    callbacks_.emplace_back(id, std::move(callback));
    std::weak_ptr<DiagnosticObservationLease> weak = weak_from_this();
    return [weak, id]() {
        auto self = weak.lock();
        if (!self) return;
        std::erase_if(self->callbacks_, [id](const auto& entry) { return entry.first == id; });
    };
}

void DiagnosticObservationLease::dispose() {
    if (!active_) return;
    // Cleared before any callback runs, so a callback that calls dispose() again returns at once
    // and one that calls onRevoked() has its new callback run immediately.
    active_ = false;
    // Keep this lease alive while its callbacks run, even when the service held the last
    // reference.
    auto keep = shared_from_this();
    expiry_.cancel();
    if (auto observations = observations_.lock()) observations->removeLease(this);
    // Moved out because a callback may call a remover, which erases from callbacks_; the loop is
    // not disturbed, and a callback removed this late still runs.
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& [id, callback] : callbacks) {
        try {
            callback();
        } catch (...) {
        }
    }
}

}  // namespace zorv::diagnostics
