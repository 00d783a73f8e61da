#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/clock.h"
#include "platform/json/json_error.h"

namespace zorv::auth {

// Longest date-time text the account record accepts; anything longer is not a date.
inline constexpr std::size_t kMaxAccountDateTextBytes = 64;
// Years the account record can represent. Instants are kept as 64-bit microseconds, which
// reach about 292,000 years either side of 1970, so this range never overflows, even after a
// zone offset is applied.
inline constexpr std::int64_t kMinAccountDateYear = -271820;
inline constexpr std::int64_t kMaxAccountDateYear = 275759;

// One instant of the account record, to the microsecond. `utc` tells whether the value was
// given with a zone designator (kept in UTC, written with a trailing "Z") or as local time.
struct AccountDateTime {
    std::chrono::sys_time<std::chrono::microseconds> instant{};
    bool utc = true;

    bool operator==(const AccountDateTime&) const = default;
};

// ISO-8601 date-time: "YYYY-MM-DD" with an optional time ("T" or " ", then "HH", "HH:MM",
// "HH:MM:SS" with an optional fraction of up to 9 digits, microseconds kept) and an optional
// zone ("Z" or ±HH[:MM]). Years are 4 digits, or a sign and 6 digits. Text that does not parse,
// has an impossible field (month 13, 30 February, hour 24) or lies outside the year range gives
// no date.
std::optional<AccountDateTime> parseAccountDateTime(std::string_view text);
// Milliseconds always, three more digits when the microseconds are not zero, "Z" for UTC
// values; local values are written in the process's current time zone without a designator.
std::string formatAccountDateTime(const AccountDateTime& value);

// The signed-in account as the client knows it. Immutable: built from the account service's
// reply (fromJson) or from the cached copy in the secure store (fromCache); no copy operation.
//
// Decoding fails with json::JsonError("json_wrong_type") when a field holds a value of the
// wrong kind (or the source is not an object); a date text that does not parse is no date.
class UserModel {
public:
    // From the "user" object of an account reply; `jwtToken` is the API token that goes with it.
    // The id is read from "sid", or from "_id" when "sid" is missing or null.
    static UserModel fromJson(const json::Value& user, QString jwtToken);
    // From the cache form written by toJson(): the id only from "sid", the token from "jwtToken".
    static UserModel fromCache(const json::Value& cached);
    // The cache form: the 13 fields in declaration order, absent optionals as null, traffic as
    // decimals.
    json::Value toJson() const;

    const QString& email() const { return email_; }
    const QString& sid() const { return sid_; }
    const std::optional<QString>& type() const { return type_; }
    const QString& jwtToken() const { return jwtToken_; }
    const QString& token() const { return token_; }
    const std::optional<AccountDateTime>& expireDate() const { return expireDate_; }
    double trafficGB() const { return trafficGB_; }
    double trafficLimitGB() const { return trafficLimitGB_; }
    bool isOutOfData() const { return isOutOfData_; }
    bool enabled() const { return enabled_; }
    const std::optional<AccountDateTime>& trafficResetDate() const { return trafficResetDate_; }
    const std::optional<QString>& lang() const { return lang_; }
    const QString& platform() const { return platform_; }

    // Derived tests, computed from the given wall time on every call.
    // No expiry date, or an expiry strictly before `now`.
    bool isExpired(async::WallTime now) const;
    // A plan type is present, not expired, enabled and out of data.
    bool isOverage(async::WallTime now) const;
    // Expired, disabled, or out of data without being in overage.
    bool isBlocked(async::WallTime now) const;
    bool isExpired(const async::Clock& clock) const { return isExpired(clock.wallNow()); }
    bool isOverage(const async::Clock& clock) const { return isOverage(clock.wallNow()); }
    bool isBlocked(const async::Clock& clock) const { return isBlocked(clock.wallNow()); }
    // Used traffic over the allowance, clamped to 0..1; 0 without a positive allowance.
    double trafficFraction() const;

    bool operator==(const UserModel&) const = default;

    struct Fields {
        QString email;
        QString sid;
        std::optional<QString> type;
        QString jwtToken;
        QString token;
        std::optional<AccountDateTime> expireDate;
        double trafficGB = 0;
        double trafficLimitGB = 0;
        bool isOutOfData = false;
        bool enabled = true;
        std::optional<AccountDateTime> trafficResetDate;
        std::optional<QString> lang;
        QString platform = QStringLiteral("velmarsh");
    };
    explicit UserModel(Fields fields);
    UserModel() : UserModel(Fields{}) {}

private:
    // Reads every field after the identity ones, which `head` already holds.
    static UserModel decodeRest(const json::Value& source, Fields head);

    QString email_;
    QString sid_;
    std::optional<QString> type_;
    QString jwtToken_;
    QString token_;
    std::optional<AccountDateTime> expireDate_;
    double trafficGB_ = 0;
    double trafficLimitGB_ = 0;
    bool isOutOfData_ = false;
    bool enabled_ = true;
    std::optional<AccountDateTime> trafficResetDate_;
    std::optional<QString> lang_;
    QString platform_;
};

}  // namespace zorv::auth
