// The anti-phishing page's rules as tables: which records are alerts, the labels, and what the
// page shows for its input (availability, switches, authorisation, busy, page data).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/features/anti_phishing/pages/anti_phishing_view.h"
#include "client/l10n/s.h"

// GoogleTest finds this through the argument's own namespace. QString lives in the global one, so
// inside zorv the function would not be found and a failure would not show readable text.
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::anti_phishing {
namespace {

using Authorization = vpn::ControlErrorNotificationAuthorization;

// Language and time zone are handed to the view functions as arguments, so the expected texts do
// not depend on the settings of the machine.
const QString kEn = QStringLiteral("en");
const QTimeZone kUtc = QTimeZone::utc();

// This format reads times with and without a fraction, and the acknowledgement test needs both.
// The trailing Z makes the result UTC. A mistyped text gives an invalid time and no error.
QDateTime at(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs);
}

// Leaves the registration date and the lookups empty, so such a record has a subtitle of one line
// unless the test fills them in.
AntiPhishingRecord record(const char* domain, const char* result, const char* time,
                          const char* step = "newly_registered") {
    AntiPhishingRecord r;
    r.time = at(time);
    r.domain = QString::fromUtf8(domain);
    r.result = QString::fromLatin1(result);
    r.step = QString::fromLatin1(step);
    return r;
}

// Fetches the wording by key, so a reworded text does not break these tests. Where the exact
// English matters, the tests spell it out instead.
QString en(const char* key) {
    return l10n::S::of(kEn, QString::fromLatin1(key));
}

// Flattens each record to one text such as "b.test@2026-12-10T12:00:04Z", so order, domain and
// time are checked in a single comparison. Fractions of a second are dropped, so records within
// the same second look alike.
std::vector<QString> domainsAndTimes(const std::vector<AntiPhishingRecord>& records) {
    std::vector<QString> out;
    for (const auto& r : records) out.push_back(r.domain + u'@' + r.time.toString(Qt::ISODate));
    return out;
}

TEST(AntiPhishingPageView, AlertsAreTheNewestAlertedRecordOfEachDomain) {
    struct Case {
        const char* name;
        std::vector<AntiPhishingRecord> records;
        std::vector<QString> expected;
    };
    // In the last case b.test at :04 is kept. a.test at :03 only passed, and that does not use up
    // the domain, so its alert at :02 still counts. b.test at :01 is dropped because a newer alert
    // is already there.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"three_of_one_domain",
         {record("evil.test", "alerted", "2026-12-10T12:00:03Z"),
          record("evil.test", "alerted", "2026-12-10T12:00:02Z"),
          record("evil.test", "alerted", "2026-12-10T12:00:01Z")},
         {QStringLiteral("evil.test@2026-12-10T12:00:03Z")}},
        {"passed_and_others_are_no_alerts",
         {record("a.test", "passed", "2026-12-10T12:00:04Z"),
          record("b.test", "suspect", "2026-12-10T12:00:03Z"),
          record("c.test", "passed_unverified", "2026-12-10T12:00:02Z"),
          record("d.test", "unchecked", "2026-12-10T12:00:01Z")},
         {}},
        {"record_order_kept",
         {record("b.test", "alerted", "2026-12-10T12:00:04Z"),
          record("a.test", "passed", "2026-12-10T12:00:03Z"),
          record("a.test", "alerted", "2026-12-10T12:00:02Z"),
          record("b.test", "alerted", "2026-12-10T12:00:01Z")},
         {QStringLiteral("b.test@2026-12-10T12:00:04Z"),
          QStringLiteral("a.test@2026-12-10T12:00:02Z")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(domainsAndTimes(deriveAlerts(c.records)), c.expected);
    }
}

// A word without a label is shown as it is, so a record with an unfamiliar step or result still
// says something instead of being blank.
TEST(AntiPhishingPageView, LabelsFallBackToTheRawWord) {
    EXPECT_EQ(stepLabel(kEn, QStringLiteral("tw165")), en("ap_step_blocklist"));
    // Spelled out and not looked up, so a key that resolved to the wrong text would be noticed.
    EXPECT_EQ(stepLabel(kEn, QStringLiteral("blocklist")),
              QStringLiteral("On the scam-site blocklist"));
    EXPECT_EQ(stepLabel(kEn, QStringLiteral("brand_new_step")), QStringLiteral("brand_new_step"));
    EXPECT_EQ(resultLabel(kEn, QStringLiteral("unchecked")), QStringLiteral("Not checked"));
    EXPECT_EQ(resultLabel(kEn, QStringLiteral("blocked_maybe")), QStringLiteral("blocked_maybe"));
    // Asks in another language, to show that the language passed in is really used.
    EXPECT_EQ(resultLabel(QStringLiteral("zh-TW"), QStringLiteral("alerted")),
              l10n::S::of(QStringLiteral("zh-TW"), QStringLiteral("ap_result_alerted")));
}

TEST(AntiPhishingPageView, SwitchesNotesAndButtons) {
    struct Case {
        const char* name;
        AntiPhishingPageInput input;
        // The table fills these by position, so a new flag has to be added at the same place in
        // every row. iosNote has no counterpart in the view; it is checked through the switch's
        // subtitle.
        bool switchOn, switchEnabled, iosNote, idnVisible, notificationsOff, updateEnabled,
            actionsEnabled;
    };
    // An empty optional stands for a value that is not loaded yet. Page data is left out, so the
    // flags depend on these five values alone.
    const auto input = [](bool available, std::optional<bool> on, std::optional<bool> idn,
                          std::optional<Authorization> authorization, bool busy) {
        AntiPhishingPageInput i;
        i.available = available;
        i.switchValue = on;
        i.idnValue = idn;
        i.authorization = authorization;
        i.busy = busy;
        return i;
    };
    // In these rows the main switch is on only if available and stored on, and can be used if
    // available and not busy. The second switch needs the main one on and its own value known,
    // whether true or false. The notifications tile needs the main switch on and a permission
    // known to be missing; an unknown one shows nothing. The update button needs the main switch
    // on and no action running, and the actions need only the latter.
    const std::vector<Case> cases = {
        // Where the feature cannot run, even a stored "on" shows off.
        {"unavailable", input(false, true, true, Authorization::ready, false), false, false, true,
         false, false, false, true},
        {"available_off", input(true, false, true, Authorization::notDetermined, false), false,
         true, false, false, false, false, true},
        {"switch_loading", input(true, std::nullopt, true, Authorization::notDetermined, false),
         false, true, false, false, false, false, true},
        {"on_ready", input(true, true, true, Authorization::ready, false), true, true, false, true,
         false, true, true},
        {"on_idn_loading", input(true, true, std::nullopt, Authorization::ready, false), true, true,
         false, false, false, true, true},
        {"on_authorization_unknown", input(true, true, false, std::nullopt, false), true, true,
         false, true, false, true, true},
        {"on_settings_required", input(true, true, false, Authorization::settingsRequired, false),
         true, true, false, true, true, true, true},
        {"on_unavailable_permission", input(true, true, false, Authorization::unavailable, false),
         true, true, false, true, true, true, true},
        {"busy", input(true, true, true, Authorization::ready, true), true, false, false, true,
         false, false, false},
    };
    // The trace names the failing row, and the checks do not stop the loop, so one run reports
    // every wrong flag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AntiPhishingPageView view = buildAntiPhishingPageView(c.input, kEn, kUtc);
        EXPECT_EQ(view.switchOn, c.switchOn);
        EXPECT_EQ(view.switchEnabled, c.switchEnabled);
        EXPECT_EQ(view.switchSubtitle,
                  c.iosNote ? en("ap_intro") + u'\n' + en("ap_requires_ios17") : en("ap_intro"));
        EXPECT_EQ(view.idnVisible, c.idnVisible);
        EXPECT_EQ(view.notificationsOffVisible, c.notificationsOff);
        EXPECT_EQ(view.updateEnabled, c.updateEnabled);
        EXPECT_EQ(view.actionsEnabled, c.actionsEnabled);
    }
}

TEST(AntiPhishingPageView, WithoutPageDataEverySectionIsEmpty) {
    AntiPhishingPageInput input;
    const AntiPhishingPageView view = buildAntiPhishingPageView(input, kEn, kUtc);
    EXPECT_EQ(view.blocklistSubtitle, en("ap_list_missing"));
    EXPECT_EQ(view.whitelistSubtitle, en("ap_list_missing"));
    EXPECT_TRUE(view.alerts.empty());
    EXPECT_TRUE(view.userWhitelist.empty());
    // Without data the line is absent altogether; it does not claim a count of 0.
    EXPECT_FALSE(view.passesLine.has_value());
    EXPECT_TRUE(view.records.empty());
}

// Available and switched on, so that what differs between the tests using it is the data. The
// argument is taken by value, which leaves the caller's own copy usable.
AntiPhishingPageInput withData(AntiPhishingPageData data) {
    AntiPhishingPageInput input;
    input.available = true;
    input.switchValue = true;
    input.data = std::move(data);
    return input;
}

// Five records become four tiles, because the 09:00 alert of again.test gives way to its newer
// one. The rows cover an alert never acknowledged, one acknowledged, one acknowledged and also on
// the user's list, and one that came after its acknowledgement.
TEST(AntiPhishingPageView, AlertTiles) {
    AntiPhishingPageData data;
    data.records = {
        record("fresh.test", "alerted", "2026-12-10T12:30:00Z", "tw165"),
        record("acked.test", "alerted", "2026-12-10T12:00:00.500Z"),
        record("listed.test", "alerted", "2026-12-10T11:00:00Z"),
        record("again.test", "alerted", "2026-12-10T10:00:01Z"),
        record("again.test", "alerted", "2026-12-10T09:00:00Z"),
    };
    // Acknowledgements are kept to the whole second.
    data.acknowledged = {{QStringLiteral("acked.test"), at("2026-12-10T12:00:00Z")},
                         {QStringLiteral("listed.test"), at("2026-12-10T11:00:00Z")},
                         {QStringLiteral("again.test"), at("2026-12-10T10:00:00Z")}};
    // Being on the user's list only takes away the "add" button. The tile is read because of its
    // acknowledgement, not because of this entry.
    data.userWhitelist = {QStringLiteral("listed.test")};
    const AntiPhishingPageView view = buildAntiPhishingPageView(withData(data), kEn, kUtc);

    struct Expected {
        const char* domain;
        bool read, add, acknowledge;
        QString subtitle;
    };
    // The alert of acked.test is at 12:00:00.500 and its acknowledgement at 12:00:00. Compared as
    // whole seconds they are equal, so it is read; a comparison to the millisecond would leave it
    // unread for good. For again.test the alert at 10:00:01 is a full second later than 10:00:00,
    // so it is unread.
    const std::vector<Expected> expected = {
        {"fresh.test", false, true, true,
         QStringLiteral("2026-12-10 12:30 · On the scam-site blocklist · Unread")},
        {"acked.test", true, true, false,
         QStringLiteral("2026-12-10 12:00 · Newly registered domain · Read")},
        {"listed.test", true, false, false,
         QStringLiteral("2026-12-10 11:00 · Newly registered domain · Read")},
        // A newer alert than the acknowledged one is unread again.
        {"again.test", false, true, true,
         QStringLiteral("2026-12-10 10:00 · Newly registered domain · Unread")},
    };
    // Has to stop the test when the sizes differ, since the loop uses the same index for both
    // lists.
    ASSERT_EQ(view.alerts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const AntiPhishingAlertTile& tile = view.alerts[i];
        SCOPED_TRACE(expected[i].domain);
        EXPECT_EQ(tile.domain, QString::fromLatin1(expected[i].domain));
        // The page tests find the tile by this same text, so a changed prefix has to be changed
        // there as well.
        EXPECT_EQ(tile.key, QStringLiteral("anti_phishing_alert_") + tile.domain);
        EXPECT_EQ(tile.read, expected[i].read);
        EXPECT_EQ(tile.showAddToWhitelist, expected[i].add);
        EXPECT_EQ(tile.showAcknowledge, expected[i].acknowledge);
        EXPECT_EQ(tile.subtitle, expected[i].subtitle);
    }
}

// Neither record is "alerted", so the alerts stay empty while the records section shows both.
TEST(AntiPhishingPageView, ListsUserListRecordsAndPasses) {
    AntiPhishingPageData data;
    // Only the blocklist is given, so the other list must still say that it is missing: the two
    // lines do not depend on each other.
    data.manifest = BlocklistManifest{QStringLiteral("2026.12.1"), 4096, QString(64, u'a')};
    data.userWhitelist = {QStringLiteral("plain.test"), QStringLiteral("xn--mnchen-3ya.test")};
    data.whitelistPasses = 42;
    // The time ends in :59 and is shown as 08:05. Seconds are cut off, not rounded up to 08:06.
    AntiPhishingRecord full =
        record("xn--mnchen-3ya.test", "suspect", "2026-12-10T08:05:59Z", "lookup_failed");
    full.registered = QStringLiteral("2026-12-01");
    // One lookup for each wording: a success gives "rdap ok", a failure with a reason "whois
    // failed (timeout)", and a failure without one "quad9 failed", with no empty brackets.
    full.lookups = {{QStringLiteral("rdap"), true, std::nullopt},
                    {QStringLiteral("whois"), false, QStringLiteral("timeout")},
                    {QStringLiteral("quad9"), false, std::nullopt}};
    // The second record has words without a label and no date or lookups, so it shows the raw
    // words and has no further lines.
    data.records = {full, record("odd.test", "mystery", "2026-12-10T08:00:00Z", "odd_step")};
    const AntiPhishingPageView view = buildAntiPhishingPageView(withData(data), kEn, kUtc);

    EXPECT_EQ(view.blocklistSubtitle, QStringLiteral("Version 2026.12.1 · 4096 entries"));
    EXPECT_EQ(view.whitelistSubtitle, en("ap_list_missing"));
    ASSERT_EQ(view.userWhitelist.size(), 2u);
    // The entry keeps the stored ASCII form as its domain; only the title carries the decoded
    // name, with the ASCII form in brackets.
    EXPECT_EQ(view.userWhitelist[1].domain, QStringLiteral("xn--mnchen-3ya.test"));
    EXPECT_EQ(view.userWhitelist[1].title, QStringLiteral("münchen.test (xn--mnchen-3ya.test)"));
    EXPECT_EQ(view.passesLine,
              QStringLiteral("Passed by the whitelist: 42 (not listed individually)"));
    ASSERT_EQ(view.records.size(), 2u);
    EXPECT_EQ(view.records[0].title, QStringLiteral("münchen.test (xn--mnchen-3ya.test)"));
    EXPECT_EQ(view.records[0].subtitle,
              QStringLiteral("2026-12-10 08:05 · Suspect · Lookup failed\n"
                             "Registered 2026-12-01\n"
                             "rdap ok · whois failed (timeout) · quad9 failed"));
    EXPECT_EQ(view.records[1].subtitle, QStringLiteral("2026-12-10 08:00 · mystery · odd_step"));
    EXPECT_TRUE(view.alerts.empty());
}

TEST(AntiPhishingPageView, TimesAreShownInTheGivenZone) {
    const QDateTime time = at("2026-12-10T23:30:00Z");
    EXPECT_EQ(recordTimeText(time, kUtc), QStringLiteral("2026-12-10 23:30"));
    // The zone is a fixed offset of 8 × 3600 = 28800 seconds, so no zone database is needed. 23:30
    // plus eight hours is 07:30 on the next day, which shows that the date moves along with the
    // hour.
    EXPECT_EQ(recordTimeText(time, QTimeZone(8 * 3600)), QStringLiteral("2026-12-11 07:30"));
}

}  // namespace
}  // namespace zorv::anti_phishing
