// The VPN mode: its build from the saved preference, and a change of mode through the session
// control, the preference and the native host (a scripted one behind the real bridge), with the
// Windows shutdown that stops a change.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/coded_error_capture.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using ::zorv::testing::codeOfTask;

constexpr auto kTaskLimit = 10s;

VpnStatusPtr statusOf(VpnState state, VpnShutdownPhase phase = VpnShutdownPhase::idle) {
    VpnStatus fields;
    fields.state = state;
    fields.shutdownPhase = phase;
    return VpnStatus::stamped(std::move(fields), async::WallTime{});
}

// The value a task ends with, "error:<code>" when it fails.
std::string valueOrCode(QCoro::Task<std::string> task) {
    try {
        return async::runTask(std::move(task), kTaskLimit);
    } catch (const CodedError& error) {
        return "error:" + error.code();
    }
}

// A session controller reduced to its status; a disconnect ends in `afterDisconnect`.
class FakeSessionControl final : public VpnSessionControl {
public:
    QCoro::Task<void> disconnect(QString cause) override {
        causes.push_back(cause.toStdString());
        status = afterDisconnect;
        co_return;
    }
    VpnStatusPtr currentStatus() const override { return status; }

    VpnStatusPtr status = statusOf(VpnState::disconnected);
    VpnStatusPtr afterDisconnect = statusOf(VpnState::disconnected);
    std::vector<std::string> causes;
};

// One container with the mode provider over a scripted host, a memory store and a fake
// session control; each case of a table makes its own.
class ModeRig {
public:
    ModeRig() { host.on(kVpnBridgeChannel, "setMode", Reply::value(nullptr)); }

    // The container; made on first use, so a test scripts the host and the identity first.
    providers::ProviderContainer& container() {
        if (!container_) {
            container_ =
                std::make_unique<providers::ProviderContainer>(std::vector<providers::Override>{
                    vpnBridgeProvider.overrideWithValue(bridge),
                    shared::preferencesProvider.overrideWithValue(preferences),
                    vpnSessionControlProvider.overrideWithValue(
                        std::static_pointer_cast<VpnSessionControl>(session)),
                    vpnPlatformIsWindowsProvider.overrideWithValue(isWindows),
                });
        }
        return *container_;
    }
    std::shared_ptr<VpnModeNotifier> mode() { return container().notifier(vpnModeProvider); }
    // The built mode, "error:<code>" when the build failed.
    std::string built() { return valueOrCode(container().future(vpnModeProvider)); }
    std::string setMode(const std::string& next) {
        return codeOfTask(mode()->setMode(next), kTaskLimit);
    }
    std::optional<std::string> state() {
        const auto value = container().read(vpnModeProvider);
        return value.valueOrNull() ? std::optional<std::string>(*value.valueOrNull())
                                   : std::nullopt;
    }
    std::optional<QString> saved() const {
        return preferences->getString(QStringLiteral("vpn_mode"));
    }
    // The modes pushed to the native host, in order.
    std::vector<std::string> pushes() const {
        std::vector<std::string> modes;
        for (const auto& call : host.callsTo(kVpnBridgeChannel)) {
            if (call.method == "setMode") modes.push_back(call.args->at("mode").get<std::string>());
        }
        return modes;
    }

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<VpnBridge> bridge = std::make_shared<VpnBridgeImpl>(clock, host);
    std::shared_ptr<::zorv::testing::MemoryPreferences> preferences =
        std::make_shared<::zorv::testing::MemoryPreferences>();
    std::shared_ptr<FakeSessionControl> session = std::make_shared<FakeSessionControl>();
    bool isWindows = false;

private:
    std::unique_ptr<providers::ProviderContainer> container_;
};

// The build pushes what it publishes; a saved text that is no mode never reaches the host.
TEST(VpnMode, BuildPushesTheSavedModeOrProxy) {
    struct Case {
        std::optional<QString> stored;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "proxy"},
        {QStringLiteral("tun"), "tun"},
        {QStringLiteral("proxy"), "proxy"},
        {QStringLiteral("udp"), "proxy"},
        {QStringLiteral("TUN"), "proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("<none>")).toStdString());
        ModeRig fresh;
        if (c.stored) fresh.preferences->setString(QStringLiteral("vpn_mode"), *c.stored);
        EXPECT_EQ(fresh.built(), c.expected);
        EXPECT_EQ(fresh.pushes(), std::vector<std::string>{c.expected});
        EXPECT_EQ(fresh.saved(), c.stored) << "the build writes nothing";
    }
}

class VpnModeTest : public ::testing::Test, protected ModeRig {};

TEST_F(VpnModeTest, FailedPushLeavesTheErrorStateAndAChangeStillGoesThrough) {
    host.on(kVpnBridgeChannel, "setMode", Reply::error("native_refused"));
    EXPECT_EQ(built(), "error:native_refused");
    EXPECT_TRUE(container().read(vpnModeProvider).hasError());

    host.on(kVpnBridgeChannel, "setMode", Reply::value(nullptr));
    EXPECT_EQ(setMode("proxy"), "ok") << "no current mode: even the saved one is a change";
    EXPECT_EQ(state(), "proxy");
    EXPECT_EQ(mode()->modeGeneration(), 1u);
}

TEST_F(VpnModeTest, UnknownAndCurrentModesChangeNothing) {
    ASSERT_EQ(built(), "proxy");
    EXPECT_EQ(setMode("udp"), "invalid_vpn_mode");
    EXPECT_EQ(setMode("proxy"), "ok");

    EXPECT_EQ(mode()->modeGeneration(), 0u);
    EXPECT_EQ(pushes(), std::vector<std::string>{"proxy"}) << "only the build's push";
    EXPECT_FALSE(saved());
    EXPECT_TRUE(session->causes.empty());
}

TEST_F(VpnModeTest, ChangeSavesPushesThenPublishes) {
    ASSERT_EQ(built(), "proxy");
    auto holder = mode();
    std::vector<std::string> seen;
    auto listening = container().listen(
        vpnModeProvider, [&](const auto&, const providers::AsyncValue<std::string>& next) {
            seen.push_back(*next.valueOrNull() + " saved:" + saved().value_or("-").toStdString() +
                           " pushes:" + std::to_string(pushes().size()));
        });

    EXPECT_EQ(setMode("tun"), "ok");
    EXPECT_EQ(seen, std::vector<std::string>{"tun saved:tun pushes:2"});
    EXPECT_EQ(pushes(), (std::vector<std::string>{"proxy", "tun"}));
    EXPECT_EQ(holder->modeGeneration(), 1u);
    EXPECT_TRUE(session->causes.empty()) << "no session ran";
}

// A change asked for while the build still pushes the saved mode waits for that push, so the
// build cannot publish the saved mode over the change.
TEST_F(VpnModeTest, ChangeDuringTheBuildWaitsForIt) {
    host.on(kVpnBridgeChannel, "setMode", [this](const FakeNativeHost::Call&) {
        return pushes().size() == 1 ? Reply::value(nullptr).after(2s) : Reply::value(nullptr);
    });
    auto holder = mode();
    auto changing = holder->setMode("tun");
    clock->advance(1s);
    EXPECT_EQ(pushes(), std::vector<std::string>{"proxy"});
    clock->advance(1s);
    async::runTask(std::move(changing), kTaskLimit);
    EXPECT_EQ(pushes(), (std::vector<std::string>{"proxy", "tun"}));
    EXPECT_EQ(state(), "tun");
    EXPECT_EQ(holder->modeGeneration(), 1u);
}

// A running session ends first; the change goes on only when it ended disconnected.
TEST(VpnMode, RunningSessionEndsFirst) {
    struct Case {
        const char* name;
        VpnStatusPtr before;
        VpnStatusPtr afterDisconnect;
        bool disconnects;
        bool changes;
    };
    const std::vector<Case> cases = {
        {"connected", statusOf(VpnState::connected), statusOf(VpnState::disconnected), true, true},
        {"connecting", statusOf(VpnState::connecting), statusOf(VpnState::disconnected), true,
         true},
        {"ends in error", statusOf(VpnState::connected), statusOf(VpnState::error), true, false},
        {"still stopping", statusOf(VpnState::connected), statusOf(VpnState::disconnecting), true,
         false},
        {"error", statusOf(VpnState::error), nullptr, false, true},
        {"disconnecting", statusOf(VpnState::disconnecting), nullptr, false, true},
        {"no status yet", nullptr, nullptr, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeRig fresh;
        ASSERT_EQ(fresh.built(), "proxy");
        fresh.session->status = c.before;
        fresh.session->afterDisconnect = c.afterDisconnect;

        EXPECT_EQ(fresh.setMode("tun"), "ok");
        EXPECT_EQ(fresh.session->causes, c.disconnects ? std::vector<std::string>{"explicit_stop"}
                                                       : std::vector<std::string>{});
        EXPECT_EQ(fresh.mode()->modeGeneration(), 1u) << "counted even when the session stays";
        EXPECT_EQ(fresh.state(), c.changes ? "tun" : "proxy");
        EXPECT_EQ(fresh.saved(),
                  c.changes ? std::optional<QString>(QStringLiteral("tun")) : std::nullopt);
        EXPECT_EQ(fresh.pushes().size(), c.changes ? 2u : 1u);
    }
}

// The preference may already hold the new mode while the state keeps the old one; the next
// build pushes what is saved.
TEST(VpnMode, FailuresReachTheCaller) {
    {
        ModeRig fresh;
        ASSERT_EQ(fresh.built(), "proxy");
        fresh.preferences->setFailWrites(true);
        EXPECT_EQ(fresh.setMode("tun"), "preferences_write_failed");
        EXPECT_EQ(fresh.state(), "proxy");
        EXPECT_EQ(fresh.pushes(), std::vector<std::string>{"proxy"});
    }
    {
        ModeRig fresh;
        ASSERT_EQ(fresh.built(), "proxy");
        fresh.host.on(kVpnBridgeChannel, "setMode", Reply::error("native_refused"));
        EXPECT_EQ(fresh.setMode("tun"), "native_refused");
        EXPECT_EQ(fresh.state(), "proxy");
        EXPECT_EQ(fresh.saved(), QStringLiteral("tun"));
        EXPECT_EQ(fresh.mode()->modeGeneration(), 1u);

        fresh.host.on(kVpnBridgeChannel, "setMode", Reply::value(nullptr));
        fresh.container().invalidate(vpnModeProvider);
        EXPECT_EQ(fresh.built(), "tun");
        EXPECT_EQ(fresh.pushes(), (std::vector<std::string>{"proxy", "tun", "tun"}));
    }
}

// A Windows shutdown under way owns the native side: no change starts, and one that is under
// way stops before the save. Under the macOS identity the shutdown phase does not count.
TEST(VpnMode, WindowsShutdownStopsTheChange) {
    struct Case {
        const char* name;
        bool isWindows;
        VpnStatusPtr before;
        VpnStatusPtr afterDisconnect;
        std::uint64_t generation;
        bool changes;
    };
    const auto closing = statusOf(VpnState::disconnected, VpnShutdownPhase::running);
    const std::vector<Case> cases = {
        {"windows, closing", true, closing, nullptr, 0, false},
        {"windows, failed shutdown", true,
         statusOf(VpnState::disconnected, VpnShutdownPhase::failed), nullptr, 0, false},
        {"windows, closing during the disconnect", true, statusOf(VpnState::connected), closing, 1,
         false},
        {"windows, idle", true, statusOf(VpnState::disconnected), nullptr, 1, true},
        {"macos, closing", false, closing, nullptr, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModeRig fresh;
        fresh.isWindows = c.isWindows;
        ASSERT_EQ(fresh.built(), "proxy");
        fresh.session->status = c.before;
        fresh.session->afterDisconnect = c.afterDisconnect;

        EXPECT_EQ(fresh.setMode("tun"), "ok");
        EXPECT_EQ(fresh.mode()->modeGeneration(), c.generation);
        EXPECT_EQ(fresh.state(), c.changes ? "tun" : "proxy");
        EXPECT_EQ(fresh.saved().has_value(), c.changes);
        EXPECT_EQ(fresh.pushes().size(), c.changes ? 2u : 1u);
    }
}

}  // namespace
}  // namespace zorv::vpn
