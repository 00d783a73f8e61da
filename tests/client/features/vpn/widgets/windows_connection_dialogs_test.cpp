// The Windows connection dialogs over the session controller and the scriptable native host,
// in a window of our own with the power button: neutral under macOS; under the Windows
// identity one dialog at a time, closed by a shutdown, and the power button's prompt.

#include <QDir>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/widgets/windows_connection_dialogs.h"
#include "tests/client/features/vpn/widgets/vpn_ui_fixture.h"

namespace zorv::vpn::ui_test {
namespace {

// Each row names the two text keys and the scope flag expected for one code. The last three rows
// hold values the allow list does not know, and they get the same pair as
// windows_connection_failed, so raw core output such as "core crashed at 0x1f" never picks a text
// key by itself.
TEST(WindowsConnectionMessages, EveryCodeOutsideTheAllowListReadsAsAFailedConnection) {
    struct Case {
        std::optional<std::string> code;
        const char* reason;
        const char* solution;
        // True in just the two elevation rows; the scope line about the proxy goes with those
        // failures and no others in the table.
        bool proxyScope;
    };
    const Case cases[] = {
        {"windows_elevation_cancelled", "windows_elevation_cancelled_reason",
         "windows_elevation_cancelled_solution", true},
        {"windows_elevation_failed", "windows_elevation_failed_reason",
         "windows_elevation_failed_solution", true},
        {"windows_core_missing", "windows_core_missing_reason", "windows_core_missing_solution",
         false},
        {"windows_config_write_failed", "windows_config_write_failed_reason",
         "windows_config_write_failed_solution", false},
        {"windows_core_start_failed", "windows_core_start_failed_reason",
         "windows_core_start_failed_solution", false},
        {"windows_core_exited", "windows_core_exited_reason", "windows_core_exited_solution",
         false},
        {"windows_connection_failed", "windows_connection_failed_reason",
         "windows_connection_failed_solution", false},
        {"core crashed at 0x1f", "windows_connection_failed_reason",
         "windows_connection_failed_solution", false},
        {"", "windows_connection_failed_reason", "windows_connection_failed_solution", false},
        {std::nullopt, "windows_connection_failed_reason", "windows_connection_failed_solution",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.value_or("<none>"));
        EXPECT_EQ(windowsConnectionMessageKeys(c.code),
                  (WindowsConnectionMessageKeys{c.reason, c.solution}));
        EXPECT_EQ(windowsConnectionReasonKey(c.code), c.reason);
        EXPECT_EQ(windowsConnectionShowsProxyScope(c.code), c.proxyScope);
        // Every key has a text of its own.
        EXPECT_NE(VpnUiTest::english(c.reason), QString::fromLatin1(c.reason));
        EXPECT_NE(VpnUiTest::english(c.solution), QString::fromLatin1(c.solution));
    }
}

// A test opens the window with openAs(), starts a dialog coroutine through ask() or showError(),
// and then pumps the event loop until the dialog or the answer turns up. Nothing blocks on the
// coroutine, so a test can click, push a status or start a second dialog while the first is still
// waiting.
class WindowsDialogsTest : public VpnUiTest {
protected:
    // The platform override is queued before open(), so the window comes up with the Windows
    // identity already in place. The helper returns void because ASSERT_NE returns from the
    // function it stands in.
    void openAs(bool windows, const char* mode = "tun") {
        if (windows) extraOverrides.push_back(vpnPlatformIsWindowsProvider.overrideWithValue(true));
        open(mode);
        caller = item("vpn.powerButton");
        ASSERT_NE(caller, nullptr);
    }
    // Starts the prompt; its answer lands in the returned slot.
    std::shared_ptr<std::optional<bool>> ask() {
        // The slot has three states: empty while the prompt is undecided, then true or false. It
        // is shared between the test and the coroutine, so a late answer still has valid memory to
        // land in if the test has already left.
        auto answer = std::make_shared<std::optional<bool>>();
        // The lambda captures nothing and takes the task and the slot as parameters. Parameters
        // move into the coroutine frame, while captures would die with this temporary lambda at
        // the first suspension.
        start([](QCoro::Task<bool> task,
                 std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<void> {
            *out = co_await task;
        }(confirmWindowsTunConnection(caller), answer));
        return answer;
    }
    // The returned Running is kept so that the test can poll its done flag, which tells when the
    // error coroutine has finished, whether or not a dialog was shown.
    Running showError(std::optional<std::string> code) {
        return start(showWindowsConnectionError(caller, std::move(code)));
    }
    // Waits for the slot to be filled, not for a true answer; a refusal ends the wait just as
    // well.
    bool answered(const std::shared_ptr<std::optional<bool>>& answer) {
        return pump([&] { return answer->has_value(); });
    }
    // Looks the label up from the parent of the content item, so that parts of the dialog beside
    // its content are searched too. A closed dialog or a missing label gives an empty string,
    // which then fails the comparison with the expected text.
    QString dialogText(const char* dialogName, const char* label) {
        QObject* open = dialog(dialogName);
        if (open == nullptr) return {};
        auto* content = open->property("contentItem").value<QQuickItem*>();
        QQuickItem* found = ::zorv::testing::findItem(content ? content->parentItem() : nullptr,
                                     QString::fromLatin1(label));
        return found ? found->property("text").toString() : QString();
    }
    // The VPN state is plain "disconnected"; the running shutdownPhase is what makes it a
    // shutdown. Waiting for isWindowsVpnClosing() matters, as a dialog started before the
    // container has seen the status would still open.
    void shutDown() {
        push(status("disconnected", {{"shutdownPhase", "running"}}));
        ASSERT_TRUE(pump([&] { return isWindowsVpnClosing(*container); }));
    }
    // The short pump lets the dialog be drawn before the window is grabbed. The directory is made
    // first because saving an image does not create missing folders.
    void save(const char* name) {
        pumpFor(150ms);
        const QDir dir(qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR") + QStringLiteral("/en"));
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        EXPECT_TRUE(window->grabWindow().save(dir.filePath(QString::fromLatin1(name) + ".png")));
    }

    // Not owned: it points into the open window, and openAs() has to set it again after a window
    // has been closed and reopened.
    QQuickItem* caller = nullptr;
};

TEST_F(WindowsDialogsTest, UnderMacOSEveryEntryGivesTheNeutralAnswer) {
    openAs(false);
    const auto answer = ask();
    ASSERT_TRUE(answered(answer));
    // True lets a connect go on, so outside Windows the prompt is no obstacle and needs no dialog
    // to say so.
    EXPECT_EQ(*answer, true);
    const Running shown = showError("windows_core_missing");
    ASSERT_TRUE(pump([&] { return *shown.done; }));
    EXPECT_EQ(openDialogs(kWindowsErrorDialogName), 0);
    EXPECT_EQ(openDialogs(kWindowsPromptName), 0);
    EXPECT_FALSE(isWindowsVpnClosing(*container));
}

TEST_F(WindowsDialogsTest, TheErrorDialogExplainsTheCodeAndASecondDialogIsNotShown) {
    openAs(true);
    // This code is one of those with the proxy scope, so reason and scope line can both be checked
    // on one dialog.
    const Running shown = showError("windows_elevation_failed");
    ASSERT_TRUE(dialogShown(kWindowsErrorDialogName));
    EXPECT_EQ(dialog(kWindowsErrorDialogName)->property("title").toString(),
              english("windows_error_title"));
    EXPECT_EQ(dialogText(kWindowsErrorDialogName, "windows.connectionError.reason"),
              english("windows_elevation_failed_reason"));
    EXPECT_EQ(dialogText(kWindowsErrorDialogName, "windows.connectionError.scope"),
              english("windows_proxy_scope"));

    // The prompt while the error dialog is open: not shown, and the answer is false.
    const auto answer = ask();
    ASSERT_TRUE(answered(answer));
    EXPECT_EQ(*answer, false);
    EXPECT_EQ(openDialogs(kWindowsPromptName), 0);

    click(kWindowsErrorDialogName, kWindowsErrorCloseName);
    ASSERT_TRUE(dialogGone(kWindowsErrorDialogName));
    EXPECT_TRUE(pump([&] { return *shown.done; }));
}

TEST_F(WindowsDialogsTest, ThePromptAsksOnlyInTunModeAndAnswersTheUsersChoice) {
    openAs(true, "proxy");
    const auto inProxyMode = ask();
    ASSERT_TRUE(answered(inProxyMode));
    EXPECT_EQ(*inProxyMode, true);
    EXPECT_EQ(openDialogs(kWindowsPromptName), 0);
    // openAs() runs twice in this test, so the first window is closed and the fixture restarted
    // before the second mode is opened.
    closeWindow();
    restart();

    openAs(true, "tun");
    struct Case {
        const char* way;
        std::optional<bool> expected;
    };
    // Closing the prompt without a button counts as a refusal: "dismiss" expects false, just like
    // "cancel".
    for (const Case& c : {Case{"continue", true}, Case{"cancel", false}, Case{"dismiss", false}}) {
        SCOPED_TRACE(c.way);
        const auto answer = ask();
        ASSERT_TRUE(dialogShown(kWindowsPromptName));
        // Copied into a std::string because comparing two const char pointers with == would
        // compare addresses, not text.
        const std::string way = c.way;
        if (way == "continue")
            click(kWindowsPromptName, kWindowsPromptContinueName);
        else if (way == "cancel")
            click(kWindowsPromptName, kWindowsPromptCancelName);
        else
            QMetaObject::invokeMethod(dialog(kWindowsPromptName), "close");
        ASSERT_TRUE(answered(answer));
        EXPECT_EQ(*answer, c.expected);
        // The next round may start only once this prompt is gone; with a dialog still open, ask()
        // would answer false without showing anything, and the round would fail.
        ASSERT_TRUE(dialogGone(kWindowsPromptName));
    }
}

TEST_F(WindowsDialogsTest, AShutdownClosesTheOpenDialogAndThePromptAnswersFalse) {
    openAs(true);
    const auto answer = ask();
    ASSERT_TRUE(dialogShown(kWindowsPromptName));
    // The prompt is still undecided here. The shutdown has to close it and also finish its
    // coroutine, or the caller would wait for an answer that no user can give any more.
    shutDown();
    ASSERT_TRUE(dialogGone(kWindowsPromptName));
    ASSERT_TRUE(answered(answer));
    EXPECT_EQ(*answer, false);

    // While closing nothing more is shown and the prompt answers false at once.
    const auto later = ask();
    ASSERT_TRUE(answered(later));
    EXPECT_EQ(*later, false);
    const Running shown = showError("windows_core_exited");
    ASSERT_TRUE(pump([&] { return *shown.done; }));
    EXPECT_EQ(openDialogs(kWindowsErrorDialogName), 0);
}

TEST_F(WindowsDialogsTest, ThePowerButtonTogglesOnlyAfterThePrompt) {
    openAs(true);
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown(kWindowsPromptName));
    // A second tap while the first is in flight is recorded and ignored.
    press("vpn.powerButton");
    click(kWindowsPromptName, kWindowsPromptCancelName);
    ASSERT_TRUE(dialogGone(kWindowsPromptName));
    // Real time for the event loop and five seconds on the test clock give a delayed connect the
    // chance to appear before the counts are expected to be zero.
    pumpFor(100ms);
    advance(5s);
    EXPECT_EQ(callCount("connect"), 0u);
    EXPECT_EQ(callCount("disconnect"), 0u);
    // Keeps the button's own stages and flattens them to "stage:status:cause"; a field that is
    // absent becomes an empty part. The rfind at position 0 is a prefix test.
    std::vector<std::string> seen;
    for (const auto& [kind, data] : records)
        if (kind == diagnostics::DiagnosticEvent::vpnStage &&
            data.value("stage", "").rfind("ui_action.", 0) == 0)
            seen.push_back(data.value("stage", "") + ":" + data.value("status", "") + ":" +
                           data.value("cause", ""));
    // The second tap is logged as received and then ignored, between the start and the cancelling
    // of the first tap's gate. It opens no second gate: "started" appears once.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "ui_action.tap:received:disconnected",
                        "ui_action.preconnect_gate:started:disconnected",
                        "ui_action.tap:received:disconnected",
                        "ui_action.tap:ignored:pending_or_closing",
                        "ui_action.preconnect_gate:cancelled:disconnected"}));

    // The cancelled gate has released the button, so this third tap is not ignored and the prompt
    // opens again.
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown(kWindowsPromptName));
    click(kWindowsPromptName, kWindowsPromptContinueName);
    // The toggle reached the session controller: its connect begins by tearing down what may
    // be left (the scripted host does not carry a Windows start further).
    EXPECT_TRUE(pump([&] { return callCount("disconnect") == 1; }));
}

// Pictures of both dialogs in English under the Windows identity.
TEST_F(WindowsDialogsTest, ScreenshotsOfBothDialogs) {
    if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR"))
        GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    openAs(true);
    const Running shown = showError("windows_elevation_cancelled");
    ASSERT_TRUE(dialogShown(kWindowsErrorDialogName));
    save("80-windows-connection-error");
    // The error dialog must be gone before ask(), since a prompt is not shown over another dialog.
    click(kWindowsErrorDialogName, kWindowsErrorCloseName);
    ASSERT_TRUE(dialogGone(kWindowsErrorDialogName));
    const auto answer = ask();
    ASSERT_TRUE(dialogShown(kWindowsPromptName));
    save("81-windows-connection-prompt");
    click(kWindowsPromptName, kWindowsPromptCancelName);
    ASSERT_TRUE(answered(answer));
}

}  // namespace
}  // namespace zorv::vpn::ui_test
