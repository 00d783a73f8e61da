// The diagnostics screen in an offscreen window of its own: the page over a stack that serves
// as the root navigator (dialogs and snack bars), the diagnostics service over the scripted
// native recorder, and the screen's poll on a manual clock.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

#include <memory>
#include <string>
#include <vector>

#include "client/app/root_view.h"
#include "client/core/app_lifecycle_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/diagnostics/pages/diagnostics_page_controller.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/system_fake_lifecycle.h"

// Declared by hand at global scope, since a declaration inside the namespaces below would name a
// different function. open() calls it to register the Zorv QML module.
void qml_register_types_Zorv();

namespace zorv::diagnostics {
namespace {

using zorv::testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// Stands in for the real sign-in state: its build finishes at once with no account, so the screen
// runs signed out.
class NoAccount final : public auth::AuthNotifier {
protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return std::nullopt; }
};

// Accepts each locale change and answers false without reaching any native side.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// Depth-first search for the first visible item of that name. A hidden item does not match, though
// its children are still searched, so "found" means "on screen" to the helpers below. Null is
// accepted and gives null.
QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == objectName && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

// An unknown tag falls back to the first supported language instead of failing.
const l10n::AppLocale& languageOf(const QString& tag) {
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        if (language.tag() == tag) return language;
    }
    return l10n::supportedLocales().front();
}

// Expected texts are looked up by key, so the tests follow the catalogue when its wording changes.
std::string english(const char* key) {
    return l10n::S::of(QStringLiteral("en"), QString::fromLatin1(key)).toStdString();
}

// Puts the real page and its controller over the service from the base fixture. Two manual clocks
// are in play: the base's `clock` drives the service's own steps and is flushed by settle() and
// idle(), while pageClock_ drives the screen's poll and moves with tick(). A test prepares the
// recorder through `native`, calls open(), and then acts through the items' names.
class DiagnosticsPageTest : public zorv::testing::DiagServiceFixture {
protected:
    // Takes the page down while the base fixture's recorder and service still exist, since the
    // page's work runs against them.
    ~DiagnosticsPageTest() override { close(); }

    void close() {
        // Nothing may stay waiting on the native side once the page is gone.
        if (host.waitingCalls() > 0) host.answerWaiting(Reply::value(native.stateMap()));
        // Lets tasks resumed by the answer above finish while the page they belong to is still
        // alive.
        if (engine_) async::pumpEvents(std::chrono::milliseconds(50));
        // The engine goes before the container because the root state was attached to both: the
        // QML objects must be gone before the providers they use.
        engine_.reset();
        // Objects released with deleteLater() wait for a DeferredDelete event, which a plain turn
        // of the loop may leave pending, so it is sent explicitly. The second call picks up
        // deletions requested while the loop was turned in between.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        async::pumpEvents(std::chrono::milliseconds(20));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        container_.reset();
        // Both are plain pointers into the object tree that has just been destroyed, so they are
        // cleared with it.
        controller_ = nullptr;
        window_ = nullptr;
    }

    void open(const QString& language = QStringLiteral("en")) {
        // Closing first lets a test call open() several times, as the table and picture tests do,
        // with a fresh page each time over the same recorder.
        close();
        std::vector<providers::Override> overrides;
        overrides.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(prefs)));
        overrides.push_back(core::appLifecycleProvider.overrideWithValue(
            std::static_pointer_cast<sys::AppLifecycle>(lifecycle_)));
        overrides.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        overrides.push_back(l10n::localeProvider.overrideWithValue(languageOf(language)));
        overrides.push_back(
            auth::authNotifierProvider.overrideWith([] { return std::make_shared<NoAccount>(); }));
        overrides.push_back(diagnosticsPageServiceProvider.overrideWithValue(service));
        // The page gets its own clock, so flushing the service's clock never triggers a poll by
        // accident.
        overrides.push_back(diagnosticsPageClockProvider.overrideWithValue(
            static_cast<async::Clock*>(&pageClock_)));
        container_ = std::make_unique<providers::ProviderContainer>(std::move(overrides));

        qml_register_types_Zorv();
        // A Qt Quick Controls style has to be chosen before the first control is loaded. The check
        // skips the call on later opens, when controls have already been used.
        if (QQuickStyle::name() != QLatin1String("Basic")) QQuickStyle::setStyle("Basic");
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The root state is attached, and its snack bar signal connected, before the QML is
        // loaded, so that messages are collected from the very start.
        app::RootViewState* root = app::RootViewState::attach(*engine_, *container_);
        QObject::connect(root, &app::RootViewState::snackBarRequested, root,
                         [this](const QString& text) { snacks_.push_back(text.toStdString()); });
        // The window holds just a StackView registered as the navigator, with the page pushed onto
        // it. StackView.Immediate skips the transition, so the page is in place as soon as loading
        // ends.
        engine_->loadData(R"(
            import QtQuick
            import QtQuick.Controls
            import Zorv
            ApplicationWindow {
                width: 420
                height: 900
                visible: true
                locale: AppState.locale
                StackView {
                    id: stack
                    anchors.fill: parent
                    Component.onCompleted: {
                        AppState.attachNavigator(stack)
                        stack.push(diagnosticsPage, { route: "/welcome" }, StackView.Immediate)
                    }
                }
                Component { id: diagnosticsPage; DiagnosticsPage {} }
            }
        )");
        // loadData() reports broken QML by leaving the list of root objects empty, so this is
        // where a load error surfaces.
        ASSERT_FALSE(engine_->rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        QQuickItem* page = item("diagnostics.page");
        ASSERT_NE(page, nullptr);
        // The controller is found by type among the page's descendants; tests use it to read
        // states that have no item of their own, such as reading().
        controller_ = page->findChild<DiagnosticsPageController*>();
        ASSERT_NE(controller_, nullptr);
    }

    // Turns the event loop (and the service's zero-delay steps) until `done` holds.
    bool settle(const std::function<bool()>& done) {
        return zorv::testing::pumpUntil([&] {
            // The flush belongs inside the loop: a step of the service can schedule another one,
            // and turning the event loop alone would not move a manual clock.
            clock->flush();
            return done();
        });
    }
    // Gives queued work a chance to run when nothing is expected to happen.
    void idle() {
        // Several short rounds rather than one long one, so that work started by one flush can
        // schedule more and still be run. Used before checks that a count has not changed.
        for (int i = 0; i < 5; ++i) {
            clock->flush();
            async::pumpEvents(std::chrono::milliseconds(5));
        }
    }
    bool loadedIdle() {
        return settle([&] {
            // Three conditions, because a page can be loaded and yet have an action running, or a
            // read still in flight after it.
            return controller_->loaded() && !controller_->busy() && !controller_->reading();
        });
    }

    // Waits up to three seconds for the item to appear and returns null after that. To check that
    // something is absent use shown(), which looks once and does not wait.
    QQuickItem* item(const QString& name) {
        QQuickItem* found = nullptr;
        zorv::testing::pumpUntil(
            [&] { return (found = findItem(window_->contentItem(), name)) != nullptr; },
            std::chrono::seconds(3));
        return found;
    }
    bool shown(const QString& name) { return findItem(window_->contentItem(), name) != nullptr; }
    std::string text(const QString& name) {
        QQuickItem* found = item(name);
        // A missing item gives an empty string, so a comparison with an expected text fails
        // instead of crashing.
        return found ? found->property("text").toString().toStdString() : std::string();
    }
    bool enabled(const QString& name) {
        QQuickItem* found = item(name);
        // False for a missing item as well as for a disabled one.
        return found != nullptr && found->isEnabled();
    }
    void press(const QString& name) {
        QQuickItem* button = item(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        // invokeMethod() emits the signal directly and would do so on a disabled button too, so
        // the enabled state has to be checked first.
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }

    // The dialogs named `name` that are open (a closed one may wait for its deletion).
    QList<QObject*> dialogs(const QString& name) {
        QList<QObject*> open;
        for (QObject* dialog : window_->findChildren<QObject*>(name)) {
            if (dialog->property("visible").toBool()) open.push_back(dialog);
        }
        return open;
    }
    // Answers the dialog `name` once it is open: true (confirm) or false (cancel).
    bool answer(const QString& name, bool value) {
        QObject* dialog = nullptr;
        if (!settle([&] {
                for (QObject* found : dialogs(name)) {
                    // Waits for "opened", not merely "visible": a popup is already visible while
                    // its opening transition runs, and it should be answered when fully open.
                    if (found->property("opened").toBool()) dialog = found;
                }
                return dialog != nullptr;
            }))
            return false;
        // The argument is wrapped in a QVariant because an untyped parameter of a QML function is
        // called that way from C++.
        QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, QVariant(value)));
        return true;
    }

    // Counts each state read since the fixture was made, including those of earlier pages and
    // those the service makes itself, so tests compare with a number taken beforehand.
    std::size_t reads() const { return native.calls("getState").size(); }
    // Moves the page's clock by exactly one poll interval, enough for one poll.
    void tick() { pageClock_.advance(DiagnosticsPageController::kPollInterval); }

    // The container is given a bare pointer to this clock, so the clock is declared before it and
    // outlives it.
    async::ManualClock pageClock_;
    std::shared_ptr<zorv::testing::FakeAppLifecycle> lifecycle_ =
        std::make_shared<zorv::testing::FakeAppLifecycle>();
    std::vector<std::string> snacks_;
    std::unique_ptr<providers::ProviderContainer> container_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    DiagnosticsPageController* controller_ = nullptr;
};

TEST_F(DiagnosticsPageTest, ChecksFirstThenShowsTheRecorderAndReadsAgainOnPollAndResume) {
    // Queued before open(), so the very first read hangs and the "checking" state stays on screen
    // long enough to be examined.
    native.queue("getState", Reply::never());
    open();
    EXPECT_EQ(text("diagnostics.page.title"), english("diag_title"));
    EXPECT_EQ(text("diagnostics.status"), english("diag_state_checking"));
    EXPECT_TRUE(shown("diagnostics.progress"));
    EXPECT_FALSE(enabled("diagnostics.enable"));
    EXPECT_FALSE(enabled("diagnostics.clear"));
    ASSERT_TRUE(settle([&] { return reads() == 1; }));
    // Neither the poll nor a resume reads before the first read has finished.
    tick();
    lifecycle_->report(sys::LifecycleState::Resumed);
    idle();
    // Still the one held read. A poll or resume that had started another would make it two.
    EXPECT_EQ(reads(), 1u);

    host.answerWaiting(Reply::value(native.stateMap()));
    ASSERT_TRUE(loadedIdle());
    EXPECT_EQ(text("diagnostics.status"), english("diag_stopped"));
    EXPECT_EQ(text("diagnostics.statusDetail"), english("diag_no_history"));
    EXPECT_FALSE(shown("diagnostics.progress"));
    EXPECT_FALSE(shown("diagnostics.unavailable"));
    EXPECT_FALSE(shown("diagnostics.mark"));
    EXPECT_TRUE(enabled("diagnostics.enable"));
    EXPECT_FALSE(enabled("diagnostics.report")) << "no bytes recorded";
    EXPECT_TRUE(enabled("diagnostics.clear"));

    native.startRecording();
    // 1,572,864 bytes divided by 1,048,576 is 1.5, which the capacity line shows as "1.50 MiB".
    native.bytes = 1'572'864;
    tick();
    ASSERT_TRUE(settle([&] { return reads() == 2 && !controller_->reading(); }));
    EXPECT_EQ(text("diagnostics.status"), english("diag_recording"));
    // Seven days are 168 hours. With even a moment gone, rounding down to whole minutes leaves 167
    // hours and 59 minutes.
    EXPECT_EQ(text("diagnostics.statusDetail"), "167 h 59 min remaining")
        << "seven days ahead on the recorder, read a moment later on the screen";
    EXPECT_NE(text("diagnostics.capacity").find("1.50 MiB"), std::string::npos);
    EXPECT_TRUE(enabled("diagnostics.report"));
    EXPECT_TRUE(shown("diagnostics.mark"));
    EXPECT_FALSE(shown("diagnostics.enable"));

    // Leaving the foreground must not read; the count stays at two until the return, which makes
    // it three without any tick.
    lifecycle_->report(sys::LifecycleState::Inactive);
    idle();
    EXPECT_EQ(reads(), 2u);
    lifecycle_->report(sys::LifecycleState::Resumed);
    ASSERT_TRUE(settle([&] { return reads() == 3; }));
}

TEST_F(DiagnosticsPageTest, OneReadAtATime) {
    open();
    ASSERT_TRUE(loadedIdle());
    const std::size_t before = reads();
    // The held reply is used up by the next read; later reads are answered normally again.
    native.queue("getState", Reply::never());
    tick();
    ASSERT_TRUE(settle([&] { return reads() == before + 1; }));
    // A resume while the read is in flight joins it; so does the next poll tick (skipped).
    lifecycle_->report(sys::LifecycleState::Resumed);
    tick();
    idle();
    EXPECT_EQ(reads(), before + 1);
    EXPECT_TRUE(controller_->reading());

    // The recorder changes while the read is held, and the answer is built after that, so the
    // screen must show what the answer says and not what was true when the read began.
    native.startRecording();
    host.answerWaiting(Reply::value(native.stateMap()));
    ASSERT_TRUE(settle([&] { return !controller_->reading(); }));
    EXPECT_EQ(text("diagnostics.status"), english("diag_recording"));
    // With the earlier read finished there is nothing left to join, so this resume starts a read
    // of its own.
    lifecycle_->report(sys::LifecycleState::Resumed);
    ASSERT_TRUE(settle([&] { return reads() == before + 2; }));
}

TEST_F(DiagnosticsPageTest, PollAndResumeDoNothingWhileAnActionRuns) {
    native.startRecording();
    open();
    ASSERT_TRUE(loadedIdle());
    const std::size_t before = reads();
    // Holding the recorder's answer keeps the action running for as long as the test needs.
    native.queue("markIncident", Reply::never());
    press("diagnostics.mark");
    ASSERT_TRUE(settle([&] { return native.calls("markIncident").size() == 1; }));
    EXPECT_TRUE(controller_->busy());
    EXPECT_TRUE(shown("diagnostics.progress"));
    for (const char* name : {"diagnostics.mark", "diagnostics.extend", "diagnostics.stop",
                             "diagnostics.clear", "diagnostics.report"}) {
        EXPECT_FALSE(enabled(QString::fromLatin1(name))) << name;
    }
    tick();
    tick();
    lifecycle_->report(sys::LifecycleState::Resumed);
    idle();
    // Two ticks and a resume went by without a read. They are dropped, not saved up, which the
    // count after the action confirms: one more read, not four.
    EXPECT_EQ(reads(), before);

    host.answerWaiting(Reply::value(native.stateMap()));
    ASSERT_TRUE(loadedIdle());
    EXPECT_EQ(reads(), before + 1) << "one read after the action";
    EXPECT_EQ(snacks_, std::vector<std::string>{english("diag_marked")});
    EXPECT_TRUE(enabled("diagnostics.mark"));
}

TEST_F(DiagnosticsPageTest, AReadFromBeforeAnActionNeverOverwritesTheStateAfterIt) {
    native.startRecording();
    native.bytes = 100;
    open();
    ASSERT_TRUE(loadedIdle());
    // A poll read is held at the recorder; its answer will describe another moment.
    auto stale = native.stateMap();
    // 555 is neither the starting 100 nor the later 2 MiB, so if the old answer ever reached the
    // screen it could not be mistaken for either.
    stale["bytes"] = 555;
    native.queue("getState", Reply::never());
    tick();
    // Checked without waiting: the tick alone already starts the read.
    ASSERT_TRUE(controller_->reading());

    // The mark happens meanwhile; the recorder now holds more.
    native.observer = [&](const FakeNativeHost::Call& call) {
        // The size changes when the mark reaches the recorder, which makes the held read older
        // than the action's effect.
        if (call.method == "markIncident") native.bytes = 2 * 1'048'576;
    };
    const std::size_t before = reads();
    press("diagnostics.mark");
    ASSERT_TRUE(settle([&] { return native.calls("markIncident").size() == 1; }));
    idle();
    EXPECT_TRUE(controller_->busy()) << "the action waits for the read in flight";
    EXPECT_EQ(reads(), before);

    // The old read ends during the action: nothing changes on the screen. The read after the
    // action is held in turn.
    native.queue("getState", Reply::never());
    host.answerWaiting(Reply::value(stale));
    ASSERT_TRUE(settle([&] { return reads() == before + 1; }));
    idle();
    // Neither the late 555 nor the mark itself has touched the state; it stays at 100 until the
    // read after the action returns.
    EXPECT_EQ(controller_->state().bytes, 100);
    EXPECT_TRUE(controller_->busy());

    host.answerWaiting(Reply::value(native.stateMap()));
    ASSERT_TRUE(loadedIdle());
    // 2 × 1,048,576 bytes, shown as "2.00 MiB": the state comes from the read that began after the
    // mark.
    EXPECT_EQ(controller_->state().bytes, 2 * 1'048'576);
    EXPECT_NE(text("diagnostics.capacity").find("2.00 MiB"), std::string::npos);
}

TEST_F(DiagnosticsPageTest, ConsentOpensOnceAndOnlyAConfirmationSwitchesRecordingOn) {
    open();
    ASSERT_TRUE(loadedIdle());
    press("diagnostics.enable");
    // A second request straight after the press, before a dialog can have been answered. It goes
    // to the controller directly because press() insists on an enabled button.
    controller_->enable();
    ASSERT_TRUE(settle([&] { return !dialogs("diagnostics.consentDialog").isEmpty(); }));
    // Gives a second dialog the chance to appear before they are counted.
    idle();
    EXPECT_EQ(dialogs("diagnostics.consentDialog").size(), 1);
    EXPECT_FALSE(enabled("diagnostics.enable"));
    QObject* dialog = dialogs("diagnostics.consentDialog").front();
    EXPECT_EQ(dialog->property("title").toString().toStdString(), english("diag_enable"));
    EXPECT_EQ(dialog->property("body").toString().toStdString(), english("diag_consent"));
    EXPECT_EQ(dialog->property("cancelText").toString().toStdString(), english("shortcut_cancel"));
    EXPECT_EQ(dialog->property("confirmText").toString().toStdString(),
              english("shortcut_confirm"));

    ASSERT_TRUE(answer("diagnostics.consentDialog", false));
    ASSERT_TRUE(settle([&] { return enabled("diagnostics.enable"); }));
    // Refusing consent must not reach the recorder at all, not even with a call that sets
    // recording to off.
    EXPECT_TRUE(native.calls("setRecording").empty());

    press("diagnostics.enable");
    ASSERT_TRUE(answer("diagnostics.consentDialog", true));
    ASSERT_TRUE(settle([&] { return shown("diagnostics.mark") && !controller_->busy(); }));
    ASSERT_EQ(native.calls("setRecording").size(), 1u);
    // The fallback is the opposite of the expected value, so a call without the argument fails
    // here too.
    EXPECT_EQ(native.calls("setRecording").front().args->value("enabled", false), true);
    EXPECT_FALSE(controller_->consentOpen());
    EXPECT_EQ(text("diagnostics.status"), english("diag_recording"));
}

// Each action's call to the recorder, its message, and the read after it.
TEST_F(DiagnosticsPageTest, EveryActionEndsInAReadAndEveryFailureInOneMessage) {
    // What one action should do; the test runs each row twice, once succeeding and once with the
    // recorder failing.
    struct Row {
        const char* button;
        const char* method;          // the recorder call that answers
        const char* dialog;          // a confirmation first, or null
        const char* successMessage;  // null: none
        // The expected reads are this number plus the one that follows the action. Marking gives 0
        // + 1 = 1 and the report 1 + 1 = 2, and the figures hold for the failing run as well.
        std::size_t ownReads;        // state reads the service makes itself on the way
    };
    const Row rows[] = {
        {"diagnostics.mark", "markIncident", nullptr, "diag_marked", 0},
        {"diagnostics.extend", "setRecording", nullptr, nullptr, 0},
        {"diagnostics.report", "prepareReport", nullptr, nullptr, 1},
        {"diagnostics.clear", "clearDiagnostics", "diagnostics.clearDialog", nullptr, 0},
    };
    for (const bool fails : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.button) + (fails ? " failing" : ""));
            native.startRecording();
            native.bytes = 4096;
            // A new page for each case, so no dialog or busy state is carried over from the one
            // before.
            open();
            ASSERT_TRUE(loadedIdle());
            snacks_.clear();
            // The recorder's call log runs on across the cases, so this case's call is recognised
            // as one more than the count so far.
            const std::size_t calls = native.calls(row.method).size();
            const std::size_t before = reads();
            // Queued after loading has finished, and for this row's method alone, so the reads
            // around the action still succeed.
            if (fails) native.queue(row.method, Reply::error("recorder_failed"));
            press(QString::fromLatin1(row.button));
            if (row.dialog) {
                ASSERT_TRUE(answer(QString::fromLatin1(row.dialog), true));
            }
            ASSERT_TRUE(settle([&] { return native.calls(row.method).size() == calls + 1; }));
            ASSERT_TRUE(loadedIdle());
            EXPECT_EQ(reads(), before + row.ownReads + 1);
            // A failure gives the same single message whatever the action. On success just the
            // mark says something; the other three must stay silent.
            std::vector<std::string> expected;
            if (fails)
                expected.push_back(english("diag_failed"));
            else if (row.successMessage)
                expected.push_back(english(row.successMessage));
            EXPECT_EQ(snacks_, expected);
            // The page has to be usable again after a failure as much as after a success.
            EXPECT_TRUE(enabled("diagnostics.clear"));
        }
    }
}

TEST_F(DiagnosticsPageTest, StopNeedsNoConfirmationAndACancelledClearDoesNothing) {
    native.startRecording();
    open();
    ASSERT_TRUE(loadedIdle());
    press("diagnostics.clear");
    ASSERT_TRUE(answer("diagnostics.clearDialog", false));
    // Time for a wrongly started clear to reach the recorder before its calls are checked.
    idle();
    EXPECT_TRUE(native.calls("clearDiagnostics").empty());
    EXPECT_FALSE(controller_->busy());

    press("diagnostics.stop");
    ASSERT_TRUE(settle([&] { return shown("diagnostics.enable") && !controller_->busy(); }));
    EXPECT_TRUE(dialogs("diagnostics.clearDialog").isEmpty());
    // The fallback is true, so a call that lacked the argument would not pass as a stop.
    EXPECT_EQ(native.calls("setRecording").back().args->value("enabled", true), false);
    EXPECT_EQ(text("diagnostics.status"), english("diag_stopped"));
    EXPECT_TRUE(snacks_.empty());
}

// Pictures of the screen stopped, recording and unknown, and of the consent, in every
// language for a person to look at; the plain build saves them under screenshots/ui/<language>/.
TEST_F(DiagnosticsPageTest, PicturesOfTheScreenInEveryLanguage) {
    const QString rootDir = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (rootDir.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        const QDir dir(rootDir + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        auto shoot = [&](const char* name) {
            // Lets transitions and rendering finish, so that the picture shows the final look.
            async::pumpEvents(std::chrono::milliseconds(300));
            EXPECT_TRUE(
                window_->grabWindow().save(dir.filePath(QString::fromLatin1(name) + ".png")));
        };
        // The recorder is shared by the languages, and the previous round left it recording and
        // unavailable, so the stopped state is restored before the page opens.
        native.enabled = false;
        native.available = true;
        native.bytes = 0;
        open(language.tag());
        window_->resize(420, 900);
        ASSERT_TRUE(loadedIdle());
        shoot("70-diagnostics-stopped");
        press("diagnostics.enable");
        ASSERT_TRUE(settle([&] {
            const auto open = dialogs(DiagnosticsPageController::kConsentDialogName);
            // Waits for the dialog to be fully open, or the picture would catch it halfway through
            // its transition.
            return !open.isEmpty() && open.front()->property("opened").toBool();
        }));
        shoot("73-diagnostics-consent");
        ASSERT_TRUE(answer(DiagnosticsPageController::kConsentDialogName, false));
        // The consent has to be over before the recording state is pictured, or the dialog could
        // still cover the screen.
        ASSERT_TRUE(settle([&] { return !controller_->consentOpen(); }));

        native.startRecording();
        native.bytes = 1'572'864;
        native.dropped = 2;
        // Changing the recorder does not notify the page; the poll triggered here is what brings
        // the new values to the screen.
        tick();
        ASSERT_TRUE(
            settle([&] { return controller_->recordingControls() && !controller_->reading(); }));
        shoot("71-diagnostics-recording");

        native.available = false;
        tick();
        ASSERT_TRUE(settle([&] { return controller_->showUnavailable(); }));
        shoot("72-diagnostics-unknown");
        // The reset at the top of the loop does not cover this field, so it is put back here,
        // before the next language's "stopped" picture.
        native.dropped = 0;
    }
}

}  // namespace
}  // namespace zorv::diagnostics
