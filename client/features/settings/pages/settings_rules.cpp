/*
 * Derives the texts, colours and day counts that the settings rows and the traffic reset dialog
 * show, from account values passed in. Nothing here keeps state or reads the clock: the caller
 * supplies `now` and the locale, so equal input gives equal numbers. A reset passes through two
 * steps, resetPlan for the arithmetic and then resetDialogTexts for the wording, which prints the
 * plan's numbers unchanged. Missing or unusable values become fixed placeholders such as "-" or
 * "0.00".
 */
#include "client/features/settings/pages/settings_rules.h"

#include <QDateTime>
#include <QTextBoundaryFinder>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "client/features/auth/repositories/auth_repository.h"
#include "client/l10n/s.h"
#include "platform/http/http_error.h"

namespace zorv::settings {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
constexpr std::int64_t kMillisPerDay = 86'400'000;

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

}  // namespace

// Only an absent type gives "-"; an empty string stays empty.
QString planText(const std::optional<QString>& type) {
    if (!type) return QStringLiteral("-");
    QString text = *type;
    return text.replace(QStringLiteral("Plus"), QStringLiteral("+"));
}

QString formatAccountDate(const auth::AccountDateTime& value) {
    // Floor, not truncation, keeps instants before 1970 on their own day: -1 µs becomes -1 ms,
    // still 1969-12-31 in UTC, where truncation would give 0 and 1970-01-01.
    const std::int64_t ms =
        std::chrono::floor<milliseconds>(value.instant).time_since_epoch().count();
    const QDate date = value.utc ? QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).date()
                                 : QDateTime::fromMSecsSinceEpoch(ms).date();
    const int year = date.year();
    // The sign is added separately so that the padding counts digits only: year -44 reads "-0044".
    const QString yearText = QStringLiteral("%1").arg(std::abs(year), 4, 10, QLatin1Char('0'));
    return (year < 0 ? QStringLiteral("-") : QString()) + yearText + QLatin1Char('-') +
           twoDigits(date.month()) + QLatin1Char('-') + twoDigits(date.day());
}

QString formatAccountDate(const std::optional<auth::AccountDateTime>& value) {
    return value ? formatAccountDate(*value) : QStringLiteral("-");
}

QString formatTrafficNumber(double gb) {
    // NaN, infinities and negative figures all end here too.
    if (!std::isfinite(gb) || gb < 0.01) return QStringLiteral("0.00");
    // The test sees the unrounded figure, so 99.996 still takes the two-decimal branch and reads
    // "100.00", while 100 reads "100".
    if (gb >= 100) return QString::number(gb, 'f', 0);
    return QString::number(gb, 'f', 2);
}

QString trafficText(double usedGb, double limitGb) {
    return formatTrafficNumber(usedGb) + QStringLiteral(" / ") + formatTrafficNumber(limitGb) +
           QStringLiteral(" GB");
}

// The higher threshold must be tested first. NaN fails both comparisons and gets the accent
// colour.
TrafficColour trafficColour(double fraction) {
    if (fraction >= 0.9) return TrafficColour::red;
    if (fraction >= 0.7) return TrafficColour::orange;
    return TrafficColour::accent;
}

const char* trafficColourHex(TrafficColour colour) {
    switch (colour) {
        case TrafficColour::red:
            return "#E53935";
        case TrafficColour::orange:
            return "#FFA726";
        case TrafficColour::accent:
            break;
    }
    return "#14B8A6";
}

bool resetAvailable(double fraction) {
    return fraction >= kResetThreshold;
}

ResetPlan resetPlan(const auth::AccountDateTime& resetDate, const auth::AccountDateTime& expireDate,
                    async::WallTime now) {
    const auto nowMicros = std::chrono::floor<microseconds>(now);
    ResetPlan plan;
    // Truncated towards zero, like any whole-day count of a span; a reset date already behind
    // (or less than a day ahead) still costs one day.
    const std::int64_t toReset = (resetDate.instant - nowMicros).count() / kMicrosPerDay;
    // 2.9 days ahead deducts 2; five hours ahead truncates to 0 and a date three days past gives
    // -3, and both become 1.
    plan.deductedDays = std::max<std::int64_t>(toReset, 1);

    const std::int64_t toExpiryMs =
        std::chrono::duration_cast<milliseconds>(expireDate.instant - nowMicros).count();
    // Adding one millisecond less than a day before dividing rounds up: 36 hours is 129,600,000
    // ms, plus 86,399,999 makes 215,999,999, which divides to 2.
    plan.remainingDays = toExpiryMs > 0 ? (toExpiryMs + kMillisPerDay - 1) / kMillisPerDay : 0;
    // Left unclamped: 3 days remaining with 5 deducted gives -2.
    plan.remainingAfter = plan.remainingDays - plan.deductedDays;

    // Copying the whole value keeps its utc flag, so the new expiry is formatted by the same date
    // rule as the old one.
    plan.newExpiry = expireDate;
    // Dates at the far ends of the account range cannot move further than the clock holds.
    const std::int64_t shift = plan.deductedDays * kMicrosPerDay;
    const std::int64_t expiry = expireDate.instant.time_since_epoch().count();
    const std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
    // The comparison adds the positive shift to the minimum instead of subtracting it from the
    // expiry, so neither branch can overflow. The count runs from the epoch, so the sum holds only
    // while a default AccountDateTime is at the epoch.
    plan.newExpiry.instant = auth::AccountDateTime{}.instant +
                             microseconds(expiry < earliest + shift ? earliest : expiry - shift);
    return plan;
}

ResetDialogTexts resetDialogTexts(const l10n::AppLocale& locale, const QString& plan,
                                  const ResetPlan& reset) {
    using l10n::S;
    const auto planDays = [&](std::int64_t days) {
        // The number first: a plan name is the service's text and may hold anything.
        const QString text = S::fill(S::of(locale, QStringLiteral("reset_traffic_plan_days")),
                                     QStringLiteral("days"), QString::number(days));
        return S::fill(text, QStringLiteral("plan"), plan);
    };
    ResetDialogTexts texts;
    texts.before = planDays(reset.remainingDays);
    texts.after = planDays(reset.remainingAfter);
    texts.warning = S::fill(S::of(locale, QStringLiteral("reset_traffic_warning")),
                            QStringLiteral("days"), QString::number(reset.deductedDays));
    texts.expiry = S::fill(S::of(locale, QStringLiteral("reset_traffic_new_expire")),
                           QStringLiteral("date"), formatAccountDate(reset.newExpiry));
    return texts;
}

QString resetFailureText(const l10n::AppLocale& locale, std::exception_ptr failure) {
    using l10n::S;
    // Rethrowing a null exception_ptr is undefined behaviour, so this test must come first.
    if (!failure) return S::of(locale, QStringLiteral("reset_traffic_error"));
    try {
        std::rethrow_exception(failure);
    } catch (const http::HttpError&) {
        // A missing reply and one of only whitespace both end up empty and share the generic text.
        const QString reply = auth::AuthRepository::replyText(failure).value_or(QString()).trimmed();
        if (reply.isEmpty()) return S::of(locale, QStringLiteral("reset_traffic_failed"));
        if (reply.size() <= kMaxResetReplyLength) return reply;
        // A whole error page may come back: keep its start, never half a character.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, reply);
        graphemes.setPosition(kMaxResetReplyLength);
        // If a surrogate pair fills units 199 and 200, position 200 lies inside it and the cut
        // moves back to 199.
        if (!graphemes.isAtBoundary()) graphemes.toPreviousBoundary();
        return reply.left(std::max<qsizetype>(graphemes.position(), 0)).trimmed() +
               QChar(0x2026);
    } catch (...) {
    }
    return S::of(locale, QStringLiteral("reset_traffic_error"));
}

bool signOutNeedsCleanupWarning(const vpn::AccountRuntimeCleanupResult& result) {
    return !result.isAllClear();
}

}  // namespace zorv::settings
