/*
 * Judges the recording from the stored fields alone, from usable(), which ignores availability and
 * expiry, to isCurrent(), which adds both and the match with a bound epoch and generation.
 */
#include "client/shared/diagnostics/diagnostic_recording_status.h"

#include "client/shared/diagnostics/diagnostic_safe_data.h"

namespace zorv::diagnostics {

bool DiagnosticRecordingStatus::usable() const {
    return configured && state.enabled && !clearing && !revocationPending;
}

bool DiagnosticRecordingStatus::unexpired(const async::Clock& clock) const {
    // A missing expiry counts as expired, and so does one equal to the present time.
    return state.expiresAtMs && *state.expiresAtMs > clock.wallNowMs();
}

bool DiagnosticRecordingStatus::isCurrent(std::uint64_t boundEpoch,
                                          const std::string& boundGeneration,
                                          const async::Clock& clock) const {
    return configured && state.available && state.enabled && !clearing && !revocationPending &&
           epoch == boundEpoch && state.generation == boundGeneration &&
           isWellFormedGeneration(boundGeneration) && unexpired(clock);
}

}  // namespace zorv::diagnostics
