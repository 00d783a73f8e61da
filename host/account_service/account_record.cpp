/*
 * Builds ready-made account records and turns account data into the text that goes out in replies.
 * makeAccount fills a record with random ids from randomHex and dates relative to the caller's
 * clock; userJson later renders such a record, using isoUtc for its dates. The remaining functions
 * map between enum values and fixed words, in one direction for reply bodies and in the other for
 * names. Nothing here keeps state between calls.
 */
#include "host/account_service/account_record.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "platform/async/coded_error.h"

namespace zorv::host::account {
namespace {


// Figures of the ready-made accounts.
constexpr auto kPaidPeriodLeft = std::chrono::hours(24 * 365);
constexpr auto kExpiredSince = std::chrono::hours(24);
constexpr auto kTrafficResetIn = std::chrono::hours(24 * 15);
constexpr double kTrafficLimitGB = 100.0;
constexpr double kTrafficUsedGB = 12.5;
// Hex doubles the length: 12 bytes give a sid of 24 characters, and the 24 bytes below a token of
// 48.
constexpr std::size_t kSidBytes = 12;
constexpr std::size_t kSubscriptionTokenBytes = 24;

}  // namespace

std::string randomHex(std::size_t byteCount) {
    std::vector<unsigned char> bytes(byteCount);
    // A count of zero skips the random source and yields an empty string. The cast means byteCount
    // must fit an int.
    if (byteCount > 0 && RAND_bytes(bytes.data(), static_cast<int>(byteCount)) != 1)
        throw CodedError("account_service_random_failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(byteCount * 2);
    for (const unsigned char b : bytes) {
        // High half first: 0xa7 gives index 10, then 7, so "a7".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

AccountRecord makeAccount(std::string email, AccountVariant variant, WallTime now,
                          std::vector<std::string> shareLinks) {
    AccountRecord r;
    r.email = std::move(email);
    r.sid = randomHex(kSidBytes);
    r.type = "premium";
    r.subscriptionToken = randomHex(kSubscriptionTokenBytes);
    r.expireDate = now + kPaidPeriodLeft;
    r.trafficGB = kTrafficUsedGB;
    r.trafficLimitGB = kTrafficLimitGB;
    r.trafficResetDate = now + kTrafficResetIn;
    r.lang = "en";
    r.shareLinks = std::move(shareLinks);
    // The fields above already describe the active account, so each case changes only what
    // differs. No variant touches loginRefusal, which stays None.
    switch (variant) {
        case AccountVariant::Active:
            break;
        case AccountVariant::OutOfData:
            // Usage and flag are set together because nothing derives isOutOfData from the two
            // figures.
            r.trafficGB = kTrafficLimitGB;
            r.isOutOfData = true;
            break;
        case AccountVariant::Expired:
            r.expireDate = now - kExpiredSince;
            break;
        case AccountVariant::Disabled:
            r.enabled = false;
            break;
    }
    return r;
}

std::string isoUtc(WallTime time) {
    const auto sinceEpoch = time.time_since_epoch();
    // floor rounds towards the past, so the millisecond rest is never negative: 1 ms before the
    // epoch becomes second -1 plus 999 ms, printed as 1969-12-31T23:59:59.999Z.
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Seven ints of at most 11 characters, 7 separators and the final NUL need 85 bytes, so even
    // extreme years fit.
    std::array<char, 96> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(millis.count()));
    return buffer.data();
}

json::Value userJson(const AccountRecord& r) {
    // An absent value is sent as null, so its key is still present in the object.
    auto optionalText = [](const std::optional<std::string>& v) {
        return v ? json::Value(*v) : json::Value(nullptr);
    };
    auto optionalDate = [](const std::optional<WallTime>& v) {
        return v ? json::Value(isoUtc(*v)) : json::Value(nullptr);
    };
    json::Value user = json::Value::object();
    user["email"] = r.email;
    user["sid"] = r.sid;
    user["type"] = optionalText(r.type);
    // This is the subscription token, not the bearer token that a login reply carries beside the
    // user object.
    user["token"] = r.subscriptionToken;
    user["expireDate"] = optionalDate(r.expireDate);
    user["trafficGB"] = r.trafficGB;
    user["trafficLimitGB"] = r.trafficLimitGB;
    user["isOutOfData"] = r.isOutOfData;
    user["enabled"] = r.enabled;
    user["trafficResetDate"] = optionalDate(r.trafficResetDate);
    user["lang"] = optionalText(r.lang);
    user["platform"] = r.platform;
    return user;
}

std::string_view refusalBody(LoginRefusal refusal) {
    switch (refusal) {
        case LoginRefusal::None:
            return "";
        case LoginRefusal::AccountDisabled:
            return "ACCOUNT_DISABLED";
        case LoginRefusal::RefundLocked:
            return "REFUND_LOCKED";
        case LoginRefusal::EmailNotVerified:
            return "email not verified";
    }
    // Reached only by a value outside the enum; the cases above cover each enumerator.
    return "";
}

// Names must match exactly, including case; anything else gives nullopt and leaves the caller to
// report it.
std::optional<AccountVariant> parseVariant(std::string_view name) {
    if (name == "active") return AccountVariant::Active;
    if (name == "out-of-data") return AccountVariant::OutOfData;
    if (name == "expired") return AccountVariant::Expired;
    if (name == "disabled") return AccountVariant::Disabled;
    return std::nullopt;
}

std::optional<LoginRefusal> parseRefusal(std::string_view name) {
    if (name == "none") return LoginRefusal::None;
    if (name == "account-disabled") return LoginRefusal::AccountDisabled;
    if (name == "refund-locked") return LoginRefusal::RefundLocked;
    if (name == "email-not-verified") return LoginRefusal::EmailNotVerified;
    return std::nullopt;
}

}  // namespace zorv::host::account
