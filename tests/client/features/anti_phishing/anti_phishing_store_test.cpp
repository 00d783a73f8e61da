/*
 * Checks the anti-phishing store against real files in a temporary directory, together with the
 * name, time, whitelist and manifest parsers it builds on. The parser tests are plain value
 * tables, while the store tests share a fixture that holds the paths and a manual clock. A store
 * test usually writes raw bytes with writeFile or calls a store method, then checks the outcome
 * through readAll or a second store. Each call to store() builds a new object, so what one call
 * leaves for the next has to travel through the files. The store's methods are coroutines, and
 * run() turns each into a blocking call that returns the result or throws the error.
 */
#include "client/features/anti_phishing/anti_phishing_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"

namespace zorv::anti_phishing {
namespace {

using namespace std::chrono_literals;

// Takes the task by value because QCoro tasks can be moved but not copied. An exception inside the
// coroutine comes out of this call, which codeOf and the invalid whitelist check depend on.
template <typename T>
T run(QCoro::Task<T> task) {
    return async::runTask(std::move(task), 10s);
}

// Reduces success and failure to one comparable string, so a table can expect "ok" or an error
// code in the same column. An exception that is not a CodedError passes through and fails the
// test.
std::string codeOf(QCoro::Task<void> task) {
    try {
        run(std::move(task));
    } catch (const CodedError& error) {
        return error.code();
    }
    return "ok";
}

// The marker text keeps a file that cannot be opened distinct from an empty one, so a comparison
// with expected bytes fails clearly instead of matching "".
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll();
}

// Creates the parent directories first, because SetUp leaves the store directory unmade. The
// ASSERT needs a void function and leaves just this helper, so the calling test runs on after a
// failure. The bytes reach the disk when the QFile is destroyed at the end, before the store reads
// them.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QDateTime utc(qint64 msecs) {
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

// A store in <temp>/data/guard, with <temp>/data as the application's data directory and the
// wall clock at a fixed moment.
class AntiPhishingStoreTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs with half-built paths.
    void SetUp() override {
        ASSERT_TRUE(temp_.isValid());
        root_ = temp_.path() + QStringLiteral("/data");
        ASSERT_TRUE(QDir().mkpath(root_));
        // This directory is named but not created. The acknowledgement and user list tests write
        // through the store first, so they also prove that the store makes its own directory.
        dir_ = root_ + QStringLiteral("/guard");
    }

    // Returns a fresh store by value, sharing the fixture's clock. A test can therefore not pass
    // on something an earlier store object merely kept in memory.
    AntiPhishingStore store() const { return AntiPhishingStore(dir_, root_, clock_); }
    QString file(const char* name) const { return dir_ + QLatin1Char('/') + QLatin1String(name); }
    qint64 nowMs() const { return clock_->wallNowMs(); }

    // gtest builds a new fixture for each test, so each one gets its own directory, which is
    // deleted when the fixture goes away.
    QTemporaryDir temp_;
    QString root_;
    QString dir_;
    // Shared by the fixture and its stores, so nowMs() and the store's age limit use the same
    // moment and boundary cases cannot drift while a test runs.
    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
};

// --- names and times --------------------------------------------------------------------

TEST(AntiPhishingNamesTest, ValidNamesFollowTheLabelRules) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // Three labels of 63, three dots and a last label of 61 give 189 + 3 + 61 = 253, the longest
    // accepted name. Adding one "b" makes the last label 62, still a legal length, so that case
    // can fail on the total length alone.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    // A single label such as "com" is valid here, although the published whitelist asks for a dot
    // in its domains. Upper case and a trailing dot are refused, not normalised, so callers must
    // pass names already in their final form.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"example.com", true},
        {"a-b.c0m", true},
        {"com", true},
        {label63 + ".com", true},
        {label64 + ".com", false},
        {name253, true},
        {name253 + "b", false},
        {"Example.com", false},
        {"example.com.", false},
        {"example..com", false},
        {"-example.com", false},
        {"example-.com", false},
        {"exa_mple.com", false},
        {"", false},
        {"ex\xc3\xa4mple.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidListName(c.name), c.valid) << c.name;
}

TEST(AntiPhishingTimesTest, ParsesIsoTimesIntoUtc) {
    const qint64 base = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
    // Fractions are cut to milliseconds, so .123456 gives 123. Offsets are taken off to reach UTC:
    // 20:00 at +08:00 and 07:30 at -0430 are both 12:00. Impossible dates such as 30 February
    // yield nothing instead of rolling over into the next month, and trailing text spoils an
    // otherwise good time.
    const struct {
        const char* text;
        std::optional<qint64> msecs;
    } cases[] = {
        {"2024-05-01T12:00:00Z", base},
        {"2024-05-01T12:00:00.5Z", base + 500},
        {"2024-05-01T12:00:00.123456Z", base + 123},
        {"2024-05-01 12:00:00Z", base},
        {"2024-05-01T12:00Z", base},
        {"2024-05-01T20:00:00+08:00", base},
        {"2024-05-01T07:30:00-0430", base},
        {"2024-13-01T12:00:00Z", std::nullopt},
        {"2024-02-30T12:00:00Z", std::nullopt},
        {"2024-05-01T25:00:00Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-05-01T12:00:00Zjunk", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseAntiPhishingTime(QString::fromUtf8(c.text));
        // Stops at the first mismatch, because the check below dereferences both optionals and
        // needs them to agree on having a value.
        ASSERT_EQ(parsed.has_value(), c.msecs.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), *c.msecs) << c.text;
        }
    }
    // Without a zone the text is local time.
    const auto local = parseAntiPhishingTime(u"2024-05-01T12:00:00");
    ASSERT_TRUE(local);
    // The expected value goes through the machine's own zone as well, so the check holds in
    // whatever zone the tests run.
    EXPECT_EQ(*local, QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::LocalTime).toUTC());
    // The text form cuts the fraction and does not round: 12:00:00.999 is written as 12:00:00. The
    // acknowledgement and record tests below build on this second precision.
    EXPECT_EQ(antiPhishingTimeText(utc(base + 999)), QStringLiteral("2024-05-01T12:00:00Z"));
}

// --- published allow list and manifest ----------------------------------------------------

json::Value validWhitelist() {
    // Parsed anew on each call, so a test can alter its copy without affecting the next case. The
    // domains are deliberately not in alphabetical order, which lets later checks notice a
    // reordering.
    return json::parse(
        R"({"format":"whitelist-v1","version":"2024-05-01",)"
        R"("generated_at":"2024-05-01T03:04:05Z","domains":["example.com","a.b.org"],)"
        R"("age_exempt_suffixes":["gov","edu.tw"],"note":"extra keys are fine"})",
        1 << 20);
}

TEST(PublishedWhitelistTest, ValidatesEveryRequiredKey) {
    // Each row alters one key of a valid document, so a wrong outcome points at one rule. The
    // format is stricter than the general time parser: generated_at must end in Z, and even +00:00
    // is refused. An empty exemption list is fine, but a missing one is not, and an empty domain
    // list is refused.
    const struct {
        const char* what;
        std::function<void(json::Value&)> change;
        bool valid;
    } cases[] = {
        {"as published", [](json::Value&) {}, true},
        {"fraction in generated_at",
         [](json::Value& d) { d["generated_at"] = "2024-05-01T03:04:05.123Z"; }, true},
        {"empty exempt list",
         [](json::Value& d) { d["age_exempt_suffixes"] = json::Value::array(); }, true},
        {"other format", [](json::Value& d) { d["format"] = "whitelist-v2"; }, false},
        {"one-digit month", [](json::Value& d) { d["version"] = "2024-1-05"; }, false},
        {"non-ASCII digits",
         [](json::Value& d) { d["version"] = "\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-01-05"; }, false},
        {"version not a text", [](json::Value& d) { d["version"] = 20240501; }, false},
        {"generated_at without Z",
         [](json::Value& d) { d["generated_at"] = "2024-05-01T03:04:05"; }, false},
        {"generated_at month 13",
         [](json::Value& d) { d["generated_at"] = "2024-13-01T03:04:05Z"; }, false},
        {"generated_at with offset",
         [](json::Value& d) { d["generated_at"] = "2024-05-01T03:04:05+00:00"; }, false},
        {"empty domains", [](json::Value& d) { d["domains"] = json::Value::array(); }, false},
        {"domains not a list", [](json::Value& d) { d["domains"] = "example.com"; }, false},
        {"name without a dot", [](json::Value& d) { d["domains"].push_back("localhost"); }, false},
        {"upper-case name", [](json::Value& d) { d["domains"].push_back("Example.org"); }, false},
        {"254 characters",
         [](json::Value& d) { d["domains"].push_back(std::string(250, 'a') + ".com"); }, false},
        {"64-character label",
         [](json::Value& d) { d["domains"].push_back(std::string(64, 'a') + ".com"); }, false},
        {"number in domains", [](json::Value& d) { d["domains"].push_back(7); }, false},
        {"exempt suffixes missing", [](json::Value& d) { d.erase("age_exempt_suffixes"); }, false},
        {"bad exempt suffix", [](json::Value& d) { d["age_exempt_suffixes"].push_back("-gov"); },
         false},
    };
    for (const auto& c : cases) {
        json::Value document = validWhitelist();
        c.change(document);
        EXPECT_EQ(PublishedWhitelist::fromJson(document).has_value(), c.valid) << c.what;
    }
    // A wrong top-level type and undecodable bytes must give an empty optional. An exception would
    // fail the test too.
    EXPECT_FALSE(PublishedWhitelist::fromJson(json::Value::array()));
    EXPECT_FALSE(PublishedWhitelist::fromBytes("{\"format\":\"whitelist-v1\xff\"}"));
}

TEST(PublishedWhitelistTest, SameContentLooksAtDomainsAndSuffixesOnly) {
    // Dereferences the parse result unchecked, so a change passed in here must leave the document
    // valid.
    const auto list = [](const std::function<void(json::Value&)>& change) {
        json::Value document = validWhitelist();
        change(document);
        return *PublishedWhitelist::fromJson(document);
    };
    const auto base = list([](json::Value&) {});
    // A new version and time over the same entries count as the same content.
    EXPECT_TRUE(base.sameContent(list([](json::Value& d) {
        d["version"] = "2025-01-01";
        d["generated_at"] = "2025-01-01T00:00:00Z";
    })));
    // Order is part of the content: the same two domains swapped make a different list.
    EXPECT_FALSE(base.sameContent(list(
        [](json::Value& d) { d["domains"] = json::parse(R"(["a.b.org","example.com"])", 100); })));
    EXPECT_FALSE(
        base.sameContent(list([](json::Value& d) { d["age_exempt_suffixes"].push_back("mil"); })));
    EXPECT_EQ(base.version(), QStringLiteral("2024-05-01"));
    EXPECT_EQ(base.domains(), (QStringList{"example.com", "a.b.org"}));
}

TEST(BlocklistManifestTest, ValidatesCountAndDigest) {
    const std::string sha(64, 'a');
    // The count must be a non-negative JSON integer that fits a signed 64-bit value, so 2.0 and
    // 18446744073709551615 (2^64 - 1) are both refused. The digest must be exactly 64 lower-case
    // hex digits: 63 digits, capitals or a "g" in the last place fail. An empty version passes,
    // but it has to be a text.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {R"({"version":"7","count":10,"sha256":")" + sha + R"(","extra":1})", true},
        {R"({"version":"","count":0,"sha256":")" + sha + R"("})", true},
        {R"({"version":"7","count":-1,"sha256":")" + sha + R"("})", false},
        {R"({"version":"7","count":2.0,"sha256":")" + sha + R"("})", false},
        {R"({"version":"7","count":18446744073709551615,"sha256":")" + sha + R"("})", false},
        {R"({"version":"7","count":"10","sha256":")" + sha + R"("})", false},
        {R"({"version":7,"count":10,"sha256":")" + sha + R"("})", false},
        {R"({"version":"7","count":10,"sha256":")" + std::string(64, 'A') + R"("})", false},
        {R"({"version":"7","count":10,"sha256":")" + std::string(63, 'a') + R"("})", false},
        {R"({"version":"7","count":10,"sha256":")" + std::string(63, 'a') + R"(g"})", false},
        {R"([1,2])", false},
    };
    for (const auto& c : cases) {
        const auto manifest = BlocklistManifest::fromBytes(QByteArray::fromStdString(c.text));
        EXPECT_EQ(manifest.has_value(), c.valid) << c.text;
    }
    // Uses the first row of the table, so that row must stay first and keep its version 7 and
    // count 10.
    EXPECT_EQ(*BlocklistManifest::fromBytes(QByteArray::fromStdString(cases[0].text)),
              (BlocklistManifest{"7", 10, QString::fromStdString(sha)}));
}

// --- records ------------------------------------------------------------------------------

TEST_F(AntiPhishingStoreTest, RecordsKeepFourteenDaysNewestFirstAndSkipBadLines) {
    const qint64 window = kRecordWindowSeconds * 1000;
    // The rest argument is pasted in before the closing brace, so it must begin with a comma.
    // Times are written in whole seconds, which is why the boundary lines below differ by 1000 ms
    // and not by 1.
    const auto line = [](qint64 msecs, const char* domain, const char* rest = "") {
        return QByteArray(R"({"time":")") + antiPhishingTimeText(utc(msecs)).toUtf8() +
               R"(","domain":")" + domain + R"(","result":"alerted","step":"blocklist")" + rest +
               "}\n";
    };
    QByteArray content;
    // A record exactly as old as the window is already out. One second younger, on the next line,
    // is still in.
    content += line(nowMs() - window, "exactly-14-days.example");
    content += line(nowMs() - window + 1000, "just-inside.example");
    // From here on come damaged lines: an invalid UTF-8 byte, plain text, an unreadable time, a
    // number as domain, blank lines and an array. Each may cost no more than itself, so the good
    // lines after them must still be found.
    content += "{\"time\":\"2024-05-01T00:00:00Z\",\"domain\":\"bad-byte\xff.example\"}\n";
    content += "not json at all\n";
    content += R"({"time":"soon","domain":"x.example","result":"passed","step":"age_ok"})"
               "\n";
    content += R"({"time":"2024-05-01T00:00:00Z","domain":1,"result":"passed","step":"age_ok"})"
               "\n";
    content += "\n   \n";
    content += "[1,2,3]\n";
    // Of the four lookups two survive. The numeric error is dropped but its lookup stays, while
    // the entry whose ok is a text and the bare 7 are skipped.
    content += line(
        nowMs() - 1000, "newest.example",
        R"(,"registered":"2024-04-30","lookups":[{"service":"whois","ok":false,"error":"timeout"},)"
        R"({"service":"rdap","ok":true,"error":5},{"service":"bad","ok":"yes"},7])");
    // Wrong types in the optional fields empty those fields and keep the record. This line is
    // older than the one before it in the file, so the expected order proves sorting by time and
    // not a mere reversal of the lines.
    content += line(nowMs() - 60'000, "middle.example", R"(,"registered":12,"lookups":"none")");
    writeFile(file(kRecordsFile), content);

    const auto records = run(store().readRecords());
    // Must be an ASSERT, since the checks below index the vector.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].domain, QStringLiteral("newest.example"));
    EXPECT_EQ(records[1].domain, QStringLiteral("middle.example"));
    EXPECT_EQ(records[2].domain, QStringLiteral("just-inside.example"));
    EXPECT_EQ(records[0].registered, QStringLiteral("2024-04-30"));
    EXPECT_EQ(records[0].lookups,
              (std::vector<AntiPhishingLookup>{{"whois", false, QStringLiteral("timeout")},
                                               {"rdap", true, std::nullopt}}));
    EXPECT_EQ(records[1].registered, std::nullopt);
    EXPECT_TRUE(records[1].lookups.empty());
}

TEST_F(AntiPhishingStoreTest, RecordsAreEmptyWithoutAFileAndReadOnlyTheNewestPartOfALongOne) {
    EXPECT_TRUE(run(store().readRecords()).empty());

    const auto line = [&](const char* domain) {
        return QByteArray(R"({"time":")") + antiPhishingTimeText(utc(nowMs() - 5000)).toUtf8() +
               R"(","domain":")" + domain +
               R"(","result":"passed","step":"age_ok"})"
               "\n";
    };
    QByteArray content = line("first.example");
    // The padding alone is as long as the read limit, so a read of the file's last
    // kMaxRecordsBytes bytes cannot reach back to first.example. Both records carry the same time,
    // so age cannot explain the missing one.
    content += QByteArray(kMaxRecordsBytes, ' ') + "\n";
    content += line("last.example");
    writeFile(file(kRecordsFile), content);
    const auto records = run(store().readRecords());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].domain, QStringLiteral("last.example"));
}

// --- acknowledgements -----------------------------------------------------------------------

TEST_F(AntiPhishingStoreTest, AcknowledgementKeepsTheNewestTimeAndCountsAtSecondPrecision) {
    const qint64 alert = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();
    const AntiPhishingRecord fractional{utc(alert + 500), "evil.example", "alerted",
                                        "blocklist",      std::nullopt,   {}};
    EXPECT_FALSE(AntiPhishingStore::isRead(fractional, {}));

    // "Got it" on an alert at 12:00:00.500 marks it read.
    run(store().acknowledge("evil.example", fractional.time));
    // The stored time has lost its half second and is now earlier than the alert at 12:00:00.500.
    // isRead must therefore compare whole seconds, or a just acknowledged alert would stay unread.
    EXPECT_EQ(readAll(file(kAcknowledgedFile)),
              R"({"version":1,"domains":{"evil.example":"2024-05-01T12:00:00Z"}})");
    auto acknowledged = run(store().readAcknowledged());
    EXPECT_TRUE(AntiPhishingStore::isRead(fractional, acknowledged));

    // An older time keeps the stored one; a newer alert is unread until acknowledged.
    run(store().acknowledge("evil.example", utc(alert - 60'000)));
    // Acknowledging a time one minute earlier must not move the stored time back, or alerts
    // already read would turn unread again.
    EXPECT_EQ(run(store().readAcknowledged()).at("evil.example"), utc(alert));
    AntiPhishingRecord newer = fractional;
    newer.time = utc(alert + 1000);
    EXPECT_FALSE(AntiPhishingStore::isRead(newer, acknowledged));
    // Another domain is written in between to show that acknowledge merges into the file.
    // Replacing the content would lose evil.example and fail the size check at the end.
    run(store().acknowledge("other.example", utc(alert + 2000)));
    run(store().acknowledge("evil.example", newer.time));
    acknowledged = run(store().readAcknowledged());
    EXPECT_TRUE(AntiPhishingStore::isRead(newer, acknowledged));
    EXPECT_EQ(acknowledged.size(), 2u);
}

TEST_F(AntiPhishingStoreTest, AcknowledgementsReadLeniently) {
    // The number and the unreadable time are dropped one by one, leaving a.example and d.example.
    // 20:00 at +08:00 is 12:00 UTC, so these two must compare equal.
    writeFile(file(kAcknowledgedFile),
              R"({"version":1,"domains":{"a.example":"2024-05-01T12:00:00Z","b.example":12,)"
              R"("c.example":"later","d.example":"2024-05-01T20:00:00+08:00"}})");
    const auto acknowledged = run(store().readAcknowledged());
    ASSERT_EQ(acknowledged.size(), 2u);
    EXPECT_EQ(acknowledged.at("d.example"), acknowledged.at("a.example"));
    // An array where the map belongs reads as no acknowledgements, not as an error.
    writeFile(file(kAcknowledgedFile), R"({"version":1,"domains":[]})");
    EXPECT_TRUE(run(store().readAcknowledged()).empty());
}

// --- user list, config, counters --------------------------------------------------------------

TEST_F(AntiPhishingStoreTest, UserWhitelistNormalisesOnAddAndMatchesExactlyOnRemove) {
    // Spaces, the line break and capitals are removed before storing, so the file holds the plain
    // lower-case name.
    run(store().addToUserWhitelist(QStringLiteral("  Evil.COM \n")));
    EXPECT_EQ(readAll(file(kUserWhitelistFile)), R"({"version":1,"domains":["evil.com"]})");

    // A second add writes nothing: the file keeps a form the store would not write.
    writeFile(file(kUserWhitelistFile), "{ \"version\": 1, \"domains\": [\"evil.com\"] }");
    run(store().addToUserWhitelist(QStringLiteral("EVIL.com")));
    // Nothing is left of this input after trimming, so it must neither add an empty entry nor
    // rewrite the file.
    run(store().addToUserWhitelist(QStringLiteral("   ")));
    EXPECT_EQ(readAll(file(kUserWhitelistFile)), "{ \"version\": 1, \"domains\": [\"evil.com\"] }");

    // Added in reverse alphabetical order, so the sorted result shows that adding sorts the list.
    run(store().addToUserWhitelist(QStringLiteral("b.example")));
    run(store().addToUserWhitelist(QStringLiteral("a-z.example")));
    EXPECT_EQ(run(store().readUserWhitelist()),
              (QStringList{"a-z.example", "b.example", "evil.com"}));

    // Removal does not normalise: this spelling matches no entry and leaves the list alone.
    // Callers must pass the name as the list returns it.
    run(store().removeFromUserWhitelist(QStringLiteral("Evil.COM")));
    EXPECT_EQ(run(store().readUserWhitelist()),
              (QStringList{"a-z.example", "b.example", "evil.com"}));
    run(store().removeFromUserWhitelist(QStringLiteral("evil.com")));
    EXPECT_EQ(readAll(file(kUserWhitelistFile)),
              R"({"version":1,"domains":["a-z.example","b.example"]})");

    // Reading skips the number and keeps the file's order, z before a. Sorting belongs to adding,
    // not to reading.
    writeFile(file(kUserWhitelistFile), R"({"version":1,"domains":["z.example",3,"a.example"]})");
    EXPECT_EQ(run(store().readUserWhitelist()), (QStringList{"z.example", "a.example"}));
}

TEST_F(AntiPhishingStoreTest, ConfigIsWrittenInItsKeyOrderAndReadLeniently) {
    // The fields are enabled, ownHosts and idnAlerts, in that order. The comparison is on bytes,
    // so a change of key order or spacing in the writer fails here.
    run(store().writeConfig({true, {"a.example", "b.example"}, false}));
    EXPECT_EQ(
        readAll(file(kConfigFile)),
        R"({"version":1,"enabled":true,"ownHosts":["a.example","b.example"],"idnAlerts":false})");
    EXPECT_EQ(run(store().readConfig()),
              (AntiPhishingConfig{true, {"a.example", "b.example"}, false}));

    // A field that is missing or of the wrong type falls back on its own: enabled to false,
    // idnAlerts to true, ownHosts to an empty list, with stray entries in the list skipped. The
    // text "true" does not switch the feature on. A document that is no object or has undecodable
    // bytes gives no config at all.
    const struct {
        const char* text;
        std::optional<AntiPhishingConfig> config;
    } cases[] = {
        {R"({"enabled":"true","ownHosts":["a",1,null],"idnAlerts":"false"})",
         AntiPhishingConfig{false, {"a"}, true}},
        {R"({"enabled":true,"ownHosts":"a"})", AntiPhishingConfig{true, {}, true}},
        {R"([true])", std::nullopt},
        {"{\"enabled\":true,\"x\":\"\xff\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(file(kConfigFile), c.text);
        EXPECT_EQ(run(store().readConfig()), c.config) << c.text;
    }
    QFile::remove(file(kConfigFile));
    // A missing file reads as no config, which callers can tell apart from a config that is
    // switched off.
    EXPECT_EQ(run(store().readConfig()), std::nullopt);
}

TEST_F(AntiPhishingStoreTest, ReadsAreBoundedAndCountersLenient) {
    // The JSON is well formed and would read as enabled. The padding alone fills the size limit,
    // so the keys around it push the file over, and it must be refused for its size.
    writeFile(file(kConfigFile),
              R"({"enabled":true,"pad":")" + QByteArray(kMaxSmallFileBytes, 'x') + "\"}");
    EXPECT_EQ(run(store().readConfig()), std::nullopt);

    // The counter must be a JSON integer: 42.0 and "42" read as 0, just like a missing key.
    const struct {
        const char* text;
        std::int64_t passes;
    } cases[] = {
        {R"({"whitelistPasses":42})", 42},
        {R"({"whitelistPasses":42.0})", 0},
        {R"({"whitelistPasses":"42"})", 0},
        {R"({})", 0},
    };
    for (const auto& c : cases) {
        writeFile(file(kCountersFile), c.text);
        EXPECT_EQ(run(store().readWhitelistPasses()), c.passes) << c.text;
    }
}

// --- installing lists ---------------------------------------------------------------------

TEST_F(AntiPhishingStoreTest, InstallsListsUnchangedAndRefusesAnInvalidWhitelist) {
    // The trailing space is something the JSON writer would not produce. Finding it in the
    // installed file proves that the received bytes are stored as they came and not written out
    // again from the parsed list.
    const QByteArray whitelist =
        QByteArray::fromStdString(json::writeCompact(validWhitelist())) + " ";
    run(store().installPublishedWhitelist(whitelist));
    EXPECT_EQ(readAll(file(kWhitelistFile)), whitelist);
    ASSERT_TRUE(run(store().readPublishedWhitelist()));

    // Written as try and catch because both the code and the message are checked. Without the
    // ADD_FAILURE a call that does not throw would pass unnoticed.
    try {
        run(store().installPublishedWhitelist(R"({"format":"whitelist-v1"})"));
        ADD_FAILURE() << "an invalid whitelist was installed";
    } catch (const AntiPhishingFormatError& error) {
        EXPECT_EQ(error.code(), kInvalidWhitelistCode);
        EXPECT_STREQ(error.message(), "Invalid whitelist");
    }
    // A refused install must leave the previous whitelist in place, byte for byte.
    EXPECT_EQ(readAll(file(kWhitelistFile)), whitelist);

    // Files under the legacy names are planted first, because installing a blocklist must also
    // delete them and leave just the new pair.
    writeFile(file(kLegacyBlocklistDataFile), "old");
    writeFile(file(kLegacyBlocklistManifestFile), "{}");
    const QByteArray manifest =
        R"({"version":"1","count":1,"sha256":")" + QByteArray(64, '0') + "\"}";
    run(store().installBlocklist("12345678", manifest));
    EXPECT_EQ(readAll(file(kBlocklistDataFile)), "12345678");
    EXPECT_EQ(readAll(file(kBlocklistManifestFile)), manifest);
    EXPECT_FALSE(QFile::exists(file(kLegacyBlocklistDataFile)));
    EXPECT_FALSE(QFile::exists(file(kLegacyBlocklistManifestFile)));
    EXPECT_EQ(run(store().readBlocklistManifest()), BlocklistManifest::fromBytes(manifest));
    // Every write went through a temporary file that is gone again.
    EXPECT_TRUE(
        QDir(dir_).entryList({QStringLiteral(".*.tmp")}, QDir::Hidden | QDir::Files).isEmpty());
}

// --- clearing -----------------------------------------------------------------------------

TEST_F(AntiPhishingStoreTest, ClearKeepsTheListsAndTheAgeCacheAndSwitchesTheConfigOff) {
    // Each file holds its own name as content, so a kept file can be told from a rewritten one.
    // The last entry stands for a temporary file left behind by an interrupted write, which
    // clearing must sweep up too. The config starts out as invalid JSON, so clearing cannot depend
    // on being able to read it.
    for (const char* name : {kAgeCacheFile, kBlocklistDataFile, kBlocklistManifestFile,
                             kWhitelistFile, kConfigFile, kUserWhitelistFile, kAcknowledgedFile,
                             kRecordsFile, kCountersFile, ".config.json.1f.tmp"}) {
        writeFile(file(name), QByteArray("content of ") + name);
    }
    // A subdirectory with content checks that clearing removes whole trees and not just plain
    // files.
    writeFile(file("nested/inner.json"), "x");
    run(store().clear());

    // Hidden entries must be listed, otherwise a surviving temporary file, whose name starts with
    // a dot, would go unnoticed.
    QStringList left = QDir(dir_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left, (QStringList{"age-cache.json", "blocklist.bin", "blocklist.json", "config.json",
                                 "whitelist.json"}));
    EXPECT_EQ(readAll(file(kWhitelistFile)), "content of whitelist.json");
    // The config is replaced and not deleted: the feature is off and the other fields are back at
    // their defaults.
    EXPECT_EQ(readAll(file(kConfigFile)),
              R"({"version":1,"enabled":false,"ownHosts":[],"idnAlerts":true})");
}

TEST_F(AntiPhishingStoreTest, ClearAcceptsOnlyADirectoryInsideTheDataDirectory) {
    const QString outside = temp_.path() + QStringLiteral("/outside");
    writeFile(outside + QStringLiteral("/precious.txt"), "keep me");
    // The link's path lies inside the data directory but its target does not. Comparing path texts
    // would accept it, and clearing would then delete the files in the target.
    ASSERT_TRUE(QFile::link(outside, root_ + QStringLiteral("/linked")));
    ASSERT_TRUE(QDir().mkpath(root_ + QStringLiteral("/real/store")));

    // A directory may be missing and may end in a slash, but it must be absolute, free of "." and
    // ".." parts and strictly below the data directory. The sibling case expands to
    // <temp>/datax/guard, which begins with the text <temp>/data without lying inside it. A path
    // below the link is refused even though "sub" does not exist.
    const struct {
        QString directory;
        bool accepted;
    } cases[] = {
        {root_ + QStringLiteral("/guard"), true},  // not made yet
        {root_ + QStringLiteral("/real/store"), true},
        {root_ + QStringLiteral("/real/store/"), true},
        {QStringLiteral("data/guard"), false},  // relative
        {root_, false},                         // the data directory itself
        {outside, false},
        {root_ + QStringLiteral("/../outside"), false},
        {root_ + QStringLiteral("/real/./store"), false},
        {root_ + QStringLiteral("x/guard"), false},  // a sibling sharing the prefix
        {root_ + QStringLiteral("/linked"), false},
        {root_ + QStringLiteral("/linked/sub"), false},
        {QString(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AntiPhishingStore::isAcceptableDirectory(c.directory, root_), c.accepted)
            << c.directory.toStdString();
        // Constructing a store on a rejected path must succeed; the refusal comes from clear()
        // itself. Both the check and the call are tested, so clear() cannot skip the check
        // unnoticed.
        const AntiPhishingStore candidate(c.directory, root_, clock_);
        EXPECT_EQ(codeOf(candidate.clear()), c.accepted ? "ok" : kStorePathRejectedCode)
            << c.directory.toStdString();
    }
    // After all the cases the outside directory must still have its file and must not have gained
    // the config that clearing writes.
    EXPECT_EQ(readAll(outside + QStringLiteral("/precious.txt")), "keep me");
    EXPECT_FALSE(QFile::exists(outside + QStringLiteral("/config.json")));
    // With no data directory to compare against, even a path that was accepted above is refused.
    EXPECT_FALSE(AntiPhishingStore::isAcceptableDirectory(root_ + QStringLiteral("/guard"), {}));
}

}  // namespace
}  // namespace zorv::anti_phishing
