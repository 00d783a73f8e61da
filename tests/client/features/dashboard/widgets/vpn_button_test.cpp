// The power button: what it shows for each status (a table of every identity's cases), the tap
// road and its record, and the button in a window of our own, also under the Windows identity.

#include <QDir>

#include "client/features/vpn/widgets/windows_connection_dialogs.h"
#include "tests/client/features/vpn/widgets/vpn_ui_fixture.h"

namespace zorv::dashboard {
namespace {

using namespace std::chrono_literals;
using vpn::notifier_test::Reply;
using vpn::notifier_test::status;
using vpn::VpnShutdownPhase;
using vpn::VpnState;
using vpn::VpnStatus;
using vpn::VpnStatusPtr;

// Stamps with the clock's epoch; deriveVpnButtonView() takes no current time, so the rows need no
// realistic one.
VpnStatusPtr made(VpnStatus fields) {
    return VpnStatus::stamped(std::move(fields), async::WallTime{});
}

// Proxy mode together with the explicit-retry flag is what the derivation treats as a cleanup. The
// "tun, retry flag" row sets the same flag in the other mode and gets the ordinary error view.
VpnStatus cleanup(VpnState state, std::optional<std::string> reason) {
    return VpnStatus{.state = state, .activeMode = "proxy", .reasonCode = std::move(reason),
                     .requiresExplicitRetry = true};
}

// One case: the inputs and the expected view. The macOS rows are filled by position up to
// tapsIgnored, so a field inserted before that point shifts their values; the Windows rows name
// their fields.
struct Row {
    const char* name;
    VpnStatusPtr status;
    bool secureDns = false;
    std::string title;
    std::string subtitle;
    std::uint32_t color;
    // The raw reason code the view keeps beside the translated subtitle. In an error cleanup it
    // survives even when unmapped ("whatever"), but while disconnecting an unmapped code is
    // dropped.
    std::optional<std::string> code;
    // Expects the cleanup row; retry and quit are compared only when this is true.
    bool row = false;
    bool retry = false;
    bool quit = false;
    bool tapsIgnored = false;
    // The default lets the positional rows run as macOS without saying so.
    VpnButtonPlatform platform = VpnButtonPlatform::macOS;
    bool shutdownFailure = false;  // Windows: the card with "Retry closing"
    bool errorDetails = false;     // Windows: the error-details button...
    bool errorDetailsEnabled = false;  // ...and whether it can be pressed
};

TEST(VpnButtonView, Table) {
    // Adds the failure count and the core instance to a cleanup status. In the table retry is
    // enabled just for the rows that carry an instance, and "quit anyway" appears at 3 failures
    // but not at 2.
    auto withFailures = [](VpnStatus s, std::int64_t n, std::optional<std::string> core) {
        s.cleanupFailures = n;
        s.coreInstanceId = std::move(core);
        return made(std::move(s));
    };
    // Keeps a failure reason on purpose: once the native side has stopped, the view shows neither
    // that code nor the cleanup row. The row "not native stopped" has the same reason and still
    // reports the loss.
    VpnStatus external = cleanup(VpnState::disconnected, "mac_proxy_restore_failed");
    external.nativeStopped = true;
    // Picks the "external change preserved" subtitle; the restored status below has no stop reason
    // and gets the plain "restored" one.
    external.stopReasonCode = "mac_proxy_settings_changed";
    VpnStatus restored = cleanup(VpnState::disconnected, std::nullopt);
    restored.nativeStopped = true;
    // The same stop reason while still disconnecting gives the "external change restoring"
    // subtitle instead of the plain "restoring" one. A mapped failure code, as in the cleanup
    // timeout row, supplies the subtitle itself.
    VpnStatus externalRestoring = cleanup(VpnState::disconnecting, std::nullopt);
    externalRestoring.stopReasonCode = "mac_proxy_settings_changed";
    // Connecting on macOS ignores taps, except while authorizing, where the button stays usable.
    // On Windows an allow-listed code turns into its own reason key, so windows_core_missing gives
    // windows_core_missing_reason, while an unlisted or absent code gives
    // windows_connection_failed_reason. Any shutdown phase in the Windows rows overrides the
    // title, even for a connected state, whereas macOS disregards the phase.
    const std::vector<Row> rows = {
        {"no status", nullptr, false, "status_not_protected", "subtitle_tap_to_secure",
         kVpnTitleIdle},
        {"disconnected", made({}), false, "status_not_protected", "subtitle_tap_to_secure",
         kVpnTitleIdle},
        {"connecting", made({.state = VpnState::connecting}), false, "status_securing",
         "subtitle_please_wait", kVpnTitleIdle, {}, false, false, false, true},
        {"connecting, proxy, other reason",
         made({.state = VpnState::connecting, .activeMode = "proxy", .reasonCode = "x"}), false,
         "status_securing", "subtitle_please_wait", kVpnTitleIdle, {}, false, false, false, true},
        {"authorizing",
         made({.state = VpnState::connecting, .activeMode = "proxy",
               .reasonCode = "mac_proxy_authorizing"}),
         false, "status_securing", "mac_proxy_authorizing", kVpnTitleIdle},
        {"connected", made({.state = VpnState::connected}), false, "status_protected",
         "subtitle_encrypted", kVpnTitleConnected},
        {"connected, recovering", made({.state = VpnState::connected, .isRecovering = true}),
         false, "status_protected", "subtitle_recovering", kVpnTitleConnected},
        {"connected, secure DNS", made({.state = VpnState::connected}), true,
         "secure_dns_status_on", "secure_dns_subtitle_on", kVpnTitleConnected},
        {"connected, secure DNS, recovering",
         made({.state = VpnState::connected, .isRecovering = true}), true, "secure_dns_status_on",
         "subtitle_recovering", kVpnTitleConnected},
        {"disconnecting", made({.state = VpnState::disconnecting}), false, "status_disconnecting",
         "subtitle_please_wait", kVpnTitleIdle, {}, false, false, false, true},
        {"error", made({.state = VpnState::error}), false, "status_lost",
         "subtitle_please_reconnect", kVpnTitleError},
        {"cleanup, error, 2 failures",
         withFailures(cleanup(VpnState::error, "mac_proxy_restore_failed"), 2, "core-1"), false,
         "status_lost", "mac_proxy_restore_failed", kVpnTitleError, "mac_proxy_restore_failed",
         true, true, false},
        {"cleanup, error, 3 failures",
         withFailures(cleanup(VpnState::error, "mac_proxy_restore_failed"), 3, "core-1"), false,
         "status_lost", "mac_proxy_restore_failed", kVpnTitleError, "mac_proxy_restore_failed",
         true, true, true},
        {"cleanup, helper timeout",
         withFailures(cleanup(VpnState::error, "mac_proxy_helper_timeout"), 0, "core-1"), false,
         "status_lost", "mac_proxy_helper_unavailable", kVpnTitleError,
         "mac_proxy_helper_timeout", true, true, false},
        {"cleanup, ownership conflict",
         made(cleanup(VpnState::error, "mac_proxy_ownership_conflict")), false, "status_lost",
         "mac_proxy_ownership_conflict", kVpnTitleError, "mac_proxy_ownership_conflict", true,
         false, false},
        {"cleanup, process stop failed",
         made(cleanup(VpnState::error, "mac_proxy_process_stop_failed")), false, "status_lost",
         "mac_proxy_stop_failed", kVpnTitleError, "mac_proxy_process_stop_failed", true},
        {"cleanup, timeout", made(cleanup(VpnState::error, "mac_proxy_cleanup_timeout")), false,
         "status_lost", "mac_proxy_cleanup_timeout", kVpnTitleError, "mac_proxy_cleanup_timeout",
         true},
        {"cleanup, owner busy", made(cleanup(VpnState::error, "mac_proxy_owner_busy")), false,
         "status_lost", "mac_proxy_restore_failed", kVpnTitleError, "mac_proxy_owner_busy", true},
        {"cleanup, error, unknown code", made(cleanup(VpnState::error, "whatever")), false,
         "status_lost", "mac_proxy_restore_failed", kVpnTitleError, "whatever", true},
        {"cleanup, error, no code", made(cleanup(VpnState::error, std::nullopt)), false,
         "status_lost", "mac_proxy_restore_failed", kVpnTitleError, std::nullopt, true},
        {"cleanup, disconnecting, unmapped code",
         made(cleanup(VpnState::disconnecting, "mac_proxy_something_new")), false, "status_lost",
         "mac_proxy_restoring", kVpnTitleIdle, std::nullopt, true, false, false, true},
        {"cleanup, disconnecting, external change", made(externalRestoring), false, "status_lost",
         "mac_proxy_external_change_restoring", kVpnTitleIdle, std::nullopt, true, false, false,
         true},
        {"cleanup, disconnecting, mapped code",
         made(cleanup(VpnState::disconnecting, "mac_proxy_cleanup_timeout")), false,
         "status_lost", "mac_proxy_cleanup_timeout", kVpnTitleIdle, "mac_proxy_cleanup_timeout",
         true, false, false, true},
        {"cleanup, native stopped, external change", made(external), false,
         "mac_proxy_disconnected", "mac_proxy_external_change_preserved", kVpnTitleIdle},
        {"cleanup, native stopped", made(restored), false, "mac_proxy_disconnected",
         "mac_proxy_restored", kVpnTitleIdle},
        {"cleanup, disconnected, not native stopped",
         made(cleanup(VpnState::disconnected, "mac_proxy_restore_failed")), false, "status_lost",
         "mac_proxy_restore_failed", kVpnTitleIdle, "mac_proxy_restore_failed", false},
        {"tun, retry flag: no cleanup",
         made({.state = VpnState::error, .activeMode = "tun", .reasonCode = "mac_proxy_x",
               .requiresExplicitRetry = true}),
         false, "status_lost", "subtitle_please_reconnect", kVpnTitleError},
        // The Windows identity: its failure codes explain themselves, a shutdown freezes the
        // button, and a failed one offers "Retry closing".
        {.name = "macOS, error with a Windows code",
         .status = made({.state = VpnState::error, .errorMessage = "windows_core_missing"}),
         .title = "status_lost", .subtitle = "subtitle_please_reconnect", .color = kVpnTitleError},
        {.name = "windows, error", .status = made({.state = VpnState::error,
                                                   .errorMessage = "windows_core_missing"}),
         .title = "status_lost", .subtitle = "windows_core_missing_reason",
         .color = kVpnTitleError, .platform = VpnButtonPlatform::windows, .errorDetails = true,
         .errorDetailsEnabled = true},
        {.name = "windows, error, code outside the allow-list",
         .status = made({.state = VpnState::error, .errorMessage = "E_ACCESSDENIED"}),
         .title = "status_lost", .subtitle = "windows_connection_failed_reason",
         .color = kVpnTitleError, .platform = VpnButtonPlatform::windows, .errorDetails = true,
         .errorDetailsEnabled = true},
        {.name = "windows, error without a code", .status = made({.state = VpnState::error}),
         .title = "status_lost", .subtitle = "windows_connection_failed_reason",
         .color = kVpnTitleError, .platform = VpnButtonPlatform::windows, .errorDetails = true,
         .errorDetailsEnabled = true},
        {.name = "windows, disconnected", .status = made({}), .title = "status_not_protected",
         .subtitle = "subtitle_tap_to_secure", .color = kVpnTitleIdle,
         .platform = VpnButtonPlatform::windows},
        {.name = "windows, closing with a code",
         .status = made({.state = VpnState::disconnected, .errorMessage = "windows_core_exited",
                         .shutdownPhase = VpnShutdownPhase::running}),
         .title = "status_disconnecting", .subtitle = "windows_core_exited_reason",
         .color = kVpnTitleIdle, .tapsIgnored = true, .platform = VpnButtonPlatform::windows},
        {.name = "windows, closing without a code",
         .status = made({.state = VpnState::connected,
                         .shutdownPhase = VpnShutdownPhase::running}),
         .title = "status_disconnecting", .subtitle = "subtitle_please_wait",
         .color = kVpnTitleIdle, .tapsIgnored = true, .platform = VpnButtonPlatform::windows},
        {.name = "windows, closing failed",
         .status = made({.state = VpnState::disconnected,
                         .errorMessage = "windows_connection_failed",
                         .shutdownPhase = VpnShutdownPhase::failed}),
         .title = "status_disconnecting", .subtitle = "windows_connection_failed_reason",
         .color = kVpnTitleIdle, .tapsIgnored = true, .platform = VpnButtonPlatform::windows,
         .shutdownFailure = true},
        {.name = "windows, closing failed in error",
         .status = made({.state = VpnState::error, .errorMessage = "windows_elevation_failed",
                         .shutdownPhase = VpnShutdownPhase::failed}),
         .title = "status_disconnecting", .subtitle = "windows_elevation_failed_reason",
         .color = kVpnTitleIdle, .tapsIgnored = true, .platform = VpnButtonPlatform::windows,
         .shutdownFailure = true, .errorDetails = true, .errorDetailsEnabled = false},
        {.name = "windows, closing complete",
         .status = made({.state = VpnState::disconnected,
                         .shutdownPhase = VpnShutdownPhase::complete}),
         .title = "status_disconnecting", .subtitle = "subtitle_please_wait",
         .color = kVpnTitleIdle, .tapsIgnored = true, .platform = VpnButtonPlatform::windows},
        {.name = "macOS, failed shutdown phase", .status = made({.state = VpnState::disconnected,
                                                    .shutdownPhase = VpnShutdownPhase::failed}),
         .title = "status_not_protected", .subtitle = "subtitle_tap_to_secure",
         .color = kVpnTitleIdle},
    };
    for (const Row& row : rows) {
        const VpnButtonView v = deriveVpnButtonView(row.status, row.platform, row.secureDns);
        // Names the case in each failure message, since all rows share the same checks.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(v.titleKey, row.title);
        EXPECT_EQ(v.subtitleKey, row.subtitle);
        EXPECT_EQ(v.titleColor, row.color);
        EXPECT_EQ(v.failureCode, row.code);
        EXPECT_EQ(v.cleanupRow, row.row);
        // Without the cleanup row the two flags have nothing to act on, so the table makes no
        // claim about them there.
        if (row.row) {
            EXPECT_EQ(v.retryEnabled, row.retry);
            EXPECT_EQ(v.quitAnyway, row.quit);
        }
        EXPECT_EQ(v.tapsIgnored, row.tapsIgnored);
        EXPECT_EQ(v.shutdownFailure, row.shutdownFailure);
        EXPECT_EQ(v.errorDetails, row.errorDetails);
        // Visible and enabled are separate: an error during a failed shutdown still shows the
        // details button but disables it.
        EXPECT_EQ(v.errorDetailsEnabled, row.errorDetailsEnabled);
    }
}

// Covers the view's fields that the table leaves out: the glow, the busy spin and the Secure DNS
// icon.
TEST(VpnButtonView, AnimationsAndIcon) {
    const auto connected = deriveVpnButtonView(made({.state = VpnState::connected}),
                                               VpnButtonPlatform::macOS, true);
    EXPECT_TRUE(connected.glowing);
    EXPECT_TRUE(connected.secureDnsIcon);
    EXPECT_FALSE(connected.busy);
    const auto connecting = deriveVpnButtonView(made({.state = VpnState::connecting}),
                                                VpnButtonPlatform::macOS, false);
    EXPECT_TRUE(connecting.busy);
    EXPECT_FALSE(connecting.glowing);
    // Android accepts taps while connecting; Windows closing ignores them and does not spin.
    EXPECT_FALSE(deriveVpnButtonView(made({.state = VpnState::connecting}),
                                     VpnButtonPlatform::android, false)
                     .tapsIgnored);
    // The state is connecting, which is busy in the case above; the running shutdown phase has to
    // win over it, for the title as well.
    const auto closing = deriveVpnButtonView(
        made({.state = VpnState::connecting, .shutdownPhase = VpnShutdownPhase::running}),
        VpnButtonPlatform::windows, false);
    EXPECT_TRUE(closing.tapsIgnored);
    EXPECT_FALSE(closing.busy);
    EXPECT_EQ(closing.titleKey, "status_disconnecting");
}

// Helper codes are matched by prefix, so an unknown one still gets a text. Authorizing is not a
// failure and has no mapping; the view gives it a subtitle by a separate rule while connecting.
TEST(VpnButtonView, ReasonMapping) {
    EXPECT_EQ(macProxyReasonTextKey("mac_proxy_helper_anything"), "mac_proxy_helper_unavailable");
    EXPECT_EQ(macProxyReasonTextKey("mac_proxy_preferences_busy"), "mac_proxy_restore_failed");
    EXPECT_EQ(macProxyReasonTextKey("mac_proxy_authorizing"), std::nullopt);
    EXPECT_EQ(macProxyReasonTextKey(std::nullopt), std::nullopt);
}

// Comparing the dumped string also fixes the order of the keys, which a comparison of values might
// not. A missing identifier removes operationId altogether instead of writing null, and the keys
// around it keep their places.
TEST(VpnButtonRecord, KeysInOrder) {
    const auto record = vpnButtonTapRecord("received", std::string("abc"), "disconnected");
    EXPECT_EQ(record.dump(),
              R"({"stage":"ui_action.tap","status":"received","source":"app_ui","evidence":"ui_handler","scope":"accepted_tap_handler","operationId":"abc","cause":"disconnected"})");
    EXPECT_EQ(vpnButtonTapRecord("received", std::nullopt, "unknown").dump(),
              R"({"stage":"ui_action.tap","status":"received","source":"app_ui","evidence":"ui_handler","scope":"accepted_tap_handler","cause":"unknown"})");
}

// Adds nothing to the shared fixture but a suite name; unlike VpnButtonWindowsTest below, it
// leaves the Windows identity unset.
class VpnButtonWindowTest : public vpn::ui_test::VpnUiTest {};

// Follows one tap from the button to the published status, its record and the controller's own
// records.
TEST_F(VpnButtonWindowTest, ShowsTheStatusAndTapsRecordThenToggle) {
    // Scripted before the window opens, so that the reply is in place before anything can ask for
    // it.
    answer("hasExternalMacNetworkSettings", Reply::value(false));
    open();
    EXPECT_EQ(text("vpn.status"), english("status_not_protected"));
    QQuickItem* power = item("vpn.powerButton");
    // Fatal, because the next line dereferences the item.
    ASSERT_NE(power, nullptr);
    EXPECT_TRUE(power->isEnabled());
    // With no cleanup pending, the retry control is not merely hidden: the lookup finds no such
    // item.
    EXPECT_EQ(item("vpn.macProxyRetryCleanup"), nullptr);
    press("vpn.powerButton");
    // The status changes only while events are processed, so the test pumps until it has left
    // disconnected. The null check covers the time before anything is published.
    ASSERT_TRUE(pump([&] {
        const auto s = published();
        return s && s->state != VpnState::disconnected;
    }));
    const auto taps = tapRecords();
    ASSERT_EQ(taps.size(), 1u);
    // The cause is the state at the moment of the tap, so it reads "disconnected" although the
    // status has moved on by now.
    EXPECT_EQ(taps.front().dump(),
              R"({"stage":"ui_action.tap","status":"received","source":"app_ui","evidence":"ui_handler","scope":"accepted_tap_handler","operationId":"op1","cause":"disconnected"})");
    // The toggle carries the tap's operation identifier into the controller's own records.
    bool carried = false;
    // The tap's own record is excluded, or it would satisfy the check by itself. A record without
    // operationId yields an empty string and does not match.
    for (const auto& [kind, data] : records)
        carried |= data.value("operationId", "") == "op1" && data.value("stage", "") != "ui_action.tap";
    EXPECT_TRUE(carried);
    EXPECT_EQ(text("vpn.status"), english("status_securing"));
    // The drawn counterpart of tapsIgnored in the "connecting" row: a second tap cannot get in
    // while the first is being handled.
    EXPECT_FALSE(item("vpn.powerButton")->isEnabled());
}

TEST_F(VpnButtonWindowTest, AssistiveTechnologyReadsTheStateOfTheButton) {
    // The button's node: the title as its name and the state's name as its value (carried as
    // the description), following the status.
    answer("hasExternalMacNetworkSettings", Reply::value(false));
    open();
    // Looks the button up on each call, so the same helper reads the node before and after the
    // status changes.
    const auto node = [&](const char* property) {
        return ::zorv::testing::accessibleProperty(item("vpn.powerButton"), property)
            .toString()
            .toStdString();
    };
    EXPECT_EQ(node("name"), english("status_not_protected").toStdString());
    EXPECT_EQ(node("description"), "disconnected");

    press("vpn.powerButton");
    // Waits for connecting itself, not just for any change, since the description below is
    // compared with that state's name.
    ASSERT_TRUE(pump([&] {
        const auto s = published();
        return s && s->state == VpnState::connecting;
    }));
    EXPECT_EQ(node("name"), english("status_securing").toStdString());
    EXPECT_EQ(node("description"), "connecting");
}

// A tap must be recorded even when no identifier can be made. The key is then missing, as in the
// second case of KeysInOrder.
TEST_F(VpnButtonWindowTest, AFailedIdentifierLeavesItOut) {
    answer("hasExternalMacNetworkSettings", Reply::value(false));
    failNewId = true;
    open();
    press("vpn.powerButton");
    // A fixed wait also leaves time for an unwanted second record to arrive, which the count below
    // would catch.
    pumpFor(100ms);
    const auto taps = tapRecords();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_FALSE(taps.front().contains("operationId"));
}

// The Windows rows in one window over the controller and bridge of the Windows identity, in
// the order a session goes: an error that explains itself, then a shutdown that fails and is
// retried (a shutdown never returns to idle, so the closing rows come last).
class VpnButtonWindowsTest : public vpn::ui_test::VpnUiTest {
protected:
    void SetUp() override {
        // Has to come before the shared set-up, so that everything built there already sees the
        // Windows identity.
        windowsIdentity = true;
        VpnUiTest::SetUp();
    }
    // The dialog's reason line (empty when the dialog is not open).
    QString dialogReason() {
        QObject* open = dialog(vpn::kWindowsErrorDialogName);
        if (open == nullptr) return {};
        auto* content = open->property("contentItem").value<QQuickItem*>();
        // The search starts at the parent of the content item, so it also reaches parts of the
        // dialog that lie beside the content.
        QQuickItem* found = ::zorv::testing::findItem(
            content ? content->parentItem() : nullptr, QStringLiteral("windows.connectionError.reason"));
        // A missing line reads as empty, like a closed dialog, so a caller's comparison with the
        // expected reason fails instead of crashing.
        return found ? found->property("text").toString() : QString();
    }
    // An item that does not exist and one that is hidden both count as not shown. isVisible() also
    // takes hidden ancestors into account.
    bool shown(const char* name) {
        QQuickItem* found = item(name);
        return found != nullptr && found->isVisible();
    }
    // A fatal assertion in a helper leaves only the helper, so callers wrap this in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void closeErrorDialog() {
        click(vpn::kWindowsErrorDialogName, vpn::kWindowsErrorCloseName);
        ASSERT_TRUE(dialogGone(vpn::kWindowsErrorDialogName));
    }
    // Saves a picture of the window when a directory for them is given.
    void save(const char* name) {
        // Ordinary runs stop here, so neither the wait nor the grab below costs them time.
        if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR")) return;
        // Gives running transitions time to settle before the picture is taken.
        pumpFor(150ms);
        const QDir dir(qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR") + QStringLiteral("/en"));
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        EXPECT_TRUE(window->grabWindow().save(dir.filePath(QString::fromLatin1(name) + ".png")));
    }
};

// One session in one window: each step starts from the status the previous one left, so steps
// cannot be moved or dropped independently.
TEST_F(VpnButtonWindowsTest, ErrorAndShutdownRows) {
    open();
    EXPECT_FALSE(shown("vpn.windowsShutdownFailure"));
    EXPECT_FALSE(shown("vpn.windowsErrorDetails"));

    // An error with an allow-listed code: its reason as the subtitle, and after the next frame
    // the dialog explains it by itself.
    push(status("error", {{"errorMessage", "windows_core_missing"}}));
    // The pushed event is handled while pumping, so the published status has to be awaited before
    // any text is read.
    ASSERT_TRUE(pump([&] { return published()->state == VpnState::error; }));
    EXPECT_EQ(published()->errorMessage, "windows_core_missing");
    EXPECT_EQ(text("vpn.status"), english("status_lost"));
    EXPECT_EQ(text("vpn.subtitle"), english("windows_core_missing_reason"));
    ASSERT_TRUE(dialogShown(vpn::kWindowsErrorDialogName));
    EXPECT_EQ(dialogReason(), english("windows_core_missing_reason"));
    save("82-windows-error-dialog-from-power-button");
    ASSERT_NO_FATAL_FAILURE(closeErrorDialog());

    // The same error again does not reopen it; the error-details button does.
    push(status("error", {{"errorMessage", "windows_core_missing"}}));
    // The test expects that nothing happens, so there is no condition to wait for; the fixed time
    // gives a wrongly reopened dialog the chance to appear.
    pumpFor(300ms);
    EXPECT_EQ(openDialogs(vpn::kWindowsErrorDialogName), 0);
    ASSERT_TRUE(shown("vpn.windowsErrorDetails"));
    EXPECT_EQ(text("vpn.windowsErrorDetails"), english("windows_error_details"));
    press("vpn.windowsErrorDetails");
    // Opened by hand, the dialog must give the same reason as when it opened by itself.
    ASSERT_TRUE(dialogShown(vpn::kWindowsErrorDialogName));
    EXPECT_EQ(dialogReason(), english("windows_core_missing_reason"));
    ASSERT_NO_FATAL_FAILURE(closeErrorDialog());

    // A shutdown: the button freezes on "Disconnecting…" with the held code's reason, no card
    // while it runs.
    push(status("disconnected", {{"shutdownPhase", "running"}}));
    ASSERT_TRUE(pump([&] { return published()->shutdownPhase == VpnShutdownPhase::running; }));
    EXPECT_EQ(text("vpn.status"), english("status_disconnecting"));
    // This push carries no errorMessage; the reason comes from the earlier error, whose code the
    // published status still holds.
    EXPECT_EQ(text("vpn.subtitle"), english("windows_core_missing_reason"));
    EXPECT_FALSE(item("vpn.powerButton")->isEnabled());
    EXPECT_FALSE(shown("vpn.windowsShutdownFailure"));
    // The state is now disconnected, and the details button belongs to the error state only.
    EXPECT_FALSE(shown("vpn.windowsErrorDetails"));

    // It fails, in error: the card offers "Retry closing"; the details button stays but cannot
    // open a dialog while closing, and no dialog opens by itself.
    push(status("error", {{"shutdownPhase", "failed"}}));
    // Waits for the card itself rather than the phase, so the checks on its text and button find
    // it in place.
    ASSERT_TRUE(pump([&] { return shown("vpn.windowsShutdownFailure"); }));
    EXPECT_EQ(text("vpn.windowsShutdownFailure.text"), english("windows_shutdown_failed"));
    EXPECT_EQ(text("vpn.windowsShutdownRetry"), english("windows_shutdown_retry"));
    EXPECT_TRUE(item("vpn.windowsShutdownRetry")->isEnabled());
    ASSERT_TRUE(shown("vpn.windowsErrorDetails"));
    EXPECT_FALSE(item("vpn.windowsErrorDetails")->isEnabled());
    // As above, a fixed wait to show that no dialog follows, although this is an error with a
    // code.
    pumpFor(300ms);
    EXPECT_EQ(openDialogs(vpn::kWindowsErrorDialogName), 0);
    save("83-windows-shutdown-failed");

    // "Retry closing" asks the native side once, however often it is pressed meanwhile; the
    // retry shows as running, and its failure brings the card back with the button enabled.
    answer("requestShutdown", Reply::error("E_FAIL").after(1s));
    // The reply is due after one second of the clock that advance() moves, so the request stays
    // open during the checks that follow.
    press("vpn.windowsShutdownRetry");
    // Emits the signal directly, without a mouse event, so it arrives even if the first press has
    // already hidden or disabled the button. Holding to one call therefore cannot rest on the
    // button's appearance alone.
    QMetaObject::invokeMethod(item("vpn.windowsShutdownRetry"), "clicked");
    ASSERT_TRUE(pump([&] { return callCount("requestShutdown") == 1; }));
    // The phase goes back to running while the request is open, and that is what takes the card
    // away.
    EXPECT_EQ(published()->shutdownPhase, VpnShutdownPhase::running);
    EXPECT_FALSE(shown("vpn.windowsShutdownFailure"));
    EXPECT_EQ(text("vpn.status"), english("status_disconnecting"));
    // Lets the delayed error reply fall due, which returns the phase to failed.
    advance(1s);
    ASSERT_TRUE(pump([&] { return shown("vpn.windowsShutdownFailure"); }));
    EXPECT_EQ(published()->shutdownPhase, VpnShutdownPhase::failed);
    EXPECT_TRUE(item("vpn.windowsShutdownRetry")->isEnabled());
    // Checked again after the failure, in case the second click had been queued and sent only once
    // the first request ended.
    EXPECT_EQ(callCount("requestShutdown"), 1u);

    // A retry that goes through leaves the button closing, without the card.
    answer("requestShutdown", Reply::value(nullptr));
    press("vpn.windowsShutdownRetry");
    // The count runs over the whole test: one call from the failed retry and one from this press.
    ASSERT_TRUE(pump([&] { return callCount("requestShutdown") == 2; }));
    // Moves past the delay that the failed reply had, so a late failure would have shown the card
    // again by now.
    advance(1s);
    pumpFor(100ms);
    // An accepted request does not finish the shutdown by itself: the phase stays at running, and
    // the button stays frozen.
    EXPECT_EQ(published()->shutdownPhase, VpnShutdownPhase::running);
    EXPECT_FALSE(shown("vpn.windowsShutdownFailure"));
}

}  // namespace
}  // namespace zorv::dashboard
