#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"

namespace zorv::diagnostics {

class DiagnosticObservations;

// A time-limited permission for one active diagnostic observation (a probe that opens
// sockets). Only the diagnostics service grants leases (captureObservationLease). A lease is
// active while the recording it was granted under is in force and unexpired; it ends (is
// disposed) by its owner, by its expiry timer or when the service revokes observations, and
// never becomes active again. All calls are synchronous and never throw.
class DiagnosticObservationLease : public std::enable_shared_from_this<DiagnosticObservationLease> {
    struct Grant {};  // only the service's observation policy can make one

public:
    DiagnosticObservationLease(Grant, std::weak_ptr<DiagnosticObservations> observations,
                               std::uint64_t epoch, std::string generation);
    ~DiagnosticObservationLease();
    DiagnosticObservationLease(const DiagnosticObservationLease&) = delete;
    DiagnosticObservationLease& operator=(const DiagnosticObservationLease&) = delete;

    // Whether observing is still permitted now (checked by probes at every step).
    bool isActive() const;

    // Registers `callback` to run once when the lease ends and returns a remover. On a lease
    // that is no longer active the callback runs at once (its failure ignored) and the remover
    // does nothing.
    std::function<void()> onRevoked(std::function<void()> callback);

    // Ends the lease. Only the first call acts: it runs the callbacks once, in order of
    // registration, ignoring their failures.
    void dispose();

    const std::string& generation() const { return generation_; }

private:
    friend class DiagnosticObservations;

    std::weak_ptr<DiagnosticObservations> observations_;
    std::uint64_t epoch_;
    std::string generation_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    std::uint64_t nextCallbackId_ = 0;
    async::Timer expiry_;
    bool active_ = true;
};

}  // namespace zorv::diagnostics
