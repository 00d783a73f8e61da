// The two update rows of the settings list (the check row and the version line) in an offscreen
// window of their own, over a container whose update checks the test settles, a fixed package
// version and a recording browser opener.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

#include "client/app/root_view.h"
#include "client/core/app_lifecycle_provider.h"
#include "client/core/url_opener_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/settings/pages/update_tile_controller.h"
#include "client/features/settings/providers/update_provider.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/l10n/locale_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/system_fake_lifecycle.h"
#include "tests/support/system_fake_url_opener.h"

// Registers the types of the Zorv QML module. It has to be declared at global scope, as a
// declaration inside the namespaces below would name a different function.
void qml_register_types_Zorv();

namespace zorv::settings {
namespace {

using zorv::testing::pumpUntil;

// Carries the same version as the package set in open(), while kUpdate carries a newer one and a
// direct file address.
const UpdateInfo kUpToDate{false, "1.4.2", "https://go.zorv.example/go/zorv"};
const UpdateInfo kUpdate{true, "1.5.0", "https://update.zorv.example/releases/1.5.0/Zorv.dmg"};

// Settles at once with no account, so the window comes up signed out and needs no service.
class TestAuth final : public auth::AuthNotifier {
protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return std::nullopt; }
};

// Answers false straight away, so choosing a language in a test reaches no other process.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// Update checks that wait until the test settles them.
struct ScriptedChecks {
    int runs = 0;
    // One entry for each check started, oldest first. The entries stay after they are settled, so
    // the last one belongs to the newest check.
    std::vector<async::Completer<UpdateInfo>> pending;

    static QCoro::Task<UpdateInfo> run(ScriptedChecks* self) {
        ++self->runs;
        self->pending.emplace_back();
        // The future is taken into the coroutine's own frame before waiting. A reference into the
        // vector would not do, because a later check may make the vector grow and move its
        // entries.
        const async::Future<UpdateInfo> outcome = self->pending.back().future();
        const UpdateInfo info = co_await outcome;
        co_return info;
    }
    // Settles the newest check only, so a check must have been started first. The rows follow once
    // events are processed, which is why the tests then wait for a line state or a dialog.
    void settle(const UpdateInfo& info) { pending.back().complete(info); }
    void fail() { pending.back().completeError(CodedError("update_manifest_invalid")); }
    // Ends every check still waiting, so that nothing is left pending at exit.
    void releaseAll() {
        for (auto& check : pending) {
            // A completer may be completed once, and most tests have already settled theirs by
            // now.
            if (!check.isCompleted()) check.completeError(CodedError("test_over"));
        }
    }
};

// Searches the visual tree depth first and returns the first match that is visible. An item that
// is hidden counts as missing, which lets a test expect null for a progress ring that is no longer
// shown.
QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == objectName && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

class UpdateTilesTest : public ::testing::Test {
protected:
    // Takes everything down in the order close() needs, before the members are destroyed in
    // theirs.
    ~UpdateTilesTest() override { close(); }

    // The QML goes first because its objects use the container. The waiting checks are ended next
    // and given time to unwind while the container still exists, and only then is the container
    // dropped. Deferred deletions are sent by hand, as plain event processing outside a running
    // loop may leave them queued, and once more for those the last pump brought about. It does no
    // harm when nothing is open.
    void close() {
        if (engine_) async::pumpEvents(std::chrono::milliseconds(50));
        engine_.reset();
        checks_.releaseAll();
        async::pumpEvents(std::chrono::milliseconds(10));
        container_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        async::pumpEvents(std::chrono::milliseconds(20));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static l10n::AppLocale language(const char* tag) {
        for (const l10n::AppLocale& each : l10n::supportedLocales()) {
            if (each.tag() == QLatin1String(tag)) return each;
        }
        // A tag that matches no supported language quietly gives the first one.
        return l10n::supportedLocales().front();
    }

    void open(const char* tag = "en") {
        // Lets open() be called again within one test. The old checks must have ended before the
        // next line replaces their completers.
        close();
        checks_ = ScriptedChecks{};
        std::vector<providers::Override> overrides;
        // The casts turn each fake into a pointer to its interface, the type the provider holds.
        overrides.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(
                std::make_shared<zorv::testing::MemoryPreferences>())));
        overrides.push_back(core::appLifecycleProvider.overrideWithValue(
            std::static_pointer_cast<sys::AppLifecycle>(
                std::make_shared<zorv::testing::FakeAppLifecycle>())));
        overrides.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        overrides.push_back(l10n::localeProvider.overrideWithValue(language(tag)));
        overrides.push_back(auth::authNotifierProvider.overrideWith(
            [] { return std::make_shared<TestAuth>(); }));
        // The opener is shared with the fixture, so a test can read the recorded addresses while
        // the container uses the same object.
        overrides.push_back(core::urlOpenerProvider.overrideWithValue(
            std::static_pointer_cast<sys::UrlOpener>(opener_)));
        overrides.push_back(packageInfoProvider.overrideWithValue(sys::AppVersion{"1.4.2", "57"}));
        // Refers to checks_ itself, whose address stays the same when open() assigns a fresh value
        // to it.
        overrides.push_back(updateProvider.overrideWith(
            [this](providers::Ref) { return ScriptedChecks::run(&checks_); }));
        container_ = std::make_unique<providers::ProviderContainer>(std::move(overrides));

        qml_register_types_Zorv();
        // A style can only be chosen before Qt Quick Controls is first loaded, so a second open()
        // in the same process must leave it alone.
        if (QQuickStyle::name() != QLatin1String("Basic")) QQuickStyle::setStyle("Basic");
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // Has to come before the QML is loaded, because the bindings there read AppState as soon
        // as the window is created.
        app::RootViewState::attach(*engine_, *container_);
        // The two rows sit in a Loader so that a test can destroy them through rowsShown while the
        // window and its navigator live on. The stack view is handed to AppState as navigator,
        // which the dialogs are shown through.
        engine_->loadData(R"(
            import QtQuick
            import QtQuick.Controls
            import Zorv
            ApplicationWindow {
                width: 400
                height: 420
                visible: true
                locale: AppState.locale
                property bool rowsShown: true
                StackView {
                    id: stack
                    anchors.fill: parent
                    initialItem: Page {
                        background: Rectangle { color: AppTheme.light.pageBackground }
                        Loader {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 40
                            active: rowsShown
                            sourceComponent: Column {
                                CheckUpdateTile {}
                                UpdateTile {}
                            }
                        }
                    }
                    Component.onCompleted: AppState.attachNavigator(stack)
                }
            }
        )");
        // QML that fails to load leaves the list of root objects empty.
        ASSERT_FALSE(engine_->rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(pumpUntil([this] { return item("settings.version.text") != nullptr; }));
    }

    // Gives null when the item is missing or hidden. The second search may start from a null
    // parent, which findItem accepts.
    QQuickItem* item(const QString& name) {
        QQuickItem* found = findItem(window_->contentItem(), name);
        if (found == nullptr) found = findItem(window_->contentItem()->parentItem(), name);
        return found;
    }
    QString text(const QString& name) {
        QQuickItem* found = item(name);
        // A missing item gives an empty string, so a comparison with the expected text fails
        // instead of crashing.
        return found ? found->property("text").toString() : QString();
    }
    // Sends a real mouse click to the centre of the item, so whatever lies on top at that point
    // receives it. It first waits up to 3 seconds, as a button may belong to a dialog that is
    // still being built.
    void tap(const QString& name) {
        QQuickItem* target = nullptr;
        pumpUntil([&] { return (target = item(name)) != nullptr; }, std::chrono::seconds(3));
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPointF centre =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }
    // The dialog route with this object name while it is open, else null.
    QObject* openDialog(const char* name) {
        // A popup is a QObject but no visual item, so findItem cannot find it. Asking for "opened"
        // passes over a dialog that is still fading in or out, since the property is true only
        // once the transition has ended.
        for (QObject* found : window_->findChildren<QObject*>(QString::fromLatin1(name))) {
            if (found->property("opened").toBool()) return found;
        }
        return nullptr;
    }
    bool waitForDialog(const char* name) {
        return pumpUntil([&] { return openDialog(name) != nullptr; }, std::chrono::seconds(5));
    }
    bool waitUntilNoDialog() {
        // Asks the navigator and not a name, so a dialog of any kind still on show keeps this
        // waiting.
        return pumpUntil([&] { return !core::AppNavigator::of(window_)->hasActiveDialog(); },
                         std::chrono::seconds(5));
    }
    // Needs the version line on screen, as the item is used without a check; call it only while
    // the rows are shown.
    QString lineState() { return item("settings.version")->property("lineState").toString(); }
    bool waitForLine(const char* state) {
        return pumpUntil([&] { return lineState() == QLatin1String(state); },
                         std::chrono::seconds(5));
    }
    // Does nothing unless the environment names a folder, so calls may stay in a test. Each
    // language gets its own subfolder, taken from tag_.
    void save(const QString& name) {
        const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
        if (root.isEmpty()) return;
        QDir dir(root + "/" + tag_);
        ASSERT_TRUE(dir.mkpath("."));
        async::pumpEvents(std::chrono::milliseconds(300));  // let the dialog's fade-in end
        EXPECT_TRUE(window_->grabWindow().save(dir.filePath(name)));
    }

    // Made once for each test and not renewed by open(), so addresses recorded before a reopening
    // would still be listed.
    std::shared_ptr<zorv::testing::RecordingUrlOpener> opener_ =
        std::make_shared<zorv::testing::RecordingUrlOpener>();
    ScriptedChecks checks_;
    std::unique_ptr<providers::ProviderContainer> container_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    // Belongs to the engine and is valid only from open() until close().
    QQuickWindow* window_ = nullptr;
    QString tag_ = QStringLiteral("en");
};

// The package version, its build number and the build kind; states with a result add a second line
// below.
const QString kLine = QStringLiteral("Version 1.4.2 (57) macos-universal");

// Walks the line through checking, up to date, failed and update. A tap starts a new check from
// the up-to-date and failed states, so the count of runs goes up by one each time.
TEST_F(UpdateTilesTest, VersionLineFollowsTheCheckAndATapChecksAgain) {
    open();
    EXPECT_EQ(checks_.runs, 1) << "the version line starts a check";
    EXPECT_EQ(lineState(), "checking");
    EXPECT_EQ(text("settings.version.text"), kLine);
    QQuickItem* progress = item("settings.version.progress");
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->width(), 14);
    EXPECT_EQ(progress->height(), 14);

    checks_.settle(kUpToDate);
    ASSERT_TRUE(waitForLine("upToDate"));
    EXPECT_EQ(text("settings.version.text"), kLine + "\nUp to date");
    // The ring belongs to the checking state alone; findItem reports it as missing once it is
    // hidden or destroyed.
    EXPECT_EQ(item("settings.version.progress"), nullptr);

    tap("settings.version");
    ASSERT_TRUE(waitForLine("checking"));
    EXPECT_EQ(checks_.runs, 2);
    checks_.fail();
    ASSERT_TRUE(waitForLine("failed"));
    EXPECT_EQ(text("settings.version.text"), kLine) << "a failure shows the plain line";

    tap("settings.version");
    ASSERT_TRUE(waitForLine("checking"));
    EXPECT_EQ(checks_.runs, 3);
    checks_.settle(kUpdate);
    ASSERT_TRUE(waitForLine("update"));
    EXPECT_EQ(text("settings.version.text"), kLine + "\nVersion 1.5.0 available");
    EXPECT_EQ(item("settings.version.text")->property("color").value<QColor>(),
              QColor(0x2E, 0x7D, 0x32));
    // A check started from the version line only changes the line. The dialog waits for a further
    // tap.
    EXPECT_FALSE(core::AppNavigator::of(window_)->hasActiveDialog());
}

TEST_F(UpdateTilesTest, UpdateDialogDownloadOpensTheAddressAndLaterDoesNot) {
    open();
    checks_.settle(kUpdate);
    ASSERT_TRUE(waitForLine("update"));

    tap("settings.version");
    ASSERT_TRUE(waitForDialog(kUpdateDialogName));
    EXPECT_EQ(checks_.runs, 1) << "a result with an update is not checked again";
    EXPECT_EQ(text("update.dialog.title"), "Update Available");
    EXPECT_EQ(text("update.dialog.body"),
              "Zorv VPN 1.5.0 is now available. We recommend downloading the update for the "
              "best experience.");
    EXPECT_EQ(text(kUpdateLaterName), "Later");
    tap(kUpdateLaterName);
    ASSERT_TRUE(waitUntilNoDialog());
    // Checked after the dialog has gone, so an address opened while it closed would show up here.
    EXPECT_TRUE(opener_->opened.isEmpty());

    // The same result serves a second time: dismissing the dialog does not use it up.
    tap("settings.version");
    ASSERT_TRUE(waitForDialog(kUpdateDialogName));
    EXPECT_EQ(text(kUpdateDownloadName), "Download");
    tap(kUpdateDownloadName);
    ASSERT_TRUE(pumpUntil([&] { return !opener_->opened.isEmpty(); }));
    // Compares the whole list, so opening the address twice would fail too.
    EXPECT_EQ(opener_->opened, QList<QUrl>{QUrl(kUpdate.downloadUrl)});
    EXPECT_TRUE(waitUntilNoDialog());
}

// Goes through the three outcomes in one window. The version line makes the first check and each
// of the three taps on the row one more, which gives the 4 runs expected at the end.
TEST_F(UpdateTilesTest, CheckRowShowsProgressThenTheOutcome) {
    open();
    checks_.settle(kUpToDate);
    ASSERT_TRUE(waitForLine("upToDate"));
    ASSERT_NE(item("settings.checkUpdate"), nullptr);
    EXPECT_EQ(item("settings.checkUpdate")->property("title").toString(), "Check for Updates");

    // Up to date.
    tap("settings.checkUpdate");
    ASSERT_TRUE(waitForDialog(kCheckingDialogName));
    EXPECT_EQ(text("update.checkingDialog.text"), "Checking for updates…");
    // Zero is the policy of Qt Quick Controls that closes a popup neither on Escape nor on a press
    // outside.
    EXPECT_EQ(openDialog(kCheckingDialogName)->property("closePolicy").toInt(), 0)
        << "no tap outside closes it";
    EXPECT_EQ(checks_.runs, 2) << "a fresh check";
    // Both rows read the same provider, so a check started by one shows in the other.
    EXPECT_EQ(lineState(), "checking") << "the version line shows the same check";
    checks_.settle(kUpToDate);
    ASSERT_TRUE(waitForDialog(kUpToDateDialogName));
    // The progress dialog has to be gone by the time the outcome is open, so the two never stand
    // on top of each other.
    EXPECT_EQ(openDialog(kCheckingDialogName), nullptr);
    EXPECT_EQ(openDialog(kUpToDateDialogName)->property("title").toString(), "Up to date");
    EXPECT_EQ(text("notice.body"), "You are using the latest version of Zorv VPN.");
    EXPECT_EQ(text(kUpToDateOkName), "OK");
    tap(kUpToDateOkName);
    ASSERT_TRUE(waitUntilNoDialog());

    // A failure: the progress goes and nothing else shows.
    tap("settings.checkUpdate");
    ASSERT_TRUE(waitForDialog(kCheckingDialogName));
    checks_.fail();
    // Waits until no dialog at all is left, which also rules out a notice about the failure.
    ASSERT_TRUE(waitUntilNoDialog());
    ASSERT_TRUE(waitForLine("failed"));

    // An update: the update dialog.
    tap("settings.checkUpdate");
    ASSERT_TRUE(waitForDialog(kCheckingDialogName));
    checks_.settle(kUpdate);
    ASSERT_TRUE(waitForDialog(kUpdateDialogName));
    EXPECT_EQ(openDialog(kCheckingDialogName), nullptr);
    EXPECT_EQ(checks_.runs, 4);
    EXPECT_EQ(lineState(), "update");
}

// The row is destroyed while its check is still waiting, so the progress dialog has to come down
// without the row's help.
TEST_F(UpdateTilesTest, RowGoneDuringTheCheckStillTakesTheProgressDown) {
    open();
    checks_.settle(kUpToDate);
    ASSERT_TRUE(waitForLine("upToDate"));
    tap("settings.checkUpdate");
    ASSERT_TRUE(waitForDialog(kCheckingDialogName));
    // Empties the Loader, which destroys both rows but leaves the open dialog in place.
    window_->setProperty("rowsShown", false);
    ASSERT_TRUE(pumpUntil([&] {
        // The controller may go through a deferred deletion, so these are sent on each pass until
        // none is left. Settling earlier would test a row that still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window_->findChildren<UpdateTileController*>().isEmpty();
    }));
    // An update is the outcome that would normally open a dialog, so it shows best that nobody
    // reacts any more.
    checks_.settle(kUpdate);
    ASSERT_TRUE(waitUntilNoDialog()) << "the progress dialog came down";
    // Gives a dialog opened late the time to appear before its absence is checked.
    async::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_FALSE(core::AppNavigator::of(window_)->hasActiveDialog()) << "and nothing else showed";
}

// Saves pictures of the line and its dialogs for people to look at, and is skipped unless a folder
// for them is given.
TEST_F(UpdateTilesTest, PicturesInEveryLanguage) {
    if (qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR").isEmpty()) {
        GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    }
    for (const char* tag : {"en", "zh-TW", "zh-CN", "ko", "ja-JP"}) {
        SCOPED_TRACE(tag);
        // Set before the pictures are taken, as save() picks the subfolder from it. Opening again
        // then replaces the whole window, container and checks for the new language.
        tag_ = QString::fromLatin1(tag);
        open(tag);
        checks_.settle(kUpdate);
        ASSERT_TRUE(waitForLine("update"));
        // A brace left in the text would mean that a translation's placeholder was not filled.
        EXPECT_FALSE(text("settings.version.text").contains(QLatin1Char('{')));
        save("42-update-version-line.png");
        tap("settings.version");
        ASSERT_TRUE(waitForDialog(kUpdateDialogName));
        save("43-update-dialog.png");
        tap(kUpdateLaterName);
        ASSERT_TRUE(waitUntilNoDialog());
        tap("settings.checkUpdate");
        ASSERT_TRUE(waitForDialog(kCheckingDialogName));
        save("44-update-checking.png");
        checks_.settle(kUpToDate);
        ASSERT_TRUE(waitForDialog(kUpToDateDialogName));
        save("45-update-up-to-date.png");
    }
}

}  // namespace
}  // namespace zorv::settings
