// The settings screen in the root window, signed in at the account service stand-in and
// driven by objectName. The refresh indicator runs on a manual clock, the IPv6 check is a
// switch of the test, and the IPv6 preference's default is "off" (no region detection).

#include <QSignalSpy>

#include "client/core/active_tab_provider.h"
#include "client/features/settings/pages/settings_page_controller.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "tests/client/app/root_window_fixture.h"

namespace zorv::settings {
namespace {

using app::testing::findItem;
using namespace std::chrono_literals;

// The IPv6 preference without region detection: the stored value, else off.
class OffByDefaultIpv6 final : public Ipv6EnabledNotifier {
protected:
    // Takes the stored value once per build. A stored false and a missing value both come out as
    // false, so a test that has to tell them apart looks into preferences_ directly.
    QCoro::Task<bool> build(providers::Ref ref) override {
        const auto preferences = ref.read(shared::preferencesProvider);
        const std::optional<bool> stored = preferences->getBool(kEnableIpv6Preference);
        co_return stored.value_or(false);
    }
};

// Starts the app on the settings tab and gives the tests a grip on its dialogs. The clock and the
// IPv6 answer belong to the fixture and are handed to the providers by pointer and by capture, so
// a test can change either while the app is running. Dialog steps follow one pattern: press a row,
// wait with openDialog(), click a button inside, then wait until dialogShown() turns false.
class SettingsPageTest : public app::testing::RootWindowTest {
protected:
    // Signed in with the demo account (changed first by `change`), on the settings tab.
    void startOnSettings(const std::function<void(host::account::AccountRecord&)>& change = {},
                         std::vector<providers::Override> extra = {}) {
        // The account is changed before the app starts, so that the first read of it already
        // brings the changed values.
        if (change) changeDemoAccount(change);
        acceptDisclosureEarlier();
        preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
        seedStoredSession();
        extra.push_back(settingsClockProvider.overrideWithValue(&settingsClock_));
        // The lambda reads the member at each call, so flipping machineHasIpv6_ in the middle of a
        // test takes effect without a restart.
        extra.push_back(settingsIpv6CheckProvider.overrideWithValue(
            std::function<bool()>([this] { return machineHasIpv6_; })));
        extra.push_back(ipv6EnabledProvider.overrideWith(
            [] { return std::make_shared<OffByDefaultIpv6>(); }));
        startApp(QStringLiteral("en-US"), std::move(extra));
        ASSERT_TRUE(reach(QStringLiteral("/home")));
        tap(QStringLiteral("nav.settings"));
        // The settings tab has index 2. Waiting for the provider makes sure the tap has been
        // handled before the page is looked up.
        ASSERT_TRUE(pumpUntil([&] { return container_->read(core::activeTabProvider) == 2; }));
        ASSERT_NE(item(QStringLiteral("settings.page")), nullptr);
    }
    static void setTraffic(host::account::AccountRecord& record, double used, double limit) {
        record.trafficGB = used;
        record.trafficLimitGB = limit;
    }

    // The dialog with this object name once it is open (null if it never opens).
    // (A closed dialog may linger until its deferred deletion: only a shown one counts.)
    QObject* openDialog(const QString& name) {
        QObject* dialog = nullptr;
        // The assignment inside the condition keeps the dialog of the last poll, so a timeout
        // leaves null. It waits for "opened", which a popup sets only once its enter transition is
        // over, so buttons are not clicked in the middle of the animation.
        pumpUntil([&] { return (dialog = shownDialog(name, "opened")) != nullptr; });
        return dialog;
    }
    // Looks once, without waiting. The default flag "visible" stays true during the exit
    // transition, so a test that waits for it to turn false also waits out the closing animation.
    QObject* shownDialog(const QString& name, const char* flag = "visible") {
        for (QObject* dialog : engine_->rootObjects().front()->findChildren<QObject*>(name)) {
            if (dialog->property(flag).toBool()) return dialog;
        }
        return nullptr;
    }
    bool dialogShown(const QString& name) { return shownDialog(name) != nullptr; }
    QQuickItem* child(QObject* dialog, const QString& name) {
        QQuickItem* found = nullptr;
        // Polls because the content of a dialog may not exist yet when it is first asked for; null
        // after the timeout.
        pumpUntil([&] { return (found = dialog->findChild<QQuickItem*>(name)) != nullptr; });
        return found;
    }
    // Emits the button's signal directly, with no pointer event. Position, overlap and the enabled
    // state therefore play no part, and a test that cares about the enabled state has to check it
    // itself. A missing button fails the test but returns only from this helper, so the caller
    // carries on.
    void click(QObject* dialog, const QString& name) {
        QQuickItem* button = child(dialog, name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }
    // Compares the whole string, method and path, so "GET /users" does not count requests to
    // longer paths below it.
    int count(const std::string& request) {
        const auto all = requests();
        return static_cast<int>(std::count(all.begin(), all.end(), request));
    }
    // Reads the property without a null check, so the row has to be on the page when this is
    // called.
    bool checked(const QString& name) { return item(name)->property("checked").toBool(); }

    // Starts at the current time cut to a whole second and moves only through advance(), so real
    // waiting in a test does not bring the indicator's end any nearer.
    async::ManualClock settingsClock_{
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
    // False makes switching IPv6 on ask first; a test sets it to true to get the direct way.
    bool machineHasIpv6_ = false;
};

TEST_F(SettingsPageTest, SignedInRowsInTheirOrder) {
    startOnSettings([](auto& record) {
        record.type = "VIP Plus";
        setTraffic(record, 150.2, 200);
    });
    const std::vector<const char*> order{
        "settings.section.account", "settings.email",     "settings.plan",
        "settings.expires",         "settings.traffic",   "settings.trafficReset",
        "settings.resetTraffic",    "settings.section.vpnMode", "vpn.mode.tun",
        "settings.ipv6",            "settings.advanced",  "settings.section.support",
        "settings.language",        "settings.website",   "settings.dataPrivacy",
        "settings.licenses",        "settings.logout"};
    QQuickItem* list = item(QStringLiteral("settings.list"));
    ASSERT_NE(list, nullptr);
    // Starts below zero so that a first row at y = 0 still counts as lower than the one before.
    qreal previous = -1;
    for (const char* name : order) {
        QQuickItem* row = item(QString::fromLatin1(name));
        ASSERT_NE(row, nullptr) << name;
        // The position is mapped into the list because rows may have different parents, whose own
        // y values cannot be compared. Each row has to lie strictly below the previous one, so two
        // rows on top of each other fail too.
        const qreal y = row->mapToItem(list, QPointF(0, 0)).y();
        EXPECT_GT(y, previous) << name;
        previous = y;
    }
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("settings.controlCenterGuide")),
              nullptr);
    EXPECT_EQ(text(QStringLiteral("settings.section.account")), QStringLiteral("ACCOUNT"));
    // The account's "VIP Plus" is shown shortened to "VIP +" in the plan row checked next.
    EXPECT_EQ(text(QStringLiteral("settings.email.value")), email());
    EXPECT_EQ(item(QStringLiteral("settings.plan"))->property("value").toString(),
              QStringLiteral("VIP +"));
    // 150.2 GB is shown without decimals, while the smaller amounts in other tests keep two, as in
    // "95.00" and "0.00".
    EXPECT_EQ(text(QStringLiteral("settings.traffic.value")), QStringLiteral("150 / 200 GB"));
    EXPECT_EQ(text(QStringLiteral("settings.resetTraffic")), QStringLiteral("Reset Traffic Now"));

    // The rows that lead on push a page over the shell; its back button returns.
    QQuickItem* navigator = item(QStringLiteral("app.navigator"));
    for (const char* row : {"settings.advanced", "settings.language", "settings.dataPrivacy",
                            "settings.licenses"}) {
        press(QString::fromLatin1(row));
        // Depth 2 is the shell plus one pushed page, so a row that pushed two pages would not
        // pass.
        ASSERT_TRUE(pumpUntil([&] { return navigator->property("depth").toInt() == 2; })) << row;
        state()->popPage();
        // Depth alone is not enough: the transition has to settle as well, or the next press could
        // land while the page is still moving.
        ASSERT_TRUE(pumpUntil([&] { return navigator->property("depth").toInt() == 1 && settled(); }))
            << row;
    }

    // The website of the account's brand.
    press(QStringLiteral("settings.website"));
    // Exactly one link also proves that none of the four rows pressed before went to the browser.
    ASSERT_EQ(opener_->opened.size(), 1u);
    EXPECT_TRUE(opener_->opened.front().toString().endsWith(QStringLiteral("/go/kalo")));
}

// With no plan type the plan row stays and shows a dash, while the expiry, the traffic and both
// reset rows are not found in the window at all.
TEST_F(SettingsPageTest, AnAccountWithoutPlanShowsTheEmailAndADash) {
    startOnSettings([](auto& record) { record.type.reset(); });
    EXPECT_EQ(item(QStringLiteral("settings.plan"))->property("value").toString(),
              QStringLiteral("-"));
    for (const char* hidden : {"settings.expires", "settings.traffic", "settings.trafficReset",
                               "settings.resetTraffic"}) {
        EXPECT_EQ(findItem(window_->contentItem(), QString::fromLatin1(hidden)), nullptr) << hidden;
    }
}

TEST_F(SettingsPageTest, RefreshRunsOnceAndShowsItsIndicatorForItsMinimumTime) {
    startOnSettings();
    QQuickItem* button = item(QStringLiteral("settings.refresh"));
    // Signing in may already have read the account, so the test counts from here and not from
    // zero.
    const int before = count("GET /users");
    // Both signals are emitted with no event handling in between, and a direct emit ignores the
    // enabled state. The handler itself therefore has to turn the second one away.
    QMetaObject::invokeMethod(button, "clicked");
    QMetaObject::invokeMethod(button, "clicked");  // a second tap before the first is over
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return count("GET /users") == before + 1; }));
    // Gives the answer time to be handled. The 100 ms are real time and do not count towards the
    // minimum, which runs on settingsClock_.
    async::pumpEvents(100ms);
    EXPECT_TRUE(container_->read(settingsRefreshingProvider)) << "the answer came; 600 ms did not";

    // The flag lives in the container: another tab and back keeps it.
    container_->notifier(core::activeTabProvider)->setState(0);
    container_->notifier(core::activeTabProvider)->setState(2);
    EXPECT_FALSE(item(QStringLiteral("settings.refresh"))->isEnabled());

    // Tests both sides of the limit: after 599 ms the indicator still runs, and 1 ms more makes
    // the full 600 ms and ends it.
    settingsClock_.advance(599ms);
    async::pumpEvents(20ms);
    EXPECT_TRUE(container_->read(settingsRefreshingProvider));
    settingsClock_.advance(1ms);
    ASSERT_TRUE(pumpUntil([&] { return button->isEnabled(); }));
    // Still one request more than before, so the second tap was dropped and not kept for later.
    EXPECT_EQ(count("GET /users"), before + 1);
}

TEST_F(SettingsPageTest, BelowNinetyPercentTheResetIsUnavailable) {
    // 89 of 100 GB is 89 percent, just under the limit. The row can still be pressed, but it leads
    // to an explanation instead of the confirmation.
    startOnSettings([](auto& record) { setTraffic(record, 89, 100); });
    press(QStringLiteral("settings.resetTraffic"));
    QObject* dialog = openDialog(QString::fromLatin1(kResetUnavailableDialogName));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("body").toString().toStdString(),
              english("reset_traffic_unavailable"));
    click(dialog, QStringLiteral("settings.resetUnavailableDialog.close"));
    ASSERT_TRUE(pumpUntil([&] { return !dialogShown(QString::fromLatin1(kResetUnavailableDialogName)); }));
    // The refusal is decided in the app: the service is not asked.
    EXPECT_EQ(count("POST /users/resetusertraffic"), 0);
}

TEST_F(SettingsPageTest, ConfirmedResetShowsTheSuccessAndTheNewTraffic) {
    startOnSettings([](auto& record) {
        record.type = "VIP Plus";
        // 90 of 100 GB is exactly 90 percent and already opens the confirmation, so the limit
        // itself is included.
        setTraffic(record, 90, 100);
    });
    press(QStringLiteral("settings.resetTraffic"));
    QObject* dialog = openDialog(QString::fromLatin1(kResetConfirmDialogName));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("beforeText").toString().startsWith(QStringLiteral("VIP + — ")));
    EXPECT_TRUE(dialog->property("expiryText").toString().startsWith(QStringLiteral("New expiry: ")));

    click(dialog, QStringLiteral("settings.resetConfirm"));
    // Nothing pumps events between the click and this line, so the busy state has to be set within
    // the click itself and not after the first answer.
    EXPECT_TRUE(dialog->property("busy").toBool());
    EXPECT_EQ(child(dialog, QStringLiteral("settings.resetConfirm"))->property("text").toString(),
              QStringLiteral("Resetting…"));
    // The success is a dialog of its own. By the time it has opened, the confirmation must no
    // longer be visible.
    QObject* success = openDialog(QString::fromLatin1(kResetSuccessDialogName));
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->property("body").toString().toStdString(), english("reset_traffic_success"));
    EXPECT_FALSE(dialogShown(QString::fromLatin1(kResetConfirmDialogName)));
    EXPECT_EQ(count("POST /users/resetusertraffic"), 1);
    // The used amount goes from 90 to zero and the limit stays at 100, without the test pressing
    // refresh.
    EXPECT_EQ(text(QStringLiteral("settings.traffic.value")), QStringLiteral("0.00 / 100 GB"));
    click(success, QStringLiteral("settings.resetSuccessDialog.ok"));
    ASSERT_TRUE(pumpUntil([&] { return !dialogShown(QString::fromLatin1(kResetSuccessDialogName)); }));
}

TEST_F(SettingsPageTest, AFailedResetShowsTheServicesReasonAsPlainText) {
    struct Case {
        const char* name;
        // Set as a function so that the fault starts when the loop calls it, not when the table is
        // built.
        std::function<void()> fault;
        std::string shown;
    };
    // Three sources of the text. A status 500 shows "server_error". A refusal loses the blanks and
    // the line break at its ends but keeps its tags as visible characters. The refusal " \n " has
    // nothing left after trimming, so the app's own text takes its place.
    const Case cases[] = {
        {"a server error's text",
         [&] { service_.endpoint().setFaults({.serverErrorStatus = 500}); }, "server_error"},
        {"a refusal with markup, trimmed and shown as it is",
         [&] {
             service_.service().setFaults(
                 {.trafficResetRefusal = "  <b>Quota</b> reached\n"});
         },
         "<b>Quota</b> reached"},
        {"a blank refusal: our text",
         [&] { service_.service().setFaults({.trafficResetRefusal = " \n "}); },
         english("reset_traffic_failed")},
    };
    // 95 percent is over the limit, and since no attempt succeeds it stays there, so the row opens
    // the confirmation in every round.
    startOnSettings([](auto& record) { setTraffic(record, 95, 100); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        press(QStringLiteral("settings.resetTraffic"));
        QObject* dialog = openDialog(QString::fromLatin1(kResetConfirmDialogName));
        ASSERT_NE(dialog, nullptr);
        // Switched on only now, with the dialog already open, so that neither the sign-in nor the
        // opening runs into the fault.
        c.fault();
        click(dialog, QStringLiteral("settings.resetConfirm"));
        // Both conditions are needed: before the attempt the dialog is not busy either, and only
        // the error text shows that an answer has been handled.
        ASSERT_TRUE(pumpUntil([&] {
            return !dialog->property("busy").toBool() &&
                   !dialog->property("errorText").toString().isEmpty();
        }));
        // Both kinds of fault are cleared whichever case ran, so that later requests and the next
        // round start without one.
        service_.endpoint().setFaults({});
        service_.service().setFaults({});
        EXPECT_EQ(dialog->property("errorText").toString().toStdString(), c.shown);
        QQuickItem* error = item(QStringLiteral("settings.resetConfirmDialog.error"));
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->property("text").toString().toStdString(), c.shown);
        EXPECT_EQ(error->property("textFormat").toInt(), 0) << "Text.PlainText: never markup";
        EXPECT_TRUE(dialog->property("opened").toBool()) << "the dialog stays for another try";
        EXPECT_TRUE(child(dialog, QStringLiteral("settings.resetConfirm"))->isEnabled());
        // Each round needs a closed dialog, or the next openDialog() could return this one with
        // its old error text.
        QMetaObject::invokeMethod(dialog, "close");
        ASSERT_TRUE(
            pumpUntil([&] { return !dialogShown(QString::fromLatin1(kResetConfirmDialogName)); }));
    }
    EXPECT_EQ(text(QStringLiteral("settings.traffic.value")), QStringLiteral("95.00 / 100 GB"))
        << "nothing was reset";
}

TEST_F(SettingsPageTest, AResetDismissedWhileItRunsStillReportsItsSuccess) {
    startOnSettings([](auto& record) { setTraffic(record, 95, 100); });
    press(QStringLiteral("settings.resetTraffic"));
    QObject* dialog = openDialog(QString::fromLatin1(kResetConfirmDialogName));
    ASSERT_NE(dialog, nullptr);
    click(dialog, QStringLiteral("settings.resetConfirm"));
    // Closing follows the click with no event handling in between, so the request cannot have been
    // answered yet.
    QMetaObject::invokeMethod(dialog, "close");  // a tap outside, before any answer came
    // The request runs to its end, the account is read anew and the user hears of it.
    QObject* success = openDialog(QString::fromLatin1(kResetSuccessDialogName));
    ASSERT_NE(success, nullptr);
    EXPECT_EQ(success->property("body").toString().toStdString(), english("reset_traffic_success"));
    EXPECT_EQ(text(QStringLiteral("settings.traffic.value")), QStringLiteral("0.00 / 100 GB"));
    // One request in total: closing the dialog neither repeats the reset nor keeps it from being
    // sent.
    EXPECT_EQ(count("POST /users/resetusertraffic"), 1);
    EXPECT_FALSE(dialogShown(QString::fromLatin1(kResetConfirmDialogName)));
    click(success, QStringLiteral("settings.resetSuccessDialog.ok"));
    ASSERT_TRUE(pumpUntil([&] { return !dialogShown(QString::fromLatin1(kResetSuccessDialogName)); }));
}

TEST_F(SettingsPageTest, Ipv6WithoutAnAddressAsksFirst) {
    startOnSettings();
    const QString key = QString::fromLatin1(kEnableIpv6Preference);
    // The stored value is delivered by a coroutine, so the switch is pressed only after its row
    // has become enabled.
    ASSERT_TRUE(pumpUntil([&] { return item(QStringLiteral("settings.ipv6"))->isEnabled(); }));
    EXPECT_FALSE(checked(QStringLiteral("settings.ipv6")));

    // Dismissed: nothing changes, nothing is stored.
    press(QStringLiteral("settings.ipv6"));
    QObject* dialog = openDialog(QString::fromLatin1(kNoIpv6DialogName));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->property("body").toString().toStdString(), english("ipv6_no_v6_body"));
    QMetaObject::invokeMethod(dialog, "close");
    ASSERT_TRUE(pumpUntil([&] { return !dialogShown(QString::fromLatin1(kNoIpv6DialogName)); }));
    // That nothing happens cannot be waited for, so the test allows 50 ms in which a late change
    // or write would show.
    async::pumpEvents(50ms);
    EXPECT_FALSE(checked(QStringLiteral("settings.ipv6")));
    // Asks for the absence of a value, not for false: a dismissed question must not leave a stored
    // "off" behind.
    EXPECT_FALSE(preferences_->getBool(key).has_value());

    // "Show anyway": stored and shown.
    press(QStringLiteral("settings.ipv6"));
    dialog = openDialog(QString::fromLatin1(kNoIpv6DialogName));
    ASSERT_NE(dialog, nullptr);
    // Not a destructive answer: the confirm button keeps the accent colour.
    auto* fill = child(dialog, QStringLiteral("settings.noIpv6Dialog.confirm"))
                     ->property("background")
                     .value<QQuickItem*>();
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->property("color").value<QColor>(), QColor(0x14, 0xB8, 0xA6));
    click(dialog, QStringLiteral("settings.noIpv6Dialog.confirm"));
    ASSERT_TRUE(pumpUntil([&] { return checked(QStringLiteral("settings.ipv6")); }));
    // Read without further waiting, so the value has to be stored by the time the switch shows as
    // checked.
    EXPECT_EQ(preferences_->getBool(key), std::optional(true));

    // Off needs no question; with an address, on needs none either.
    press(QStringLiteral("settings.ipv6"));
    ASSERT_TRUE(pumpUntil([&] { return !checked(QStringLiteral("settings.ipv6")); }));
    // Switching off stores an explicit false, unlike the dismissed question above, which stored
    // nothing.
    EXPECT_EQ(preferences_->getBool(key), std::optional(false));
    // The running app sees this at its next check, because the override reads the member each
    // time.
    machineHasIpv6_ = true;
    press(QStringLiteral("settings.ipv6"));
    ASSERT_TRUE(pumpUntil([&] { return checked(QStringLiteral("settings.ipv6")); }));
    // Checked after the switch has turned on, when a question would already have had its chance to
    // appear.
    EXPECT_FALSE(dialogShown(QString::fromLatin1(kNoIpv6DialogName)));
}

// Goes there and back, because the switch, its accessible value and the stored preference have to
// agree in both directions: unchecked is "proxy", checked is "tun".
TEST_F(SettingsPageTest, TheModeSwitchSetsTheMode) {
    startOnSettings();
    QQuickItem* toggle = item(QStringLiteral("vpn.mode.tun"));
    // A press before the switch is enabled could be lost, and the wait for the checked state would
    // then run into its timeout.
    ASSERT_TRUE(pumpUntil([&] { return toggle->isEnabled(); }));
    EXPECT_FALSE(toggle->property("checked").toBool());
    EXPECT_EQ(toggle->property("accessibleValue").toString(), QStringLiteral("proxy"));

    press(QStringLiteral("vpn.mode.tun"));
    ASSERT_TRUE(pumpUntil([&] { return toggle->property("checked").toBool(); }));
    EXPECT_EQ(toggle->property("accessibleValue").toString(), QStringLiteral("tun"));
    EXPECT_EQ(preferences_->getString(QString::fromLatin1(vpn::kVpnModePreference)),
              std::optional(QStringLiteral("tun")));

    // The way back stores "proxy" as a value of its own; the preference is not simply removed.
    press(QStringLiteral("vpn.mode.tun"));
    ASSERT_TRUE(pumpUntil([&] { return !toggle->property("checked").toBool(); }));
    EXPECT_EQ(preferences_->getString(QString::fromLatin1(vpn::kVpnModePreference)),
              std::optional(QStringLiteral("proxy")));
}

TEST_F(SettingsPageTest, LogOutAsksThenSignsOutAndLeavesForTheStartOnce) {
    // Set before the start, long before it is used: the log-out at the end picks it up, and it is
    // what brings up the warning in the snack bar.
    coordinator_->cleanupResult = vpn::AccountRuntimeCleanupResult::abandoned();
    startOnSettings();
    // Attached after the start, so the navigations of signing in and reaching the settings tab are
    // not recorded.
    QSignalSpy navigations(state(), &app::RootViewState::navigationRequested);

    // "Cancel" keeps the account.
    press(QStringLiteral("settings.logout"));
    QObject* dialog = openDialog(QString::fromLatin1(kLogoutDialogName));
    ASSERT_NE(dialog, nullptr);
    click(dialog, QStringLiteral("settings.logoutDialog.cancel"));
    ASSERT_TRUE(pumpUntil([&] { return !dialogShown(QString::fromLatin1(kLogoutDialogName)); }));
    // Cancelling only closes the dialog. The account is checked after the dialog has gone, when a
    // wrongly started sign-out could already have taken effect.
    EXPECT_TRUE(account().has_value());

    press(QStringLiteral("settings.logout"));
    dialog = openDialog(QString::fromLatin1(kLogoutDialogName));
    ASSERT_NE(dialog, nullptr);
    // Signing out is the destructive answer: its button is red, not the accent colour.
    QQuickItem* confirm = child(dialog, QStringLiteral("settings.logoutConfirm"));
    ASSERT_NE(confirm, nullptr);
    auto* fill = confirm->property("background").value<QQuickItem*>();
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->property("color").value<QColor>(), QColor(0xE5, 0x39, 0x35));
    click(dialog, QStringLiteral("settings.logoutConfirm"));
    // The app asks for "/" and ends on "/disclosure", so the route reached differs from the one
    // counted below.
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    EXPECT_FALSE(account().has_value());
    int toStart = 0;
    // Counts just the calls whose second argument is "/", since further navigations may follow on
    // the way to the final page. A second jump to the start would make the sum 2.
    for (const auto& call : navigations) toStart += call.at(1).toString() == QStringLiteral("/");
    EXPECT_EQ(toStart, 1);
    // The cleanup was not clean: the app-wide snack bar says so.
    EXPECT_EQ(text(QStringLiteral("app.snackBar.text")).toStdString(),
              english("shortcut_logout_cleanup_warning"));
}

// Pictures of the settings screen and the reset confirmation in every language.
TEST_F(SettingsPageTest, ScreenshotsInEveryLanguage) {
    // Read before anything is started, so a run without the variable is skipped without opening a
    // window.
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    // One window, opened in the first language and switched through the others.
    const auto languages = l10n::supportedLocales();
    startOnSettings(
        [](auto& record) {
            record.type = "VIP Plus";
            // 184.5 of 200 GB is 92.25 percent. It has to be at least 90, or pressing the reset
            // row below would open the explanation and the wait for the confirmation would fail.
            setTraffic(record, 184.5, 200);
        },
        {l10n::localeProvider.overrideWithValue(languages.front())});
    // Taller than the window used for the other pages' pictures, which gives the long list of rows
    // more room.
    window_->resize(420, 1180);
    for (const l10n::AppLocale& language : languages) {
        SCOPED_TRACE(language.tag().toStdString());
        container_->notifier(l10n::localeProvider)->setState(language);
        const QString title = l10n::S::of(language, QStringLiteral("tab_settings"));
        // The translated title is the sign that the new language has reached the screen; a picture
        // taken earlier could still show the previous one.
        ASSERT_TRUE(pumpUntil([&] { return text(QStringLiteral("settings.title")) == title; }));
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        async::pumpEvents(500ms);
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath(QStringLiteral("40-settings.png"))));
        press(QStringLiteral("settings.resetTraffic"));
        QObject* dialog = openDialog(QString::fromLatin1(kResetConfirmDialogName));
        ASSERT_NE(dialog, nullptr);
        // The dialog already counts as open here; the extra time lets the drawing come to rest
        // before the window is grabbed.
        async::pumpEvents(400ms);
        EXPECT_TRUE(window_->grabWindow().save(
            dir.filePath(QStringLiteral("41-settings-reset-confirm.png"))));
        QMetaObject::invokeMethod(dialog, "close");
        // The dialog has to be gone before the next language, or it would cover that settings
        // picture and could be found again by its name.
        ASSERT_TRUE(
            pumpUntil([&] { return !dialogShown(QString::fromLatin1(kResetConfirmDialogName)); }));
    }
}

}  // namespace
}  // namespace zorv::settings
