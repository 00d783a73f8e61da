#pragma once

#include <cstdint>
#include <string>

#include "client/shared/diagnostics/diagnostic_state.h"
#include "platform/async/clock.h"

namespace zorv::diagnostics {

// The recording in force as the client sees it: the native state last accepted (or derived
// locally) and the client's own holds on it. The consent part keeps it; the other parts of the
// diagnostics service read it before they act.
//
// Staleness: the epoch (raised by a clear, each switch of recording and an account change) and
// the native recording generation; whatever was bound to a recording compares both before it
// acts and silently does nothing when either moved.
struct DiagnosticRecordingStatus {
    DiagnosticState state;
    bool configured = false;  // the native recorder took the report recipient
    std::uint64_t epoch = 0;
    bool clearing = false;
    bool revocationPending = false;  // a switch-off or an account change not yet confirmed
    std::uint64_t accountChanges = 0;

    // Configured, enabled, not clearing or revoking.
    bool usable() const;
    // The recording has an expiry later than now.
    bool unexpired(const async::Clock& clock) const;
    // The recording bound to `boundEpoch` and `boundGeneration` is still in force: usable and
    // available, the same epoch and generation, the generation well formed, unexpired.
    bool isCurrent(std::uint64_t boundEpoch, const std::string& boundGeneration,
                   const async::Clock& clock) const;
};

}  // namespace zorv::diagnostics
