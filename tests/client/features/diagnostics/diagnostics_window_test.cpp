// The diagnostics screen in the root window, opened the way a user does: from the beetle on
// the welcome screen, over the diagnostics service and the scripted native recorder.

#include <gtest/gtest.h>

#include "client/features/diagnostics/pages/diagnostics_page_controller.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "tests/client/app/root_window_fixture.h"
#include "tests/support/diag_native_recorder.h"
#include "tests/support/fake_native_host.h"

namespace zorv::diagnostics {
namespace {

using app::testing::findItem;

// Runs a real DiagnosticService against a fake native host, so a press in the window travels
// through page, service and recorder. The service and the host share one manual clock, while the
// page has its own.
class DiagnosticsWindowTest : public app::testing::RootWindowTest {
protected:
    // The members are already initialised when this body runs, so the service can hold a pointer
    // to the host. It is created here, ahead of startApp, because the test passes it in as a
    // provider override.
    DiagnosticsWindowTest() {
        DiagnosticServiceDeps deps;
        deps.messenger = &diagHost_;
        // Reads `preferences_` when called instead of copying it now.
        deps.preferences = [this]() -> std::shared_ptr<storage::Preferences> {
            return preferences_;
        };
        deps.clock = diagClock_;
        // Fills the buffer with 1, 2, 3 and so on, which makes whatever the service derives from
        // it repeatable.
        deps.random = [](std::uint8_t* bytes, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
        };
        deps.deviceInfo = [] {
            return channels::Value{
                {"os", "macos"},  {"osVersion", "14.5"},      {"appVersion", "2.1.0"},
                {"build", "210"}, {"deviceModel", "Mac14,2"}, {"network", "wifi"}};
        };
        deps.keyId = "test-key-id";
        deps.publicKey = "TESTPUBLICKEY";
        diagService_ = DiagnosticService::create(std::move(deps));
    }
    // Closes the app in this destructor because the page uses the service and a raw pointer to
    // `pageClock_`. Members are destroyed after this body and the base class later still, so
    // closing there would leave the page with dangling references.
    ~DiagnosticsWindowTest() override { closeApp(); }

    // Turns the event loop with the service's zero-delay steps until `done` holds.
    bool settle(const std::function<bool()>& done) {
        // The manual clock does not run with the event loop, so it is flushed before each check;
        // otherwise the service's steps would stay queued and the wait could not end.
        return pumpUntil([&] {
            diagClock_->flush();
            return done();
        });
    }
    bool showsText(const QString& name, const std::string& wanted) {
        return settle([&] { return text(name).toStdString() == wanted; });
    }
    // Confirms the open dialog named `name`.
    bool confirm(const QString& name) {
        QObject* dialog = nullptr;
        // Searches again on every turn, as the dialog may not exist yet, and waits for `opened` so
        // that the answer does not reach a dialog still on its way in.
        if (!settle([&] {
                dialog = engine_->rootObjects().front()->findChild<QObject*>(name);
                return dialog != nullptr && dialog->property("opened").toBool();
            }))
            return false;
        // Functions written in QML take QVariant arguments, hence the wrapped bool.
        QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, QVariant(true)));
        return true;
    }

    // Must stay above the host and the recorder, whose initialisers dereference it.
    std::shared_ptr<async::ManualClock> diagClock_ = std::make_shared<async::ManualClock>();
    async::ManualClock pageClock_;
    ::zorv::testing::FakeNativeHost diagHost_{*diagClock_};
    ::zorv::testing::DiagNativeRecorder recorder_{diagHost_, *diagClock_};
    std::shared_ptr<DiagnosticService> diagService_;
};

TEST_F(DiagnosticsWindowTest, TheWelcomeBeetleOpensTheScreenOverTheRouteAndBackLeavesIt) {
    // State from an earlier run, put in place before startApp so that it is there while the app
    // starts.
    acceptDisclosureEarlier();
    preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
    startApp(
        QStringLiteral("en-US"),
        {diagnosticsPageServiceProvider.overrideWithValue(diagService_),
         diagnosticsPageClockProvider.overrideWithValue(static_cast<async::Clock*>(&pageClock_))});
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    ASSERT_NE(item(QStringLiteral("welcome.login")), nullptr);
    QQuickItem* entry = item(QStringLiteral("diagnostics.entry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->property("tooltipText").toString().toStdString(), english("diag_title"));

    press(QStringLiteral("diagnostics.entry"));
    ASSERT_NE(item(QStringLiteral("diagnostics.page")), nullptr);
    EXPECT_EQ(route(), QStringLiteral("/welcome")) << "a pushed page keeps the route below";
    // The status arrives asynchronously, so it is awaited and not read once.
    ASSERT_TRUE(showsText(QStringLiteral("diagnostics.status"), english("diag_stopped")));
    EXPECT_EQ(text(QStringLiteral("diagnostics.page.title")).toStdString(), english("diag_title"));

    press(QStringLiteral("diagnostics.enable"));
    ASSERT_TRUE(confirm(QStringLiteral("diagnostics.consentDialog")));
    ASSERT_TRUE(showsText(QStringLiteral("diagnostics.status"), english("diag_recording")));
    // The controls are off while an action is running, so the mark button is awaited before it is
    // pressed.
    ASSERT_TRUE(settle([&] { return item(QStringLiteral("diagnostics.mark"))->isEnabled(); }));
    press(QStringLiteral("diagnostics.mark"));
    ASSERT_TRUE(showsText(QStringLiteral("app.snackBar.text"), english("diag_marked")));
    EXPECT_EQ(recorder_.calls("markIncident").size(), 1u);

    press(QStringLiteral("diagnostics.page.back"));
    // Waits for the page to leave the item tree as well as for the window to settle, before
    // looking at the screen below.
    ASSERT_TRUE(settle([&] {
        return settled() &&
               findItem(window_->contentItem(), QStringLiteral("diagnostics.page")) == nullptr;
    }));
    EXPECT_EQ(route(), QStringLiteral("/welcome"));
    EXPECT_NE(item(QStringLiteral("welcome.login")), nullptr);
}

}  // namespace
}  // namespace zorv::diagnostics
