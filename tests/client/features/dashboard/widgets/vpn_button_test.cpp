// The power button: what it shows for each status (a table of the Part's cases), the tap road
// and its record, and the button in a window of our own.

#include "tests/client/features/vpn/widgets/vpn_ui_fixture.h"

namespace zorv::dashboard {
namespace {

using namespace std::chrono_literals;
using vpn::notifier_test::Reply;
using vpn::VpnShutdownPhase;
using vpn::VpnState;
using vpn::VpnStatus;
using vpn::VpnStatusPtr;

VpnStatusPtr made(VpnStatus fields) {
    return VpnStatus::stamped(std::move(fields), async::WallTime{});
}

VpnStatus cleanup(VpnState state, std::optional<std::string> reason) {
    return VpnStatus{.state = state, .activeMode = "proxy", .reasonCode = std::move(reason),
                     .requiresExplicitRetry = true};
}

struct Row {
    const char* name;
    VpnStatusPtr status;
    bool secureDns = false;
    std::string title;
    std::string subtitle;
    std::uint32_t color;
    std::optional<std::string> code;
    bool row = false;
    bool retry = false;
    bool quit = false;
    bool tapsIgnored = false;
};

TEST(VpnButtonView, Table) {
    auto withFailures = [](VpnStatus s, std::int64_t n, std::optional<std::string> core) {
        s.cleanupFailures = n;
        s.coreInstanceId = std::move(core);
        return made(std::move(s));
    };
    VpnStatus external = cleanup(VpnState::disconnected, "mac_proxy_restore_failed");
    external.nativeStopped = true;
    external.stopReasonCode = "mac_proxy_settings_changed";
    VpnStatus restored = cleanup(VpnState::disconnected, std::nullopt);
    restored.nativeStopped = true;
    VpnStatus externalRestoring = cleanup(VpnState::disconnecting, std::nullopt);
    externalRestoring.stopReasonCode = "mac_proxy_settings_changed";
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
    };
    for (const Row& row : rows) {
        const VpnButtonView v = deriveVpnButtonView(row.status, VpnButtonPlatform::macOS, row.secureDns);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(v.titleKey, row.title);
        EXPECT_EQ(v.subtitleKey, row.subtitle);
        EXPECT_EQ(v.titleColor, row.color);
        EXPECT_EQ(v.failureCode, row.code);
        EXPECT_EQ(v.cleanupRow, row.row);
        if (row.row) {
            EXPECT_EQ(v.retryEnabled, row.retry);
            EXPECT_EQ(v.quitAnyway, row.quit);
        }
        EXPECT_EQ(v.tapsIgnored, row.tapsIgnored);
    }
}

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
    const auto closing = deriveVpnButtonView(
        made({.state = VpnState::connecting, .shutdownPhase = VpnShutdownPhase::running}),
        VpnButtonPlatform::windows, false);
    EXPECT_TRUE(closing.tapsIgnored);
    EXPECT_FALSE(closing.busy);
    EXPECT_EQ(closing.titleKey, "status_disconnecting");
}

TEST(VpnButtonView, ReasonMapping) {
    EXPECT_EQ(macProxyReasonTextKey("mac_proxy_helper_anything"), "mac_proxy_helper_unavailable");
    EXPECT_EQ(macProxyReasonTextKey("mac_proxy_preferences_busy"), "mac_proxy_restore_failed");
    EXPECT_EQ(macProxyReasonTextKey("mac_proxy_authorizing"), std::nullopt);
    EXPECT_EQ(macProxyReasonTextKey(std::nullopt), std::nullopt);
}

TEST(VpnButtonRecord, KeysInOrder) {
    const auto record = vpnButtonTapRecord("received", std::string("abc"), "disconnected");
    EXPECT_EQ(record.dump(),
              R"({"stage":"ui_action.tap","status":"received","source":"app_ui","evidence":"ui_handler","scope":"accepted_tap_handler","operationId":"abc","cause":"disconnected"})");
    EXPECT_EQ(vpnButtonTapRecord("received", std::nullopt, "unknown").dump(),
              R"({"stage":"ui_action.tap","status":"received","source":"app_ui","evidence":"ui_handler","scope":"accepted_tap_handler","cause":"unknown"})");
}

class VpnButtonWindowTest : public vpn::ui_test::VpnUiTest {};

TEST_F(VpnButtonWindowTest, ShowsTheStatusAndTapsRecordThenToggle) {
    answer("hasExternalMacNetworkSettings", Reply::value(false));
    open();
    EXPECT_EQ(text("vpn.status"), english("status_not_protected"));
    QQuickItem* power = item("vpn.powerButton");
    ASSERT_NE(power, nullptr);
    EXPECT_TRUE(power->isEnabled());
    EXPECT_EQ(item("vpn.macProxyRetryCleanup"), nullptr);
    press("vpn.powerButton");
    ASSERT_TRUE(pump([&] {
        const auto s = published();
        return s && s->state != VpnState::disconnected;
    }));
    const auto taps = tapRecords();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps.front().dump(),
              R"({"stage":"ui_action.tap","status":"received","source":"app_ui","evidence":"ui_handler","scope":"accepted_tap_handler","operationId":"op1","cause":"disconnected"})");
    // The toggle carries the tap's operation identifier into the controller's own records.
    bool carried = false;
    for (const auto& [kind, data] : records)
        carried |= data.value("operationId", "") == "op1" && data.value("stage", "") != "ui_action.tap";
    EXPECT_TRUE(carried);
    EXPECT_EQ(text("vpn.status"), english("status_securing"));
    EXPECT_FALSE(item("vpn.powerButton")->isEnabled());
}

TEST_F(VpnButtonWindowTest, AssistiveTechnologyReadsTheStateOfTheButton) {
    // The button's node: the title as its name and the state's name as its value (carried as
    // the description), following the status.
    answer("hasExternalMacNetworkSettings", Reply::value(false));
    open();
    const auto node = [&](const char* property) {
        return ::zorv::testing::accessibleProperty(item("vpn.powerButton"), property)
            .toString()
            .toStdString();
    };
    EXPECT_EQ(node("name"), english("status_not_protected").toStdString());
    EXPECT_EQ(node("description"), "disconnected");

    press("vpn.powerButton");
    ASSERT_TRUE(pump([&] {
        const auto s = published();
        return s && s->state == VpnState::connecting;
    }));
    EXPECT_EQ(node("name"), english("status_securing").toStdString());
    EXPECT_EQ(node("description"), "connecting");
}

TEST_F(VpnButtonWindowTest, AFailedIdentifierLeavesItOut) {
    answer("hasExternalMacNetworkSettings", Reply::value(false));
    failNewId = true;
    open();
    press("vpn.powerButton");
    pumpFor(100ms);
    const auto taps = tapRecords();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_FALSE(taps.front().contains("operationId"));
}

}  // namespace
}  // namespace zorv::dashboard
