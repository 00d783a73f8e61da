#pragma once

#include <chrono>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/shared/diagnostics/diagnostic_channel.h"
#include "client/shared/diagnostics/diagnostic_consent.h"
#include "client/shared/diagnostics/diagnostic_delivery.h"
#include "client/shared/diagnostics/diagnostic_lifetime.h"
#include "client/shared/diagnostics/diagnostic_recording_status.h"

namespace zorv::diagnostics {

// Export: the native side gave no usable report path (CodedError).
inline constexpr char kInvalidReport[] = "invalid_report";

// The way out of the encrypted report: every record made before goes first (with the coverage
// records of this process), then the native side prepares the report and hands it to its
// share/save sheet. Nothing leaves while consent is being withdrawn or after the account
// changed. A part of DiagnosticService.
class DiagnosticReportExport {
public:
    static constexpr auto kPrepareReportTimeout = std::chrono::seconds(60);
    // The native side lets the user pick where the report goes; a generous limit still keeps a
    // native side that never answers from holding the export (and the page's actions) for ever.
    static constexpr auto kShareReportTimeout = std::chrono::minutes(10);

    DiagnosticReportExport(DiagnosticLifetime& life, const DiagnosticRecordingStatus& status,
                           DiagnosticChannel& channel, DiagnosticDelivery& delivery,
                           DiagnosticConsent& consent);
    DiagnosticReportExport(const DiagnosticReportExport&) = delete;
    DiagnosticReportExport& operator=(const DiagnosticReportExport&) = delete;

    // "shared", "saved" or "cancelled". Fails with revocation_pending, invalid_report, a
    // channel error or "timeout".
    QCoro::Task<std::string> exportAndShare();

private:
    QCoro::Task<void> addCoverageRecords();

    DiagnosticLifetime& life_;
    const DiagnosticRecordingStatus& status_;
    DiagnosticChannel& channel_;
    DiagnosticDelivery& delivery_;
    DiagnosticConsent& consent_;
};

}  // namespace zorv::diagnostics
