// The macOS connection warning: its preconditions as a table, and the gate in a window of our
// own over the session controller and the scriptable native host.

#include "tests/client/features/vpn/widgets/vpn_ui_fixture.h"

namespace zorv::vpn::ui_test {
namespace {

// Checks when a tap on the power button must first pass a warning about other network settings,
// and what becomes of the tap afterwards. The pure parts, macVpnWarningBlocker and
// connectionIdentity, are tested on statuses built here with one fixed time, so that they differ
// only in the fields given. The window tests script the native answer, open the window, press the
// button and watch whether the published state leaves disconnected, which is the sign that the tap
// went through. Waiting for the native answer runs on the manual clock, moved by advance().
VpnStatusPtr made(VpnStatus fields) {
    return VpnStatus::stamped(std::move(fields), async::WallTime{});
}

TEST(MacVpnWarningPreconditions, Table) {
    struct Row {
        const char* name;
        MacVpnWarningFacts facts;
        // 0 means nothing stands in the way of the warning; other values number the precondition
        // that failed.
        int blocker;
    };
    const auto idle = made({.state = VpnState::disconnected});
    // Sets only the status and leaves the other facts at their defaults, which hold, so each row
    // breaks just what it names.
    const auto facts = [&](VpnStatusPtr s) {
        MacVpnWarningFacts f;
        f.status = std::move(s);
        return f;
    };
    std::vector<Row> rows;
    rows.push_back({"all hold", facts(idle), 0});
    // A plain error state is as good as disconnected here; the same state with isRecovering set is
    // blocked with 3 further down.
    rows.push_back({"error holds", facts(made({.state = VpnState::error})), 0});
    auto notMac = facts(idle);
    notMac.isMacOS = false;
    rows.push_back({"not macOS", notMac, 1});
    rows.push_back({"no status", facts(nullptr), 2});
    rows.push_back({"connected", facts(made({.state = VpnState::connected})), 3});
    rows.push_back({"connecting", facts(made({.state = VpnState::connecting})), 3});
    rows.push_back({"disconnecting", facts(made({.state = VpnState::disconnecting})), 3});
    rows.push_back({"recovering", facts(made({.state = VpnState::error, .isRecovering = true})), 3});
    rows.push_back({"needs recovery", facts(made({.needsRecovery = true})), 3});
    rows.push_back({"shutting down",
                    facts(made({.shutdownPhase = VpnShutdownPhase::running})), 3});
    // Three cases: left unset it passes, as the first row shows, true passes, and only an explicit
    // false blocks.
    rows.push_back({"nativeStopped false", facts(made({.nativeStopped = false})), 4});
    rows.push_back({"nativeStopped true", facts(made({.nativeStopped = true})), 0});
    // Blocks only for proxy mode with a retry outstanding and no word that native stopped; the
    // next two rows lift it with nativeStopped or with tun mode.
    rows.push_back({"proxy cleanup pending",
                    facts(made({.activeMode = "proxy", .requiresExplicitRetry = true})), 5});
    rows.push_back({"proxy cleanup, native stopped",
                    facts(made({.activeMode = "proxy", .nativeStopped = true,
                                .requiresExplicitRetry = true})),
                    0});
    rows.push_back({"tun with retry flag",
                    facts(made({.activeMode = "tun", .requiresExplicitRetry = true})), 0});
    auto unheld = facts(idle);
    unheld.accountAndCatalogHeld = false;
    rows.push_back({"providers not held", unheld, 6});
    auto signedOut = facts(idle);
    signedOut.signedIn = false;
    rows.push_back({"signed out", signedOut, 7});
    // Shares number 7 with being signed out, so the result alone does not tell the two apart.
    auto blocked = facts(idle);
    blocked.blocked = true;
    rows.push_back({"blocked", blocked, 7});
    auto noNode = facts(idle);
    noNode.hasSelectedNode = false;
    rows.push_back({"no selected node", noNode, 8});
    // With a target given, the catalog selection no longer matters: the missing selection that
    // yielded 8 above now yields 0. The same facts are then reused with the target unlisted, which
    // yields 8 again.
    auto target = facts(idle);
    target.hasTarget = true;
    target.hasSelectedNode = false;
    rows.push_back({"listed target, nothing selected", target, 0});
    target.targetListed = false;
    rows.push_back({"target not listed", target, 8});
    for (const auto& row : rows)
        EXPECT_EQ(macVpnWarningBlocker(row.facts), row.blocker) << row.name;
}

TEST(MacVpnWarningIdentity, TenValues) {
    EXPECT_FALSE(connectionIdentity(nullptr).has_value());
    const auto a = connectionIdentity(made({.state = VpnState::error, .requestId = "r"}));
    const auto b = connectionIdentity(made({.state = VpnState::error, .errorMessage = "different text",
                                            .requestId = "r"}));
    // Both are compared as optionals; a changed text alone must not look like a new connection
    // state, while a changed shutdown phase must.
    EXPECT_EQ(a, b);  // the message is no part of the identity
    const auto c = connectionIdentity(made({.state = VpnState::error,
                                            .shutdownPhase = VpnShutdownPhase::failed,
                                            .requestId = "r"}));
    EXPECT_NE(a, c);
}

class MacVpnWarningTest : public VpnUiTest {
protected:
    // False as well when nothing has been published yet, so a negative result does not prove that
    // a status exists.
    bool toggled() {
        const auto s = published();
        return s && s->state != VpnState::disconnected;
    }
    // Starts the change without waiting for it; the caller has to pump. The reply is scripted
    // first because the task may reach the native call at once.
    void spawnMode(const char* mode) {
        answer("setMode", Reply::value(nullptr));
        async::spawn("test", container->notifier(vpnModeProvider)->setMode(mode));
    }
    // Returns as soon as the state moves. Tests expecting no connection pass 300 ms, and a passing
    // run waits that out in full.
    bool toggledWithin(std::chrono::milliseconds limit = 1500ms) {
        return pump([&] { return toggled(); }, limit);
    }
};

TEST_F(MacVpnWarningTest, NativeTrueShowsTheWarningAndConnectAnywayProceeds) {
    answer("hasExternalMacNetworkSettings", Reply::value(true));
    open();
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown("mac.vpnWarning"));
    QObject* shown = dialog("mac.vpnWarning");
    EXPECT_EQ(shown->property("title").toString(), english("mac_tun_conflict_title"));
    EXPECT_EQ(shown->property("body").toString(), english("mac_tun_conflict_body"));
    // Focus starts on cancel, so a stray key press does not connect over the other settings.
    EXPECT_EQ(shown->property("initialFocus").toString(), QStringLiteral("cancel"));
    EXPECT_FALSE(toggled());
    click("mac.vpnWarning", "mac.vpnWarning.continue");
    EXPECT_TRUE(toggledWithin());
    EXPECT_TRUE(dialogGone("mac.vpnWarning"));
    // One query serves the whole decision: continuing does not ask native again, and the query
    // carries no arguments.
    ASSERT_EQ(callCount("hasExternalMacNetworkSettings"), 1u);
    EXPECT_FALSE(calls("hasExternalMacNetworkSettings").front().args.has_value());
}

TEST_F(MacVpnWarningTest, CancelDropsTheTap) {
    answer("hasExternalMacNetworkSettings", Reply::value(true));
    open();
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown("mac.vpnWarning"));
    click("mac.vpnWarning", "mac.vpnWarning.cancel");
    EXPECT_TRUE(dialogGone("mac.vpnWarning"));
    EXPECT_FALSE(toggledWithin(300ms));
}

TEST_F(MacVpnWarningTest, DismissedWithoutAnswerDropsTheTap) {
    answer("hasExternalMacNetworkSettings", Reply::value(true));
    open();
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown("mac.vpnWarning"));
    // Closing without a button is no consent, so the tap is dropped exactly as with cancel.
    QMetaObject::invokeMethod(dialog("mac.vpnWarning"), "close");
    EXPECT_TRUE(dialogGone("mac.vpnWarning"));
    EXPECT_FALSE(toggledWithin(300ms));
}

TEST_F(MacVpnWarningTest, NoOtherSettingsOrFailedQueryProceedWithoutDialog) {
    // Only a definite true may hold the user up. Null is not a boolean and becomes nullopt in the
    // fixture's query; an unimplemented method or an error must not block connecting either.
    for (Reply reply : {Reply::value(false), Reply::value(nullptr), Reply::notImplemented(),
                        Reply::error("boom")}) {
        restart();
        answer("hasExternalMacNetworkSettings", reply);
        open();
        press("vpn.powerButton");
        EXPECT_TRUE(toggledWithin());
        EXPECT_EQ(openDialogs("mac.vpnWarning"), 0);
        // Closed before the next round, since open() builds a new controller and window each time.
        closeWindow();
    }
}

TEST_F(MacVpnWarningTest, AnswerAfter600MsProceedsWithoutDialog) {
    answer("hasExternalMacNetworkSettings", Reply::value(true).after(600ms));
    open();
    press("vpn.powerButton");
    pumpFor(50ms);
    EXPECT_FALSE(toggled());
    // The gate gives up at 500 ms, before the reply due at 600 ms, and connects without a warning.
    advance(500ms);
    EXPECT_TRUE(toggledWithin());
    // 500 + 200 = 700 ms passes the reply's due time, so the late true arrives now and must not
    // raise a dialog for a tap already handled.
    advance(200ms);
    pumpFor(100ms);
    EXPECT_EQ(openDialogs("mac.vpnWarning"), 0);
}

TEST_F(MacVpnWarningTest, SecondTapWhileTheQueryWaitsIsRecordedAndDropped) {
    answer("hasExternalMacNetworkSettings", Reply::never());
    open();
    press("vpn.powerButton");
    press("vpn.powerButton");
    pumpFor(50ms);
    // Taps are recorded before the gate turns the second one away, hence two records but one
    // query.
    EXPECT_EQ(tapRecords().size(), 2u);
    EXPECT_EQ(callCount("hasExternalMacNetworkSettings"), 1u);
    advance(500ms);
    EXPECT_TRUE(toggledWithin());
}

TEST_F(MacVpnWarningTest, TabChangeTakesTheDialogDown) {
    answer("hasExternalMacNetworkSettings", Reply::value(true));
    open();
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown("mac.vpnWarning"));
    container->notifier(core::activeTabProvider)->setState(1);
    EXPECT_TRUE(dialogGone("mac.vpnWarning"));
    EXPECT_FALSE(toggledWithin(300ms));
    // The gate must be free again after dropping the tap, or later taps would be ignored as if a
    // query were still waiting.
    EXPECT_FALSE(container->read(macVpnConnectionWarningProvider)->busy());
}

TEST_F(MacVpnWarningTest, AModeChangeTakesTheDialogDown) {
    answer("hasExternalMacNetworkSettings", Reply::value(true));
    open();
    // The decision watches the mode only when the mode holder existed at the tap.
    (void)container->read(vpnModeProvider);
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown("mac.vpnWarning"));
    // The mode changes under it (the controller and the mode provider both count).
    spawnMode("proxy");
    // The warning was raised for the earlier mode, so the pending tap is dropped rather than
    // carried over to the new one.
    EXPECT_TRUE(dialogGone("mac.vpnWarning"));
    EXPECT_FALSE(toggledWithin(300ms));
}

TEST_F(MacVpnWarningTest, APageOverTheButtonMakesTheAnswerStale) {
    answer("hasExternalMacNetworkSettings", Reply::value(true));
    open();
    press("vpn.powerButton");
    ASSERT_TRUE(dialogShown("mac.vpnWarning"));
    // Unlike a tab or mode change, this leaves the dialog up: click() below still finds it open.
    // Staleness shows only when the answer arrives, and continuing then connects nothing.
    QMetaObject::invokeMethod(window, "pushOther");
    pumpFor(50ms);
    click("mac.vpnWarning", "mac.vpnWarning.continue");
    EXPECT_TRUE(dialogGone("mac.vpnWarning"));
    EXPECT_FALSE(toggledWithin(300ms));
}

}  // namespace
}  // namespace zorv::vpn::ui_test
