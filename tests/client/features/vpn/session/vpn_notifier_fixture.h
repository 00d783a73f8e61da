/*
 * Lets a test set its inputs, call build() and then drive a VPN controller deterministically.
 * build() puts the fixture's fields behind provider overrides in a new container, so the account,
 * nodes and flags must be set before it runs. After that, native calls are answered from scripted
 * replies, events enter through push(), and time moves through advance(). Results come back
 * through published(), the recorded calls, the probe runs and the diagnostic records. restart()
 * swaps in a new host on the same clock, and build() must be called again after it.
 */
#pragma once

// The session controller's test fixture: the scriptable native host over the real bridge, a
// manual clock, a test account and catalog, and the controller's records captured.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/session/vpn_lifecycle_diagnostics.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::vpn::notifier_test {

using namespace std::chrono_literals;
using json::Value;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// Nodes made here share one address and one uuid, so a test that needs distinguishable nodes must
// vary the label, the port or overageOnly.
inline ProxyNodePtr makeNode(const char* label, bool overageOnly = false, int port = 443) {
    ProxyNode::Fields f;
    f.protocol = subscription::ProxyProtocol::vless;
    f.label = label;
    f.address = "127.0.0.1";
    f.port = port;
    f.uuid = "0b5b5c2e-3f4e-4c43-9a4a-1d6c9b1f2a11";
    f.overageOnly = overageOnly;
    return std::make_shared<const ProxyNode>(f);
}

// The expiry is the first of January 2099, so the account counts as unexpired for any clock before
// that date. The type field stays at its default unless overagePlan is set.
inline auth::UserModel makeUser(const char* sid, bool outOfData = false, bool overagePlan = false) {
    auth::UserModel::Fields f;
    f.sid = QString::fromLatin1(sid);
    f.email = QStringLiteral("user@example.test");
    if (overagePlan) f.type = QStringLiteral("plan");
    f.expireDate = auth::AccountDateTime{std::chrono::sys_days{std::chrono::year{2099} / 1 / 1}};
    f.isOutOfData = outOfData;
    return auth::UserModel(f);
}

// Keys in extra are copied over the base map, so an extra that itself holds "state" replaces the
// state argument.
inline Value status(const char* state, Value extra = Value::object()) {
    Value map{{"state", state}};
    for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
    return map;
}

// The first value comes from initial, which must be set before the provider builds. Later changes
// go through publish(), which sets a data state directly and does not run build() again.
class TestAuth final : public auth::AuthNotifier {
public:
    Account initial;
    void publish(Account account) {
        setState(providers::AsyncValue<Account>::data(std::move(account)));
    }

protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return initial; }
};

class TestCatalog final : public subscription::SubscriptionNotifier {
public:
    ProxyNodePtr selected;
    // Listed after the selected node.
    std::vector<ProxyNodePtr> others;
    // Its first load waits for the account work queued before it, as the app's catalog does.
    bool queuesBehindAccountWork = false;

protected:
    QCoro::Task<subscription::SubscriptionState> build(providers::Ref ref) override {
        // The empty task does no work itself; awaiting its turn in the coordinator is what holds
        // the load back.
        if (queuesBehindAccountWork) {
            const auto coordinator = ref.read(accountRuntimeCleanupCoordinatorProvider);
            co_await coordinator->serialize([]() -> QCoro::Task<void> { co_return; });
        }
        auto state = subscription::SubscriptionState::empty();
        // With no selected node the state stays empty, even if others holds nodes. Otherwise the
        // selected node goes in first, which is why index 0 matches it.
        if (selected) {
            std::vector<ProxyNodePtr> nodes{selected};
            nodes.insert(nodes.end(), others.begin(), others.end());
            state.nodes = std::make_shared<const std::vector<ProxyNodePtr>>(std::move(nodes));
            state.selectedIndex = 0;
            state.selectedNode = selected;
        }
        co_return state;
    }
};

// A task running on its own; `done` turns true when it ends (by result or failure).
struct Running {
    // The flag is shared because the spawned task keeps its own reference: it can still write the
    // result after the caller has dropped its copy.
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
};
inline Running start(QCoro::Task<void> task) {
    Running running;
    // The task and the flag are passed as parameters rather than captured, so the coroutine frame
    // owns them. Captures would live in the temporary lambda, which is gone once this statement
    // ends while the coroutine may still be suspended. Exceptions are swallowed so that the flag
    // is set on both paths.
    async::spawn("test", [](QCoro::Task<void> t, std::shared_ptr<bool> done) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
        }
        *done = true;
    }(std::move(task), running.done));
    return running;
}

class VpnNotifierTest : public ::testing::Test {
public:
    void SetUp() override { script(); }

    // The native host's standard answers.
    void script() {
        host->serveEvents(kVpnBridgeEventsChannel);
        // A reply is removed only while another one follows it. With replies A and B, the first
        // call gets A and later calls keep getting B; with an empty queue the answer is
        // "disconnected".
        answer("getStatus", [this](const FakeNativeHost::Call&) {
            if (statusReplies.size() > 1) {
                Reply next = statusReplies.front();
                statusReplies.pop_front();
                return next;
            }
            return statusReplies.empty() ? Reply::value(status("disconnected"))
                                         : statusReplies.front();
        });
        answer("setMode", Reply::value(nullptr));
        answer("prepare", Reply::value(true));
        answer("connect", Reply::value(nullptr));
        answer("disconnect", [this](const FakeNativeHost::Call&) {
            // A stop that goes through is followed by a disconnected native status; what the test
            // scripted for later comes after it.
            if (stopConfirms) statusReplies.push_front(Reply::value(status("disconnected")));
            return Reply::value(nullptr);
        });
        prepared.configJson = R"({"outbounds":[]})";
        prepared.assetDir = QStringLiteral("/tmp/zorv-assets");
    }

    // release() goes first because the controller and the bridge work against the host. The last
    // clock advance runs whatever became due through the host's departure while the fixture's
    // members still exist.
    void TearDown() override {
        release();
        // The host answers what still waits for it as it goes; that work may still record into
        // this fixture, so the host goes while the fixture is whole.
        host.reset();
        clock->advance(60s);
    }

    // Ends the controller and starts over with a fresh native host (between rows of a table).
    void release() {
        // The fixture's own references to the controller and the auth notifier go before the
        // container, and the bridge after it, since the container's overrides also hold the
        // bridge. The 60 seconds then let timers left behind run out.
        notifier.reset();
        authHolder.reset();
        container.reset();
        bridge.reset();
        clock->advance(60s);
    }
    // Only the scripts and counters listed here are reset. The account, nodes, preferences, flags,
    // preparedNodes and records carry over to the next row, and the clock keeps its time. The old
    // bridge must be released before the host it was built on is replaced.
    void restart() {
        release();
        host = std::make_unique<FakeNativeHost>(*clock);
        statusReplies.clear();
        stopConfirms = true;
        preparations = 0;
        probeOutcomes.clear();
        probeDelay.reset();
        probeReadTimeouts = 0;
        probeRuns.clear();
        preparationDelay.reset();
        script();
    }

    void answer(const std::string& method, Reply reply) {
        host->on(kVpnBridgeChannel, method, std::move(reply));
    }
    void answer(const std::string& method,
                std::function<Reply(const FakeNativeHost::Call&)> script) {
        host->on(kVpnBridgeChannel, method, std::move(script));
    }
    // "getStatus" answers these in turn, the last one from then on.
    void nativeStatuses(std::vector<Value> statuses) {
        // Replaces anything queued earlier, including a "disconnected" reply that a stop put
        // there. An empty list brings back the default answer.
        statusReplies.clear();
        for (auto& s : statuses) statusReplies.push_back(Reply::value(std::move(s)));
    }
    // The flush runs what the event makes due at the current time, without moving the clock
    // forward.
    void push(const Value& event) {
        host->pushEvent(kVpnBridgeEventsChannel, event);
        clock->flush();
    }

    // Builds the controller and lets its build finish.
    void build(const char* mode = "tun") {
        // The mode is stored before the container exists, so the controller finds it during its
        // first build.
        preferences->setString(QStringLiteral("vpn_mode"), QString::fromLatin1(mode));
        bridge = std::make_shared<VpnBridgeImpl>(clock, *host, windowsIdentity);
        std::vector<providers::Override> overrides;
        // The platform providers are switched together with the bridge's own flag, so both sides
        // take the same platform.
        if (windowsIdentity) {
            overrides.push_back(vpnPlatformIsWindowsProvider.overrideWithValue(true));
            overrides.push_back(vpnPlatformIsMacOSProvider.overrideWithValue(false));
        }
        overrides.push_back(
            vpnBridgeProvider.overrideWithValue(std::static_pointer_cast<VpnBridge>(bridge)));
        // The container gets a raw pointer here, so the fixture's clock must outlive it.
        overrides.push_back(
            vpnSessionClockProvider.overrideWithValue(static_cast<async::Clock*>(clock.get())));
        overrides.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(preferences)));
        // The factory reads account when the provider is built, not when the override is
        // registered. The instance is kept in authHolder so that a test can publish account
        // changes later.
        overrides.push_back(auth::authNotifierProvider.overrideWith([this] {
            auto made = std::make_shared<TestAuth>();
            made->initial = account;
            authHolder = made;
            return made;
        }));
        overrides.push_back(subscription::subscriptionNotifierProvider.overrideWith([this] {
            auto made = std::make_shared<TestCatalog>();
            made->selected = selectedNode;
            made->others = otherNodes;
            made->queuesBehindAccountWork = catalogQueuesBehindAccountWork;
            return made;
        }));
        overrides.push_back(vpnLifecycleDiagnosticCaptureProvider.overrideWithValue(
            VpnLifecycleDiagnostics::CaptureFn(
                []() { return std::optional<diagnostics::DiagnosticContextCapture>{}; })));
        // Each diagnostic the controller records is appended to records in the order it arrives,
        // so tests can check both content and sequence.
        overrides.push_back(vpnDiagnosticRecorderProvider.overrideWithValue(
            VpnDiagnosticRecorderSource([this]() -> diagnostics::DiagnosticRecorder {
                return [this](diagnostics::DiagnosticEvent kind, const json::Value& data) {
                    records.emplace_back(kind, data);
                };
            })));
        overrides.push_back(vpnProbeRunnerProvider.overrideWithValue(VpnProbeRunnerFactory(
            [this](std::shared_ptr<const ConnectivityProbe> probe) {
                // The emit callback is ignored, so a scripted run reports only its outcome and,
                // when scripted, a read timeout.
                return InitialConnectivityVerifier::RunProbe(
                    [this, probe](ConnectivityProbe::Emit, std::function<void()> onReadTimeout,
                                  bool proxyMode, int socksPort) {
                        return scriptedProbe(probe, onReadTimeout, proxyMode, socksPort);
                    });
            })));
        // The extra overrides are moved out and the list is cleared, so they apply to one build()
        // only; a test that restarts must fill the list again.
        for (auto& extra : extraOverrides) overrides.push_back(std::move(extra));
        extraOverrides.clear();
        // With realPreparation set, the provider keeps its own value, and preparations,
        // preparedNodes, prepared and preparationDelay play no part.
        if (!realPreparation)
            overrides.push_back(vpnStartPreparationOverrideProvider.overrideWithValue(
                std::optional<VpnStartPreparation>(VpnStartPreparation(
                    [this](ProxyNodePtr node,
                           const VpnConnectDeadline&) -> QCoro::Task<VpnPreparedStart> {
                        // Counted before the delay, so a preparation that is still waiting or gets
                        // abandoned is included.
                        ++preparations;
                        preparedNodes.push_back(node);
                        if (preparationDelay) co_await async::sleep(*clock, *preparationDelay);
                        VpnPreparedStart copy =
                            prepared;  // GCC moves from a member named in co_return
                        co_return copy;
                    }))));
        container = std::make_unique<providers::ProviderContainer>(std::move(overrides));
        // Auth is read first so that its load is already started when the controller builds.
        // Without catalogLoadsFirst, the catalog starts only once something else reads it.
        container->read(auth::authNotifierProvider);
        if (catalogLoadsFirst) container->read(subscription::subscriptionNotifierProvider);
        notifier = container->notifier(vpnNotifierProvider);
        settle();
    }

    // One probe run: the next scripted outcome (tunnelOk once the script is used up), after
    // `probeDelay`.
    QCoro::Task<ProbeOutcome> scriptedProbe(std::shared_ptr<const ConnectivityProbe> probe,
                                            std::function<void()> onReadTimeout, bool proxyMode,
                                            int socksPort) {
        // Recorded before the delay, so a run shows up in probeRuns while it is still pending.
        probeRuns.push_back({probe, proxyMode, socksPort});
        if (probeDelay) co_await async::sleep(*clock, *probeDelay);
        ProbeOutcome outcome = ProbeOutcome::tunnelOk;
        if (!probeOutcomes.empty()) {
            outcome = probeOutcomes.front();
            probeOutcomes.pop_front();
        }
        // A read timeout is reported only along with a tunnelDown outcome, and before that outcome
        // is returned. Example: with probeReadTimeouts at 1 and two tunnelDown outcomes, the first
        // run reports a timeout and the second does not.
        if (outcome == ProbeOutcome::tunnelDown && probeReadTimeouts > 0 && onReadTimeout) {
            --probeReadTimeouts;
            onReadTimeout();
        }
        co_return outcome;
    }

    // Runs what is due now (zero-delay deliveries included).
    void settle() {
        // Work run by one flush may schedule more work for the same moment, so several passes are
        // made. The count is a fixed bound: a longer chain needs another settle().
        for (int i = 0; i < 5; ++i) clock->flush();
    }
    void advance(async::Duration by) {
        clock->advance(by);
        settle();
    }

    // Needs a container, so it is valid only between build() and release(). Returns null while the
    // provider has no value yet.
    VpnStatusPtr published() const {
        const auto value = container->read(vpnNotifierProvider);
        const VpnStatusPtr* s = value.valueOrNull();
        return s ? *s : nullptr;
    }
    // Gives one string to compare: "none" without a status, otherwise the state's wire name, with
    // a colon and the error message added when there is one.
    std::string shown() const {
        const auto s = published();
        if (!s) return "none";
        std::string text(wireName(s->state));
        if (s->errorMessage) text += ":" + *s->errorMessage;
        return text;
    }
    // The calls come from the current host, so restart() also starts this history afresh.
    std::vector<FakeNativeHost::Call> calls(const std::string& method) const {
        std::vector<FakeNativeHost::Call> found;
        for (const auto& call : host->callsTo(kVpnBridgeChannel))
            if (call.method == method) found.push_back(call);
        return found;
    }
    // One entry per "disconnect" call, with "-" standing for a call that carried no cause, so the
    // positions still match the calls.
    std::vector<std::string> stopCauses() const {
        std::vector<std::string> causes;
        for (const auto& call : calls("disconnect"))
            causes.push_back(call.args && call.args->contains("cause")
                                 ? (*call.args)["cause"].get<std::string>()
                                 : "-");
        return causes;
    }

    // Declared first and therefore destroyed last, because the host, the bridge and the container
    // all use it.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::unique_ptr<FakeNativeHost> host = std::make_unique<FakeNativeHost>(*clock);
    std::shared_ptr<VpnBridgeImpl> bridge;
    std::shared_ptr<testing::MemoryPreferences> preferences =
        std::make_shared<testing::MemoryPreferences>();
    std::optional<auth::UserModel> account = makeUser("account-1");
    std::shared_ptr<TestAuth> authHolder;
    ProxyNodePtr selectedNode = makeNode("Tokyo 1");
    std::vector<ProxyNodePtr> otherNodes;
    std::deque<Reply> statusReplies;
    bool stopConfirms = true;
    VpnPreparedStart prepared;
    std::optional<async::Duration> preparationDelay;
    int preparations = 0;
    std::vector<ProxyNodePtr> preparedNodes;
    bool realPreparation = false;
    // Builds the controller and its bridge under the Windows identity.
    bool windowsIdentity = false;
    // Whether the catalog starts loading before the controller, and whether its first load
    // queues behind the account work.
    bool catalogLoadsFirst = true;
    bool catalogQueuesBehindAccountWork = false;
    std::vector<std::pair<diagnostics::DiagnosticEvent, json::Value>> records;
    std::vector<providers::Override> extraOverrides;
    struct ProbeRun {
        std::shared_ptr<const ConnectivityProbe> probe;
        bool proxyMode = false;
        int socksPort = 0;
    };
    std::deque<ProbeOutcome> probeOutcomes;
    std::optional<async::Duration> probeDelay;
    int probeReadTimeouts = 0;
    std::vector<ProbeRun> probeRuns;
    std::unique_ptr<providers::ProviderContainer> container;
    std::shared_ptr<VpnNotifier> notifier;
};

}  // namespace zorv::vpn::notifier_test
