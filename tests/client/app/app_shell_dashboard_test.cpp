// The dashboard in the tab shell of the root window, signed in at the account service stand-in
// and driven by objectName: the page at rest and the banner of a blocked or overage account, in
// every language at the window's size.

#include <QDir>

#include "tests/client/app/app_shell_fixture.h"

namespace zorv::app {
namespace {

using testing::findItem;

class ShellDashboardTest : public testing::AppShellTest {};

TEST_F(ShellDashboardTest, DashboardNotConnectedShowsDashesAndTheLabelLeadsToTheServers) {
    startSignedIn();
    ASSERT_NE(item(QStringLiteral("vpn.powerButton")), nullptr);
    EXPECT_EQ(item(QStringLiteral("vpn.powerButton"))->width(), 196);
    EXPECT_EQ(text(QStringLiteral("dashboard.brandName")), QStringLiteral("ZORV VPN"));
    EXPECT_EQ(text(QStringLiteral("vpn.speed.upload.value")), QStringLiteral("--"));
    EXPECT_EQ(text(QStringLiteral("vpn.speed.download.value")), QStringLiteral("--"));
    EXPECT_EQ(item(QStringLiteral("vpn.speed.upload"))->property("accessibleValue").toString(),
              QStringLiteral("0 bps"));
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("dashboard.blockedBanner")), nullptr)
        << "an account in good standing has no banner";
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("secure_dns_card")), nullptr);

    // Whatever the label shows (a restored node, or the prompt to pick one), a tap leads to
    // the servers tab.
    const QString label = text(QStringLiteral("vpn.selectedServer"));
    EXPECT_FALSE(label.isEmpty());
    tap(QStringLiteral("vpn.selectedServer"));
    ASSERT_TRUE(pumpUntil([&] { return tab() == 1; }));
}

TEST_F(ShellDashboardTest, OverageAccountShowsTheAmberBannerThatOpensTheWebsite) {
    changeDemoAccount([](host::account::AccountRecord& record) { record.isOutOfData = true; });
    startSignedIn();
    QQuickItem* banner = item(QStringLiteral("dashboard.blockedBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(text(QStringLiteral("dashboard.blockedBanner")).toStdString(),
              "Data used up — overage mode: temporary servers only. Tap to visit our website.");
    EXPECT_TRUE(banner->property("amber").toBool());
    EXPECT_TRUE(banner->isEnabled());
    press(QStringLiteral("dashboard.blockedBanner"));
    ASSERT_EQ(opener_->opened.size(), 1u);
    EXPECT_TRUE(opener_->opened.front().toString().endsWith(QStringLiteral("/go/kalo")))
        << opener_->opened.front().toString().toStdString();
}

TEST_F(ShellDashboardTest, DisabledAccountShowsTheRedTappableBanner) {
    changeDemoAccount([](host::account::AccountRecord& record) { record.enabled = false; });
    startSignedIn();
    QQuickItem* banner = item(QStringLiteral("dashboard.blockedBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(text(QStringLiteral("dashboard.blockedBanner")).toStdString(),
              "This account has been disabled. Please contact support.");
    EXPECT_FALSE(banner->property("amber").toBool());
    EXPECT_TRUE(banner->isEnabled());
}

TEST_F(ShellDashboardTest, TheBannerIsClearOfTheTabBarAtTheWindowsSizeInEveryLanguage) {
    // The longest banners (two or three lines in some languages) at the size the window opens
    // with: at rest, without scrolling, the whole banner is above the floating tab bar. One
    // window per account opens in the first language and is switched through the others: a
    // language change lays the page out anew, as a start in that language does.
    struct Account {
        const char* name;
        const char* key;
        std::function<void(host::account::AccountRecord&)> change;
    };
    const Account accounts[] = {
        {"disabled", "account_disabled",
         [](host::account::AccountRecord& record) {
             record.enabled = false;
             record.isOutOfData = false;
         }},
        {"out of data", "overage_mode",
         [](host::account::AccountRecord& record) {
             record.enabled = true;
             record.isOutOfData = true;
         }},
    };
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    const auto languages = l10n::supportedLocales();
    for (const Account& account : accounts) {
        SCOPED_TRACE(account.name);
        closeApp();
        changeDemoAccount(account.change);
        startSignedIn({l10n::localeProvider.overrideWithValue(languages.front())});
        window_->resize(420, 760);  // the root window's own size
        for (const l10n::AppLocale& language : languages) {
            SCOPED_TRACE(language.tag().toStdString());
            container_->notifier(l10n::localeProvider)->setState(language);
            const QString expected = l10n::S::of(language, QString::fromLatin1(account.key));
            ASSERT_TRUE(pumpUntil(
                [&] { return text(QStringLiteral("dashboard.blockedBanner")) == expected; }))
                << text(QStringLiteral("dashboard.blockedBanner")).toStdString();
            QQuickItem* banner = item(QStringLiteral("dashboard.blockedBanner"));
            QQuickItem* bar = item(QStringLiteral("shell.bottomBar"));
            ASSERT_NE(banner, nullptr);
            ASSERT_NE(bar, nullptr);
            async::pumpEvents(std::chrono::milliseconds(300));
            const qreal bannerBottom = banner->mapToScene(QPointF(0, banner->height())).y();
            const qreal barTop = bar->mapToScene(QPointF(0, 0)).y();
            EXPECT_LE(bannerBottom, barTop) << "banner " << bannerBottom << ", bar " << barTop;
            if (!root.isEmpty()) {
                const QDir dir(root + QLatin1Char('/') + language.tag());
                ASSERT_TRUE(QDir().mkpath(dir.path()));
                const QString file = QStringLiteral("11-dashboard-banner-%1.png")
                                         .arg(QString::fromLatin1(account.name).replace(' ', '-'));
                EXPECT_TRUE(window_->grabWindow().save(dir.filePath(file)));
            }
        }
    }
}

// Pictures of the dashboard in every language for a person to look at, from one window
// switched through the languages.
TEST_F(ShellDashboardTest, ScreenshotsOfTheDashboardInEveryLanguage) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    changeDemoAccount([](host::account::AccountRecord& record) { record.isOutOfData = true; });
    const auto languages = l10n::supportedLocales();
    startSignedIn({l10n::localeProvider.overrideWithValue(languages.front())});
    window_->resize(420, 860);
    for (const l10n::AppLocale& language : languages) {
        SCOPED_TRACE(language.tag().toStdString());
        container_->notifier(l10n::localeProvider)->setState(language);
        const QString expected = l10n::S::of(language, QStringLiteral("overage_mode"));
        ASSERT_TRUE(pumpUntil(
            [&] { return text(QStringLiteral("dashboard.blockedBanner")) == expected; }));
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        async::pumpEvents(std::chrono::milliseconds(500));
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath(QStringLiteral("10-dashboard.png"))));
    }
}

}  // namespace
}  // namespace zorv::app
