// The tab shell in the root window, signed in at the account service stand-in and driven by
// objectName: the tab bar, the overage notice and signing out.

#include <QSignalSpy>

#include "platform/async/spawn.h"
#include "tests/client/app/app_shell_fixture.h"

namespace zorv::app {
namespace {

using testing::AppShellTest;
using testing::findItem;

// The shell follows activeTabProvider in both directions: a tap on the bar writes it, and a write
// from elsewhere moves the shell.
TEST_F(AppShellTest, TheBarSwitchesTabsAndEveryPageKeepsLiving) {
    startSignedIn();
    EXPECT_EQ(tab(), 0);
    // Kept to compare addresses at the end, after two other tabs have been shown.
    QQuickItem* dashboard = item(QStringLiteral("dashboard.page"));
    for (const char* name : {"nav.home", "nav.servers", "nav.settings"}) {
        QQuickItem* navItem = item(QString::fromLatin1(name));
        ASSERT_NE(navItem, nullptr) << name;
        // Expects true for nav.home and false for the other two, so a bar that marks several
        // entries at once fails here.
        EXPECT_EQ(navItem->property("selected").toBool(), std::string(name) == "nav.home") << name;
    }
    EXPECT_EQ(text(QStringLiteral("nav.home")), QStringLiteral("Home"));
    EXPECT_EQ(text(QStringLiteral("nav.servers")), QStringLiteral("Servers"));
    EXPECT_EQ(text(QStringLiteral("nav.settings")), QStringLiteral("Settings"));

    tap(QStringLiteral("nav.servers"));
    ASSERT_TRUE(pumpUntil([&] { return tab() == 1; }));
    EXPECT_NE(item(QStringLiteral("serverList.page")), nullptr);
    // item() would keep waiting for something that should be gone, so absence is asked of findItem
    // directly. The page has left the visible tree here, though the object lives on.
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
    // The dialog object exists before it is ever opened, so the spy below can be attached in time
    // to see the first opening.
    QObject* notice = dialog("shell.overageDialog");
    ASSERT_NE(notice, nullptr);
    QSignalSpy shown(notice, SIGNAL(aboutToShow()));
    // There is no event to wait for when nothing should happen, so a fixed time is pumped before
    // the count is read.
    async::pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(shown.count(), 0) << "the first value shows nothing";

    overage_->raise(1);
    ASSERT_TRUE(pumpUntil([&] { return notice->property("opened").toBool(); }));
    EXPECT_EQ(shown.count(), 1);
    QQuickItem* ok = nullptr;
    // The button is looked up through the dialog rather than with item(), and pumped for because
    // it may not exist the moment the dialog reports itself open.
    ASSERT_TRUE(pumpUntil([&] {
        ok = notice->findChild<QQuickItem*>(QStringLiteral("shell.overageDialog.ok"));
        return ok != nullptr;
    }));
    QMetaObject::invokeMethod(ok, "clicked");
    // The dialog must be fully gone before the next rise, since aboutToShow is emitted only when a
    // closed popup opens.
    ASSERT_TRUE(pumpUntil([&] { return !notice->property("visible").toBool(); }));

    overage_->raise(0);  // a fall
    overage_->raise(0);  // equal
    async::pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(shown.count(), 1);
    // The counter has run 0, 1, 0, 0, 1. Only the two steps from 0 to 1 are rises, so the spy ends
    // at 2: the notice compares neighbouring values and keeps no highest value seen.
    overage_->raise(1);
    ASSERT_TRUE(pumpUntil([&] { return shown.count() == 2; }));
}

TEST_F(AppShellTest, SigningOutOnTheServersTabLeavesHomeOnceForTheStart) {
    startSignedIn();
    // Attached after startSignedIn, so the navigations that led to /home are not counted.
    QSignalSpy navigations(state(), &RootViewState::navigationRequested);
    tap(QStringLiteral("nav.servers"));
    ASSERT_TRUE(pumpUntil([&] { return tab() == 1; }));

    // logout() is a coroutine, so it is spawned here and makes progress while reach() pumps
    // events.
    async::spawn("Test", notifier()->logout());
    // Sign-out clears the disclosure acceptance: the splash leads to the disclosure page.
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    // The servers tab was active at sign-out; the tab must be back at 0 so that the next sign-in
    // does not open on it.
    EXPECT_EQ(tab(), 0);
    int toStart = 0;
    for (const auto& call : navigations) {
        // Argument 1 of the signal is the route and argument 0 the way it is entered. Other
        // navigations, such as the later one to /disclosure, are passed over.
        if (call.at(1).toString() == QStringLiteral("/")) {
            ++toStart;
            EXPECT_EQ(call.at(0).toString(), QStringLiteral("replace"));
        }
    }
    EXPECT_EQ(toStart, 1);
}

// Same count as in the previous case, but started from the button: if the settings page routed as
// well as the shell, toStart would be 2.
TEST_F(AppShellTest, TheSignOutButtonOnlySignsOutAndTheShellRoutesOnce) {
    startSignedIn();
    QSignalSpy navigations(state(), &RootViewState::navigationRequested);
    tap(QStringLiteral("nav.settings"));
    press(QStringLiteral("settings.logout"));
    // Pressing settings.logout only opens the dialog; the sign-out begins with the confirm button
    // inside it.
    ASSERT_TRUE(closeDialogWith(QStringLiteral("settings.logoutDialog"),
                                QStringLiteral("settings.logoutConfirm")));
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    int toStart = 0;
    // Each comparison adds 0 or 1, so the sum is the number of navigations to the start route.
    for (const auto& call : navigations) toStart += call.at(1).toString() == QStringLiteral("/");
    EXPECT_EQ(toStart, 1);
    EXPECT_FALSE(account().has_value());
}

}  // namespace
}  // namespace zorv::app
