#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/shared/diagnostics/diagnostic_lifetime.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/diagnostics/diagnostic_recording_status.h"
#include "platform/async/clock.h"

namespace zorv::diagnostics {

// The policy of active observations (probes that open sockets) under the recording in force:
// time-limited leases, at most eight live, all ended at once when the recording ends, and the
// listeners told whenever the policy may have changed. A part of DiagnosticService.
class DiagnosticObservations {
public:
    static constexpr std::size_t kMaxLiveLeases = 8;

    DiagnosticObservations(DiagnosticLifetime& life, const DiagnosticRecordingStatus& status,
                           std::shared_ptr<async::Clock> clock);
    DiagnosticObservations(const DiagnosticObservations&) = delete;
    DiagnosticObservations& operator=(const DiagnosticObservations&) = delete;

    // A lease while observations are allowed for an unexpired, well-formed recording and fewer
    // than kMaxLiveLeases leases live; null otherwise.
    std::shared_ptr<DiagnosticObservationLease> captureLease();
    // Runs `onChanged` whenever the policy may have changed; returns the remover.
    std::function<void()> listen(std::function<void()> onChanged);
    std::size_t liveLeases() const { return leases_.size(); }

    // Whether new leases may be granted, as the accepted native state says; listeners are told
    // by the caller (notify) once its change is complete.
    void allow(bool allowed) { allowed_ = allowed; }
    // Refuses new leases, ends every live one and tells the listeners.
    void revoke();
    // Tells every listener, ignoring their failures.
    void notify();

private:
    friend class DiagnosticObservationLease;

    bool leaseCurrent(std::uint64_t epoch, const std::string& generation) const;
    void removeLease(const DiagnosticObservationLease* lease);

    DiagnosticLifetime& life_;
    const DiagnosticRecordingStatus& status_;
    std::shared_ptr<async::Clock> clock_;
    bool allowed_ = false;
    std::vector<std::shared_ptr<DiagnosticObservationLease>> leases_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
    std::uint64_t nextListenerId_ = 0;
};

}  // namespace zorv::diagnostics
