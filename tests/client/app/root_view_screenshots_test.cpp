// Pictures of every screen of the root window in every language, walked like a user would
// against the account service stand-in on loopback. Its own program: the walk is long and
// needs nothing of the root view's other cases.

#include <QDir>

#include "tests/client/app/root_window_fixture.h"

namespace zorv::app {
namespace {

class RootViewScreenshotsTest : public testing::RootWindowTest {};

// Saves a picture of every screen in every language for a person to look at (CJK glyphs, line
// breaks, nothing cut off). Set ZORV_UI_SCREENSHOT_DIR to keep them.
TEST_F(RootViewScreenshotsTest, ScreenshotsOfEveryScreenInEveryLanguage) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        closeApp();
        preferences_->remove(QStringLiteral("vpnDisclosureAcceptedVersion"));
        preferences_->remove(QStringLiteral("keychain_prompt_shown"));
        startApp(QStringLiteral("en-US"), {l10n::localeProvider.overrideWithValue(language)});
        window_->resize(420, 760);
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        auto shoot = [&](const char* name) {
            async::pumpEvents(std::chrono::milliseconds(400));  // images and transitions settle
            EXPECT_TRUE(window_->grabWindow().save(dir.filePath(QString::fromLatin1(name) + ".png")));
        };

        ASSERT_TRUE(pumpUntil([&] { return item(QStringLiteral("splash.name")) != nullptr; }));
        shoot("01-splash");
        ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
        shoot("02-disclosure");
        QQuickItem* box = item(QStringLiteral("disclosure.agree"));
        QMetaObject::invokeMethod(box, "toggle");
        QMetaObject::invokeMethod(box, "toggled");
        press(QStringLiteral("disclosure.continue"));
        ASSERT_TRUE(reach(QStringLiteral("/welcome")));
        QObject* keychain = nullptr;
        ASSERT_TRUE(pumpUntil([&] {
            keychain = engine_->rootObjects().front()->findChild<QObject*>(
                QStringLiteral("welcome.keychainDialog"));
            return keychain != nullptr && keychain->property("opened").toBool();
        }));
        shoot("03-welcome-keychain");
        QMetaObject::invokeMethod(keychain, "close");
        ASSERT_NE(item(QStringLiteral("welcome.login")), nullptr);
        shoot("04-welcome");
        press(QStringLiteral("welcome.login"));
        ASSERT_TRUE(reach(QStringLiteral("/login")));
        type(QStringLiteral("login.email"), email());
        type(QStringLiteral("login.password"), QStringLiteral("wrong-password"));
        press(QStringLiteral("login.submit"));
        ASSERT_NE(item(QStringLiteral("login.error")), nullptr);
        shoot("05-login-error");
        type(QStringLiteral("login.password"), password());
        press(QStringLiteral("login.submit"));
        ASSERT_TRUE(reach(QStringLiteral("/home")));
        shoot("06-home");
        press(QStringLiteral("nav.settings"));
        press(QStringLiteral("settings.logout"));
        ASSERT_TRUE(closeDialogWith(QStringLiteral("settings.logoutDialog"),
                                    QStringLiteral("settings.logoutConfirm")));
        ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    }
}

}  // namespace
}  // namespace zorv::app
