// The pending-quit dialog host in a window of our own over the real bridge and the scriptable
// native host: one dialog per quit request, the answers, the invalidations and the power
// button's own dialog.

#include "tests/client/features/vpn/widgets/vpn_ui_fixture.h"

namespace zorv::vpn::ui_test {
namespace {

// Pushes native statuses carrying a quit request id at a real window and checks which dialog
// appears, what goes back to the native host and when the dialog leaves. A test scripts replies
// before the action that needs them, opens the window, pushes a request and pumps until the dialog
// shows. The static MacProxyQuitDialogCoordinator links the dialog host with the power button: it
// holds the pending id, the resolved id and whether the button's dialog is open. Both dialogs
// carry this object name, so tests that must tell them apart ask the host for its visible request
// id.
constexpr const char* kDialog = "vpn.macProxyQuitDialog";

class PendingQuitTest : public VpnUiTest {
protected:
    // Set before open(), which otherwise scripts both quit methods to answer true and would
    // replace the refusals these tests set up.
    void SetUp() override {
        VpnUiTest::SetUp();
        answersQuits = true;
    }
    // The request travels inside an ordinary disconnected status; an empty id is pushed as an
    // empty string, while noQuitRequest() leaves the key out.
    void quitRequest(const char* id) {
        push(status("disconnected", Value{{"proxyQuitRequestId", id}}));
    }
    void noQuitRequest() { push(status("disconnected")); }
    // Keeps two odd cases apart: "none" is a call without arguments, "-" a call whose arguments
    // lack requestId. One id per call, in the order calls() gives them.
    std::vector<std::string> answeredIds(const std::string& method) const {
        std::vector<std::string> ids;
        for (const auto& call : calls(method))
            ids.push_back(call.args ? (*call.args).value("requestId", "-") : "none");
        return ids;
    }
    // Null when the window has no such host, so tests use it only after open().
    MacProxyPendingQuitDialogHostState* host() {
        return window->findChild<MacProxyPendingQuitDialogHostState*>();
    }
};

TEST_F(PendingQuitTest, SameRequestInManyStatusesShowsOneDialog) {
    answer("cancelPendingProxyQuit", Reply::value(true));
    open();
    quitRequest("q1");
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    quitRequest("q1");
    quitRequest("q1");
    // A second dialog would open asynchronously, so the count is taken after a pause;
    // dialogShown() alone would pass with two.
    pumpFor(200ms);
    EXPECT_EQ(openDialogs(kDialog), 1);
    QObject* shown = dialog(kDialog);
    EXPECT_EQ(shown->property("title").toString(), english("mac_proxy_quit_title"));
    EXPECT_EQ(shown->property("body").toString(), english("mac_proxy_quit_body"));
    EXPECT_EQ(shown->property("confirmText").toString(), english("mac_proxy_quit_anyway"));
    EXPECT_EQ(host()->visibleRequestId(), std::optional<std::string>("q1"));
}

TEST_F(PendingQuitTest, TheInitialStatusQueryCarriesARequest) {
    // Scripted before open(), because open() builds the controller and nothing is pushed
    // afterwards: the request can only come from the first query.
    nativeStatuses({status("disconnected", Value{{"proxyQuitRequestId", "q0"}})});
    open();
    EXPECT_TRUE(dialogShown(kDialog));
}

TEST_F(PendingQuitTest, EmptyOrClearedIdentifierTakesTheDialogDownAndSendsNothing) {
    open();
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    // An empty id counts as no request. Native withdrew it, so the dialog leaves without an answer
    // and both call counts stay at 0.
    quitRequest("");
    EXPECT_TRUE(dialogGone(kDialog));
    pumpFor(200ms);
    EXPECT_EQ(openDialogs(kDialog), 0);
    EXPECT_EQ(callCount("cancelPendingProxyQuit"), 0u);
    EXPECT_EQ(callCount("quitWithPendingProxyCleanup"), 0u);

    // A withdrawal must not silence the host: a later id still gets its dialog, and a status
    // without the key then clears it just as the empty id did.
    quitRequest("q2");
    ASSERT_TRUE(dialogShown(kDialog));
    noQuitRequest();
    EXPECT_TRUE(dialogGone(kDialog));
    EXPECT_EQ(callCount("cancelPendingProxyQuit"), 0u);
}

TEST_F(PendingQuitTest, ANewIdentifierReplacesTheDialog) {
    open();
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    quitRequest("q2");
    // Waits on the id, since the dialog for q1 already satisfies dialogShown(). Replacing q1 is no
    // user decision, so no cancel is sent for it.
    ASSERT_TRUE(pump([&] { return host()->visibleRequestId() == std::optional<std::string>("q2"); }));
    pumpFor(200ms);
    EXPECT_EQ(openDialogs(kDialog), 1);
    EXPECT_EQ(callCount("cancelPendingProxyQuit"), 0u);
}

TEST_F(PendingQuitTest, AcceptedCancelResolvesTheRequest) {
    answer("cancelPendingProxyQuit", Reply::value(true));
    open();
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    click(kDialog, "vpn.macProxyQuitCancel");
    EXPECT_TRUE(dialogGone(kDialog));
    EXPECT_EQ(answeredIds("cancelPendingProxyQuit"), std::vector<std::string>{"q1"});
    // Native may repeat the id in a later status. Once a cancel was accepted the id counts as
    // resolved, so q1 opens nothing and the call count stays at 1.
    quitRequest("q1");
    pumpFor(250ms);
    EXPECT_EQ(openDialogs(kDialog), 0);
    EXPECT_EQ(callCount("cancelPendingProxyQuit"), 1u);
}

TEST_F(PendingQuitTest, RefusedCancelKeepsTheDialogAndBothButtonsWorkAgain) {
    answer("cancelPendingProxyQuit", Reply::value(false));
    answer("quitWithPendingProxyCleanup", Reply::value(true));
    open();
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    click(kDialog, "vpn.macProxyQuitCancel");
    ASSERT_TRUE(pump([&] { return callCount("cancelPendingProxyQuit") == 1; }));
    // The call is counted before its refusal has necessarily reached the host, so the pause lets
    // the false reply be handled before the state is checked.
    pumpFor(200ms);
    EXPECT_EQ(openDialogs(kDialog), 1);
    // While an answer is under way the host holds its id here; it must be empty again, or the next
    // clicks would have no effect.
    EXPECT_FALSE(host()->answeringRequestId().has_value());
    click(kDialog, "vpn.macProxyQuitCancel");
    ASSERT_TRUE(pump([&] { return callCount("cancelPendingProxyQuit") == 2; }));
    click(kDialog, "vpn.macProxyQuitConfirm");
    EXPECT_TRUE(dialogGone(kDialog));
    EXPECT_EQ(answeredIds("quitWithPendingProxyCleanup"), std::vector<std::string>{"q1"});
}

TEST_F(PendingQuitTest, RefusedQuitKeepsTheDialog) {
    // An error reply counts as a refusal, like false: the request is still open, so the user must
    // keep a way to answer it.
    answer("quitWithPendingProxyCleanup", Reply::error("nope"));
    open();
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    click(kDialog, "vpn.macProxyQuitConfirm");
    ASSERT_TRUE(pump([&] { return callCount("quitWithPendingProxyCleanup") == 1; }));
    pumpFor(200ms);
    EXPECT_EQ(openDialogs(kDialog), 1);
}

TEST_F(PendingQuitTest, DismissedDialogSendsACancelAndComesBackWhenRefused) {
    answer("cancelPendingProxyQuit", Reply::value(false));
    open();
    quitRequest("q1");
    ASSERT_TRUE(dialogShown(kDialog));
    // Closes the dialog without either button. The host treats this as a cancel and sends the id,
    // so native is not left waiting.
    QMetaObject::invokeMethod(dialog(kDialog), "close");
    ASSERT_TRUE(pump([&] { return callCount("cancelPendingProxyQuit") == 1; }));
    EXPECT_EQ(answeredIds("cancelPendingProxyQuit"), std::vector<std::string>{"q1"});
    EXPECT_TRUE(dialogShown(kDialog));  // back again

    // Changes the reply before the second close: the first cancel was refused and brought the
    // dialog back, this one is accepted and it stays away.
    answer("cancelPendingProxyQuit", Reply::value(true));
    QMetaObject::invokeMethod(dialog(kDialog), "close");
    ASSERT_TRUE(pump([&] { return callCount("cancelPendingProxyQuit") == 2; }));
    pumpFor(250ms);
    EXPECT_EQ(openDialogs(kDialog), 0);
}

TEST_F(PendingQuitTest, ButtonDialogOpenHoldsTheHostBackUntilItCloses) {
    open();
    // Stands in for the button's dialog without opening one, which is why the expected dialog
    // count is 0 while q1 is merely kept as pending.
    MacProxyQuitDialogCoordinator::legacyOpened();
    quitRequest("q1");
    pumpFor(250ms);
    EXPECT_EQ(openDialogs(kDialog), 0);
    EXPECT_EQ(MacProxyQuitDialogCoordinator::pendingRequestId(), std::optional<std::string>("q1"));
    MacProxyQuitDialogCoordinator::legacyClosed();
    EXPECT_TRUE(dialogShown(kDialog));  // still unanswered

    // Answered by the button meanwhile: nothing after it closes.
    noQuitRequest();
    ASSERT_TRUE(dialogGone(kDialog));
    MacProxyQuitDialogCoordinator::legacyOpened();
    quitRequest("q2");
    pumpFor(100ms);
    // Must come before legacyClosed(): closing makes the host look at the pending request, and an
    // unresolved q2 would be presented, as q1 was above.
    MacProxyQuitDialogCoordinator::setResolvedRequestId("q2");
    MacProxyQuitDialogCoordinator::legacyClosed();
    pumpFor(250ms);
    EXPECT_EQ(openDialogs(kDialog), 0);
}

TEST_F(PendingQuitTest, ARequestRaisedWhileTheButtonsDialogIsOpenIsAnsweredByIt) {
    answer("quitWithPendingProxyCleanup", Reply::value(true));
    open();
    auto* controller = window->findChild<dashboard::VpnButtonController*>();
    ASSERT_NE(controller, nullptr);
    // Opens the button's own dialog before any request exists; q1 arrives under it and is picked
    // up when the user confirms.
    controller->quitAnyway();
    ASSERT_TRUE(dialogShown(kDialog));
    quitRequest("q1");
    pumpFor(250ms);
    EXPECT_EQ(openDialogs(kDialog), 1);  // no second dialog
    click(kDialog, "vpn.macProxyQuitConfirm");
    ASSERT_TRUE(pump([&] { return callCount("quitWithPendingProxyCleanup") == 1; }));
    EXPECT_EQ(answeredIds("quitWithPendingProxyCleanup"), std::vector<std::string>{"q1"});
    // The host is held back until this flag drops, so the pause that could reveal a second dialog
    // has to start after it.
    ASSERT_TRUE(pump([&] { return !MacProxyQuitDialogCoordinator::legacyDialogOpen(); }));
    pumpFor(250ms);
    EXPECT_EQ(openDialogs(kDialog), 0);  // answered: the host shows nothing after it
}

TEST_F(PendingQuitTest, ARefusedButtonAnswerLeavesTheRequestToTheHost) {
    answer("cancelPendingProxyQuit", Reply::value(false));
    open();
    auto* controller = window->findChild<dashboard::VpnButtonController*>();
    controller->quitAnyway();
    ASSERT_TRUE(dialogShown(kDialog));
    quitRequest("q1");
    pumpFor(100ms);
    click(kDialog, "vpn.macProxyQuitCancel");
    // The refusal leaves q1 unresolved. The host's visible id is checked because the dialog name
    // would also match the button's dialog.
    ASSERT_TRUE(pump([&] { return callCount("cancelPendingProxyQuit") == 1; }));
    // Still unanswered: the host presents it after the button's dialog closed.
    EXPECT_TRUE(pump([&] { return host()->visibleRequestId() == std::optional<std::string>("q1"); }));
}

TEST_F(PendingQuitTest, ButtonQuitWithoutARequestLeavesTheDecisionToTheController) {
    answer("quitWithPendingProxyCleanup", Reply::value(true));
    open("proxy");
    auto* controller = window->findChild<dashboard::VpnButtonController*>();
    ASSERT_NE(controller, nullptr);
    controller->quitAnyway();
    ASSERT_TRUE(dialogShown(kDialog));
    EXPECT_TRUE(MacProxyQuitDialogCoordinator::legacyDialogOpen());
    click(kDialog, "vpn.macProxyQuitCancel");
    ASSERT_TRUE(dialogGone(kDialog));
    // The dialog can be gone before the coordinator is told, so the flag gets a moment to drop.
    pumpFor(100ms);
    EXPECT_FALSE(MacProxyQuitDialogCoordinator::legacyDialogOpen());
    EXPECT_EQ(callCount("quitWithPendingProxyCleanup"), 0u);

    controller->quitAnyway();
    ASSERT_TRUE(dialogShown(kDialog));
    click(kDialog, "vpn.macProxyQuitConfirm");
    ASSERT_TRUE(dialogGone(kDialog));
    pumpFor(100ms);
    // With no request pending, the button answers nothing itself: the session controller
    // decides (here it holds no proxy session, so nothing reaches native with a request id).
    EXPECT_FALSE(MacProxyQuitDialogCoordinator::legacyDialogOpen());
    // Either no call at all or one without arguments passes. A call naming an id, or one with
    // arguments but no requestId ("-"), fails.
    EXPECT_TRUE(answeredIds("quitWithPendingProxyCleanup").empty() ||
                answeredIds("quitWithPendingProxyCleanup") == std::vector<std::string>{"none"});
}

TEST(MacProxyQuitCoordinator, StaleUnbindChangesNothing) {
    int closed = 0;
    // Each bind returns a token and the later bind replaces the earlier callback. The steps of 1
    // and 10 show in the sum which callback ran.
    const auto first = MacProxyQuitDialogCoordinator::bindLegacyClosed([&] { ++closed; });
    const auto second = MacProxyQuitDialogCoordinator::bindLegacyClosed([&] { closed += 10; });
    MacProxyQuitDialogCoordinator::setPendingRequestId("p");
    // The first token is out of date, so this must leave both the second callback and the pending
    // id alone.
    MacProxyQuitDialogCoordinator::unbindLegacyClosed(first);
    EXPECT_EQ(MacProxyQuitDialogCoordinator::pendingRequestId(), std::optional<std::string>("p"));
    MacProxyQuitDialogCoordinator::legacyOpened();
    MacProxyQuitDialogCoordinator::legacyClosed();
    // Exactly 10 means the second callback ran once; 1 would be the replaced one, 11 both, 0
    // neither.
    EXPECT_EQ(closed, 10);
    MacProxyQuitDialogCoordinator::legacyOpened();
    // The current token does unbind, and it also resets the shared state: the open flag and the
    // pending id are cleared, so nothing leaks into a later window.
    MacProxyQuitDialogCoordinator::unbindLegacyClosed(second);
    EXPECT_FALSE(MacProxyQuitDialogCoordinator::legacyDialogOpen());
    EXPECT_FALSE(MacProxyQuitDialogCoordinator::pendingRequestId().has_value());
}

}  // namespace
}  // namespace zorv::vpn::ui_test
