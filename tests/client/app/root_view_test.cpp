// The root window with its routes, driven like a user would, against the account service
// stand-in on loopback. Region detection, the browser and the native language push are
// stand-ins; everything else is the app's own.

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/app_root.h"
#include "client/app/root_view.h"
#include "client/app/splash_controller.h"
#include "client/core/url_opener_provider.h"
#include "client/features/auth/pages/disclosure.h"
#include "client/features/auth/pages/welcome_controller.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "tests/client/app/root_window_fixture.h"
#include "tests/client/features/auth/providers/auth_session_fixture.h"
#include "tests/support/system_fake_url_opener.h"

namespace zorv::app {
namespace {

using auth::testing::AuthSessionTest;

using testing::findItem;

// Adds nothing to the fixture; it gives these cases a suite name of their own.
class RootViewTest : public testing::RootWindowTest {};

// No preference is set beforehand, so the start route has to stop at the disclosure and the
// keychain notice still has to appear.
TEST_F(RootViewTest, FirstStartLeadsThroughDisclosureAndWelcomeToLogin) {
    startApp();
    EXPECT_EQ(route(), QStringLiteral("/"));
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));

    // Continue stays off until the box is ticked; a tap on the row's text ticks it too.
    EXPECT_FALSE(item(QStringLiteral("disclosure.continue"))->isEnabled());
    // A real mouse click, so the row's own input handling is covered; press() would only emit the
    // button's signal.
    tap(QStringLiteral("disclosure.agreeText"));
    ASSERT_TRUE(pumpUntil([&] { return item(QStringLiteral("disclosure.continue"))->isEnabled(); }));
    press(QStringLiteral("disclosure.continue"));
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    // Accepting stores the version of the text and not a plain flag.
    EXPECT_EQ(preferences_->getString(QStringLiteral("vpnDisclosureAcceptedVersion")),
              QStringLiteral("2026-08"));

    // The keychain notice comes once, before the restore.
    ASSERT_TRUE(closeDialog(QStringLiteral("welcome.keychainDialog")));
    // The login button appears once the restore has ended without a session, so waiting for it
    // also makes the trail below complete.
    ASSERT_NE(item(QStringLiteral("welcome.login")), nullptr);
    // The restore adds its own steps between the region and the outcome.
    const QString shownTrail = text(QStringLiteral("welcome.trail"));
    // Only the two ends of the trail are fixed, since the steps in the middle belong to the
    // restore.
    EXPECT_TRUE(shownTrail.startsWith(QStringLiteral("KC · GL · "))) << shownTrail.toStdString();
    EXPECT_TRUE(shownTrail.endsWith(QStringLiteral(" · →welcome"))) << shownTrail.toStdString();
    EXPECT_EQ(preferences_->getBool(QStringLiteral("keychain_prompt_shown")), true);
    EXPECT_EQ(facts()->region, "global");
    EXPECT_EQ(facts()->regionSource, "freshProbe");
    EXPECT_EQ(route(), QStringLiteral("/welcome"));

    press(QStringLiteral("welcome.signup"));
    // The recording opener takes the address in place of a browser, so the sign-up link can be
    // checked without leaving the test.
    ASSERT_EQ(opener_->opened.size(), 1);
    EXPECT_TRUE(opener_->opened.front().toString().contains(QStringLiteral("/go/")));

    press(QStringLiteral("welcome.login"));
    ASSERT_TRUE(reach(QStringLiteral("/login")));
}

// One run through a blank form, a wrong password, a right one and a sign-out, so each step also
// shows that the one before left the form usable.
TEST_F(RootViewTest, LoginShowsTheErrorTextThenSignsInAndLeavesNothingBehind) {
    acceptDisclosureEarlier();
    preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
    startApp();
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    press(QStringLiteral("welcome.login"));
    ASSERT_TRUE(reach(QStringLiteral("/login")));

    // Empty or blank fields send nothing.
    type(QStringLiteral("login.email"), QStringLiteral("   "));
    type(QStringLiteral("login.password"), QStringLiteral("x"));
    press(QStringLiteral("login.submit"));
    // Gives a request that should not exist the time to reach the service before the count is
    // read.
    async::pumpEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(loginRequests(), 0);

    // The spaces around the address stay in the field for the second attempt too, which still has
    // to sign in.
    type(QStringLiteral("login.email"), QStringLiteral("  ") + email() + QStringLiteral(" "));
    type(QStringLiteral("login.password"), QStringLiteral("wrong-password"));
    press(QStringLiteral("login.submit"));
    ASSERT_TRUE(pumpUntil([&] { return findItem(window_->contentItem(), QStringLiteral("login.error")) != nullptr; }));
    EXPECT_EQ(text(QStringLiteral("login.error")).toStdString(), "Incorrect email or password");
    EXPECT_NE(item(QStringLiteral("login.submit")), nullptr) << "the button is back";

    // Enter twice while the sign-in runs starts one sign-in only.
    const int before = loginRequests();
    type(QStringLiteral("login.password"), password());
    // Emits the signal a text field sends on Enter. The second call follows with no event handling
    // in between, so the first sign-in cannot have finished by then.
    QMetaObject::invokeMethod(item(QStringLiteral("login.password")), "accepted");
    QMetaObject::invokeMethod(item(QStringLiteral("login.password")), "accepted");
    ASSERT_TRUE(reach(QStringLiteral("/home")));
    EXPECT_EQ(loginRequests() - before, 1);
    // A depth of 1 means home replaced the welcome and login pages instead of being pushed over
    // them.
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("app.navigator"))->property("depth").toInt(), 1)
        << "back must not lead to the sign-in screens";
    // The sign-out sits on the settings tab, behind a confirmation.
    press(QStringLiteral("nav.settings"));
    EXPECT_EQ(text(QStringLiteral("settings.email.value")), email());

    // Signing out returns to the start route, which shows the disclosure again.
    press(QStringLiteral("settings.logout"));
    ASSERT_TRUE(closeDialogWith(QStringLiteral("settings.logoutDialog"),
                                QStringLiteral("settings.logoutConfirm")));
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
}

// With the disclosure accepted, the keychain notice already shown and a session in the store,
// nothing on the way needs the user.
TEST_F(RootViewTest, SignedInStartGoesFromTheSplashToHome) {
    acceptDisclosureEarlier();
    preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
    seedStoredSession();
    startApp();
    // /welcome is still passed on the way, since the restore runs there; it has to be caught
    // before /home replaces it.
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    ASSERT_TRUE(reach(QStringLiteral("/home")));
    // The outcome is the last step of the trail, so nothing may be added after it.
    EXPECT_EQ(trail().back(), "→home");
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("app.navigator"))->property("depth").toInt(), 1);
}

// The splash's minimum time and the welcome screen's pause before home run on the screens'
// clock: neither moves on before that clock has passed its time.
TEST_F(RootViewTest, SplashAndWelcomeWaitOnTheirClock) {
    using std::chrono::milliseconds;
    acceptDisclosureEarlier();
    preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
    seedStoredSession();
    // One clock drives both screens, and it moves only through advance(), so real time spent
    // pumping events does not count towards either wait.
    async::ManualClock screens;
    startApp(QStringLiteral("en-US"), {splashClockProvider.overrideWithValue(&screens),
                                       auth::welcomeClockProvider.overrideWithValue(&screens)});

    // One wait: the route it starts on, the route it leads to and how long the screen's clock must
    // run in between.
    struct Step {
        const char* from;
        const char* to;
        async::Duration wait;
    };
    // The order is fixed: the welcome timer comes into being only after the splash has moved on.
    for (const Step& step : {Step{"/", "/welcome", SplashController::kSplashMinimum},
                             Step{"/welcome", "/home", auth::WelcomeController::kHomeDelay}}) {
        SCOPED_TRACE(step.to);
        // The timer must be registered before the clock is moved. Time advanced earlier would not
        // count for it, and the route would never change.
        ASSERT_TRUE(pumpUntil([&] { return screens.pendingTimers() == 1; }));
        // Goes to one millisecond before the deadline, where the route must still be the old one;
        // the single millisecond after it completes the wait.
        screens.advance(step.wait - milliseconds(1));
        EXPECT_EQ(route(), QString::fromLatin1(step.from));
        screens.advance(milliseconds(1));
        ASSERT_TRUE(reach(QString::fromLatin1(step.to)));
    }
}

// The stored session is enough to get in: an unreachable service leads to a notice and then home,
// not to the login page.
TEST_F(RootViewTest, OfflineStartShowsTheNoticeThenGoesHome) {
    acceptDisclosureEarlier();
    preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
    seedStoredSession();
    // Both servers are closed before the app starts, so no address is left to answer the restore's
    // requests.
    service_.endpoint().close();
    v6Server_->close();
    startApp();
    ASSERT_TRUE(closeDialog(QStringLiteral("welcome.offlineDialog")));
    ASSERT_TRUE(reach(QStringLiteral("/home")));
    // Reaching home is not proof of being online, so the session's offline state is checked as
    // well.
    EXPECT_TRUE(notifier()->isOffline());
}

TEST_F(RootViewTest, RestoreThatFailsOffersTheWaysOnInsteadOfSpinning) {
    acceptDisclosureEarlier();
    preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
    // Set before startApp, because the restore reads the store during the start.
    store_->failWith("secure_storage_unavailable");
    startApp();
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    ASSERT_NE(item(QStringLiteral("welcome.login")), nullptr);
    // The storage error code is not shown as it is; the user reads the general error text.
    EXPECT_EQ(text(QStringLiteral("welcome.error")).toStdString(), english("err_generic"));
    // Checked after the error is up, when the progress item must already be gone. findItem looks
    // once, where item() would wait for it.
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("welcome.progress")), nullptr);
    EXPECT_EQ(route(), QStringLiteral("/welcome"));
}

// The language taken from the platform is shown but not stored, so a later change of the system
// language can still take effect; only a choice through setLanguage is written.
TEST_F(RootViewTest, LanguageChangesRerenderTheScreenAndAreSavedButTheFirstIsNot) {
    startApp(QStringLiteral("zh-Hant-TW"));
    // Two forms of one language: the provider keeps the full tag, while the view uses the shorter
    // zh-TW by which the texts are looked up.
    EXPECT_EQ(container_->read(l10n::localeProvider).tag(), QStringLiteral("zh-Hant-TW"));
    EXPECT_EQ(state()->localeTag(), QStringLiteral("zh-TW"));
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    EXPECT_EQ(text(QStringLiteral("disclosure.title")), l10n::S::of(QStringLiteral("zh-TW"), QStringLiteral("disclosure_title")));
    EXPECT_EQ(preferences_->getString(QStringLiteral("locale")), std::nullopt);

    // The screen stays open during the changes, so each title shows that its text is rendered
    // again in place. The tag is stored as given, ja-JP with its region included.
    for (const char* tag : {"ko", "ja-JP", "zh-CN", "en"}) {
        state()->setLanguage(QString::fromLatin1(tag));
        EXPECT_EQ(text(QStringLiteral("disclosure.title")),
                  l10n::S::of(QString::fromLatin1(tag), QStringLiteral("disclosure_title")))
            << tag;
        EXPECT_EQ(preferences_->getString(QStringLiteral("locale")), QString::fromLatin1(tag));
    }
    // Pushes run as coroutines, so they are waited for. Only the first and the last are fixed: the
    // start language, then the one chosen last.
    ASSERT_TRUE(pumpUntil([&] { return localeClient_->pushed.size() >= 2; }));
    EXPECT_EQ(localeClient_->pushed.front(), "zh-Hant-TW");
    EXPECT_EQ(localeClient_->pushed.back(), "en");
}

TEST_F(RootViewTest, SavedLanguageWinsOverThePlatformAndUnknownPlatformsReadEnglish) {
    // German is not among the app's languages, so both the provider and the view fall back to
    // English.
    startApp(QStringLiteral("de-DE"));
    EXPECT_EQ(container_->read(l10n::localeProvider).tag(), QStringLiteral("en"));
    EXPECT_EQ(state()->localeTag(), QStringLiteral("en"));
    // The first window goes before startApp rebuilds the container that the window was loaded
    // with.
    closeApp();

    // The override takes the place of a language read at start. The platform is still de-DE, so
    // seeing ko shows that the platform name is not consulted.
    startApp(QStringLiteral("de-DE"), {l10n::localeProvider.overrideWithValue(
                                          *l10n::AppLocale::fromSavedTag(QStringLiteral("ko")))});
    EXPECT_EQ(state()->localeTag(), QStringLiteral("ko"));
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    EXPECT_EQ(text(QStringLiteral("disclosure.title")), l10n::S::of(QStringLiteral("ko"), QStringLiteral("disclosure_title")));
}

// Publishing the state and retrying cleanups are two effects of one report: every state is
// published, but only a resume retries.
TEST_F(RootViewTest, EveryLifecycleStateIsPublishedAndEachResumeRetriesCleanupsOnce) {
    startApp();
    // Counts the calls recorded by the coordinator whose name starts with "retry"; the start may
    // have made some, hence the baseline below.
    auto retries = [&] { return coordinator_->callsStartingWith("retry").size(); };
    const std::size_t before = retries();
    for (auto state : {sys::LifecycleState::Inactive, sys::LifecycleState::Hidden,
                       sys::LifecycleState::Paused}) {
        lifecycle_->report(state);
        // Read straight after the report with no events pumped, so the state has to be published
        // synchronously.
        EXPECT_EQ(container_->read(vpn::vpnAppLifecycleProvider), state);
    }
    async::pumpEvents(std::chrono::milliseconds(20));
    // Leaving the foreground in three steps must not start a cleanup retry.
    EXPECT_EQ(retries(), before);
    lifecycle_->report(sys::LifecycleState::Resumed);
    lifecycle_->report(sys::LifecycleState::Resumed);
    EXPECT_EQ(container_->read(vpn::vpnAppLifecycleProvider), sys::LifecycleState::Resumed);
    // Two resumes give exactly two retries, even though the second repeats the state already
    // published. Dropping equal states before the retry would stop the count at before + 1.
    ASSERT_TRUE(pumpUntil([&] { return retries() == before + 2; }));
}

}  // namespace
}  // namespace zorv::app
