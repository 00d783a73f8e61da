/*
 * Pins down how an account record is decoded, encoded and judged over time. JSON text goes through
 * parse into one of two decoders: fromJson takes the JWT as an argument, while fromCache reads it
 * from the object that toJson writes. Dates travel both ways through parseAccountDateTime and
 * formatAccountDateTime, with a flag that separates UTC values from local ones. Expiry, overage
 * and blocking depend on the record and on a clock passed in at the call, so their tests set a
 * manual clock. The time zone test changes the process-wide TZ and must restore it before it can
 * return.
 */
#include "client/features/auth/models/user_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "platform/async/clock.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"

namespace zorv::auth {
namespace {

using namespace std::chrono_literals;
using json::Value;
using Micros = std::chrono::microseconds;

Value parse(const std::string& text) {
    return json::parse(text, 1 << 20);
}

// Sets the UTC flag, so the result matches a text that carried a zone designator. A parsed local
// time has the flag off.
AccountDateTime utcAt(std::int64_t microsSinceEpoch) {
    return {std::chrono::sys_time<Micros>(Micros(microsSinceEpoch)), true};
}

// Turns a decode into a comparable word: the code of the JsonError, or "ok" when the decoder
// returns. Other exception types are not caught here and fail the running test.
std::string decodeError(const Value& source, bool cacheForm) {
    try {
        if (cacheForm) {
            UserModel::fromCache(source);
        } else {
            UserModel::fromJson(source, QStringLiteral("jwt"));
        }
    } catch (const json::JsonError& error) {
        return error.code();
    }
    return "ok";
}

// Every field's default, when the source lacks it or holds null.
TEST(UserModelDecode, MissingAndNullFieldsTakeTheirDefaults) {
    for (const char* source : {"{}",
                               R"({"email":null,"sid":null,"type":null,"token":null,
                                   "expireDate":null,"trafficGB":null,"trafficLimitGB":null,
                                   "isOutOfData":null,"enabled":null,"trafficResetDate":null,
                                   "lang":null,"platform":null,"jwtToken":null})"}) {
        SCOPED_TRACE(source);
        // The empty JWT argument keeps the fromJson result comparable with a default record,
        // because that field comes from the caller and not from the source.
        for (const UserModel& user :
             {UserModel::fromJson(parse(source), QString()), UserModel::fromCache(parse(source))}) {
            EXPECT_EQ(user, UserModel());
            // The comparison above would still hold if a default changed inside the class, so the
            // default values themselves are checked as well.
            EXPECT_EQ(user.platform(), QStringLiteral("velmarsh"));
            EXPECT_TRUE(user.enabled());
            EXPECT_FALSE(user.isOutOfData());
            EXPECT_FALSE(user.type().has_value());
            EXPECT_FALSE(user.expireDate().has_value());
        }
    }
}

TEST(UserModelDecode, ApiFormReadsEveryFieldAndFallsBackToUnderscoreId) {
    // The body has "_id" but no "sid", and its "jwtToken" differs from the argument, so a value
    // taken from the wrong place shows up below.
    const Value api = parse(R"({"email":"a@example.com","_id":"id-1","type":"",
        "token":"sub","expireDate":"2031-02-03T04:05:06.789Z","trafficGB":5,
        "trafficLimitGB":100.5,"isOutOfData":true,"enabled":false,
        "trafficResetDate":"2031-01-01T00:00:00+02:00","lang":"ja-jp","platform":"other",
        "jwtToken":"ignored"})");
    const UserModel user = UserModel::fromJson(api, QStringLiteral("jwt-1"));
    EXPECT_EQ(user.email(), QStringLiteral("a@example.com"));
    EXPECT_EQ(user.sid(), QStringLiteral("id-1"));
    ASSERT_TRUE(user.type().has_value());
    EXPECT_EQ(*user.type(), QString());                   // empty but present
    EXPECT_EQ(user.jwtToken(), QStringLiteral("jwt-1"));  // never from the body
    EXPECT_EQ(user.token(), QStringLiteral("sub"));
    // 1927857906 seconds since the epoch plus 789 ms, counted in microseconds.
    EXPECT_EQ(user.expireDate(), utcAt(1927857906789000));
    EXPECT_DOUBLE_EQ(user.trafficGB(), 5.0);
    EXPECT_DOUBLE_EQ(user.trafficLimitGB(), 100.5);
    EXPECT_TRUE(user.isOutOfData());
    EXPECT_FALSE(user.enabled());
    // Midnight at +02:00 is two hours earlier in UTC: 1924992000 s - 7200 s = 1924984800 s.
    EXPECT_EQ(user.trafficResetDate(), utcAt(1924984800000000));  // 2030-12-31T22:00Z
    EXPECT_EQ(user.lang(), QStringLiteral("ja-jp"));
    EXPECT_EQ(user.platform(), QStringLiteral("other"));

    // "sid" wins over "_id"; a null "sid" falls back; the cache form never reads "_id".
    EXPECT_EQ(UserModel::fromJson(parse(R"({"sid":"s","_id":"i"})"), {}).sid(), "s");
    EXPECT_EQ(UserModel::fromJson(parse(R"({"sid":null,"_id":"i"})"), {}).sid(), "i");
    EXPECT_EQ(UserModel::fromCache(api).sid(), QString());
    // The cache form has no JWT argument, so it takes the value that fromJson passed over in the
    // same object.
    EXPECT_EQ(UserModel::fromCache(api).jwtToken(), QStringLiteral("ignored"));
}

TEST(UserModelDecode, WrongKindsFailTheWholeDecode) {
    struct Case {
        const char* source;
        bool apiFails;
        bool cacheFails;
    };
    // Each row has a single wrong kind, so a failure points at one key; the last two are wrong at
    // the top level. Nothing is converted: 0 does not pass as a boolean, nor "1" as a number.
    const std::vector<Case> cases = {
        {R"({"email":5})", true, true},
        {R"({"sid":1})", true, true},
        {R"({"_id":1})", true, false},  // the cache form does not read "_id"
        {R"({"type":false})", true, true},
        {R"({"token":[]})", true, true},
        {R"({"jwtToken":7})", false, true},  // only the cache form reads it
        {R"({"expireDate":12345})", true, true},
        {R"({"trafficGB":"1"})", true, true},
        {R"({"trafficLimitGB":true})", true, true},
        {R"({"isOutOfData":0})", true, true},
        {R"({"enabled":"true"})", true, true},
        {R"({"trafficResetDate":{}})", true, true},
        {R"({"lang":1})", true, true},
        {R"({"platform":1.5})", true, true},
        {R"([])", true, true},
        {R"("user")", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // Both forms run on the same source because their answers differ in the "_id" and
        // "jwtToken" rows.
        EXPECT_EQ(decodeError(parse(c.source), false), c.apiFails ? "json_wrong_type" : "ok");
        EXPECT_EQ(decodeError(parse(c.source), true), c.cacheFails ? "json_wrong_type" : "ok");
    }
}

TEST(UserModelDates, ParseTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> utcMicros;  // for texts with a zone designator
        bool parses;
    };
    // Digits past the sixth are cut, not rounded: .7891239 gives 789123. Offsets are subtracted,
    // so 06:05:06+02:00 and 01:35:06-0230 are both 04:05:06Z. A fraction of seven digits parses,
    // while none after the point or ten fail. Signed 64-bit microseconds reach about 292,000 years
    // either side of 1970, so year 275759 fits and 999999 does not. A row that parses but has no
    // count is checked for acceptance only.
    const std::vector<Case> cases = {
        {"2031-02-03T04:05:06.789Z", 1927857906789000, true},
        {"2031-02-03T04:05:06.789123Z", 1927857906789123, true},
        {"2031-02-03T04:05:06.7891239Z", 1927857906789123, true},
        {"2031-02-03 04:05Z", 1927857900000000, true},
        {"2031-02-03T06:05:06+02:00", 1927857906000000, true},
        {"2031-02-03T01:35:06-0230", 1927857906000000, true},
        {"1970-01-01T00:00:00Z", 0, true},
        {"1969-12-31T23:59:59.999999Z", -1, true},
        {"2024-02-29T00:00:00Z", 1709164800000000, true},
        {"+275759-01-01T00:00:00Z", std::nullopt, true},
        {"2031-02-03", std::nullopt, true},  // local midnight
        {"2031-02-03T04:05:06", std::nullopt, true},
        {"garbage", std::nullopt, false},
        {"", std::nullopt, false},
        {"2031-13-01T00:00:00Z", std::nullopt, false},
        {"2023-02-29T00:00:00Z", std::nullopt, false},
        {"2031-02-03T24:00:00Z", std::nullopt, false},
        {"2031-02-03T04:60Z", std::nullopt, false},
        {"2031-02-03T04:05:06.Z", std::nullopt, false},
        {"2031-02-03T04:05:06.1234567890Z", std::nullopt, false},
        {"2031-02-03T04:05:06Zjunk", std::nullopt, false},
        {"2031-02-03T04:05:06+24:00", std::nullopt, false},
        {"+999999-01-01T00:00:00Z", std::nullopt, false},  // beyond 64-bit microseconds
        {"-999999-01-01T00:00:00Z", std::nullopt, false},
        {"20310203", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseAccountDateTime(c.text);
        // Has to stop the test on a mismatch, since the lines below dereference the result.
        ASSERT_EQ(parsed.has_value(), c.parses);
        // Asks whether a count is given, not whether it is non-zero, so the epoch row with 0 is
        // still compared.
        if (c.utcMicros) {
            EXPECT_TRUE(parsed->utc);
            EXPECT_EQ(parsed->instant.time_since_epoch().count(), *c.utcMicros);
        }
    }
    // A valid 24-character date padded to 84 characters: the trailing spaces are not trimmed away.
    const std::string tooLong = "2031-02-03T04:05:06.789Z" + std::string(60, ' ');
    EXPECT_FALSE(parseAccountDateTime(tooLong).has_value());
    EXPECT_FALSE(parseAccountDateTime("2031-02-03T04:05:06")->utc);
}

TEST(UserModelDates, LocalTimeFollowsTheZone) {
    const char* previous = std::getenv("TZ");
    // Copied before setenv runs, because the string getenv points to may be changed by it.
    const std::string saved = previous ? previous : "";
    setenv("TZ", "UTC-3", 1);  // three hours east of UTC
    tzset();
    const auto local = parseAccountDateTime("2031-02-03T07:05:06.5");
    // Parsing and formatting both consult the zone, so both must finish while the changed TZ is in
    // force. The assertions wait until it is restored: a failing ASSERT returns at once and would
    // leave later tests in the wrong zone.
    const std::string written = local ? formatAccountDateTime(*local) : "";
    // A variable that was absent is removed again, since an empty TZ is not the same as none.
    if (previous) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    ASSERT_TRUE(local.has_value());
    EXPECT_FALSE(local->utc);
    // 07:05:06.5 local minus three hours is 04:05:06.5 UTC.
    EXPECT_EQ(local->instant.time_since_epoch().count(), 1927857906500000);
    // A local value is written without a "Z", and its half second is padded to three digits.
    EXPECT_EQ(written, "2031-02-03T07:05:06.500");
}

TEST(UserModelDates, FormatTable) {
    struct Case {
        AccountDateTime value;
        const char* text;
    };
    // The fraction has three digits when the microseconds are whole milliseconds, even for .000,
    // and six otherwise: 789000 gives .789 and 789123 gives .789123. Years outside four digits get
    // a sign and six digits.
    const std::vector<Case> cases = {
        {utcAt(1927857906789000), "2031-02-03T04:05:06.789Z"},
        {utcAt(1927857906789123), "2031-02-03T04:05:06.789123Z"},
        {utcAt(1927857906000000), "2031-02-03T04:05:06.000Z"},
        {utcAt(-1), "1969-12-31T23:59:59.999999Z"},
        {*parseAccountDateTime("+275759-01-01T00:00:00Z"), "+275759-01-01T00:00:00.000Z"},
        {*parseAccountDateTime("-000001-06-01T00:00:00Z"), "-000001-06-01T00:00:00.000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatAccountDateTime(c.value), c.text);
        // The reverse direction also compares the UTC flag held in the value, so the written text
        // must keep its designator.
        EXPECT_EQ(parseAccountDateTime(c.text), c.value) << c.text;
    }
}

TEST(UserModelEncode, CacheFormHasThirteenKeysInOrderAndRoundTrips) {
    UserModel::Fields fields;
    fields.email = QStringLiteral("a@example.com");
    fields.sid = QStringLiteral("sid-1");
    fields.jwtToken = QStringLiteral("jwt");
    fields.token = QStringLiteral("sub");
    fields.trafficGB = 5;
    fields.trafficLimitGB = 100;
    const UserModel bare(fields);
    // Compared as text because key order matters here, as do the nulls for absent values and the
    // ".0" that keeps whole traffic numbers floating-point.
    EXPECT_EQ(json::writeCompact(bare.toJson()),
              R"({"email":"a@example.com","sid":"sid-1","type":null,"jwtToken":"jwt",)"
              R"("token":"sub","expireDate":null,"trafficGB":5.0,"trafficLimitGB":100.0,)"
              R"("isOutOfData":false,"enabled":true,"trafficResetDate":null,"lang":null,)"
              R"("platform":"velmarsh"})");

    // Present but empty, which must come back different from the absent type of the bare record.
    fields.type = QString();
    fields.lang = QStringLiteral("en");
    fields.expireDate = utcAt(1927857906789123);
    // Has no zone designator, so the round trip must also preserve the cleared UTC flag.
    fields.trafficResetDate = parseAccountDateTime("2031-02-03T04:05:06.001");  // local
    fields.isOutOfData = true;
    fields.enabled = false;
    fields.platform = QStringLiteral("p");
    for (const UserModel& user : {bare, UserModel(fields)}) {
        // Through the text form, as the secure store keeps it.
        const Value reread = parse(json::writeCompact(user.toJson()));
        EXPECT_EQ(UserModel::fromCache(reread), user);
    }
}

TEST(UserModelDerived, ExpiryOverageAndBlockedAtTheirBoundaries) {
    async::ManualClock clock;
    // Cut to the microsecond resolution of AccountDateTime, so that a step of 1us in the rows is
    // exact.
    const auto now = std::chrono::floor<Micros>(clock.wallNow());
    const auto at = [](std::chrono::sys_time<Micros> t) { return AccountDateTime{t, true}; };
    struct Case {
        const char* name;
        std::optional<AccountDateTime> expireDate;
        std::optional<QString> type;
        bool enabled;
        bool outOfData;
        bool expired, overage, blocked;
    };
    const QString plan = QStringLiteral("plan");
    // A record is expired without an expiry or with one before now; an expiry equal to now still
    // counts as valid. Overage needs an enabled, unexpired record that is out of data and has a
    // type, even an empty one. Blocked means expired, disabled, or out of data without a type. The
    // year 9999 lies past what 64-bit nanoseconds can hold, so comparing there in nanoseconds
    // would overflow.
    const std::vector<Case> cases = {
        {"no expiry", std::nullopt, plan, true, false, true, false, true},
        {"expires exactly now", at(now), plan, true, false, false, false, false},
        {"expired a microsecond ago", at(now - 1us), plan, true, false, true, false, true},
        {"far future beyond 2262", parseAccountDateTime("9999-12-31T23:59:59Z"), plan, true, false,
         false, false, false},
        {"long past", parseAccountDateTime("0001-01-01T00:00:00Z"), plan, true, false, true, false,
         true},
        {"out of data without plan", at(now + 24h), std::nullopt, true, true, false, false, true},
        {"out of data with plan", at(now + 24h), plan, true, true, false, true, false},
        {"empty plan counts", at(now + 24h), QString(), true, true, false, true, false},
        {"disabled", at(now + 24h), plan, false, true, false, false, true},
        {"expired and out of data", at(now - 1s), plan, true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserModel::Fields f;
        f.expireDate = c.expireDate;
        f.type = c.type;
        f.enabled = c.enabled;
        f.isOutOfData = c.outOfData;
        const UserModel user(f);
        EXPECT_EQ(user.isExpired(clock), c.expired);
        EXPECT_EQ(user.isOverage(clock), c.overage);
        EXPECT_EQ(user.isBlocked(clock), c.blocked);
    }

    // The getters follow the clock: a month later the same record is expired.
    UserModel::Fields f;
    f.expireDate = at(now + 24h * 30);
    const UserModel user(f);
    EXPECT_FALSE(user.isExpired(clock));
    // The extra millisecond steps past the expiry, because at the exact instant the record is not
    // yet expired.
    clock.setWall(clock.wallNow() + 24h * 30 + 1ms);
    EXPECT_TRUE(user.isExpired(clock));
}

TEST(UserModelDerived, TrafficFraction) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double used, limit, fraction;
    };
    // The quotient is held between 0 and 1: 150 / 100 gives 1.0 and -5 / 100 gives 0. A zero,
    // negative or NaN limit gives 0, as does a NaN quotient such as inf / inf.
    const std::vector<Case> cases = {
        {25, 100, 0.25}, {100, 100, 1.0}, {150, 100, 1.0}, {5, 0, 0.0},    {0, 0, 0.0},
        {5, -1, 0.0},    {5, nan, 0.0},   {nan, 100, 0.0}, {-5, 100, 0.0}, {inf, inf, 0.0},
    };
    for (const Case& c : cases) {
        UserModel::Fields f;
        f.trafficGB = c.used;
        f.trafficLimitGB = c.limit;
        EXPECT_DOUBLE_EQ(UserModel(f).trafficFraction(), c.fraction) << c.used << " / " << c.limit;
    }
}

}  // namespace
}  // namespace zorv::auth
