// The data and privacy page in the root window, signed in at the account service stand-in and
// driven by objectName: the privacy policy row, and the account deletion dialog from the
// password check to the way out. The browser is a recording stand-in; the overage monitor
// does not poll.

#include <QDir>
#include <QQmlComponent>
#include <QSignalMapper>

#include "client/core/website_link.h"
#include "client/features/auth/repositories/auth_repository.h"
#include "client/features/subscription/providers/overage_monitor_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/json/json_write.h"
#include "tests/client/app/root_window_fixture.h"

namespace zorv::settings {
namespace {

using app::testing::findItem;

// Its state is a constant 0 and build() starts no work, so nothing of the monitor runs on while a
// test pumps events.
class QuietOverageMonitor final : public subscription::OverageMonitor {
protected:
    int build(providers::Ref&) override { return 0; }
};

// The usual path is openSignedIn(), openDialog(), typePassword(), pressDelete(), and then reach()
// or dialogGone() for the outcome. What was sent is read from the service's request log, what the
// user sees from the window.
class DataPrivacyPageTest : public app::testing::RootWindowTest {
protected:
    // Signed in with the stored session of the demo account, the page pushed over "/home".
    void openSignedIn(std::vector<providers::Override> extra = {}) {
        // This and the preference below are set before startApp(), so that the start goes through
        // to "/home" without stopping for either.
        acceptDisclosureEarlier();
        preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
        // A store that already has items was filled by seedWithPassword(); seeding again would put
        // the default session in place of that one.
        if (store_->items().empty()) seedStoredSession();
        extra.push_back(subscription::overageMonitorProvider.overrideWith(
            []() -> std::shared_ptr<subscription::OverageMonitor> {
                return std::make_shared<QuietOverageMonitor>();
            }));
        startApp(QStringLiteral("en-US"), std::move(extra));
        ASSERT_TRUE(reach(QStringLiteral("/home")));
        // The engine is the component's parent and deletes it, so page_ is a plain pointer that
        // the fixture must not delete.
        page_ = new QQmlComponent(engine_.get(), engine_.get());
        // The page is made from inline QML. The URL serves as the base address and as the name in
        // error messages; setData() does not load anything from it.
        page_->setData("import Zorv\nDataPrivacyPage {}\n",
                       QUrl(QStringLiteral("qrc:/qt/qml/Zorv/test_data_privacy.qml")));
        ASSERT_TRUE(page_->isReady()) << page_->errorString().toStdString();
        state()->pushPage(page_);
        ASSERT_NE(item(QStringLiteral("dataPrivacy.page")), nullptr);
        // The page may still be moving in after the push, so the helper returns only when the
        // window has settled and presses can land.
        ASSERT_TRUE(pumpUntil([&] { return settled(); }));
    }
    // The demo account's password becomes `password`, and the stored session is signed in with
    // it.
    void seedWithPassword(const QString& password) {
        // Call this before openSignedIn(), which keeps a store that is already filled. The record
        // is copied out of the service first, because the same account is then added again with
        // the new password.
        const auto record = *service_.service().account(service_.email());
        service_.service().addAccount(record, password.toStdString());
        // A real login against the service gives tokens that belong to the new password, so the
        // stored session is one the service accepts.
        auth::AuthRepository repository(*client_);
        const auth::UserModel user =
            run(repository.login(auth::testing::Json::object(), email(), password));
        // The client is shared with the app, so a token left over from this login is dropped and
        // the app has to take its session from the store.
        client_->clearToken();
        // A reference, so the assignments below change the store itself.
        auto& items = store_->items();
        items[shared::secure_key::kJwtToken] = user.jwtToken();
        items[shared::secure_key::kSubToken] = user.token();
        items[shared::secure_key::kCachedUser] =
            QString::fromStdString(json::writeCompact(user.toJson()));
        items[shared::secure_key::kUserEmail] = email();
        items[shared::secure_key::kUserPassword] = password;
    }

    // The open deletion dialog, or null.
    QObject* dialog() {
        // Closed dialogs of earlier rounds can still be children of the window, so the name alone
        // is not enough. `opened` is true only when the enter transition has finished and no exit
        // transition runs.
        for (QObject* found :
             window_->findChildren<QObject*>(QStringLiteral("dataPrivacy.deleteDialog")))
            if (found->property("opened").toBool()) return found;
        return nullptr;
    }
    // Looks at `visible`, which stays true until the exit transition has ended, while `opened`
    // already turns false when it begins. Between the two, dialog() is null but the dialog is
    // still on screen.
    bool dialogGone() {
        return pumpUntil([&] {
            for (QObject* found :
                 window_->findChildren<QObject*>(QStringLiteral("dataPrivacy.deleteDialog")))
                if (found->property("visible").toBool()) return false;
            return true;
        });
    }
    // An item of the open dialog.
    QQuickItem* inDialog(const char* name) {
        QObject* open = dialog();
        if (open == nullptr) return nullptr;
        auto* content = open->property("contentItem").value<QQuickItem*>();
        // The search begins at the content item's parent, because a dialog's title and buttons can
        // sit beside the content item and not inside it.
        return findItem(content ? content->parentItem() : nullptr, QString::fromLatin1(name));
    }
    QObject* openDialog() {
        press(QStringLiteral("dataPrivacy.delete"));
        // The result of the wait is not used: if the dialog never opens, the dialog() call below
        // returns null and the caller sees it.
        pumpUntil([&] { return dialog() != nullptr; });
        return dialog();
    }
    void typePassword(const QString& password) {
        ASSERT_NE(inDialog("dataPrivacy.password"), nullptr);
        // Sets the text directly, without key events, so focus does not matter.
        inDialog("dataPrivacy.password")->setProperty("text", password);
    }
    void pressDelete() {
        QQuickItem* button = inDialog("dataPrivacy.deleteConfirm");
        ASSERT_NE(button, nullptr);
        // Invoking the signal below would work on a disabled button too, so the enabled state is
        // checked by hand.
        ASSERT_TRUE(button->isEnabled());
        QMetaObject::invokeMethod(button, "clicked");
    }
    int deleteRequests() {
        int count = 0;
        // Each comparison adds 0 or 1. The method is part of the entry, so only POST requests to
        // this path count.
        for (const auto& request : requests()) count += request == "POST /users/delete";
        return count;
    }
    QString snackBar() {
        QQuickItem* bar = findItem(window_->contentItem(), QStringLiteral("app.snackBar"));
        // An empty string means that no snack bar exists, which is how the tests check that
        // nothing was shown.
        return bar ? text(QStringLiteral("app.snackBar.text")) : QString();
    }
    // Records what the password field of `open` holds at the moment its dialog closes.
    std::shared_ptr<QString> watchClosing(QObject* open) {
        // The starting text and "<gone>" differ from an empty string, so an empty result can only
        // mean that the dialog closed with its field present and blank.
        auto seen = std::make_shared<QString>(QStringLiteral("<not closed>"));
        // The field is looked up now, so the dialog has to be open already. The guarded pointer
        // turns null if the field is destroyed before the signal comes.
        QPointer<QQuickItem> field = inDialog("dataPrivacy.password");
        // The dialog is known here only as a QObject, so closed() has to be connected by name, and
        // such a connection cannot end in a lambda. The mapper takes the signal and sends on a
        // typed one that can. As a child of the dialog it goes away with it.
        auto* relay = new QSignalMapper(open);
        relay->setMapping(open, 0);
        QObject::connect(open, SIGNAL(closed()), relay, SLOT(map()));
        QObject::connect(relay, &QSignalMapper::mappedInt, relay, [seen, field](int) {
            *seen = field ? field->property("text").toString() : QStringLiteral("<gone>");
        });
        return seen;
    }

    QQmlComponent* page_ = nullptr;
};

TEST_F(DataPrivacyPageTest, TheRowsAndThePrivacyPolicyOnlyWhenItCanBeOpened) {
    openSignedIn();
    EXPECT_EQ(text(QStringLiteral("dataPrivacy.page.title")), QStringLiteral("Data & Privacy"));
    EXPECT_EQ(item(QStringLiteral("dataPrivacy.privacy"))->property("title").toString(),
              QStringLiteral("Privacy Policy"));
    EXPECT_EQ(item(QStringLiteral("dataPrivacy.diagnostics"))->property("title").toString(),
              QStringLiteral("Diagnostics"));
    EXPECT_EQ(item(QStringLiteral("dataPrivacy.delete"))->property("title").toString(),
              QStringLiteral("Delete Account"));
    EXPECT_TRUE(item(QStringLiteral("dataPrivacy.delete"))->property("destructive").toBool());

    // The refusing round comes first. Both rounds must ask about the same address, but only the
    // second may open it.
    for (const bool openable : {false, true}) {
        SCOPED_TRACE(openable);
        opener_->canOpenOverride = openable;
        // Cleared in each round, so that the front entry and the count below belong to this press
        // alone.
        opener_->canOpenAsked.clear();
        opener_->opened.clear();
        press(QStringLiteral("dataPrivacy.privacy"));
        ASSERT_FALSE(opener_->canOpenAsked.empty());
        EXPECT_EQ(opener_->canOpenAsked.front().toString(), core::privacyPageUrl());
        EXPECT_TRUE(core::privacyPageUrl().endsWith(QStringLiteral("/en/privacy")));
        EXPECT_EQ(opener_->opened.size(), openable ? 1 : 0);
    }

    press(QStringLiteral("dataPrivacy.diagnostics"));
    EXPECT_NE(item(QStringLiteral("diagnostics.page")), nullptr);
    // A page pushed on the navigator leaves the route as it was.
    EXPECT_EQ(route(), QStringLiteral("/home"));
}

TEST_F(DataPrivacyPageTest, AnEmptyPasswordShowsItsErrorAndSendsNothing) {
    openSignedIn();
    QObject* open = openDialog();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(inDialog("dataPrivacy.deleteDialog.title")->property("text").toString(),
              QStringLiteral("Delete Account"));
    EXPECT_EQ(inDialog("dataPrivacy.password")->property("echoMode").toInt(), 2)  // Password
        << "the password is masked";
    EXPECT_EQ(inDialog("dataPrivacy.password")->property("placeholderText").toString(),
              QStringLiteral("Enter your password to confirm"));
    EXPECT_EQ(inDialog("dataPrivacy.passwordError"), nullptr) << "no error before a press";
    EXPECT_EQ(inDialog("dataPrivacy.deleteCancel")->property("text").toString(),
              QStringLiteral("Cancel"));

    pressDelete();
    ASSERT_NE(inDialog("dataPrivacy.passwordError"), nullptr);
    // The error shows the text for the key "password", the one deletePasswordError() returns for
    // an empty field.
    EXPECT_EQ(inDialog("dataPrivacy.passwordError")->property("text").toString(),
              QStringLiteral("Password"));
    // Gives a request time to reach the service, so that the zero below means none was sent and
    // not that none had arrived yet.
    async::pumpEvents(std::chrono::milliseconds(200));
    EXPECT_EQ(deleteRequests(), 0);
    EXPECT_EQ(dialog(), open);
    EXPECT_FALSE(open->property("deleting").toBool());
    EXPECT_TRUE(account().has_value());
}

TEST_F(DataPrivacyPageTest, AWrongPasswordClosesTheDialogAndShowsTheServiceError) {
    openSignedIn();
    QObject* open = openDialog();
    ASSERT_NE(open, nullptr);
    // Set up before the press, since the dialog closes by itself once the answer is in.
    const auto watch = watchClosing(open);
    typePassword(QStringLiteral("not-the-password"));
    pressDelete();
    // Read straight after the press, with no events pumped in between: the busy state has to begin
    // with the click itself. The disabled button then keeps a second press from sending a second
    // request.
    EXPECT_TRUE(open->property("deleting").toBool());
    EXPECT_FALSE(inDialog("dataPrivacy.deleteConfirm")->isEnabled());
    EXPECT_NE(inDialog("dataPrivacy.deleteProgress"), nullptr);

    ASSERT_TRUE(dialogGone());
    EXPECT_EQ(deleteRequests(), 1);
    EXPECT_EQ(snackBar().toStdString(), english("err_wrong_password"));
    EXPECT_EQ(*watch, QString()) << "the password is wiped as the dialog closes";
    EXPECT_EQ(route(), QStringLiteral("/home"));
    EXPECT_NE(item(QStringLiteral("dataPrivacy.page")), nullptr);
    EXPECT_TRUE(account().has_value());
}

TEST_F(DataPrivacyPageTest, APasswordOfSpacesIsSentAsTypedAndAnUncleanSignOutWarns) {
    // The password is three spaces. If the page trimmed it, the field would count as empty and no
    // request would go out.
    seedWithPassword(QStringLiteral("   "));
    // The account is deleted all the same; a clean-up that gave up only adds the warning checked
    // below.
    coordinator_->cleanupResult = vpn::AccountRuntimeCleanupResult::abandoned();
    openSignedIn();
    openDialog();
    typePassword(QStringLiteral("   "));
    pressDelete();
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    EXPECT_EQ(deleteRequests(), 1);
    EXPECT_FALSE(service_.service().account(service_.email()).has_value())
        << "the service took the untrimmed password";
    EXPECT_FALSE(account().has_value());
    EXPECT_EQ(snackBar().toStdString(), english("shortcut_logout_cleanup_warning"));
    EXPECT_TRUE(dialogGone());
    // Longer than the start route's shortest showing: nothing routes after the welcome page.
    async::pumpEvents(std::chrono::milliseconds(2000));
    EXPECT_EQ(route(), QStringLiteral("/welcome"));
    EXPECT_EQ(item(QStringLiteral("app.navigator"))->property("depth").toInt(), 1)
        << "the signed-out shell is not left under the welcome page";
}

TEST_F(DataPrivacyPageTest, ACleanDeletionGoesToWelcomeWithoutAWarning) {
    openSignedIn();
    openDialog();
    typePassword(password());
    pressDelete();
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    EXPECT_FALSE(service_.service().account(service_.email()).has_value());
    // The counterpart of the test above: with the fixture's default clean-up result, the same path
    // ends without a snack bar.
    EXPECT_EQ(snackBar(), QString());
}

TEST_F(DataPrivacyPageTest, ThePasswordIsWipedHoweverTheDialogCloses) {
    openSignedIn();
    for (const char* how : {"cancel", "outside", "escape"}) {
        SCOPED_TRACE(how);
        QObject* open = openDialog();
        ASSERT_NE(open, nullptr);
        typePassword(QStringLiteral("secret"));
        // Made anew in each round, after openDialog(), because it is tied to the dialog and the
        // field of that round.
        const auto watch = watchClosing(open);
        if (std::string(how) == "cancel") {
            QMetaObject::invokeMethod(inDialog("dataPrivacy.deleteCancel"), "clicked");
        } else if (std::string(how) == "outside") {
            // A point close to the window's corner, outside the dialog, so the click lands on what
            // lies around it.
            QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(4, 4));
        } else {
            QTest::keyClick(window_, Qt::Key_Escape);
        }
        ASSERT_TRUE(dialogGone());
        EXPECT_EQ(*watch, QString());
    }
    EXPECT_EQ(deleteRequests(), 0);
    EXPECT_TRUE(account().has_value());
}

TEST_F(DataPrivacyPageTest, ADismissedDialogStillDeletesButNeitherRoutesNorShowsAnError) {
    openSignedIn();
    QObject* open = openDialog();
    // A wrong password makes the service answer with an error, which an open dialog would lead to
    // a snack bar, as in AWrongPasswordClosesTheDialogAndShowsTheServiceError. That makes the
    // silence below meaningful.
    typePassword(QStringLiteral("not-the-password"));
    pressDelete();
    QMetaObject::invokeMethod(open, "close");
    ASSERT_TRUE(dialogGone());
    // The dialog can be gone before the service has answered. A status other than 0 marks an
    // answered request; without this wait the checks below could pass simply by running too early.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& request : service_.service().requests())
            if (request.path == "/users/delete" && request.status != 0) return true;
        return false;
    }));
    // The answer still has to travel back to the client, so it gets time to cause a route change
    // or a message.
    async::pumpEvents(std::chrono::milliseconds(300));
    EXPECT_EQ(snackBar(), QString());
    EXPECT_EQ(route(), QStringLiteral("/home"));
}

// Pictures of the page and of the dialog (with the empty-password error) in every language.
TEST_F(DataPrivacyPageTest, ScreenshotsInEveryLanguage) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    // One window, opened in the first language and switched through the others.
    const auto languages = l10n::supportedLocales();
    openSignedIn({l10n::localeProvider.overrideWithValue(languages.front())});
    window_->resize(420, 860);
    for (const l10n::AppLocale& language : languages) {
        SCOPED_TRACE(language.tag().toStdString());
        container_->notifier(l10n::localeProvider)->setState(language);
        const QString title = l10n::S::of(language, QStringLiteral("data_privacy"));
        // The title in the new language shows that the switch has reached the page, so no picture
        // is taken in the previous language.
        ASSERT_TRUE(
            pumpUntil([&] { return text(QStringLiteral("dataPrivacy.page.title")) == title; }));
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        async::pumpEvents(std::chrono::milliseconds(300));
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath(QStringLiteral("51-data-privacy.png"))));
        QObject* open = openDialog();
        ASSERT_NE(open, nullptr);
        // The field is empty, so this press only brings up the error for the picture and sends no
        // request.
        pressDelete();
        async::pumpEvents(std::chrono::milliseconds(400));
        EXPECT_TRUE(
            window_->grabWindow().save(dir.filePath(QStringLiteral("52-delete-account-dialog.png"))));
        // Closed and waited for, so that the next language's page picture has no dialog over it.
        QMetaObject::invokeMethod(open, "close");
        ASSERT_TRUE(dialogGone());
    }
}

}  // namespace
}  // namespace zorv::settings
