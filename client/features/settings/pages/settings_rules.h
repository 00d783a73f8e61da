#pragma once

// The settings screen's derivations that need no screen: the plan and date texts, the traffic
// line and its colour, whether a traffic reset may be asked for, the reset dialog's day
// arithmetic and texts, the message of a failed reset and the sign-out warning test.

#include <QString>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "client/features/auth/models/user_model.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/l10n/app_locale.h"
#include "platform/async/clock.h"

namespace zorv::settings {

// The account's plan type with every "Plus" written "+" ("VIP Plus" -> "VIP +"); "-" without one.
QString planText(const std::optional<QString>& type);

// "YYYY-MM-DD" of the calendar date the value was stored with: a value given in UTC shows its
// UTC date, a local one its local date (no conversion between the two).
QString formatAccountDate(const auth::AccountDateTime& value);
// The same, "-" without a date.
QString formatAccountDate(const std::optional<auth::AccountDateTime>& value);

// One traffic figure in GB: below 0.01 "0.00"; 100 or more without decimals ("250"); otherwise
// two decimals ("12.35"). A figure that is no number reads "0.00".
QString formatTrafficNumber(double gb);
// used + " / " + limit + " GB".
QString trafficText(double usedGb, double limitGb);

// The colour of the usage bar: red from 0.9, orange from 0.7, else the accent colour.
enum class TrafficColour { accent, orange, red };
TrafficColour trafficColour(double fraction);
// "#RRGGBB" of a bar colour.
const char* trafficColourHex(TrafficColour colour);

// Usage from which the service resets the allowance on request.
inline constexpr double kResetThreshold = 0.9;
// A reset may be asked for once the usage fraction reaches 0.9 (the button's accent colour
// follows the same test).
bool resetAvailable(double fraction);

// What a traffic reset does to the plan, seen at `now`.
struct ResetPlan {
    // Whole days from now to the reset date (truncated), at least 1: what the reset deducts.
    std::int64_t deductedDays = 1;
    // Days left on the plan, rounded up; 0 once the expiry has passed.
    std::int64_t remainingDays = 0;
    // Days left after the reset: 0 or below when the reset costs more days than remain,
    // which the user must see before confirming.
    std::int64_t remainingAfter = 0;
    // The expiry moved back by the deducted days.
    auth::AccountDateTime newExpiry;

    bool operator==(const ResetPlan&) const = default;
};
ResetPlan resetPlan(const auth::AccountDateTime& resetDate, const auth::AccountDateTime& expireDate,
                    async::WallTime now);

// The texts of the reset confirmation in `locale`.
struct ResetDialogTexts {
    QString before;   // "{plan} — {days} days left" with the days now
    QString after;    // the same with the days after the reset
    QString warning;  // "Resetting traffic deducts {days} days ..."
    QString expiry;   // "New expiry: {date}"
};
ResetDialogTexts resetDialogTexts(const l10n::AppLocale& locale, const QString& plan,
                                  const ResetPlan& reset);

// Characters of the service's reply that a failed reset shows at most (a cut ends in "…").
inline constexpr qsizetype kMaxResetReplyLength = 200;
// What a failed reset shows in `locale`: the service's reply text, trimmed and cut to
// kMaxResetReplyLength, when the request was refused with a text that is not empty; the text
// of "reset_traffic_failed" for any other failed request (no reply, or a reply without such a
// text); the text of "reset_traffic_error" for any other failure. The reply text is the
// service's: the screen shows it as plain text.
QString resetFailureText(const l10n::AppLocale& locale, std::exception_ptr failure);

// Whether a sign-out left work behind that the user should hear about: anything but the
// all-clear result (VPN down, runtime cleaned, LAN sharing revoked, nothing queued).
bool signOutNeedsCleanupWarning(const vpn::AccountRuntimeCleanupResult& result);

}  // namespace zorv::settings
