// The tab shell and the dashboard in the root window (Parts 4.102, 4.120), signed in at the
// account service stand-in and driven by objectName. The overage monitor is a stand-in whose
// counter the test moves.

#include <QSignalSpy>

#include "client/core/active_tab_provider.h"
#include "client/features/subscription/providers/overage_monitor_provider.h"
#include "platform/async/spawn.h"
#include "tests/client/app/root_window_fixture.h"

namespace zorv::app {
namespace {

using testing::findItem;

// The overage monitor without its polling: the counter moves only when the test says.
class CounterOverageMonitor final : public subscription::OverageMonitor {
public:
    void raise(int value) { setState(value); }

protected:
    int build(providers::Ref&) override { return 0; }
};

class AppShellTest : public testing::RootWindowTest {
protected:
    // Signed in with the demo account (changed first by `change`), on "/home".
    void startSignedIn(std::vector<providers::Override> extra = {}) {
        acceptDisclosureEarlier();
        preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
        seedStoredSession();
        overage_ = std::make_shared<CounterOverageMonitor>();  // one per container
        extra.push_back(subscription::overageMonitorProvider.overrideWith(
            [monitor = overage_]() -> std::shared_ptr<subscription::OverageMonitor> {
                return monitor;
            }));
        startApp(QStringLiteral("en-US"), std::move(extra));
        ASSERT_TRUE(reach(QStringLiteral("/home")));
        ASSERT_NE(item(QStringLiteral("dashboard.page")), nullptr);
    }
    int tab() { return container_->read(core::activeTabProvider); }
    QObject* dialog(const char* name) {
        return engine_->rootObjects().front()->findChild<QObject*>(QString::fromLatin1(name));
    }

    std::shared_ptr<CounterOverageMonitor> overage_ = std::make_shared<CounterOverageMonitor>();
};

TEST_F(AppShellTest, TheBarSwitchesTabsAndEveryPageKeepsLiving) {
    startSignedIn();
    EXPECT_EQ(tab(), 0);
    QQuickItem* dashboard = item(QStringLiteral("dashboard.page"));
    for (const char* name : {"nav.home", "nav.servers", "nav.settings"}) {
        QQuickItem* navItem = item(QString::fromLatin1(name));
        ASSERT_NE(navItem, nullptr) << name;
        EXPECT_EQ(navItem->property("selected").toBool(), std::string(name) == "nav.home") << name;
    }
    EXPECT_EQ(text(QStringLiteral("nav.home")), QStringLiteral("Home"));
    EXPECT_EQ(text(QStringLiteral("nav.servers")), QStringLiteral("Servers"));
    EXPECT_EQ(text(QStringLiteral("nav.settings")), QStringLiteral("Settings"));

    tap(QStringLiteral("nav.servers"));
    ASSERT_TRUE(pumpUntil([&] { return tab() == 1; }));
    EXPECT_NE(item(QStringLiteral("serverList.page")), nullptr);
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("dashboard.page")), nullptr);
    EXPECT_TRUE(item(QStringLiteral("nav.servers"))->property("selected").toBool());

    tap(QStringLiteral("nav.settings"));
    ASSERT_TRUE(pumpUntil([&] { return tab() == 2; }));
    EXPECT_NE(item(QStringLiteral("settings.page")), nullptr);
    EXPECT_EQ(text(QStringLiteral("settings.email.value")), email());

    // Another screen sets the tab: the shell follows.
    container_->notifier(core::activeTabProvider)->setState(0);
    ASSERT_NE(item(QStringLiteral("dashboard.page")), nullptr);
    EXPECT_EQ(item(QStringLiteral("dashboard.page")), dashboard) << "the page is kept, not rebuilt";
}

TEST_F(AppShellTest, OverageNoticeOnlyWhenTheCounterRises) {
    startSignedIn();
    QObject* notice = dialog("shell.overageDialog");
    ASSERT_NE(notice, nullptr);
    QSignalSpy shown(notice, SIGNAL(aboutToShow()));
    async::pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(shown.count(), 0) << "the first value shows nothing";

    overage_->raise(1);
    ASSERT_TRUE(pumpUntil([&] { return notice->property("opened").toBool(); }));
    EXPECT_EQ(shown.count(), 1);
    QQuickItem* ok = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        ok = notice->findChild<QQuickItem*>(QStringLiteral("shell.overageDialog.ok"));
        return ok != nullptr;
    }));
    QMetaObject::invokeMethod(ok, "clicked");
    ASSERT_TRUE(pumpUntil([&] { return !notice->property("visible").toBool(); }));

    overage_->raise(0);  // a fall
    overage_->raise(0);  // equal
    async::pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(shown.count(), 1);
    overage_->raise(1);
    ASSERT_TRUE(pumpUntil([&] { return shown.count() == 2; }));
}

TEST_F(AppShellTest, SigningOutOnTheServersTabLeavesHomeOnceForTheStart) {
    startSignedIn();
    QSignalSpy navigations(state(), &RootViewState::navigationRequested);
    tap(QStringLiteral("nav.servers"));
    ASSERT_TRUE(pumpUntil([&] { return tab() == 1; }));

    async::spawn("Test", notifier()->logout());
    // Sign-out clears the disclosure acceptance: the splash leads to the disclosure page.
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    EXPECT_EQ(tab(), 0);
    int toStart = 0;
    for (const auto& call : navigations) {
        if (call.at(1).toString() == QStringLiteral("/")) {
            ++toStart;
            EXPECT_EQ(call.at(0).toString(), QStringLiteral("replace"));
        }
    }
    EXPECT_EQ(toStart, 1);
}

TEST_F(AppShellTest, TheSignOutButtonOnlySignsOutAndTheShellRoutesOnce) {
    startSignedIn();
    QSignalSpy navigations(state(), &RootViewState::navigationRequested);
    tap(QStringLiteral("nav.settings"));
    press(QStringLiteral("settings.logout"));
    ASSERT_TRUE(closeDialogWith(QStringLiteral("settings.logoutDialog"),
                                QStringLiteral("settings.logoutConfirm")));
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    int toStart = 0;
    for (const auto& call : navigations) toStart += call.at(1).toString() == QStringLiteral("/");
    EXPECT_EQ(toStart, 1);
    EXPECT_FALSE(account().has_value());
}

TEST_F(AppShellTest, DashboardNotConnectedShowsDashesAndTheLabelLeadsToTheServers) {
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

TEST_F(AppShellTest, OverageAccountShowsTheAmberBannerThatOpensTheWebsite) {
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

TEST_F(AppShellTest, DisabledAccountShowsTheRedTappableBanner) {
    changeDemoAccount([](host::account::AccountRecord& record) { record.enabled = false; });
    startSignedIn();
    QQuickItem* banner = item(QStringLiteral("dashboard.blockedBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(text(QStringLiteral("dashboard.blockedBanner")).toStdString(),
              "This account has been disabled. Please contact support.");
    EXPECT_FALSE(banner->property("amber").toBool());
    EXPECT_TRUE(banner->isEnabled());
}

TEST_F(AppShellTest, TheBannerIsClearOfTheTabBarAtTheWindowsSizeInEveryLanguage) {
    // The longest banners (two or three lines in some languages) at the size the window opens
    // with: at rest, without scrolling, the whole banner is above the floating tab bar.
    struct Account {
        const char* name;
        std::function<void(host::account::AccountRecord&)> change;
    };
    const Account accounts[] = {
        {"disabled",
         [](host::account::AccountRecord& record) {
             record.enabled = false;
             record.isOutOfData = false;
         }},
        {"out of data",
         [](host::account::AccountRecord& record) {
             record.enabled = true;
             record.isOutOfData = true;
         }},
    };
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    for (const Account& account : accounts) {
        for (const l10n::AppLocale& language : l10n::supportedLocales()) {
            SCOPED_TRACE(std::string(account.name) + " " + language.tag().toStdString());
            closeApp();
            changeDemoAccount(account.change);
            startSignedIn({l10n::localeProvider.overrideWithValue(language)});
            window_->resize(420, 760);  // the root window's own size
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

// Pictures of the dashboard in every language for a person to look at.
TEST_F(AppShellTest, ScreenshotsOfTheDashboardInEveryLanguage) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    changeDemoAccount([](host::account::AccountRecord& record) { record.isOutOfData = true; });
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        closeApp();
        startSignedIn({l10n::localeProvider.overrideWithValue(language)});
        window_->resize(420, 860);
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        async::pumpEvents(std::chrono::milliseconds(500));
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath(QStringLiteral("10-dashboard.png"))));
    }
}

}  // namespace
}  // namespace zorv::app
