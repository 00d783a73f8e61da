// The diagnostics screen's derivations as tables: the status row, the remaining time, the
// capacity, the notices, which buttons are on, and the report verb.

#include <gtest/gtest.h>

#include "client/features/diagnostics/pages/diagnostics_view.h"
#include "client/l10n/s.h"

namespace zorv::diagnostics {
namespace {

// Both the offset base for expiries in the tables and the current time handed to the derivation,
// so no result depends on the real clock.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// Looks the locale up by tag, so the order of the supported list does not matter. Without an "en"
// entry it falls back to the first locale, and the English text expectations would then be
// compared with that language.
const l10n::AppLocale& english() {
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        if (language.tag() == QLatin1String("en")) return language;
    }
    return l10n::supportedLocales().front();
}

// Passing nullopt gives a state that is enabled with no expiry, a case the remaining-time table
// uses.
DiagnosticState recording(std::optional<std::int64_t> expiresAtMs) {
    DiagnosticState state;
    state.available = true;
    state.enabled = true;
    state.expiresAtMs = expiresAtMs;
    return state;
}

// Sets `available` explicitly because a default DiagnosticState reads as unknown, not as stopped.
DiagnosticState stopped() {
    DiagnosticState state;
    state.available = true;
    return state;
}

// Without `loaded` the view shows only the checking line, so rows about any other state need these
// flags.
constexpr DiagnosticsPageFlags kLoaded{.loaded = true};

// Fixes the time and the save verb, leaving each table to vary only the state, the flags and the
// local drop count. A test of the verb has to call deriveDiagnosticsView itself.
DiagnosticsView viewOf(const DiagnosticState& state, DiagnosticsPageFlags flags = kLoaded,
                       std::int64_t localDropped = 0) {
    return deriveDiagnosticsView(state, flags, localDropped, kNow, DiagnosticsReportVerb::save);
}

// Pins the precedence of the status lines: not loaded, stop unconfirmed, unknown, recording,
// stopped. Rows whose state meets two conditions at once fix the order between them, so reordering
// the checks in the derivation fails here.
TEST(DiagnosticsView, StatusRowTakesTheFirstLineThatHolds) {
    // Cleanup is pending as well, which shows that it does not displace the unconfirmed stop from
    // the status row.
    DiagnosticState unconfirmed = stopped();
    unconfirmed.stopUnconfirmed = true;
    unconfirmed.cleanupPending = true;
    // Enabled but not available: the title says unknown while the dot stays on. The default state
    // has the same title without the dot, so the dot follows `enabled` and not the chosen line.
    DiagnosticState unknownButEnabled = recording(kNow + 10 * kMinute);
    unknownButEnabled.available = false;
    DiagnosticState unconfirmedAndUnknown = unconfirmed;
    unconfirmedAndUnknown.available = false;
    struct Row {
        const char* name;
        DiagnosticState state;
        DiagnosticsPageFlags flags;
        const char* title;
        const char* detail;
        bool dot;
    };
    const Row rows[] = {
        {"not loaded, whatever the state",
         recording(kNow),
         {},
         "diag_state_checking",
         "diag_state_checking_detail",
         true},
        {"stop unconfirmed", unconfirmed, kLoaded, "diag_stop_unconfirmed",
         "diag_stop_unconfirmed_detail", false},
        {"stop unconfirmed before unknown", unconfirmedAndUnknown, kLoaded, "diag_stop_unconfirmed",
         "diag_stop_unconfirmed_detail", false},
        {"unknown before recording", unknownButEnabled, kLoaded, "diag_state_unknown",
         "diag_state_unknown_detail", true},
        {"the default (a failed read)", DiagnosticState{}, kLoaded, "diag_state_unknown",
         "diag_state_unknown_detail", false},
        {"recording", recording(kNow + kMinute), kLoaded, "diag_recording", "diag_remaining", true},
        {"stopped", stopped(), kLoaded, "diag_stopped", "diag_no_history", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DiagnosticsView view = viewOf(row.state, row.flags);
        EXPECT_EQ(view.statusTitleKey, QLatin1String(row.title));
        EXPECT_EQ(view.statusDetailKey, QLatin1String(row.detail));
        EXPECT_EQ(view.recordingDot, row.dot);
    }
}

// The remaining time is cut down to whole minutes, not rounded. One second short of 90 minutes is
// 5,399,000 ms, which holds 89 full minutes and reads 1 h 29 min. Hours are not folded into days,
// so three days read 72 h.
TEST(DiagnosticsView, RemainingTimeIsTruncatedToWholeMinutesAndNeverNegative) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> expiresAt;
        const char* text;
    };
    const Row rows[] = {
        {"90 minutes ahead", kNow + 90 * kMinute, "1 h 30 min remaining"},
        {"a second short of 90 minutes", kNow + 90 * kMinute - 1000, "1 h 29 min remaining"},
        {"72 hours ahead", kNow + 72 * 60 * kMinute, "72 h 0 min remaining"},
        {"under a minute", kNow + 59'999, "0 h 0 min remaining"},
        {"passed while still enabled", kNow - 5 * kMinute, "0 h 0 min remaining"},
        {"no expiry", std::nullopt, "0 h 0 min remaining"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DiagnosticsView view = viewOf(recording(row.expiresAt));
        // An expiry that has passed or is missing does not turn the row to stopped: `enabled`
        // alone keeps the recording title, and only the time shown drops to zero.
        EXPECT_EQ(view.statusTitleKey, QLatin1String("diag_recording"));
        EXPECT_EQ(diagnosticsTexts(view, english()).statusDetail, QLatin1String(row.text));
    }
}

// Sizes are divided by 1,048,576 and rounded to two decimals. The smallest row sits just above a
// rounding edge: 5,243 / 1,048,576 is slightly over 0.005, so it shows 0.01, while truncation
// would show 0.00.
TEST(DiagnosticsView, CapacityInMebibytesWithTwoDecimals) {
    struct Row {
        std::int64_t bytes;
        const char* size;
    };
    const Row rows[] = {{0, "0.00"},
                        {1'572'864, "1.50"},
                        {1'048'576, "1.00"},
                        {52'428'800, "50.00"},
                        {5'243, "0.01"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        DiagnosticState state = stopped();
        state.bytes = row.bytes;
        // The number is checked alone and then inside the sentence, which tells a formatting error
        // from a wording error.
        EXPECT_EQ(mebibytesText(row.bytes), QLatin1String(row.size));
        EXPECT_EQ(diagnosticsTexts(viewOf(state), english()).capacity,
                  QStringLiteral("Files: %1 MiB; source budget 50 MiB, kept for up to 7 days")
                      .arg(QLatin1String(row.size)));
    }
}

// The two counts come by different ways: the platform's in the state, the app's as a separate
// argument. One nonzero count is enough to show the notice, and the text then names both,
// including the zero. The last row uses 2 and 7 so that swapped counts would be noticed.
TEST(DiagnosticsView, DroppedNoticeNamesBothSidesWhenEitherLostRecords) {
    struct Row {
        std::int64_t native;
        std::int64_t local;
        bool shown;
        const char* counts;
    };
    const Row rows[] = {{0, 0, false, ""},
                        {0, 3, true, "(app 3, platform 0)"},
                        {4, 0, true, "(app 0, platform 4)"},
                        {2, 7, true, "(app 7, platform 2)"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.native) + "/" + std::to_string(row.local));
        DiagnosticState state = stopped();
        state.dropped = row.native;
        const DiagnosticsView view = viewOf(state, kLoaded, row.local);
        EXPECT_EQ(view.showDropped, row.shown);
        const QString text = diagnosticsTexts(view, english()).dropped;
        // The text is empty exactly when the notice is hidden, so the flag and the text cannot
        // drift apart.
        EXPECT_EQ(text.isEmpty(), !row.shown);
        EXPECT_TRUE(text.contains(QLatin1String(row.counts))) << text.toStdString();
    }
}

// The unavailable notice needs a finished load and no running action, since before that the state
// is not settled. The cleanup notice gives way to an unconfirmed stop, which already has the
// status row. Progress shows while loading or busy.
TEST(DiagnosticsView, NoticesForUnavailableAndCleanup) {
    // Left at its defaults on purpose: `available` is false until something sets it.
    DiagnosticState unavailable;
    DiagnosticState cleanup = stopped();
    cleanup.cleanupPending = true;
    DiagnosticState cleanupUnconfirmed = cleanup;
    cleanupUnconfirmed.stopUnconfirmed = true;
    struct Row {
        const char* name;
        DiagnosticState state;
        DiagnosticsPageFlags flags;
        bool unavailableShown;
        bool cleanupShown;
        bool progress;
    };
    const Row rows[] = {
        {"checking", unavailable, {}, false, false, true},
        {"unavailable once loaded", unavailable, kLoaded, true, false, false},
        {"unavailable hidden while busy",
         unavailable,
         {.loaded = true, .busy = true},
         false,
         false,
         true},
        {"cleanup pending", cleanup, kLoaded, false, true, false},
        {"cleanup pending with an unconfirmed stop", cleanupUnconfirmed, kLoaded, false, false,
         false},
        {"stopped", stopped(), kLoaded, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DiagnosticsView view = viewOf(row.state, row.flags);
        EXPECT_EQ(view.showUnavailable, row.unavailableShown);
        EXPECT_EQ(view.showCleanupPending, row.cleanupShown);
        EXPECT_EQ(view.showProgress, row.progress);
    }
}

// Each button has its own conditions. The general controls need a loaded page that is not busy;
// the report also needs at least one byte. Enabling is the strictest: it is refused as well while
// recording, with the consent dialog open, with cleanup pending, after an unconfirmed stop, or
// when the state is unavailable.
TEST(DiagnosticsView, WhichButtonsAreOn) {
    // One byte is enough to turn the report on. The later states copy this one and change a single
    // field, so a button that goes off can be traced to that field.
    DiagnosticState withBytes = stopped();
    withBytes.bytes = 1;
    DiagnosticState recordingWithBytes = recording(kNow + kMinute);
    recordingWithBytes.bytes = 10;
    DiagnosticState cleanup = withBytes;
    cleanup.cleanupPending = true;
    DiagnosticState unconfirmed = withBytes;
    unconfirmed.stopUnconfirmed = true;
    DiagnosticState unavailable = withBytes;
    unavailable.available = false;
    struct Row {
        const char* name;
        DiagnosticState state;
        DiagnosticsPageFlags flags;
        // Follows `enabled` and not the busy flag: in the busy row it stays true while the
        // controls themselves go off.
        bool recordingControls;
        bool controls;  // mark, extend, stop, clear
        bool enable;
        bool report;
    };
    const Row rows[] = {
        {"stopped with records", withBytes, kLoaded, false, true, true, true},
        {"no bytes: nothing to report", stopped(), kLoaded, false, true, true, false},
        {"recording", recordingWithBytes, kLoaded, true, true, false, true},
        {"not loaded", withBytes, {}, false, false, false, false},
        {"busy", recordingWithBytes, {.loaded = true, .busy = true}, true, false, false, false},
        {"consent open",
         withBytes,
         {.loaded = true, .consentOpen = true},
         false,
         true,
         false,
         true},
        {"cleanup pending", cleanup, kLoaded, false, true, false, true},
        {"stop unconfirmed", unconfirmed, kLoaded, false, true, false, true},
        {"unavailable", unavailable, kLoaded, false, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DiagnosticsView view = viewOf(row.state, row.flags);
        EXPECT_EQ(view.recordingControls, row.recordingControls);
        EXPECT_EQ(view.controlsEnabled, row.controls);
        EXPECT_EQ(view.enableEnabled, row.enable);
        EXPECT_EQ(view.reportEnabled, row.report);
    }
}

// Mobile platforms share the report; desktop ones save it, and so does an unknown platform. Key,
// icon and English text are checked together because all three must change with the verb.
TEST(DiagnosticsView, ReportVerbByPlatform) {
    using developer::AppPlatform;
    struct Row {
        std::optional<AppPlatform> platform;
        const char* key;
        const char* icon;
        const char* text;
    };
    const Row rows[] = {
        {AppPlatform::macos, "diag_save", "save", "Save diagnostic report"},
        {AppPlatform::windows, "diag_save", "save", "Save diagnostic report"},
        {std::nullopt, "diag_save", "save", "Save diagnostic report"},
        {AppPlatform::android, "diag_share", "share", "Share diagnostic report"},
        {AppPlatform::ios, "diag_share", "share", "Share diagnostic report"},
    };
    for (const Row& row : rows) {
        // Called directly, since viewOf always passes the save verb.
        const DiagnosticsView view =
            deriveDiagnosticsView(stopped(), kLoaded, 0, kNow, reportVerbFor(row.platform));
        EXPECT_EQ(view.reportKey, QLatin1String(row.key));
        EXPECT_EQ(view.reportIcon, QLatin1String(row.icon));
        EXPECT_EQ(diagnosticsTexts(view, english()).report, QLatin1String(row.text));
    }
}

}  // namespace
}  // namespace zorv::diagnostics
