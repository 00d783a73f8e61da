// The developer-mode page, opened from its settings row over the tab shell of the root window
// and driven by objectName: the switch with its confirmation, and the experimental features.

#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/developer_mode/pages/developer_mode_view.h"
#include "tests/client/features/settings/pages/pushed_page_fixture.h"

namespace zorv::developer {
namespace {

// Checks the helpers behind the rows and the switch directly, with no window or fixture, so a
// failure here points at the text or rule itself and not at the QML.
TEST(DeveloperModeView, FeatureRowsTellTheirPlatformsAndWhetherTheyOpenAPage) {
    const l10n::AppLocale english{QStringLiteral("en"), {}, {}};
    EXPECT_EQ(featureSubtitle(kDnsOnlyModeFeature, english),
              QStringLiteral("Encrypts DNS lookups (DoH) without connecting to a VPN node. iOS "
                             "17+.\nPlatforms: iOS"));
    // A copy of the iOS-only feature with a wider mask. The mask is built in the order Windows,
    // Android, macOS, iOS, yet the expected text runs Android / iOS / macOS / Windows, so the
    // label order must not depend on the order the platforms were given in.
    ExperimentalFeature everywhere = kDnsOnlyModeFeature;
    everywhere.platformMask = ExperimentalFeature::maskOf(
        {AppPlatform::windows, AppPlatform::android, AppPlatform::macos, AppPlatform::ios});
    EXPECT_EQ(featurePlatformLabels(everywhere), QStringLiteral("Android / iOS / macOS / Windows"));
    EXPECT_TRUE(featureHasPage(kAntiPhishingAlertsFeature));
    EXPECT_FALSE(featureHasPage(kDnsOnlyModeFeature));
    // Of these three argument pairs just (true, false) leaves the switch usable: a false first
    // argument or a true second one is enough to disable it.
    EXPECT_FALSE(developerSwitchEnabled(false, false));
    EXPECT_FALSE(developerSwitchEnabled(true, true));
    EXPECT_TRUE(developerSwitchEnabled(true, false));
}

constexpr const char* kDialog = "developerMode.confirmDialog";

class DeveloperModePageTest : public settings::testing::PushedPageTest {
protected:
    // Opens the page through its settings row.
    void openPage() {
        // The entry row is wrapped in a bare page of its own, so the test reaches the developer
        // page by pressing the row, as a user would, and checks that navigation on the way.
        ASSERT_NE(push("Page { objectName: \"test.advanced\"; property string route; DeveloperModeEntry { width: parent.width } }",
                       QStringLiteral("test.advanced")),
                  nullptr);
        EXPECT_EQ(item(QStringLiteral("developerMode.entry"))->property("title").toString(),
                  QStringLiteral("Developer Mode"));
        press(QStringLiteral("developerMode.entry"));
        ASSERT_NE(item(QStringLiteral("developerMode.page")), nullptr);
        // Callers tap the switch straight after this, so the helper waits for the page to settle
        // and the switch to become enabled. A failed ASSERT in here leaves just the helper, not
        // the calling test.
        ASSERT_TRUE(pumpUntil([&] { return settled() && switchItem()->isEnabled(); }));
    }
    QQuickItem* switchItem() { return item(QStringLiteral("developerMode.switch")); }
    bool switchOn() { return switchItem()->property("checked").toBool(); }
    // Three outcomes matter: nullopt means that nothing was ever written, which the tests tell
    // apart from a stored false.
    std::optional<bool> stored() {
        return preferences_->getBool(QString::fromLatin1(kDeveloperModePreference));
    }
};

TEST_F(DeveloperModePageTest, SwitchingOnAsksAndOnlyAConfirmationWrites) {
    startSignedIn();
    openPage();
    EXPECT_FALSE(switchOn());
    EXPECT_EQ(text(QStringLiteral("developerMode.features")), QStringLiteral("EXPERIMENTAL FEATURES"));

    // Cancel, then a dismissal: the switch stays off and nothing is written.
    for (const char* way : {"cancel", "dismiss"}) {
        SCOPED_TRACE(way);
        tap(QStringLiteral("developerMode.switch"));
        ASSERT_TRUE(dialogShown(kDialog));
        EXPECT_FALSE(switchItem()->isEnabled()) << "disabled while the confirmation is open";
        EXPECT_FALSE(switchOn());
        // The comparison goes through std::string because `way` is a char pointer, and == on two
        // pointers would compare addresses instead of text.
        if (std::string(way) == "cancel")
            click(kDialog, "developerMode.confirmDialog.cancel");
        else
            QMetaObject::invokeMethod(openDialog(kDialog), "close");
        ASSERT_TRUE(dialogGone(kDialog));
        // The switch is enabled again some time after the dialog has gone, so this is polled. The
        // second round of the loop also needs it, as its tap has to open the dialog anew.
        EXPECT_TRUE(pumpUntil([&] { return switchItem()->isEnabled(); }));
        EXPECT_FALSE(switchOn());
        // Expecting nullopt is stricter than expecting false: a cancel that wrote false would
        // leave the switch looking right and still fail here.
        EXPECT_EQ(stored(), std::nullopt);
    }

    tap(QStringLiteral("developerMode.switch"));
    ASSERT_TRUE(dialogShown(kDialog));
    EXPECT_EQ(openDialog(kDialog)->property("title").toString(),
              QStringLiteral("Enable Developer Mode?"));
    click(kDialog, "developerMode.confirmDialog.confirm");
    // Comparing the optional with true fails for nullopt as well as for false, so the wait ends
    // when the confirmed value has really reached the store.
    ASSERT_TRUE(pumpUntil([&] { return stored() == true; }));
    EXPECT_TRUE(pumpUntil([&] { return switchOn() && switchItem()->isEnabled(); }));
}

TEST_F(DeveloperModePageTest, SwitchingOffWritesWithoutAsking) {
    // The preference is stored before the app starts, so the page's first read already finds it
    // on.
    preferences_->setBool(QString::fromLatin1(kDeveloperModePreference), true);
    startSignedIn();
    openPage();
    ASSERT_TRUE(pumpUntil([&] { return switchOn(); }));
    tap(QStringLiteral("developerMode.switch"));
    // The value goes from true to false here, so this wait can't be satisfied by a missing entry:
    // the tap has to write an explicit false.
    ASSERT_TRUE(pumpUntil([&] { return stored() == false; }));
    EXPECT_FALSE(switchOn());
    EXPECT_EQ(openDialog(kDialog), nullptr);
}

TEST_F(DeveloperModePageTest, OnlyTheAntiPhishingRowOpensAPageWhateverTheSwitch) {
    startSignedIn();
    openPage();
    QQuickItem* dnsOnly = item(QStringLiteral("experimental_feature_dns_only_mode"));
    ASSERT_NE(dnsOnly, nullptr);
    EXPECT_EQ(dnsOnly->property("title").toString(), QStringLiteral("DNS-only mode"));
    // Just the ending is compared, because the full subtitle is already checked against
    // featureSubtitle() in the first test.
    EXPECT_TRUE(dnsOnly->property("subtitle").toString().endsWith(QStringLiteral("\nPlatforms: iOS")));
    EXPECT_EQ(dnsOnly->property("trailing").toString(), QStringLiteral("none"));
    tap(QStringLiteral("experimental_feature_dns_only_mode"));
    // No event marks a page that doesn't open, so the test turns the loop for a fixed 200 ms to
    // give a wrong navigation time to show up.
    async::pumpEvents(std::chrono::milliseconds(200));
    EXPECT_TRUE(settled());
    EXPECT_NE(app::testing::findItem(window_->contentItem(), QStringLiteral("developerMode.page")),
              nullptr);
    EXPECT_EQ(app::testing::findItem(window_->contentItem(), QStringLiteral("antiPhishing.page")),
              nullptr);

    QQuickItem* antiPhishing = item(QStringLiteral("experimental_feature_anti_phishing_alerts"));
    ASSERT_NE(antiPhishing, nullptr);
    EXPECT_EQ(antiPhishing->property("trailing").toString(), QStringLiteral("chevron"));
    // Makes the point of the second half explicit: the switch is still off when the row is tapped,
    // so the page must open without developer mode.
    ASSERT_FALSE(switchOn());
    tap(QStringLiteral("experimental_feature_anti_phishing_alerts"));
    ASSERT_NE(item(QStringLiteral("antiPhishing.page")), nullptr);
    EXPECT_EQ(text(QStringLiteral("antiPhishing.page.title")),
              QStringLiteral("Anti-phishing alerts"));
    EXPECT_EQ(stored(), std::nullopt);
}

// Pictures of the page and its confirmation in every language for a person to look at.
TEST_F(DeveloperModePageTest, ScreenshotsInEveryLanguage) {
    if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR"))
        GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    startSignedIn();
    window_->resize(420, 860);
    openPage();
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        speak(language);
        save(language, "55-developer-mode");
        tap(QStringLiteral("developerMode.switch"));
        ASSERT_TRUE(dialogShown(kDialog));
        save(language, "56-developer-mode-confirm");
        // The dialog is cancelled, not confirmed, so the switch stays off for the next language.
        // With the switch on, the next tap would turn it off without asking and no dialog would
        // appear to photograph.
        click(kDialog, "developerMode.confirmDialog.cancel");
        ASSERT_TRUE(dialogGone(kDialog));
        ASSERT_TRUE(pumpUntil([&] { return switchItem()->isEnabled(); }));
        tap(QStringLiteral("experimental_feature_anti_phishing_alerts"));
        // The anti-phishing page's own test takes its pictures.
        ASSERT_NE(item(QStringLiteral("antiPhishing.page")), nullptr);
        ASSERT_TRUE(pumpUntil([&] { return settled(); }));
        // One developer page serves the whole loop, so the anti-phishing page has to be popped,
        // and be gone, before the next language is spoken and pictured.
        state()->popPage();
        ASSERT_TRUE(gone(QStringLiteral("antiPhishing.page")));
    }
}

}  // namespace
}  // namespace zorv::developer
