/*
 * Reads and writes account dates as text, and moves the user account between JSON and a typed
 * model. Service answers and cached copies enter by separate paths, which differ in where the id
 * and the session token come from, and then share one decoder for the remaining fields. Writing
 * the model out uses the keys that the cache path reads back. Dates are held as microsecond
 * instants with a flag for whether the text named an offset, and the account checks at the end
 * compare them with a time passed in by the caller.
 */
#include "client/features/auth/models/user_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::auth {

namespace {

using Micros = std::chrono::microseconds;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// More fraction digits than this make the date invalid. Of those accepted, only the first six are
// kept, as the instant holds microseconds.
constexpr int kMaxFractionDigits = 9;

// Days since 1970-01-01 of a proleptic Gregorian date (exact for every year in range).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    y -= m <= 2 ? 1 : 0;
    // Splits time into 400-year blocks, rounding down for negative years as well: year -1 gives
    // block -1 and year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March. The 153/5 term yields the uneven month lengths: 1
    // March gives 0 and 1 April gives (153 + 2) / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A block has 146097 days, and 719468 is the distance from 1 March of year 0 to 1 January
    // 1970, so that last date comes out as 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The inverse of daysFromCivil, with the same March-based years and 400-year blocks. Day 0 becomes
// 719468, which is block 4 and day 135080 within it, then year 369 and day 306, and finally 1
// January 1970.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365; otherwise the last days of a
    // year late in the block would land in the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // Month 0 is March here, so 0 to 9 become 3 to 12, and 10 and 11 become January and February,
    // for which the next line gives back the year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month indexes the table directly and must already be within 1 to 12; the parser tests it
// first.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Offset of local time from UTC, in seconds, at the UTC instant `utcSeconds`.
std::int64_t localOffsetAt(std::int64_t utcSeconds) {
    const auto t = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    // If the system can't convert the instant, local time is treated as UTC.
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

// Reads the text from left to right without going past its end. A failed take leaves the position
// alone, so callers can try one character after another. A failed digits call may already have
// moved past some digits, which is why the parser gives up on the whole text then.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool atEnd() const { return pos_ == text_.size(); }
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `count` decimal digits.
    std::optional<std::int64_t> digits(int count) {
        std::int64_t value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = peek();
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return value;
    }
    bool nextIsDigit() const { return peek() >= '0' && peek() <= '9'; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// Reads the syntax first, then checks the ranges, then computes the instant. Any failure gives no
// value rather than a partial date.
std::optional<AccountDateTime> parseAccountDateTime(std::string_view text) {
    if (text.empty() || text.size() > kMaxAccountDateTextBytes) return std::nullopt;
    Cursor in(text);

    std::optional<std::int64_t> year;
    // A signed year must have exactly six digits and an unsigned one exactly four, so "+012000" is
    // the year 12000 while "12000" fails at the fifth digit.
    if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.take('-');
        if (!negative) in.take('+');
        year = in.digits(6);
        if (year && negative) year = -*year;
    } else {
        year = in.digits(4);
    }
    if (!year || !in.take('-')) return std::nullopt;
    const auto month = in.digits(2);
    if (!month || !in.take('-')) return std::nullopt;
    const auto day = in.digits(2);
    if (!day) return std::nullopt;

    // Parts of the time left out stay zero: a bare date means midnight, and "T07" means 07:00:00.
    std::int64_t hour = 0, minute = 0, second = 0, micros = 0;
    if (in.take('T') || in.take('t') || in.take(' ')) {
        const auto h = in.digits(2);
        if (!h) return std::nullopt;
        hour = *h;
        if (in.take(':')) {
            const auto mi = in.digits(2);
            if (!mi) return std::nullopt;
            minute = *mi;
            if (in.take(':')) {
                const auto s = in.digits(2);
                if (!s) return std::nullopt;
                second = *s;
                if (in.take('.') || in.take(',')) {
                    if (!in.nextIsDigit()) return std::nullopt;
                    int count = 0;
                    while (in.nextIsDigit()) {
                        // Digits seven to nine are cut off, not rounded: ".1234567" gives 123456
                        // microseconds.
                        if (++count > kMaxFractionDigits) return std::nullopt;
                        const auto digit = *in.digits(1);
                        if (count <= 6) micros = micros * 10 + digit;
                    }
                    // Short fractions are scaled up to microseconds: ".5" is read as 5 and becomes
                    // 500000.
                    for (int i = count; i < 6; ++i) micros *= 10;
                }
            }
        }
    }

    std::optional<std::int64_t> offsetSeconds;
    if (in.take('Z') || in.take('z')) {
        offsetSeconds = 0;
    } else if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.take('-');
        if (!negative) in.take('+');
        const auto oh = in.digits(2);
        if (!oh) return std::nullopt;
        std::int64_t om = 0;
        // Offset minutes may be absent, and so may the colon: "+05", "+0530" and "+05:30" are all
        // read.
        if (!in.atEnd()) {
            in.take(':');
            const auto m = in.digits(2);
            if (!m) return std::nullopt;
            om = *m;
        }
        if (*oh > 23 || om > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600
        // seconds.
        offsetSeconds = (negative ? -1 : 1) * (*oh * 3600 + om * 60);
    }
    // Leftover characters make the whole text invalid.
    if (!in.atEnd()) return std::nullopt;

    if (*year < kMinAccountDateYear || *year > kMaxAccountDateYear) return std::nullopt;
    // Must come before the day check, which uses the month as a table index.
    if (*month < 1 || *month > 12) return std::nullopt;
    if (*day < 1 || *day > daysInMonth(*year, static_cast<unsigned>(*month))) return std::nullopt;
    // Neither 24:00 nor a leap second written as 60 is accepted.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    const std::int64_t wallSeconds =
        daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
            kSecondsPerDay +
        hour * 3600 + minute * 60 + second;
    std::int64_t utcSeconds;
    if (offsetSeconds) {
        // An offset ahead of UTC is subtracted: 12:00+05:30 is 06:30 UTC.
        utcSeconds = wallSeconds - *offsetSeconds;
    } else {
        // Local time: take the offset at the wall time read as UTC, then once more at the
        // corrected instant, which settles every time zone change but the skipped hour.
        utcSeconds = wallSeconds - localOffsetAt(wallSeconds);
        utcSeconds = wallSeconds - localOffsetAt(utcSeconds);
    }
    AccountDateTime result;
    result.instant = std::chrono::sys_time<Micros>(Micros(utcSeconds * kMicrosPerSecond + micros));
    // Records only that an offset was given, not which one. Text with "+02:00" is later written as
    // the same instant in UTC, ending in Z.
    result.utc = offsetSeconds.has_value();
    return result;
}

std::string formatAccountDateTime(const AccountDateTime& value) {
    const std::int64_t total = value.instant.time_since_epoch().count();
    std::int64_t seconds = total / kMicrosPerSecond;
    std::int64_t micros = total % kMicrosPerSecond;
    // Division rounds toward zero, so instants before 1970 need a borrow: -1 microsecond becomes
    // second -1 with 999999 microseconds.
    if (micros < 0) {
        micros += kMicrosPerSecond;
        --seconds;
    }
    // The offset is added before the split into days, since it can move the time to a neighbouring
    // date.
    if (!value.utc) seconds += localOffsetAt(seconds);
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t secondOfDay = seconds % kSecondsPerDay;
    // The same borrow for days: second -1 is 86399 seconds into day -1.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const Civil date = civilFromDays(days);

    char yearText[32];
    // Mirrors the two year forms the parser reads: four plain digits, or a sign with six digits
    // outside 0 to 9999.
    if (date.year >= 0 && date.year <= 9999) {
        std::snprintf(yearText, sizeof yearText, "%04lld", static_cast<long long>(date.year));
    } else {
        std::snprintf(yearText, sizeof yearText, "%c%06lld", date.year < 0 ? '-' : '+',
                      static_cast<long long>(date.year < 0 ? -date.year : date.year));
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s-%02u-%02uT%02lld:%02lld:%02lld.%03lld", yearText,
                  date.month, date.day, static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60), static_cast<long long>(micros / 1000));
    std::string out(text);
    // Milliseconds are always written, and the last three digits only when they aren't zero:
    // 250000 gives ".250" and 250001 gives ".250001".
    if (micros % 1000 != 0) {
        std::snprintf(text, sizeof text, "%03lld", static_cast<long long>(micros % 1000));
        out += text;
    }
    // Without the Z, the parser takes the text as local time again, so the flag survives a round
    // trip. The instant of such a date then depends on the device's zone when it is read.
    if (value.utc) out += 'Z';
    return out;
}

namespace {

// The fallback stands in for a missing value only; a string that is present but empty is kept.
QString textOr(const json::Value& source, std::string_view key, const char* fallback) {
    const auto value = json::optionalString(source, key);
    return value ? QString::fromStdString(*value) : QString::fromLatin1(fallback);
}

std::optional<QString> optionalText(const json::Value& source, std::string_view key) {
    const auto value = json::optionalString(source, key);
    if (!value) return std::nullopt;
    return QString::fromStdString(*value);
}

// A missing date and one that can't be parsed both end up as no value, and the model then treats
// an absent expiry as expired.
std::optional<AccountDateTime> dateOf(const json::Value& source, std::string_view key) {
    const auto value = json::optionalString(source, key);
    if (!value) return std::nullopt;
    return parseAccountDateTime(*value);
}

json::Value dateOrNull(const std::optional<AccountDateTime>& value) {
    return value ? json::Value(formatAccountDateTime(*value)) : json::Value(nullptr);
}

}  // namespace

UserModel::UserModel(Fields f)
    : email_(std::move(f.email)),
      sid_(std::move(f.sid)),
      type_(std::move(f.type)),
      jwtToken_(std::move(f.jwtToken)),
      token_(std::move(f.token)),
      expireDate_(f.expireDate),
      trafficGB_(f.trafficGB),
      trafficLimitGB_(f.trafficLimitGB),
      isOutOfData_(f.isOutOfData),
      enabled_(f.enabled),
      trafficResetDate_(f.trafficResetDate),
      lang_(std::move(f.lang)),
      platform_(std::move(f.platform)) {}

UserModel UserModel::fromJson(const json::Value& user, QString jwtToken) {
    json::asObject(user);
    // Keys are read in the service's order, so a wrong kind fails on the first bad key.
    Fields f;
    f.email = textOr(user, "email", "");
    std::optional<QString> id = optionalText(user, "sid");
    // The second key is tried only when the first gives no value. With neither, the id is empty.
    if (!id) id = optionalText(user, "_id");
    f.sid = id.value_or(QString());
    f.jwtToken = std::move(jwtToken);
    return decodeRest(user, std::move(f));
}

UserModel UserModel::fromCache(const json::Value& cached) {
    json::asObject(cached);
    Fields f;
    f.email = textOr(cached, "email", "");
    // No second id key is needed here, because toJson writes the id under "sid" whichever key it
    // came from.
    f.sid = textOr(cached, "sid", "");
    f.jwtToken = textOr(cached, "jwtToken", "");
    return decodeRest(cached, std::move(f));
}

UserModel UserModel::decodeRest(const json::Value& source, Fields f) {
    f.type = optionalText(source, "type");
    f.token = textOr(source, "token", "");
    f.expireDate = dateOf(source, "expireDate");
    f.trafficGB = json::optionalNumber(source, "trafficGB").value_or(0.0);
    f.trafficLimitGB = json::optionalNumber(source, "trafficLimitGB").value_or(0.0);
    f.isOutOfData = json::optionalBool(source, "isOutOfData").value_or(false);
    // A missing flag means enabled, so an answer without this key doesn't block the account.
    f.enabled = json::optionalBool(source, "enabled").value_or(true);
    f.trafficResetDate = dateOf(source, "trafficResetDate");
    f.lang = optionalText(source, "lang");
    f.platform = textOr(source, "platform", "velmarsh");
    return UserModel(std::move(f));
}

json::Value UserModel::toJson() const {
    json::Value out = json::Value::object();
    out["email"] = email_.toStdString();
    out["sid"] = sid_.toStdString();
    // An unset type is written as null rather than left out or turned into empty text, because
    // isOverage depends on whether a type exists at all.
    out["type"] = json::textOrNull(type_ ? std::optional(type_->toStdString()) : std::nullopt);
    out["jwtToken"] = jwtToken_.toStdString();
    out["token"] = token_.toStdString();
    out["expireDate"] = dateOrNull(expireDate_);
    out["trafficGB"] = static_cast<double>(trafficGB_);
    out["trafficLimitGB"] = static_cast<double>(trafficLimitGB_);
    out["isOutOfData"] = isOutOfData_;
    out["enabled"] = enabled_;
    out["trafficResetDate"] = dateOrNull(trafficResetDate_);
    out["lang"] = json::textOrNull(lang_ ? std::optional(lang_->toStdString()) : std::nullopt);
    out["platform"] = platform_.toStdString();
    return out;
}

bool UserModel::isExpired(async::WallTime now) const {
    // An account without a usable expiry date counts as expired, and so as blocked. With a date,
    // the exact moment of expiry is still valid, since the comparison below is strict.
    if (!expireDate_) return true;
    // Compare in microseconds: nanoseconds since 1970 overflow 64 bits after the year 2262,
    // and an expiry years ahead must stay in the future.
    return expireDate_->instant < std::chrono::floor<Micros>(now);
}

bool UserModel::isOverage(async::WallTime now) const {
    // Overage means that the data is used up on an account that has a type, is enabled and hasn't
    // expired.
    return type_.has_value() && !isExpired(now) && enabled_ && isOutOfData_;
}

bool UserModel::isBlocked(async::WallTime now) const {
    // The last part matters only for an enabled account that hasn't expired, where isOverage comes
    // down to having a type. Used-up data therefore blocks an account without a type but not one
    // with a type.
    return isExpired(now) || !enabled_ || (isOutOfData_ && !isOverage(now));
}

double UserModel::trafficFraction() const {
    // Written as a negation so that NaN is caught along with zero and negative limits, which also
    // avoids dividing by zero.
    if (!(trafficLimitGB_ > 0)) return 0;
    const double fraction = trafficGB_ / trafficLimitGB_;
    if (!(fraction > 0)) return 0;  // also NaN
    // Use beyond the limit is capped: 150 of 100 GB gives 1.0, not 1.5.
    return std::min(fraction, 1.0);
}

}  // namespace zorv::auth
