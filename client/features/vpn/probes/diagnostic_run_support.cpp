/*
 * Helpers for ending a diagnostic run: they attach and release the lease's revocation listener,
 * run cancel callbacks without letting a failure out, and let only listed words into a record.
 */
#include "client/features/vpn/probes/diagnostic_run_support.h"

#include <algorithm>

namespace zorv::vpn {

std::function<void()> onDiagnosticLeaseRevoked(
    const std::shared_ptr<diagnostics::DiagnosticObservationLease>& lease,
    std::function<void()> revoked) {
    if (lease) return lease->onRevoked(std::move(revoked));
    // No lease is treated as already revoked, so the callback has finished before this returns.
    // The empty remover can still be passed to releaseDiagnosticListener, which skips it.
    revoked();
    return nullptr;
}

void releaseDiagnosticListener(std::function<void()>& remover) noexcept {
    // The caller's remover is emptied before it runs, so a nested release finds nothing to run
    // twice.
    auto taken = std::move(remover);
    remover = nullptr;
    DiagnosticCancelCallbacks::runQuietly(taken);
}

std::int64_t diagnosticElapsedMs(const async::Clock& clock, async::MonoTime started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
}

std::string knownDiagnosticCancelCause(const std::string& reason,
                                       std::span<const std::string_view> known) {
    const bool listed = std::find(known.begin(), known.end(), reason) != known.end();
    return listed ? reason : std::string("owner_cancelled");
}

bool isReportableDiagnosticPhase(std::span<const std::string_view> phases, const std::string& name,
                                 const std::string& status) {
    if (std::find(phases.begin(), phases.end(), name) == phases.end()) return false;
    return status == "started" || status == "completed";
}

void DiagnosticCancelCallbacks::runAll() noexcept {
    // The list is detached first, so callbacks may call add or runAll without disturbing this
    // loop.
    auto list = std::move(callbacks_);
    callbacks_.clear();
    for (auto it = list.rbegin(); it != list.rend(); ++it) runQuietly(*it);
}

void DiagnosticCancelCallbacks::runQuietly(const std::function<void()>& callback) noexcept {
    try {
        if (callback) callback();
    } catch (...) {
    }
}

}  // namespace zorv::vpn
