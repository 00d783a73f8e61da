#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_error.h"

namespace zorv::host::account {

using WallTime = std::chrono::system_clock::time_point;

// How a sign-in with the right password is refused, with the reply body the service sends.
enum class LoginRefusal {
    None,
    AccountDisabled,   // "ACCOUNT_DISABLED"
    RefundLocked,      // "REFUND_LOCKED"
    EmailNotVerified,  // "email not verified"
};

// Ready-made account states for the demo and for tests.
enum class AccountVariant {
    Active,     // paid, traffic left
    OutOfData,  // paid and enabled, allowance used up (an overage account)
    Expired,    // paid period ended yesterday
    Disabled,   // the service disabled it ("enabled": false)
};

// One account as the service keeps it. The password is not part of it: the service keeps only
// a salted hash (see AccountService::addAccount).
struct AccountRecord {
    std::string email;
    std::string sid;
    std::optional<std::string> type;
    std::string subscriptionToken;  // the "token" of the user map
    std::optional<WallTime> expireDate;
    double trafficGB = 0.0;
    double trafficLimitGB = 0.0;
    bool isOutOfData = false;
    bool enabled = true;
    std::optional<WallTime> trafficResetDate;
    std::optional<std::string> lang;
    std::string platform = "velmarsh";
    LoginRefusal loginRefusal = LoginRefusal::None;
    // Share links of the subscription, in the order they are served.
    std::vector<std::string> shareLinks;
};

// An account in the given state, with a fresh random id and subscription token. Dates are
// placed around `now`.
AccountRecord makeAccount(std::string email, AccountVariant variant, WallTime now,
                          std::vector<std::string> shareLinks);

// The "user" object of the "/users" and "/users/login" replies, keys in the order the service
// sends them. Dates are ISO-8601 UTC with milliseconds; traffic figures are decimals.
json::Value userJson(const AccountRecord& record);

// "2026-12-16T08:46:38.123Z".
std::string isoUtc(WallTime time);

// The reply body of a refused sign-in ("" for LoginRefusal::None).
std::string_view refusalBody(LoginRefusal refusal);

// Parses the names used by the demo's flags ("active", "out-of-data", "expired", "disabled";
// "none", "account-disabled", "refund-locked", "email-not-verified").
std::optional<AccountVariant> parseVariant(std::string_view name);
std::optional<LoginRefusal> parseRefusal(std::string_view name);

// `byteCount` bytes of the secure random source as lower-case hex. Fails with CodedError
// "account_service_random_failed".
std::string randomHex(std::size_t byteCount);

}  // namespace zorv::host::account
