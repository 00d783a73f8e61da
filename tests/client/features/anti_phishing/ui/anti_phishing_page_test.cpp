// The anti-phishing page in an offscreen window, driven by objectName: the unavailable form
// under this build's macOS identity, and under iOS 17 with developer mode on the store's
// alerts, lists, user list and records, the actions (one at a time), the notification prompts
// and the lifecycle. The plain build saves its pictures in five languages.

#include "tests/client/features/anti_phishing/ui/anti_phishing_test_window.h"

#include "client/features/anti_phishing/pages/anti_phishing_page_controller.h"

namespace zorv::anti_phishing {
namespace {

using namespace std::chrono_literals;
using test_window::AntiPhishingWindowTest;
using test_window::FakeNativeHost;
using test_window::Reply;

// Fixture for the page itself. What openWindow() reads once, such as useIos17(), has to be set
// before openPage(), while the permission word and the served lists may still change while the
// page is up.
class AntiPhishingPageTest : public AntiPhishingWindowTest {
protected:
    // The controller is looked up by type under the window and set to UTC, because the expected
    // texts carry clock times such as 07:40 that would shift with the machine's zone. A failed
    // assertion here leaves only this helper, so the test body still runs on.
    void openPage() {
        openWindow("AntiPhishingPage {}");
        auto* controller = window->findChild<AntiPhishingPageController*>();
        ASSERT_NE(controller, nullptr);
        controller->setTimeZone(QTimeZone::utc());
    }
    // Gives the objectName of an alert tile. Its parts hang on the same name with a dot, as in
    // ".title", ".subtitle", ".acknowledge" and ".add". The domain is the stored ASCII form, so an
    // internationalised one is asked for as "xn--...".
    QString alertKey(const char* domain) {
        return QStringLiteral("anti_phishing_alert_") + QString::fromLatin1(domain);
    }
    // Null when the tile has no such button, which is how the tests see that an action is no
    // longer offered. Check for null before calling anything on the result, unless an earlier wait
    // has shown the tile.
    QQuickItem* alertButton(const char* domain, const char* which) {
        return item(alertKey(domain) + QLatin1Char('.') + QString::fromLatin1(which));
    }
    // The domain comes from fillStore(), so this is a sign that the records have been read. In a
    // test that leaves the store empty it stays false and a wait on it runs out.
    bool pageShowsData() { return item("anti_phishing_alert_bank-verify.example") != nullptr; }
};

// The store is filled on purpose. With records, lists and a user list on disk, the empty sections
// below show that the page did not read them, not that there was nothing to read.
TEST_F(AntiPhishingPageTest, MacIdentityShowsTheUnavailableFormAndTouchesNothing) {
    fillStore();
    // Taken after the store is filled and before the page opens, so a key added by the page, even
    // while loading, makes the comparison at the end fail.
    const QStringList keysBefore = preferences->keys();
    openPage();
    ASSERT_TRUE(pump([&] { return item("anti_phishing_switch") != nullptr; }));
    settle();

    EXPECT_EQ(text("antiPhishing.page.title"), english("ap_title"));
    EXPECT_FALSE(checked("anti_phishing_switch"));
    EXPECT_FALSE(enabled("anti_phishing_switch"));
    EXPECT_EQ(text("anti_phishing_switch.subtitle"),
              english("ap_intro") + u'\n' + english("ap_requires_ios17"));
    EXPECT_EQ(text("anti_phishing_blocklist_status.subtitle"), english("ap_list_missing"));
    EXPECT_EQ(text("anti_phishing_whitelist_status.subtitle"), english("ap_list_missing"));
    EXPECT_FALSE(enabled("antiPhishing.update"));
    EXPECT_EQ(text("antiPhishing.suspiciousEmpty"), english("ap_suspicious_empty"));
    EXPECT_EQ(text("antiPhishing.userWhitelistEmpty"), english("ap_user_whitelist_empty"));
    EXPECT_EQ(text("antiPhishing.recordsEmpty"), english("ap_records_empty"));
    for (const char* absent : {"anti_phishing_idn_switch", "anti_phishing_notifications_off",
                               "antiPhishing.passes", "anti_phishing_alert_bank-verify.example"})
        EXPECT_EQ(item(absent), nullptr) << absent;

    // A flip that slips through and a list check do nothing either.
    flip("anti_phishing_switch");
    press("antiPhishing.update");
    settle();
    EXPECT_FALSE(checked("anti_phishing_switch"));
    // The fake host would answer this method with the scratch directory, so a count of zero means
    // the page never asked for it.
    EXPECT_EQ(callsOf("antiPhishingDirectory"), 0u) << "no store is opened on this build";
    EXPECT_EQ(callsOf("antiPhishingReload"), 0u);
    // fetchFrom() notes the address before it does anything else, so even a download that failed
    // would leave an entry here.
    EXPECT_TRUE(lists->fetched.empty());
    EXPECT_EQ(preferences->keys(), keysBefore) << "no preference is written";
    // fillStore() does not write this file and storeFile() gives empty bytes for an absent one, so
    // empty here means that no acknowledgement was stored.
    EXPECT_EQ(storeFile("acknowledged.json"), QByteArray());
}

// The steps build on each other: acknowledge one alert, add another domain to the user's list,
// remove it again, then append a record. A step moved elsewhere starts from a different store and
// needs other expectations.
TEST_F(AntiPhishingPageTest, IosShowsTheStoreAndActsOnAlerts) {
    useIos17();
    fillStore();
    // Stored before the page opens, so it comes up switched on and the permission prompts of
    // switching on stay out of this test.
    preferences->setBool(QString::fromLatin1(kAntiPhishingEnabledPreference), true);
    openPage();
    ASSERT_TRUE(pump([&] { return pageShowsData(); }));

    EXPECT_TRUE(checked("anti_phishing_switch"));
    EXPECT_TRUE(enabled("anti_phishing_switch"));
    EXPECT_EQ(text("anti_phishing_switch.subtitle"), english("ap_intro"));
    // No value for this switch is stored by the test, so it also shows that the switch is on by
    // default.
    EXPECT_TRUE(checked("anti_phishing_idn_switch"));
    EXPECT_EQ(item("anti_phishing_notifications_off"), nullptr) << "notifications are allowed";
    // The 2 is the manifest's own "count" field. No blocklist entries are written to the store
    // that it could be counted from.
    EXPECT_EQ(text("anti_phishing_blocklist_status.subtitle"),
              QStringLiteral("Version 2027.01.14 · 2 entries"));
    // The 3 is the length of "domains" in the allow list. The one entry under
    // "age_exempt_suffixes" is not counted, or the text would say 4.
    EXPECT_EQ(text("anti_phishing_whitelist_status.subtitle"),
              QStringLiteral("Version 2027-01-14 · 3 entries"));
    EXPECT_EQ(text("antiPhishing.passes"),
              QStringLiteral("Passed by the whitelist: 12 (not listed individually)"));

    // Three alerts: the newest of the repeated domain, the decoded one, the older step's label.
    EXPECT_EQ(text(alertKey("paypa1-login.example") + QStringLiteral(".subtitle")),
              QStringLiteral("2027-01-15 07:40 · Newly registered domain · Unread"));
    EXPECT_EQ(text(alertKey("xn--mnchen-3ya.example") + QStringLiteral(".title")),
              QStringLiteral("münchen.example (xn--mnchen-3ya.example)"));
    // The record holds the step word "tw165", which shares its label with "blocklist".
    EXPECT_EQ(text(alertKey("bank-verify.example") + QStringLiteral(".subtitle")),
              QStringLiteral("2027-01-15 07:10 · On the scam-site blocklist · Unread"));
    EXPECT_EQ(item("anti_phishing_alert_shop.example"), nullptr) << "a passed check is no alert";
    // Records are numbered from 0 in the order of the file and are not merged by domain. Both
    // entries of the repeated domain keep a number, so the passed check on the fifth line is
    // record 4, although there are only four domains.
    EXPECT_EQ(text("antiPhishing.record.0.subtitle"),
              QStringLiteral("2027-01-15 07:40 · Alerted · Newly registered domain\n"
                             "Registered 2027-01-12\nrdap ok"));
    // This record has no registration date, so that line is left out and the lookups follow at
    // once. A failed lookup shows its error in brackets.
    EXPECT_EQ(text("antiPhishing.record.4.subtitle"),
              QStringLiteral("2027-01-15 07:00 · Passed · Domain age OK\n"
                             "whois failed (timeout) · rdap ok"));
    EXPECT_EQ(text("antiPhishing.userWhitelist.trusted.example.title"),
              QStringLiteral("trusted.example"));

    // "Got it": read, without the button, stored to the second.
    press(alertKey("paypa1-login.example") + QStringLiteral(".acknowledge"));
    // The press only starts the action, so the test waits for the button to go before it looks at
    // the label and the file.
    ASSERT_TRUE(
        pump([&] { return alertButton("paypa1-login.example", "acknowledge") == nullptr; }));
    EXPECT_TRUE(text(alertKey("paypa1-login.example") + QStringLiteral(".subtitle"))
                    .endsWith(english("ap_read")));
    // The stored value is the time of the alert, 07:40, and not the clock's 08:00. A later alert
    // of the same domain can then be told from the one that was read.
    EXPECT_TRUE(storeFile("acknowledged.json")
                    .contains(R"("paypa1-login.example":"2027-01-15T07:40:00Z")"));

    // Added to the user's list: no more "Add to whitelist", a tile of its own, a reload asked.
    const std::size_t reloads = callsOf("antiPhishingReload");
    press(alertKey("bank-verify.example") + QStringLiteral(".add"));
    ASSERT_TRUE(
        pump([&] { return item("antiPhishing.userWhitelist.bank-verify.example") != nullptr; }));
    EXPECT_EQ(alertButton("bank-verify.example", "add"), nullptr);
    // Trusting a domain does not mark its alert as read, so this button has to stay.
    EXPECT_NE(alertButton("bank-verify.example", "acknowledge"), nullptr);
    EXPECT_TRUE(pump([&] { return callsOf("antiPhishingReload") > reloads; }));

    // And removed again.
    press("antiPhishing.userWhitelist.bank-verify.example.remove");
    ASSERT_TRUE(
        pump([&] { return item("antiPhishing.userWhitelist.bank-verify.example") == nullptr; }));
    EXPECT_NE(alertButton("bank-verify.example", "add"), nullptr);
    // Compared byte for byte: the page writes the same compact JSON that fillStore() used, so
    // adding and then removing a domain brings back the starting content exactly.
    EXPECT_EQ(storeFile("user-whitelist.json"),
              QByteArray(R"({"version":1,"domains":["trusted.example"]})"));

    // A new check the native side recorded shows after the list is pulled down.
    QFile records(storeDir + QStringLiteral("/records.jsonl"));
    // One JSON object per line, added at the end. The file is closed before the page looks again
    // because QFile buffers its writes, and an unflushed line would not be seen.
    ASSERT_TRUE(records.open(QIODevice::Append));
    records.write(
        R"({"time":"2027-01-15T07:50:00Z","domain":"new.example","result":"alerted","step":"quad9"})"
        "\n");
    records.close();
    settle();
    // The page does not notice the changed file by itself. Without this check the wait below could
    // pass for a reason other than the pull.
    EXPECT_EQ(item("anti_phishing_alert_new.example"), nullptr);
    QQuickItem* list = item("antiPhishing.list");
    ASSERT_NE(list, nullptr);
    // The pull is imitated in two steps: the list is moved 100 above its top, then the end of the
    // drag is signalled by name. The position has to be set first, so that the list is still
    // pulled down when the drag ends.
    list->setProperty("contentY", -100);
    QMetaObject::invokeMethod(list, "dragEnded");
    ASSERT_TRUE(pump([&] { return item("anti_phishing_alert_new.example") != nullptr; }));
}

// The check is kept running by the held downloads, which gives a steady busy state to press into.
TEST_F(AntiPhishingPageTest, OneActionAtATime) {
    useIos17();
    fillStore();
    preferences->setBool(QString::fromLatin1(kAntiPhishingEnabledPreference), true);
    openPage();
    ASSERT_TRUE(pump([&] { return pageShowsData(); }));

    // The list check waits on its downloads; meanwhile every other press is dropped.
    lists->held = true;
    press("antiPhishing.update");
    // The address is noted before the download waits, so a first entry means the check is under
    // way and cannot end before release().
    ASSERT_TRUE(pump([&] { return !lists->fetched.empty(); }));
    EXPECT_FALSE(enabled("antiPhishing.update"));
    EXPECT_FALSE(enabled("anti_phishing_switch"));
    EXPECT_FALSE(alertButton("bank-verify.example", "acknowledge")->isEnabled());
    press(alertKey("bank-verify.example") + QStringLiteral(".acknowledge"));
    press(alertKey("bank-verify.example") + QStringLiteral(".add"));
    press("antiPhishing.update");
    settle();
    // Counted while the first check is still held. A press that had been queued instead of dropped
    // would start its downloads after the release and raise the number.
    const std::size_t fetches = lists->fetched.size();
    EXPECT_EQ(storeFile("acknowledged.json"), QByteArray());
    EXPECT_EQ(storeFile("user-whitelist.json"),
              QByteArray(R"({"version":1,"domains":["trusted.example"]})"));

    // Nothing is served: the check fails and says so; then the page takes actions again.
    lists->release();
    ASSERT_TRUE(pump([&] { return lastSnack() == english("ap_lists_failed"); }));
    EXPECT_EQ(lists->fetched.size(), fetches) << "the second check never ran";
    // The message alone does not show that the page is free again, and a press while it is busy is
    // dropped. The wait on the button has to come before the next press.
    ASSERT_TRUE(pump([&] { return enabled("antiPhishing.update"); }));
    press(alertKey("bank-verify.example") + QStringLiteral(".acknowledge"));
    ASSERT_TRUE(pump([&] { return alertButton("bank-verify.example", "acknowledge") == nullptr; }));
}

// No records are needed here: the tile depends on the main switch being on and on the permission
// word.
TEST_F(AntiPhishingPageTest, NotificationsOffTileOpensTheSettingsAndTheForegroundReadsAgain) {
    useIos17();
    preferences->setBool(QString::fromLatin1(kAntiPhishingEnabledPreference), true);
    authorization = "settings_required";
    openPage();
    ASSERT_TRUE(pump([&] { return item("anti_phishing_notifications_off") != nullptr; }));

    // Changed before the press because the fake host reads the word at the moment of each call. By
    // the time the settings call is answered, the permission is already there.
    authorization = "ready";
    const std::size_t reads = callsOf("getControlErrorNotificationAuthorization");
    press("anti_phishing_notifications_off.open");
    ASSERT_TRUE(pump([&] { return item("anti_phishing_notifications_off") == nullptr; }));
    EXPECT_EQ(callsOf("openControlErrorNotificationSettings"), 1u);
    // Exactly one more read: after opening the settings the page asks for the permission again,
    // once.
    EXPECT_EQ(callsOf("getControlErrorNotificationAuthorization"), reads + 1);

    // Back from the system settings with notifications off again.
    authorization = "settings_required";
    // Leaving and coming back are both reported, so the resume follows another state, as it does
    // when a user returns from the system settings.
    lifecycle->report(sys::LifecycleState::Inactive);
    lifecycle->report(sys::LifecycleState::Resumed);
    ASSERT_TRUE(pump([&] { return item("anti_phishing_notifications_off") != nullptr; }));

    // A closed page no longer reads.
    delete window;
    // The fixture keeps this raw pointer and TearDown() still runs, so it must not point at the
    // deleted window. The provider container stays alive, which leaves the closed page as the only
    // thing that changed.
    window = nullptr;
    settle();
    // Taken after settling, so a read that was already on its way is not mistaken for a new one.
    const std::size_t afterClose = callsOf("getControlErrorNotificationAuthorization");
    lifecycle->report(sys::LifecycleState::Resumed);
    settle();
    EXPECT_EQ(callsOf("getControlErrorNotificationAuthorization"), afterClose);
}

TEST_F(AntiPhishingPageTest, SwitchingOnAsksFirstAndSwitchingOffClears) {
    useIos17();
    // The key is a piece of the address. An address that does not contain it still gets a 404.
    lists->bodies[QString::fromLatin1(kWhitelistPath)] = test_window::kWhitelistJson;
    authorization = "not_determined";
    openPage();
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    EXPECT_EQ(item("anti_phishing_idn_switch"), nullptr);

    // "Not now": nothing is requested and the switch stays off.
    flip("anti_phishing_switch");
    ASSERT_TRUE(pump([&] { return dialog("antiPhishing.requestDialog") != nullptr; }));
    QObject* ask = dialog("antiPhishing.requestDialog");
    EXPECT_EQ(ask->property("title").toString(), english("ap_notify_title"));
    EXPECT_EQ(ask->property("body").toString(), english("ap_notify_request_body"));
    answer("antiPhishing.requestDialog", QStringLiteral("antiPhishing.requestDialog.cancel"));
    // Waiting for the switch to be enabled makes sure the cancelled action has ended. A flip made
    // sooner would be dropped.
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    EXPECT_FALSE(checked("anti_phishing_switch"));
    EXPECT_EQ(callsOf("requestControlErrorNotificationAuthorization"), 0u);

    // "Continue", the system grants it, the allow list downloads: on.
    host.on(vpn::kVpnBridgeChannel, "requestControlErrorNotificationAuthorization",
            [this](const FakeNativeHost::Call&) {
                authorization = "ready";
                return Reply::value("ready");
            });
    flip("anti_phishing_switch");
    answer("antiPhishing.requestDialog", QStringLiteral("antiPhishing.requestDialog.confirm"));
    // The second switch is waited for too, as it appears only when the main one is on and its own
    // value has been loaded.
    ASSERT_TRUE(
        pump([&] { return checked("anti_phishing_switch") && item("anti_phishing_idn_switch"); }));
    EXPECT_EQ(callsOf("requestControlErrorNotificationAuthorization"), 1u);
    EXPECT_EQ(preferences->getBool(QString::fromLatin1(kAntiPhishingEnabledPreference)), true);
    ASSERT_TRUE(pump([&] {
        return text("anti_phishing_whitelist_status.subtitle") ==
               QStringLiteral("Version 2027-01-14 · 3 entries");
    }));

    // Off: the switch goes off and the store keeps only its lists.
    writeStoreFile("user-whitelist.json", R"({"version":1,"domains":["trusted.example"]})");
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    flip("anti_phishing_switch");
    ASSERT_TRUE(
        pump([&] { return !checked("anti_phishing_switch") && enabled("anti_phishing_switch"); }));
    EXPECT_EQ(preferences->getBool(QString::fromLatin1(kAntiPhishingEnabledPreference)), false);
    // Empty bytes stand for a removed file as well as an emptied one, so the test accepts either
    // way of clearing.
    EXPECT_TRUE(pump([&] { return storeFile("user-whitelist.json").isEmpty(); }));
    EXPECT_FALSE(storeFile("whitelist.json").isEmpty());
}

// No list is served and the permission is already "ready", so no dialog comes in between and the
// flip leads straight to the failing download.
TEST_F(AntiPhishingPageTest, AWhitelistThatCannotBeHadIsAMessage) {
    useIos17();
    openPage();
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    flip("anti_phishing_switch");
    ASSERT_TRUE(pump([&] { return lastSnack() == english("ap_whitelist_failed"); }));
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    EXPECT_FALSE(checked("anti_phishing_switch"));
}

// With this word there is nothing to ask the system for, so the page shows a notice with a single
// button and the request method is never called.
TEST_F(AntiPhishingPageTest, AnUnavailablePermissionIsANotice) {
    useIos17();
    authorization = "unavailable";
    openPage();
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    flip("anti_phishing_switch");
    ASSERT_TRUE(pump([&] { return dialog("antiPhishing.unavailableDialog") != nullptr; }));
    EXPECT_EQ(dialog("antiPhishing.unavailableDialog")->property("body").toString(),
              english("ap_notify_unavailable_body"));
    answer("antiPhishing.unavailableDialog", QStringLiteral("antiPhishing.unavailableDialog.ok"));
    ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    EXPECT_FALSE(checked("anti_phishing_switch"));
    EXPECT_EQ(callsOf("requestControlErrorNotificationAuthorization"), 0u);
}

// Pictures for a person to look at: the page as this build shows it, and further states under
// the iOS identity.
TEST_F(AntiPhishingPageTest, ScreenshotsInEveryLanguage) {
    if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR"))
        GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    openPage();
    // The window exists only once the page is open, so the size cannot be set earlier.
    window->resize(420, 1000);
    ASSERT_TRUE(pump([&] { return item("antiPhishing.recordsEmpty") != nullptr; }));
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        speak(language);
        save(language, "57-anti-phishing.png");
    }
}

TEST_F(AntiPhishingPageTest, IosScreenshotsInEveryLanguage) {
    if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR"))
        GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    useIos17();
    fillStore();
    // The time equals that alert's own 07:10, which makes it read, so the pictures show read and
    // unread alerts side by side.
    writeStoreFile("acknowledged.json",
                   R"({"version":1,"domains":{"bank-verify.example":"2027-01-15T07:10:00Z"}})");
    preferences->setBool(QString::fromLatin1(kAntiPhishingEnabledPreference), true);
    authorization = "settings_required";
    openPage();
    window->resize(420, 1000);
    ASSERT_TRUE(pump([&] { return pageShowsData() && item("anti_phishing_notifications_off"); }));
    auto* list = qobject_cast<QQuickItem*>(item("antiPhishing.list"));
    ASSERT_NE(list, nullptr);
    const auto languages = l10n::supportedLocales();
    for (const l10n::AppLocale& language : languages) {
        speak(language);
        // The previous language left the list scrolled to its end, so each round goes back to the
        // top first.
        list->setProperty("contentY", 0);
        save(language, "64-anti-phishing-alerts.png");
        // Worked out anew for each language, since longer texts make a taller list. With a content
        // height of 1800 in a list 900 high the offset is 900; with 700 it would be -200, which
        // the next line raises to 0.
        const qreal bottom = list->property("contentHeight").toReal() - list->height();
        list->setProperty("contentY", std::max<qreal>(0, bottom));
        save(language, "65-anti-phishing-records.png");
    }
    // Switched off, the prompts of switching on again.
    list->setProperty("contentY", 0);
    // Done once for all languages: every prompt below ends with the switch still off, so each
    // round starts from the same state.
    flip("anti_phishing_switch");
    ASSERT_TRUE(
        pump([&] { return !checked("anti_phishing_switch") && enabled("anti_phishing_switch"); }));
    for (const l10n::AppLocale& language : languages) {
        speak(language);
        // The page asks for the permission when the switch is flipped, so changing the word
        // between flips brings up the other dialog without opening the page again.
        authorization = "not_determined";
        flip("anti_phishing_switch");
        ASSERT_TRUE(pump([&] { return dialog("antiPhishing.requestDialog") != nullptr; }));
        save(language, "66-anti-phishing-permission.png");
        answer("antiPhishing.requestDialog", QStringLiteral("antiPhishing.requestDialog.cancel"));
        ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
        authorization = "unavailable";
        flip("anti_phishing_switch");
        ASSERT_TRUE(pump([&] { return dialog("antiPhishing.unavailableDialog") != nullptr; }));
        save(language, "67-anti-phishing-permission-unavailable.png");
        answer("antiPhishing.unavailableDialog",
               QStringLiteral("antiPhishing.unavailableDialog.ok"));
        // The next round flips the same switch, and a flip while the page is busy would be lost.
        ASSERT_TRUE(pump([&] { return enabled("anti_phishing_switch"); }));
    }
}

}  // namespace
}  // namespace zorv::anti_phishing
