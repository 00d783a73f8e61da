// The settings screen's pure derivations, as tables.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/settings/pages/settings_rules.h"
#include "client/l10n/app_locale.h"
#include "client/l10n/s.h"
#include "platform/async/coded_error.h"
#include "platform/http/http_error.h"

namespace zorv::settings {
namespace {

using namespace std::chrono_literals;
using auth::AccountDateTime;

// A fixed present, 2027-01-15 08:00:00 UTC, handed to the day table so that its results do not
// depend on the machine's clock.
const async::WallTime kNow = async::WallTime{std::chrono::seconds{1'800'000'000}};

// Floors to microseconds explicitly, because a clock with a finer tick does not convert to them
// implicitly. The times in the table lie on whole seconds, so nothing is lost.
AccountDateTime at(async::WallTime time, bool utc = true) {
    return {std::chrono::floor<std::chrono::microseconds>(time), utc};
}

// "Plus" becomes "+" at each place it occurs, so "Plus Plus" turns into "+ +". An absent plan
// shows as a dash.
TEST(SettingsRulesTest, PlanText) {
    EXPECT_EQ(planText(QStringLiteral("VIP Plus")), QStringLiteral("VIP +"));
    EXPECT_EQ(planText(QStringLiteral("Plus Plus")), QStringLiteral("+ +"));
    EXPECT_EQ(planText(QStringLiteral("Lite")), QStringLiteral("Lite"));
    EXPECT_EQ(planText(std::nullopt), QStringLiteral("-"));
}

TEST(SettingsRulesTest, DatesShowTheCalendarDayTheyWereStoredWith) {
    // 23:30 UTC is already the next day in any zone east of UTC: the UTC day is shown.
    const auto lateUtc = auth::parseAccountDateTime("2026-03-05T23:30:00Z");
    // Ends the test when parsing fails, since the next line dereferences the optional.
    ASSERT_TRUE(lateUtc);
    EXPECT_EQ(formatAccountDate(*lateUtc), QStringLiteral("2026-03-05"));
    // A value without a zone is local time and shows its local day.
    const auto local = auth::parseAccountDateTime("2026-12-31T23:59:59");
    ASSERT_TRUE(local);
    EXPECT_EQ(formatAccountDate(*local), QStringLiteral("2026-12-31"));
    EXPECT_EQ(formatAccountDate(std::optional<AccountDateTime>{}), QStringLiteral("-"));
}

TEST(SettingsRulesTest, TrafficFiguresAndColour) {
    struct Row {
        double used;
        double limit;
        const char* text;
    };
    // Each figure picks its own precision: two decimals below 100, none from 100 up. So 0.01 of
    // 100 reads "0.01 / 100", while 150.2 becomes 150. The choice is made before rounding, which
    // is why 99.995 shows as 100.00 and not as 100. Negative usage shows as zero.
    for (const Row& row : std::vector<Row>{
             {0.004, 50, "0.00 / 50.00 GB"},
             {150.2, 200, "150 / 200 GB"},
             {12.345, 99.995, "12.35 / 100.00 GB"},  // two decimals below 100, even rounded up
             {0.01, 100, "0.01 / 100 GB"},
             {-3, 0, "0.00 / 0.00 GB"},
         }) {
        EXPECT_EQ(trafficText(row.used, row.limit).toStdString(), row.text) << row.used;
    }

    struct Shade {
        double fraction;
        TrafficColour colour;
    };
    // Both thresholds belong to the higher shade. The rows at 0.7 and 0.9 catch a strict
    // comparison, those at 0.6999 and 0.8999 a fraction that is rounded before it is compared.
    for (const Shade& row : std::vector<Shade>{{0.0, TrafficColour::accent},
                                                {0.6999, TrafficColour::accent},
                                                {0.7, TrafficColour::orange},
                                                {0.8999, TrafficColour::orange},
                                                {0.9, TrafficColour::red},
                                                {1.0, TrafficColour::red}}) {
        EXPECT_EQ(trafficColour(row.fraction), row.colour) << row.fraction;
    }
    // The colours are C strings, so EXPECT_STREQ is needed to compare characters and not
    // addresses.
    EXPECT_STREQ(trafficColourHex(TrafficColour::red), "#E53935");
    EXPECT_STREQ(trafficColourHex(TrafficColour::orange), "#FFA726");
    EXPECT_STREQ(trafficColourHex(TrafficColour::accent), "#14B8A6");
}

TEST(SettingsRulesTest, ResetIsAvailableFromNinetyPercent) {
    // The reset opens at the fraction where the bar turns red. Both 90/100 and 180/200 give the
    // same double as the literal 0.9, so an inclusive comparison needs no tolerance.
    EXPECT_FALSE(resetAvailable(89.0 / 100));
    EXPECT_TRUE(resetAvailable(90.0 / 100));
    EXPECT_TRUE(resetAvailable(180.0 / 200));
}

// Days until the reset are rounded down but count as at least 1; days until the expiry are rounded
// up but never fall below 0. A reset 10 d 23 h ahead thus costs 10 days, and an expiry 2 days and
// 144 minutes ahead leaves 3. The days left afterwards are the plain difference, 3 - 40 = -37, and
// are not held at 0.
TEST(SettingsRulesTest, ResetDayArithmetic) {
    struct Row {
        const char* name;
        async::WallTime reset;
        async::WallTime expiry;
        std::int64_t deducted;
        std::int64_t remaining;
        std::int64_t after;
    };
    const auto day = std::chrono::hours{24};
    for (const Row& row : std::vector<Row>{
             {"reset 3 h ahead deducts 1", kNow + 3h, kNow + 30 * day, 1, 30, 29},
             {"reset 10 d 23 h ahead deducts 10", kNow + 10 * day + 23h, kNow + 30 * day, 10, 30,
              20},
             {"reset already passed still deducts 1", kNow - 5 * day, kNow + 30 * day, 1, 30, 29},
             {"expiry 2.1 d ahead leaves 3", kNow + 40 * day, kNow + 2 * day + 144min, 40, 3,
              -37},
             {"expiry passed leaves 0", kNow + 2 * day, kNow - 1h, 2, 0, -2},
             // The reset may cost more days than remain: the user sees how many.
             {"a reset costing more than remains goes below 0", kNow + 5 * day, kNow + 2 * day, 5,
              2, -3},
             {"a reset costing what remains leaves 0", kNow + 5 * day, kNow + 5 * day, 5, 5, 0},
         }) {
        const ResetPlan plan = resetPlan(at(row.reset), at(row.expiry), kNow);
        EXPECT_EQ(plan.deductedDays, row.deducted) << row.name;
        EXPECT_EQ(plan.remainingDays, row.remaining) << row.name;
        EXPECT_EQ(plan.remainingAfter, row.after) << row.name;
        // The expiry itself moves back by whole days and keeps its time of day; it is not rebuilt
        // from the rounded count of remaining days.
        EXPECT_EQ(plan.newExpiry, at(row.expiry - row.deducted * day)) << row.name;
    }
}

TEST(SettingsRulesTest, ResetDialogTexts) {
    const auto expiry = auth::parseAccountDateTime("2026-03-20T01:00:00Z");
    const auto reset = auth::parseAccountDateTime("2026-03-11T00:00:00Z");
    ASSERT_TRUE(expiry && reset);
    const async::WallTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
    // Seen from midnight on 1 March, the reset is 10 days off and the expiry 19 days and 1 hour,
    // which rounds up to 20. That leaves 20 - 10 = 10 days, and 20 March moves back to 10 March.
    const ResetPlan plan = resetPlan(*reset, *expiry, now);
    const ResetDialogTexts texts =
        resetDialogTexts(*l10n::AppLocale::fromSavedTag(QStringLiteral("en")), QStringLiteral("VIP +"), plan);
    EXPECT_EQ(texts.before.toStdString(), "VIP + — 20 days left");
    EXPECT_EQ(texts.after.toStdString(), "VIP + — 10 days left");
    EXPECT_EQ(texts.warning.toStdString(),
              "Resetting traffic deducts 10 days from your subscription.");
    EXPECT_EQ(texts.expiry.toStdString(), "New expiry: 2026-03-10");

    // A reset that costs more days than remain says so.
    const auto soon = auth::parseAccountDateTime("2026-03-03T00:00:00Z");
    ASSERT_TRUE(soon);
    // The expiry is now 2 days off while the reset still costs 10, hence 2 - 10 = -8.
    const ResetDialogTexts costly =
        resetDialogTexts(*l10n::AppLocale::fromSavedTag(QStringLiteral("en")),
                         QStringLiteral("VIP +"), resetPlan(*reset, *soon, now));
    EXPECT_EQ(costly.before.toStdString(), "VIP + — 2 days left");
    EXPECT_EQ(costly.after.toStdString(), "VIP + — -8 days left");

    // A plan name is shown as it is, braces and all.
    const ResetDialogTexts odd = resetDialogTexts(
        *l10n::AppLocale::fromSavedTag(QStringLiteral("en")), QStringLiteral("{days}"), plan);
    // If the count were filled in after the name, this name would be taken for the placeholder and
    // the text would open with 20.
    EXPECT_EQ(odd.before.toStdString(), "{days} — 20 days left");
}

// An HTTP failure whose reply holds usable text shows that text, other HTTP failures show the
// reset text, and failures of another kind show the general one.
TEST(SettingsRulesTest, AFailedResetShowsTheServicesTextOrOurs) {
    const l10n::AppLocale english = *l10n::AppLocale::fromSavedTag(QStringLiteral("en"));
    const std::string failed = "Reset failed.";
    const std::string error = "An error occurred.";
    // Builds the failure of a 403 reply. Without a content type the header is left out altogether.
    // The response must be put in place before its status, headers and body can be filled.
    const auto refused = [](std::string body, const char* contentType = nullptr) {
        http::HttpErrorDetails details;
        details.response = http::HttpResponse{};
        details.response->status = 403;
        if (contentType) http::setHeader(details.response->headers, "Content-Type", contentType);
        details.response->body = std::move(body);
        return std::make_exception_ptr(http::HttpError(http::HttpErrorKind::BadResponse, details));
    };
    // A whole page where a line was expected: cut to its start, "…" marks the cut.
    const std::string page(500, 'x');
    // The mark comes on top of the limit and is not counted in it. The page has to stay longer
    // than the limit for this row to test a cut.
    const std::string cut = std::string(kMaxResetReplyLength, 'x') + "…";
    // A character of two UTF-16 units across the cut is left out whole.
    const std::string astral = std::string(kMaxResetReplyLength - 1, 'y') + "😀" + "tail";
    const std::string beforeAstral = std::string(kMaxResetReplyLength - 1, 'y') + "…";
    struct Row {
        const char* name;
        std::exception_ptr failure;
        std::string shown;
    };
    // A body declared as JSON is decoded before it is trimmed, so the spaces inside the quotes go
    // too. Only a bare JSON string counts as text; a message inside an object is not dug out.
    for (const Row& row : std::vector<Row>{
             {"reply with a text, trimmed", refused("  quota exceeded \n"), "quota exceeded"},
             {"markup stays as it is", refused("<b>quota</b> reached", "text/html"),
              "<b>quota</b> reached"},
             {"a JSON string reply", refused(R"("  limit reached ")", "application/json"),
              "limit reached"},
             {"a JSON object reply", refused(R"({"message":"limit"})", "application/json"),
              failed},
             {"blank reply", refused(" \t\n "), failed},
             {"long reply", refused(page), cut},
             {"a cut never splits a character", refused(astral), beforeAstral},
             {"reply without a body",
              std::make_exception_ptr(http::HttpError(http::HttpErrorKind::BadResponse)), failed},
             {"no reply",
              std::make_exception_ptr(http::HttpError(http::HttpErrorKind::ConnectTimeout)),
              failed},
             {"another failure", std::make_exception_ptr(CodedError("json_wrong_type")), error},
             {"not even coded", std::make_exception_ptr(std::runtime_error("boom")), error},
         }) {
        EXPECT_EQ(resetFailureText(english, row.failure).toStdString(), row.shown) << row.name;
    }
    // Our own texts come in the screen's language.
    const l10n::AppLocale korean = l10n::supportedLocales()[3];
    ASSERT_EQ(korean.language, QStringLiteral("ko"));
    EXPECT_EQ(resetFailureText(korean, std::make_exception_ptr(std::runtime_error("boom"))),
              l10n::S::of(korean, QStringLiteral("reset_traffic_error")));
    // Backs up the check above, which would also pass if the Korean text merely fell back to the
    // English one.
    EXPECT_NE(l10n::S::of(korean, QStringLiteral("reset_traffic_error")).toStdString(), error);
}

TEST(SettingsRulesTest, OnlyAnAllClearSignOutIsClean) {
    using Result = vpn::AccountRuntimeCleanupResult;
    EXPECT_FALSE(signOutNeedsCleanupWarning(Result::allClear()));
    EXPECT_TRUE(signOutNeedsCleanupWarning(Result::abandoned()));
    // Each row differs from {true, true, true, false} in a single flag, so each flag alone has to
    // bring the warning.
    for (Result result : {Result{false, true, true, false}, Result{true, false, true, false},
                          Result{true, true, false, false}, Result{true, true, true, true}}) {
        EXPECT_TRUE(signOutNeedsCleanupWarning(result));
    }
}

}  // namespace
}  // namespace zorv::settings
