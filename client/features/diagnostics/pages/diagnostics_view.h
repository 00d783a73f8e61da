#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "client/features/developer_mode/app_platform.h"
#include "client/l10n/app_locale.h"
#include "client/shared/diagnostics/diagnostic_state.h"

// What the diagnostics screen shows, derived from the recorder's state and the screen's own
// flags. Plain functions without state, so every rule can be checked as a table; the page's
// controller gathers the inputs and hands the results to the QML page.
namespace zorv::diagnostics {

// The screen's own flags besides the recorder state.
struct DiagnosticsPageFlags {
    bool loaded = false;       // a first state read has finished
    bool busy = false;         // an action runs
    bool consentOpen = false;  // the consent dialog is open or its action runs
};

// Phones hand the report to a share sheet; the desktop saves it.
enum class DiagnosticsReportVerb { save, share };

DiagnosticsReportVerb reportVerbFor(std::optional<developer::AppPlatform> platform);

// Whole minutes from `nowMs` to `expiresAtMs`, truncated; 0 without an expiry or once it has
// passed.
std::int64_t remainingMinutes(std::optional<std::int64_t> expiresAtMs, std::int64_t nowMs);

// The size of the recorder's files in MiB with two decimals ("1.50").
QString mebibytesText(std::int64_t bytes);

struct DiagnosticsView {
    // The status row: its text keys, and whether it shows the recording dot (else a pause).
    QString statusTitleKey;
    QString statusDetailKey;
    bool recordingDot = false;
    // For the recording row ("diag_remaining"): the remaining time split into hours and minutes.
    std::int64_t remainingHours = 0;
    std::int64_t remainingMinutes = 0;

    QString capacitySize;  // "{size}" of "diag_capacity"
    bool showDropped = false;
    std::int64_t appDropped = 0;     // "{appCount}"
    std::int64_t nativeDropped = 0;  // "{nativeCount}"
    bool showUnavailable = false;
    bool showCleanupPending = false;
    bool showProgress = false;

    // Mark, extend and stop while recording; otherwise the one "Enable recording" button.
    bool recordingControls = false;
    // Loaded and idle: mark, extend, stop and clear follow it.
    bool controlsEnabled = false;
    bool enableEnabled = false;
    bool reportEnabled = false;
    QString reportKey;   // "diag_save" or "diag_share"
    QString reportIcon;  // "save" or "share"

    bool operator==(const DiagnosticsView&) const = default;
};

// The screen for `state` at wall time `nowMs`; `localDropped` counts the records the app side
// lost.
DiagnosticsView deriveDiagnosticsView(const DiagnosticState& state, DiagnosticsPageFlags flags,
                                      std::int64_t localDropped, std::int64_t nowMs,
                                      DiagnosticsReportVerb verb);

// The view's texts in `language`, placeholders filled.
struct DiagnosticsTexts {
    QString statusTitle;
    QString statusDetail;
    QString capacity;
    QString dropped;  // empty when the notice is hidden
    QString report;

    bool operator==(const DiagnosticsTexts&) const = default;
};
DiagnosticsTexts diagnosticsTexts(const DiagnosticsView& view, const l10n::AppLocale& language);

}  // namespace zorv::diagnostics
