/*
 * Turns the recorder's state and the page flags into the full set of values the diagnostics screen
 * shows, and then into texts. deriveDiagnosticsView() decides visibility, enabled buttons and text
 * keys without a language; diagnosticsTexts() looks the keys up and fills their placeholders.
 * Neither keeps state or reads a clock: the time is passed in, so equal inputs give equal results
 * and the caller can compare the old view with the new one.
 */
#include "client/features/diagnostics/pages/diagnostics_view.h"

#include "client/l10n/s.h"

namespace zorv::diagnostics {

namespace {
constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr double kMebibyte = 1024.0 * 1024.0;
}  // namespace

// Only Android and iOS share. An unknown platform (no value) falls through to saving like the
// desktop ones.
DiagnosticsReportVerb reportVerbFor(std::optional<developer::AppPlatform> platform) {
    if (platform == developer::AppPlatform::android || platform == developer::AppPlatform::ios)
        return DiagnosticsReportVerb::share;
    return DiagnosticsReportVerb::save;
}

std::int64_t remainingMinutes(std::optional<std::int64_t> expiresAtMs, std::int64_t nowMs) {
    if (!expiresAtMs || *expiresAtMs <= nowMs) return 0;
    // Rounds down: 5,459,999 ms left give 90 minutes, which the view splits into 1 hour and 30
    // minutes. In the last minute the result is already 0.
    return (*expiresAtMs - nowMs) / kMinuteMs;
}

QString mebibytesText(std::int64_t bytes) {
    // Small sizes round to "0.00", for example 5,000 bytes. Whether a report is possible must
    // therefore be decided on the byte count, not on this text.
    return QString::number(static_cast<double>(bytes) / kMebibyte, 'f', 2);
}

DiagnosticsView deriveDiagnosticsView(const DiagnosticState& state, DiagnosticsPageFlags flags,
                                      std::int64_t localDropped, std::int64_t nowMs,
                                      DiagnosticsReportVerb verb) {
    DiagnosticsView view;
    view.recordingDot = state.enabled;
    // The first line that holds names the status.
    if (!flags.loaded) {
        view.statusTitleKey = QStringLiteral("diag_state_checking");
        view.statusDetailKey = QStringLiteral("diag_state_checking_detail");
    } else if (state.stopUnconfirmed) {
        // Placed before the availability check, so an unconfirmed stop stays visible even when a
        // later read fails.
        view.statusTitleKey = QStringLiteral("diag_stop_unconfirmed");
        view.statusDetailKey = QStringLiteral("diag_stop_unconfirmed_detail");
    } else if (!state.available) {
        view.statusTitleKey = QStringLiteral("diag_state_unknown");
        view.statusDetailKey = QStringLiteral("diag_state_unknown_detail");
    } else if (state.enabled) {
        view.statusTitleKey = QStringLiteral("diag_recording");
        view.statusDetailKey = QStringLiteral("diag_remaining");
        const std::int64_t minutes = remainingMinutes(state.expiresAtMs, nowMs);
        // Hours are not capped at a day: 1,500 minutes give 25 hours and 0 minutes.
        view.remainingHours = minutes / 60;
        view.remainingMinutes = minutes % 60;
    } else {
        view.statusTitleKey = QStringLiteral("diag_stopped");
        view.statusDetailKey = QStringLiteral("diag_no_history");
    }

    view.capacitySize = mebibytesText(state.bytes);
    // Either side's loss is enough to show the notice, which then gives both counts, one of them
    // possibly 0.
    view.showDropped = state.dropped > 0 || localDropped > 0;
    view.appDropped = localDropped;
    view.nativeDropped = state.dropped;
    // Hidden during an action, because the read that ends the action will settle the question.
    view.showUnavailable = flags.loaded && !flags.busy && !state.available;
    // An unconfirmed stop says more than the cleanup notice, so it alone is shown.
    view.showCleanupPending = state.cleanupPending && !state.stopUnconfirmed;
    view.showProgress = !flags.loaded || flags.busy;

    view.controlsEnabled = flags.loaded && !flags.busy;
    view.recordingControls = state.enabled;
    // The enable button exists only while not recording.
    view.enableEnabled = !view.recordingControls && view.controlsEnabled && !flags.consentOpen &&
                         state.available && !state.cleanupPending && !state.stopUnconfirmed;
    // Neither availability nor recording matters here, only that records exist.
    view.reportEnabled = view.controlsEnabled && state.bytes != 0;
    const bool share = verb == DiagnosticsReportVerb::share;
    view.reportKey = share ? QStringLiteral("diag_share") : QStringLiteral("diag_save");
    view.reportIcon = share ? QStringLiteral("share") : QStringLiteral("save");
    return view;
}

DiagnosticsTexts diagnosticsTexts(const DiagnosticsView& view, const l10n::AppLocale& language) {
    using l10n::S;
    DiagnosticsTexts texts;
    texts.statusTitle = S::of(language, view.statusTitleKey);
    texts.statusDetail = S::of(language, view.statusDetailKey);
    // Only the recording detail has time placeholders; other details are used as looked up.
    if (view.statusDetailKey == QLatin1String("diag_remaining")) {
        texts.statusDetail =
            S::fill(S::fill(texts.statusDetail, QStringLiteral("hours"),
                            QString::number(view.remainingHours)),
                    QStringLiteral("minutes"), QString::number(view.remainingMinutes));
    }
    texts.capacity = S::fill(S::of(language, QStringLiteral("diag_capacity")),
                             QStringLiteral("size"), view.capacitySize);
    // When hidden, the text stays empty, so a leftover count cannot make two otherwise equal text
    // sets differ.
    if (view.showDropped) {
        texts.dropped =
            S::fill(S::fill(S::of(language, QStringLiteral("diag_dropped")),
                            QStringLiteral("appCount"), QString::number(view.appDropped)),
                    QStringLiteral("nativeCount"), QString::number(view.nativeDropped));
    }
    texts.report = S::of(language, view.reportKey);
    return texts;
}

}  // namespace zorv::diagnostics
