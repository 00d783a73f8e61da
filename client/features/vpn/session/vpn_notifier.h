#pragma once

#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/auth/models/user_model.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_bridge.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/config/prepared_config_snapshot.h"
#include "client/features/vpn/providers/tun_repair_profile.h"
#include "client/features/vpn/providers/vpn_runtime_policy.h"
#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_diagnostics.h"
#include "client/features/vpn/probes/mac_proxy_health_monitor.h"
#include "client/features/vpn/probes/tun_https_observation.h"
#include "client/features/vpn/session/vpn_app_activity_gate.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/features/vpn/session/initial_connectivity_verifier.h"
#include "client/features/vpn/session/startup_verification_gate.h"
#include "client/features/vpn/session/vpn_connect_deadline.h"
#include "client/features/vpn/session/vpn_lifecycle_diagnostics.h"
#include "client/features/vpn/session/vpn_operation_epochs.h"
#include "client/features/vpn/session/vpn_shared_native_teardown.h"
#include "client/features/vpn/session/vpn_single_flight.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/providers/notifier_provider.h"
#include "platform/storage/asset_store.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::auth {
class AuthNotifier;
}
namespace zorv::diagnostics {
class DiagnosticObservationLease;
}
namespace zorv::vpn {
class AccountRuntimeCleanupCoordinator;
}
namespace zorv::subscription {
class SubscriptionNotifier;
}

namespace zorv::vpn {

class TunDnsDiagnosticRun;
class TunDiagnosticReadinessGate;
class TunDnsHttpsComparisonRun;
class TunDiagnosticMatrixSocketObserver;
class ProxyHttpsDiagnosticRun;

// What a native start needs: the core's document, the directory of its rule files and the
// pre-resolved server address.
struct VpnPreparedStart {
    std::string configJson;
    QString assetDir;
    std::optional<std::string> serverIp;
};

// Replaces the whole preparation of a start when set (nothing sets it in the app).
using VpnStartPreparation = std::function<QCoro::Task<VpnPreparedStart>(
    subscription::ProxyNodePtr node, const VpnConnectDeadline& deadline)>;
extern const providers::Provider<std::optional<VpnStartPreparation>>
    vpnStartPreparationOverrideProvider;

// The resolver file whose private "nameserver" entries a tun session uses for the LAN's names.
extern const providers::Provider<QString> vpnResolvConfPathProvider;
// The application-support directory the core reads its rule files from.
extern const providers::Provider<QString> vpnApplicationSupportDirProvider;
// Where the bundled rule files are read from (the app's assets).
extern const providers::Provider<std::shared_ptr<const storage::AssetStore>>
    vpnRuleFileAssetsProvider;
// The region decision a configuration is built for (the standard detector's).
using VpnConfigRegionDecision = std::function<QCoro::Task<GeoDecision>()>;
extern const providers::Provider<VpnConfigRegionDecision> vpnConfigRegionDecisionProvider;

// The recorder of the controller's diagnostic records, captured at the moment of the call (the
// diagnostics service's by default; tests read the records through their own).
using VpnDiagnosticRecorderSource = std::function<diagnostics::DiagnosticRecorder()>;
extern const providers::Provider<VpnDiagnosticRecorderSource> vpnDiagnosticRecorderProvider;

// Grants the observation lease of one Windows comparison run (the diagnostics service's by
// default); null while observing is not allowed.
using VpnObservationLeaseSource =
    std::function<std::shared_ptr<diagnostics::DiagnosticObservationLease>()>;
extern const providers::Provider<VpnObservationLeaseSource> vpnObservationLeaseProvider;

// The optional parts of one "vpn.stage" record of the controller.
struct VpnStageFields {
    std::string source = "app";
    std::optional<std::string> connectionId;
    std::optional<std::string> cause;
    std::optional<std::string> errorClass;
    std::optional<std::int64_t> remainingMs;
    std::optional<bool> cancelled;
    std::optional<std::string> scope;
    std::optional<std::string> operationId;
    std::optional<std::int64_t> durationMs;
};
// Every "vpn.stage" record of the controller has its keys in this order: "stage", "status",
// "source", then each present one of "connectionId", "cause", "errorClass", "remainingMs",
// "cancelled", "scope", "operationId", "durationMs".
json::Value buildVpnStageRecord(const std::string& stage, const std::string& status,
                                const VpnStageFields& fields);

// The LAN host record of a verified session, as LAN sharing reads it.
struct VpnLanHost {
    QString accountScope;
    std::string configJson;
    std::uint64_t generation = 0;
    std::string hostToken;
};

// Consecutive failed health checks of a verified session.
struct VpnHealthFailureGate {
    int failures = 0;
    std::optional<int> lastThreshold;
    // Counts one failure; true once the count reaches `threshold`.
    bool recordFailure(int threshold) {
        ++failures;
        lastThreshold = threshold;
        return failures >= threshold;
    }
    void recordSuccess() {
        failures = 0;
        lastThreshold.reset();
    }
};

// A marker the native control left when the user stopped the tunnel there: fresh when its
// "stoppedAtMs" is a whole number >= 0 not older than the intent's start (any, when the start
// is unknown).
bool isFreshControlStopMarker(const std::optional<json::Value>& marker,
                              std::optional<async::WallTime> intentStartedAt);
// Reads the marker; a failed read counts as no marker.
QCoro::Task<bool> consumeFreshControlStopMarker(
    std::optional<async::WallTime> intentStartedAt,
    std::function<QCoro::Task<std::optional<json::Value>>()> read);

// Turns the session's connectivity probe into the verifier's probe runs (the probe's own runs by
// default; tests script the outcomes).
using VpnProbeRunnerFactory =
    std::function<InitialConnectivityVerifier::RunProbe(std::shared_ptr<const ConnectivityProbe>)>;
extern const providers::Provider<VpnProbeRunnerFactory> vpnProbeRunnerProvider;

// The probe runs of the proxy session's start-up verification (5 s, every listener must pass)
// and of its connected monitor (8 s, any listener): the real probes of the two factories by
// default.
extern const providers::Provider<MacProxyMonitorProbeFactory> vpnMacProxyStartupProbeProvider;
extern const providers::Provider<MacProxyMonitorProbeFactory> vpnMacProxyMonitorProbeProvider;

// After a verified connect under the iOS identity: hands the confirmed shortcut connection to
// the account cleanup coordinator (its one argument-free call), and answers false. The other
// facts of the connection are not used.
QCoro::Task<bool> confirmCurrentAppShortcutConnection(
    std::shared_ptr<AccountRuntimeCleanupCoordinator> coordinator);

// The session controller: the one state holder whose state is the published VpnStatus of the
// VPN session. Screens, the account code and LAN sharing read it through vpnNotifierProvider;
// the native host is reached only through the VpnBridge.
//
// Everything runs on the one event loop and nothing is locked: every continuation after a wait
// re-checks the guards (operation epochs, the request ticket, the start lease, the start-up
// verification epoch, the disposed flag) and silently drops stale work.
class VpnNotifier final : public providers::AsyncNotifier<VpnStatusPtr>, public VpnSessionControl {
public:
    static constexpr auto kToggleDebounce = std::chrono::milliseconds{500};
    static constexpr auto kConnectBudget = std::chrono::seconds{35};
    static constexpr auto kNativeConnectLimit = std::chrono::seconds{30};
    static constexpr auto kShortcutPreparationLimit = std::chrono::seconds{2};
    static constexpr auto kSupersededStopBudget = std::chrono::seconds{25};
    static constexpr auto kExpiredFailureCleanup = std::chrono::seconds{15};
    // Android: the status read, after a failed or abandoned start, for a terminal status.
    static constexpr auto kAndroidTerminalReadLimit = std::chrono::seconds{2};
    static constexpr auto kReconnectCounterReset = std::chrono::seconds{120};
    static constexpr auto kDisconnectBudget = std::chrono::seconds{25};
    static constexpr auto kSharedStopWaitLimit = std::chrono::seconds{25};
    static constexpr auto kVerificationBudget = std::chrono::seconds{25};
    static constexpr auto kStartupStopLimit = std::chrono::seconds{15};
    // The first status read is retried this many times in all, waiting 1 s, 2 s, 4 s, ...
    static constexpr int kFirstStatusAttempts = 4;

    VpnNotifier();
    ~VpnNotifier() override;

    // The power button: connect, disconnect, cancel the helper's authorisation prompt or retry a
    // pending system-proxy cleanup, one tap at a time and not within 500 ms of a settled
    // transition.
    QCoro::Task<void> toggle(std::optional<QString> operationId = std::nullopt);
    // Connects `node` (a screen's choice, or an automatic start with explicit false).
    QCoro::Task<void> connectExplicitly(subscription::ProxyNodePtr node, bool explicitIntent = true,
                                        std::shared_ptr<const void> toggleOwner = nullptr);
    // Ends the session. Never fails towards the caller.
    QCoro::Task<void> disconnect(QString cause = QStringLiteral("explicit_stop")) override;
    VpnStatusPtr currentStatus() const override;

    // LAN sharing: the record of the verified session, its generation and the change events.
    std::optional<VpnLanHost> lanHost() const;
    std::optional<std::uint64_t> lanHostGeneration() const;
    [[nodiscard]] async::Subscription subscribeLanHostChanges(std::function<void()> onChange);

    // Windows only (the power button's shutdown retry): shows the shutdown running, asks the
    // native host to shut down and shows it failed when that fails. Nothing under another
    // identity.
    QCoro::Task<void> requestShutdown();

    static bool overageAllowsNode(const auth::UserModel& user, const subscription::ProxyNode& node,
                                  async::WallTime now);
    static bool accountAuthorizesActiveNode(const std::optional<auth::UserModel>& user,
                                            const QString& accountId,
                                            const subscription::ProxyNode* node,
                                            async::WallTime now);
    // The first pause of a reconnect after `attempts` failed attempts of the same recovery.
    static async::Duration reconnectDelay(int attempts);
    // The failure text of a code: the code, "connectivity_verification_failed" without one.
    // Under the Windows identity the attempt's held Windows error, else the code's safe form.
    std::string failureMessage(const std::optional<std::string>& code) const;
    // The text of an error that a failed step publishes: its own text, or under the Windows
    // identity its safe Windows code.
    std::string failureText(std::exception_ptr error) const;

    // Read-only views for the session's neighbours and tests.
    bool isDisposed() const { return disposed_; }
    const VpnRuntimePolicy& runtimePolicy() const { return runtimePolicy_; }
    std::uint64_t nativeStatusEvents() const { return nativeStatusEvents_; }
    bool startupVerificationActive() const { return startupVerificationActive_; }
    const std::vector<std::string>& lanDnsServers() const { return lanDnsServers_; }

protected:
    QCoro::Task<VpnStatusPtr> build(providers::Ref ref) override;

private:
    struct RequestTicket {
        std::uint64_t sequence = 0;
        std::uint64_t intentEpoch = 0;
        std::optional<QString> accountId;
        std::shared_ptr<const void> toggleOwner;
        bool pending = true;
    };
    struct StartLease {
        std::string startId;
        std::optional<std::uint64_t> requestSequence;
        std::shared_ptr<const void> toggleOwner;
        bool confirmed = false;
        bool superseded = false;
    };
    struct LanHostRecord {
        QString accountScope;
        std::string configJson;
        std::uint64_t intentEpoch = 0;
        std::string hostToken;
    };
    struct TeardownOptions {
        std::shared_ptr<StartLease> capturedLease;
        std::string cause = "cleanup";
        std::optional<std::string> diagnosticId;
        std::string diagnosticOwner = "app_defensive_cleanup";
        diagnostics::DiagnosticRecorder diagnosticRecorder;
        std::function<bool()> isCurrent;
        bool preserveStartup = false;
    };
    struct FailOptions {
        bool terminalTimeout = false;
        std::string failureOwner = "app_verifier";
        std::string failureCause = "verification_failed";
    };
    // One connect attempt's fixed facts, shared by its stages.
    struct Attempt {
        subscription::ProxyNodePtr node;
        VpnOperationToken token;
        std::optional<QString> accountId;
        std::shared_ptr<VpnConnectDeadline> deadline;
        std::string connectionId;
        diagnostics::DiagnosticRecorder recorder;
        std::uint64_t intentEpoch = 0;
        std::uint64_t startupEpoch = 0;
        std::function<async::Duration()> stopwatch;
        // The node key the native side gets (iOS identity only).
        std::optional<std::string> nodeKey;
    };

    std::shared_ptr<VpnNotifier> self();
    async::Clock& clock() const { return *clock_; }
    async::Duration monotonicNow() const { return monotonicNow_(); }
    VpnBridge& bridge() const { return *bridge_; }

    // ---- wiring, publishing, account tests (state and wiring) --------------------------------
    void publish(VpnStatusPtr status);
    VpnStatusPtr published() const;
    VpnStatusPtr makeStatus(VpnState state, std::optional<std::string> serverName = std::nullopt,
                            std::optional<std::string> errorMessage = std::nullopt) const;
    void invalidateVerifiedSession();
    void notifyLanHostChange();
    std::uint64_t sessionGeneration() const;
    std::uint64_t connectionIntentGeneration() const;
    bool isCurrentSessionVerified() const;
    bool activeAccountIsAuthorized() const;
    bool operationOwnsLatestRequest(const std::optional<VpnOperationToken>& token) const;
    bool isCurrentStartupAttempt(
        std::uint64_t intentEpoch, std::uint64_t startupEpoch,
        const std::optional<VpnOperationToken>& operation = std::nullopt) const;
    std::optional<auth::UserModel> currentAccount() const;
    bool accountBlocked(const auth::UserModel& user) const;
    // Every status the controller takes in; under the Windows identity only allow-listed codes
    // pass, and a shutdown status freezes the controller.
    VpnStatusPtr safeStatus(VpnStatusPtr status);
    // The mode holder's value, or nothing while it has none.
    std::optional<std::string> currentMode() const;
    static bool isTimeoutError(std::exception_ptr error);
    VpnOperationEpochs& epochs();
    VpnLifecycleDiagnostics& lifecycleDiagnostics();
    void onAccountChanged(const std::optional<auth::UserModel>& account);
    void disposeController();
    QCoro::Task<VpnStatusPtr> readFirstStatus();
    // Whether the controller is built, once a build that still runs has settled.
    QCoro::Task<bool> awaitBuilt();
    // The build's wait for the running tunnel's node, which a stop asked for during the build
    // ends (or, asked for earlier, skips).
    QCoro::Task<void> adoptDuringBuild(VpnStatusPtr status);
    void endBuildAdoptionWait();
    // Lets the callers that waited for the running build go on, a turn after it settled.
    void releaseBuildWaiters();
    void finishBuildRelease();
    void completeBuildRelease();

    // ---- connect pipeline ---------------------------------------------------------------------
    QCoro::Task<void> connectExplicitlyImpl(subscription::ProxyNodePtr node, bool explicitIntent,
                                            std::shared_ptr<const void> toggleOwner);
    QCoro::Task<void> connectNode(subscription::ProxyNodePtr node, VpnOperationToken token,
                                  std::optional<QString> accountId,
                                  std::shared_ptr<VpnConnectDeadline> deadline);
    QCoro::Task<void> runConnectStages(std::shared_ptr<Attempt> attempt, std::string& stage);
    QCoro::Task<VpnPreparedStart> prepareStart(std::shared_ptr<Attempt> attempt,
                                               std::function<bool()> isCurrent);
    QCoro::Task<void> failConnect(std::string message, std::shared_ptr<Attempt> attempt,
                                  FailOptions options);
    VpnOperationToken beginExplicitNodeIntent(subscription::ProxyNodePtr node);
    bool ticketIsCurrent(const std::shared_ptr<RequestTicket>& ticket) const;
    QCoro::Task<void> cleanupSupersededLease(std::shared_ptr<StartLease> lease);
    void acceptExplicitStart(const std::shared_ptr<StartLease>& lease);
    QCoro::Task<subscription::ProxyNodePtr> selectedConnectTarget();
    QCoro::Task<bool> prefersSecureDns();
    QCoro::Task<subscription::ProxyNodePtr> catalogSelection();
    QCoro::Task<bool> prestartTeardown(std::shared_ptr<VpnConnectDeadline> deadline,
                                       std::uint64_t intentEpoch);
    // The same, noting in `confirmed` whether the stop was confirmed (false until it ends).
    QCoro::Task<bool> prestartTeardownNoting(std::shared_ptr<VpnConnectDeadline> deadline,
                                             std::uint64_t intentEpoch,
                                             std::shared_ptr<bool> confirmed);
    QCoro::Task<bool> failureTeardown(std::shared_ptr<Attempt> attempt, bool expired,
                                      std::uint64_t intentEpoch, VpnOperationToken token);
    subscription::ProxyNodePtr selectedNode() const;
    void endIntentQuietly();
    void stageRecord(const Attempt& attempt, const std::string& stage, const std::string& status,
                     std::optional<std::string> errorClass = std::nullopt) const;

    // ---- disconnect and the shared native teardown -------------------------------------------
    QCoro::Task<void> disconnectImpl(QString cause);
    QCoro::Task<bool> awaitSharedNativeTeardown(std::shared_ptr<VpnConnectDeadline> deadline,
                                                TeardownOptions options);
    QCoro::Task<bool> ownedStop(
        std::shared_ptr<StartLease> lease, std::shared_ptr<const TeardownOptions> options,
        std::function<void(const std::string&, std::optional<std::string>)> record);
    QCoro::Task<void> stopNative(std::string cause, std::optional<std::string> startId);
    QCoro::Task<bool> awaitNativeDisconnected();
    QCoro::Task<VpnStatusPtr> readSafeStatus();

    // ---- verification (start-up window and the proof of a new session) ----------------------
    std::uint64_t beginStartupVerification(bool nativeProgressAlreadyObserved = false);
    bool endStartupVerification(std::optional<std::uint64_t> expectedEpoch = std::nullopt);
    void observeStartupVerificationStatus(const VpnStatusPtr& status, const char* source,
                                          std::optional<std::uint64_t> expectedEpoch);
    QCoro::Task<void> waitForConnectivity(std::shared_ptr<Attempt> attempt, std::string configJson);
    QCoro::Task<InitialConnectivityResult> verifyNewlyConnectedTunnel(
        std::optional<std::string> diagnosticId, diagnostics::DiagnosticRecorder recorder,
        std::optional<std::uint64_t> expectedEpoch, async::Duration overallTimeout);
    // The probe of this session: the standard one, or for the Secure DNS pseudo-node in the china
    // region the one that asks the region's resolver.
    std::shared_ptr<const ConnectivityProbe> probe() const;
    // (proxy mode, SOCKS port) of the probe runs.
    std::pair<bool, int> currentProbeMode() const;
    // Where the events of one verifier run go.
    struct VerifierSink {
        VpnOperationToken token;
        std::optional<std::uint64_t> expectedEpoch;
        std::uint64_t epoch = 0;
        std::optional<std::string> diagnosticId;
        std::optional<std::string> operationId;
        diagnostics::DiagnosticRecorder recorder;
        // The one-shot check of a running session (records as "app_health").
        bool health = false;
    };
    QCoro::Task<VpnStatusPtr> readVerificationStatus(VpnOperationToken token,
                                                     std::optional<std::uint64_t> expectedEpoch,
                                                     std::uint64_t epoch);
    QCoro::Task<VpnStatusPtr> readActiveCheckStatus(VpnOperationToken token);
    void forwardVerifierEvent(const json::Value& event, const VerifierSink& sink);
    QCoro::Task<void> refreshAccountThenCatalog(
        std::shared_ptr<auth::AuthNotifier> auth,
        std::shared_ptr<subscription::SubscriptionNotifier> catalog);
    bool nativeReadyStartup() const;
    bool nativeReadySnapshot(const VpnStatusPtr& status) const;
    bool startupAdmitted(const InitialConnectivityResult& result) const;
    void markCurrentSessionVerified();
    void refreshIfOffline();

    // ---- status intake ------------------------------------------------------------------------
    void onStatusChanged(VpnStatusPtr status);
    void handleStatusChangedAfterAdoption(const VpnStatusPtr& status);
    QCoro::Task<void> adoptActiveNodeFromStatus(VpnStatusPtr status,
                                                bool replayExternalTakeover = false);
    QCoro::Task<void> adoptInCatalog(std::shared_ptr<subscription::SubscriptionNotifier> catalog,
                                     std::string key, std::function<bool()> isCurrent);
    bool applyActiveNodeFromStatus(const VpnStatusPtr& status, const std::string& nodeKey,
                                   subscription::ProxyNodePtr node);
    void recordVerifiedConnected();
    void requestObservedConnectedVerification(VpnStatusPtr status);
    QCoro::Task<void> verifyObservedConnected(VpnStatusPtr status, std::uint64_t sessionEpoch,
                                              std::uint64_t activityGeneration);
    QCoro::Task<void> rejectObservedConnected(std::uint64_t sessionEpoch, std::string message);
    void clearPendingObservedStatus();
    QCoro::Task<VpnStatusPtr> verifyStartupConnected(VpnStatusPtr status,
                                                     std::uint64_t startupEpoch);
    void scheduleStartupRecovery();
    static QCoro::Task<void> startupRecovery(std::weak_ptr<VpnNotifier> weak,
                                             VpnOperationToken token);
    void handleAppLifecycleState(sys::LifecycleState state);

    // ---- health monitor and automatic reconnect ----------------------------------------------
    bool automaticRecoveryAllowed() const;
    void startHealthMonitor();
    void stopHealthMonitor();
    QCoro::Task<void> healthCheck();
    QCoro::Task<void> healthCheckBody(VpnOperationToken token);
    void loseVerifiedSession(std::optional<std::string> message);
    static QCoro::Task<void> onMacProxyHealthFailure(std::weak_ptr<VpnNotifier> weak,
                                                     std::string sessionId);
    QCoro::Task<InitialConnectivityResult> verifyActiveTunnelOnce(
        bool trackTunDnsReadTimeout = false);
    // Shows the loss of a session as a recovering error. The first message stays while that
    // error is shown, unless `replaceShown` lets a later step say something new.
    void surfaceConnectivityLoss(const subscription::ProxyNodePtr& node,
                                 std::optional<std::string> message, bool replaceShown = false);
    void scheduleReconnect(std::optional<async::Duration> delayOverride = std::nullopt);
    // When the cycle that ends asks for another one.
    struct CycleRetry {
        std::optional<async::Duration> delay;
        std::optional<VpnOperationToken> token;
    };
    QCoro::Task<void> runReconnectCycle(VpnOperationToken token);
    QCoro::Task<void> reconnectCycleBody(VpnOperationToken token,
                                         std::shared_ptr<CycleRetry> retry);
    QCoro::Task<void> restartConnect(subscription::ProxyNodePtr node,
                                     VpnOperationToken restartToken,
                                     std::optional<QString> accountId,
                                     std::shared_ptr<VpnConnectDeadline> deadline);
    void markRecovered(const subscription::ProxyNodePtr& node, const VpnOperationToken& token);
    void resetReconnectCounter();
    void clearVerifiedSessionBookkeeping();
    QCoro::Task<bool> consumeFreshControlStopMarkerNow();
    bool isMacProxyRecovery() const;

    // ---- the macOS proxy-mode session --------------------------------------------------------
public:
    // The power button's retry of a pending system-proxy cleanup (of the session it shows, or
    // the current one); the native side's answer, or nothing when no retry was sent or it failed.
    QCoro::Task<VpnStatusPtr> retryMacProxyCleanup(
        std::optional<std::string> expectedSessionId = std::nullopt);
    // Asks the native host to quit and leave a pending cleanup to the helper; true when it
    // accepted.
    QCoro::Task<bool> quitWithPendingMacProxyCleanup();

private:
    struct FailOpenRequest {
        async::Future<VpnStatusPtr> future;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> intent;
        std::string sessionId;
        std::uint64_t serial = 0;
    };
    // (intent generation, mode generation) under which a manual retry was asked for.
    using MacCleanupIntent = std::pair<std::uint64_t, std::uint64_t>;
    // One round of the start-up probe: its verdict and the probe's last result.
    struct MacProxyStartupRound {
        bool healthy = false;
        std::optional<MacProxyHealthResult> result;
    };
    bool isMacProxy() const;
    // Takes a status of the proxy session (true: taken or swallowed; the caller stops there).
    bool consumeMacProxyStatus(const VpnStatusPtr& status, bool publish = true,
                               bool allowAdopt = false, bool nativeStatus = true);
    void adoptMacProxySession(const std::string& sessionId);
    // Both listeners of a fresh session, within `budget` (what is left of the caller's).
    QCoro::Task<InitialConnectivityResult> verifyMacProxyStartup(VpnStatusPtr status,
                                                                 async::Duration budget);
    QCoro::Task<MacProxyStartupRound> runMacProxyStartupRound(async::Duration limit);
    void recoverMacProxyHealth(const std::string& sessionId);
    QCoro::Task<VpnStatusPtr> failOpenMacProxy(std::string sessionId, bool manual = false);
    QCoro::Task<VpnStatusPtr> sendMacProxyCleanup(std::string sessionId,
                                                  std::function<bool()> isCurrent, bool manual);
    // Takes the local "mac_proxy_cleanup_failed" error of a failed fail-open request.
    void takeMacCleanupFailure(const std::string& sessionId, bool manual);
    bool macRecoveryAdoptionOpen() const;
    MacCleanupIntent macCleanupIntent() const;
    // The session's cleanup is pending and the native side has confirmed its stop.
    bool macSessionRestored(const std::string& sessionId) const;
    void dropMacProxyHealthDiagnostics();
    std::optional<std::string> macStopReasonForSession(const std::string& sessionId) const;
    void clearMacStopCause();
    void onProxyRecheck(const std::string& event);

    // ---- diagnostic observations --------------------------------------------------------------
    void scheduleTunObservation();
    void startTunObservation(std::uint64_t session, std::uint64_t generation);
    bool tunObservationCurrent(std::uint64_t session) const;
    // Whether the in-tunnel observation of `session` under `lease` is still the controller's.
    bool tunObservationOwned(std::uint64_t session,
                             const std::shared_ptr<diagnostics::TunDiagnosticObservationLease>&
                                 lease) const;
    // Starts the runs of a taken observation, recording the readiness details first (Windows).
    void startTunProbes(std::uint64_t session,
                        std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease,
                        std::optional<json::Value> details);
    void retireTunObservationWhenDue();
    void cancelTunObservation(const char* reason = "session_changed");
    void bindTunObservationSource(
        std::shared_ptr<diagnostics::TunDiagnosticObservationSource> source);
    void cancelDiagnosticObservers(const char* reason);
    // One "vpn.stage" record; without a connection id of its own it carries the current
    // connection's while that connection's intent is still the current one. Never fails.
    void recordVpnObservation(const std::string& stage, const std::string& status,
                              VpnStageFields fields, diagnostics::DiagnosticRecorder recorder = {});
    void recordVpnObservation(const std::string& stage, const std::string& status,
                              const std::string& source,
                              std::optional<std::string> cause = std::nullopt);
    // The first failure of a connection, once.
    void recordFirstObservedError(const std::string& source, const std::string& cause,
                                  const std::string& errorClass,
                                  std::optional<std::string> diagnosticId = std::nullopt,
                                  std::optional<std::uint64_t> expectedIntent = std::nullopt,
                                  std::optional<std::string> operationId = std::nullopt,
                                  diagnostics::DiagnosticRecorder recorder = {});
    diagnostics::DiagnosticRecorder captureRecorder() const;
    // The connection id while the connection's intent is still the current one.
    std::optional<std::string> currentConnectionId() const;
    std::string currentDnsQueryStrategy() const;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> captureObservationLease() const;

    // ---- the Windows observations ------------------------------------------------------------
    // Windows: holds the runs back until the tunnel address is ready (or its deadline passed).
    void startTunReadinessGate(std::uint64_t session,
                               std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease);
    void cancelTunReadinessGate();
    void cancelTunDnsDiagnostic(const char* reason);
    void startTunDnsDiagnostic(std::uint64_t session,
                               const std::shared_ptr<diagnostics::TunDiagnosticObservationLease>&
                                   lease);
    void scheduleTunMatrix();
    void startTunMatrix(std::uint64_t session, VpnOperationToken token);
    bool tunMatrixCurrent(std::uint64_t session, const VpnOperationToken& token) const;
    void finishTunMatrix(const std::shared_ptr<TunDnsHttpsComparisonRun>& run);
    void cancelTunMatrix(const char* reason);
    void recordTunMatrix(const std::string& status, const std::string& source,
                         std::optional<std::string> cause, std::optional<std::string> scope);
    void observeProxyHttpsDiagnostic();
    void scheduleProxyHttpsDiagnostic(std::uint64_t session);
    void startProxyHttpsDiagnostic(std::uint64_t session, VpnOperationToken token);
    bool proxyHttpsDiagnosticCurrent(std::uint64_t session, const VpnOperationToken& token) const;
    void skipProxyHttpsDiagnostic(const std::string& cause);
    void cancelProxyHttpsDiagnostic(const char* reason = "session_inactive");
    void finishProxyHttpsDiagnostic(const std::shared_ptr<ProxyHttpsDiagnosticRun>& run);
    // A run's map with the controller's keys, recorded as "vpn.stage".
    void recordEnriched(json::Value data, const std::string& operationId,
                        const std::optional<std::string>& connectionId,
                        const diagnostics::DiagnosticRecorder& recorder) const;
    void onWindowsAccountChanged(const std::optional<QString>& previousId,
                                 const providers::AsyncValue<std::optional<auth::UserModel>>& next);
    void onWindowsModeChanged(const std::optional<std::string>& mode);

    // ---- other platform identities (each acts only under its own identity) -------------------
    void cancelTunRepair(const char* reason);
    void beginWindowsDiagnosticAttempt();
    void clearWindowsDiagnosticError();
    // Android: a native status that asks for an explicit retry, of the current start.
    bool consumeNativeTerminal(const VpnStatusPtr& status, bool publish = true);
    // Android: a native stop the user made outside the app (notification, system settings).
    bool consumeNativeDesiredOff(const VpnStatusPtr& status, bool publish = true);
    void captureAndroidLanHostToken(const VpnStatusPtr& status);
    void armExternalConnectingWatchdog(const VpnStatusPtr& status,
                                       std::optional<async::Duration> remaining = std::nullopt);
    void cancelExternalConnectingWatchdog();
    QCoro::Task<void> expireExternalConnecting(VpnOperationToken token,
                                               std::uint64_t intentGeneration,
                                               VpnStatusPtr status);
    bool externalConnectingCurrent(const VpnOperationToken& token,
                                   std::uint64_t intentGeneration) const;
    void revokeAndroidColdStartAuthorization();
    void observeAndroidColdStart(const VpnStatusPtr& status);
    void scheduleAndroidColdStartRecovery();
    QCoro::Task<void> runAndroidColdStartRecovery(std::shared_ptr<const void> recoveryToken,
                                                  std::string startId, QString accountId);
    // Android: the native start id a status belongs to (parentStartId, else requestId), and the
    // start the controller holds now (its lease, else the accepted native start).
    static std::optional<std::string> nativeStartIdOf(const VpnStatus& status);
    std::optional<std::string> currentAndroidStartId() const;
    // Android: the intake's own filter (true: the status was taken or dropped).
    bool consumeAndroidIntake(const VpnStatusPtr& status);
    // Android: a native session found at start-up gets a start lease of its start id.
    void recreateAndroidStartLease(const VpnStatusPtr& status);
    // Android: the account listener of the cold-start recovery.
    void onAndroidAccountChanged(const providers::AsyncValue<std::optional<auth::UserModel>>& next);
    void handleAndroidLifecycle(sys::LifecycleState state);
    QCoro::Task<void> reconcileAfterForeground(std::uint64_t activityGeneration,
                                               VpnOperationToken token, std::uint64_t eventCount);
    // Android: a native status read right after a failed start, offered to the terminal intake
    // while `isCurrent` still holds; true when it was taken.
    QCoro::Task<bool> offerNativeTerminalAfterFailure(async::Duration limit,
                                                      std::function<bool()> isCurrent);
    // Android: the owner ids of a native stop.
    void addAndroidStopOwner(VpnDisconnectRequest& request,
                             const std::optional<std::string>& startId) const;
    // iOS: the node key a native start carries, and the foreground re-read of the status.
    std::optional<std::string> iosNodeKey(const subscription::ProxyNode& node) const;
    void handleIOSLifecycle(sys::LifecycleState state);
    QCoro::Task<void> reconcileIOSAfterResume();
    bool windowsFrozen() const { return isWindows_ && windowsShutdownStatus_ != nullptr; }
    VpnStatusPtr consumeWindowsShutdown(const VpnStatusPtr& status);
    void captureWindowsEventError(const VpnStatusPtr& status);
    bool consumeWindowsIntake(const VpnStatusPtr& status);
    void noteWindowsErrorShown(const VpnStatus& status);
    void freezeForWindowsShutdown(const VpnStatusPtr& status);

    // Wiring and lifecycle.
    bool isWindows_ = false;
    bool isAndroid_ = false;
    bool isMacOS_ = true;
    bool isIOS_ = false;
    bool disposed_ = false;
    bool built_ = false;
    bool buildFailed_ = false;
    async::Subscription statusSubscription_;
    async::Subscription proxyRecheckSubscription_;
    VpnRuntimePolicy runtimePolicy_{};
    std::uint64_t nativeStatusEvents_ = 0;
    std::optional<std::uint64_t> publishedVerifiedSession_;
    std::unique_ptr<VpnOperationEpochs> operationEpochs_;
    std::unique_ptr<VpnLifecycleDiagnostics> lifecycleDiagnostics_;
    std::shared_ptr<VpnBridge> bridge_;
    async::Clock* clock_ = nullptr;
    std::function<async::Duration()> monotonicNow_;
    providers::Ref buildRef_;
    // The pause between tries of the start-up read, and whether the container let it go.
    std::optional<async::Timer> firstReadPause_;
    std::optional<async::Completer<void>> firstReadWake_;
    bool firstReadAbandoned_ = false;
    // Present while a build runs: a stop or a connect asked for meanwhile waits for it.
    std::optional<async::Completer<void>> buildSettled_;
    // Once the build has settled: its waiters go on a turn later, after its status is out.
    std::optional<async::Completer<void>> buildRelease_;
    std::optional<async::Timer> buildReleaseTimer_;
    // Present while the build waits for the adoption of the running tunnel's node.
    std::optional<async::Completer<void>> buildAdoptionWait_;
    bool stopAskedDuringBuild_ = false;

    // Requests, toggle and start ownership.
    std::shared_ptr<const void> toggleOwner_;
    std::shared_ptr<const void> operationLinkOwner_;
    std::optional<QString> uiOperationId_;
    bool cancellingAuthorization_ = false;
    std::uint64_t requestSequence_ = 0;
    std::shared_ptr<RequestTicket> latestRequest_;
    std::optional<std::uint64_t> activeRequestSequence_;
    std::shared_ptr<const void> activeToggleOwner_;
    std::optional<QString> intentAccountId_;
    bool explicitIntent_ = false;
    std::shared_ptr<StartLease> startLease_;
    std::optional<std::string> nativeStartId_;
    VpnSharedNativeTeardown nativeTeardown_;
    std::optional<std::string> teardownCause_;
    std::optional<std::uint64_t> prestartTeardownIntent_;
    TunRepairProfile tunRepairProfile_ = TunRepairProfile::baseline;

    // Connection bookkeeping.
    std::optional<std::string> connectionId_;
    std::optional<std::uint64_t> connectionIntentEpoch_;
    std::optional<PreparedConfigDiagnosticSnapshot> preparedConfigSnapshot_;
    std::optional<async::Duration> nativeConnectRequestedMonotonic_;
    std::vector<std::string> lanDnsServers_;

    // Connection intent.
    subscription::ProxyNodePtr activeNode_;
    std::optional<async::WallTime> activeNodeSince_;
    std::optional<std::uint64_t> nodeIntentEpoch_;
    std::uint64_t nodeSelectionRevision_ = 0;
    bool stopRequested_ = false;
    bool explicitRetryRequired_ = false;
    VpnStatusPtr heldTerminalStatus_;

    // LAN host.
    std::optional<LanHostRecord> lanHost_;
    std::uint64_t lanHostGeneration_ = 0;
    std::unique_ptr<async::BroadcastStream<bool>> lanHostChanges_;

    // Verification.
    std::optional<std::uint64_t> verifiedSessionEpoch_;
    bool startupVerificationActive_ = false;
    StartupVerificationEventGate startupVerificationGate_;

    // Health monitor and reconnect.
    bool hasVerifiedConnection_ = false;
    // The last verified connect or recovery, on the monotonic clock.
    std::optional<async::Duration> verifiedAt_;
    int reconnectAttempts_ = 0;
    std::optional<async::Timer> reconnectTimer_;
    std::optional<async::Timer> healthTimer_;
    bool isReconnecting_ = false;
    VpnSingleFlight healthCheckFlight_;
    VpnSingleFlight reconnectFlight_;
    VpnHealthFailureGate healthFailureGate_;
    std::unique_ptr<MacProxyHealthMonitor> macProxyHealthMonitor_;
    std::optional<async::Duration> lastProxyRestartMonotonic_;
    std::optional<VpnOperationToken> macRecoveryAdoptionToken_;

    // Status intake.
    // The anchor of the toggle's debounce, on the monotonic clock; none until a transition settled.
    std::optional<async::Duration> lastTransitionSettledMonotonic_;
    bool observedVerificationRunning_ = false;
    std::optional<std::uint64_t> observedVerificationSession_;
    std::optional<std::uint64_t> observedVerificationActivity_;
    VpnStatusPtr pendingObservedStatus_;
    std::optional<std::uint64_t> pendingObservedSession_;
    std::optional<std::uint64_t> pendingObservedActivity_;
    // Whether the app is in the foreground (fed only under the Android identity).
    VpnAppActivityGate appActivityGate_;

    // The macOS proxy session.
    std::optional<std::string> macProxySessionId_;
    std::optional<std::string> macSessionMode_;
    std::set<std::string> retiredMacProxySessionIds_;
    std::optional<std::string> macCleanupPendingSessionId_;
    int macCleanupStatusCount_ = 0;
    std::optional<std::string> macStopCauseSessionId_;
    std::optional<std::string> macNativeStopReason_;
    std::optional<std::string> macLocalStopReason_;
    std::unique_ptr<MacProxyHealthDiagnostics> macProxyHealthDiagnostics_;
    std::optional<FailOpenRequest> failOpenInFlight_;
    std::uint64_t failOpenSerial_ = 0;
    bool proxyRestartRequested_ = false;
    std::optional<std::string> explicitStartSessionId_;
    std::shared_ptr<MacProxyMonitorProbe> macProxyStartupProbe_;

    // Diagnostic observations.
    std::shared_ptr<diagnostics::TunDiagnosticObservationSource> tunObservationSource_;
    std::function<void()> tunObservationSourceUnsubscribe_;
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> tunObservationLease_;
    std::function<void()> tunObservationRevocationRemover_;
    std::shared_ptr<TunHttpsObservationRun> tunHttpsObservationRun_;
    std::optional<std::uint64_t> tunObservationSession_;
    std::optional<std::uint64_t> tunObservationScheduledSession_;
    std::uint64_t tunObservationGeneration_ = 0;
    std::optional<std::uint64_t> tunObservationStartedSession_;
    std::optional<async::Timer> tunObservationScheduleTimer_;
    std::optional<async::Timer> tunObservationRetireTimer_;
    int tunObservationRunsPending_ = 0;
    bool tunObservationRetireDue_ = false;
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> tunContextualLease_;
    // Windows: the in-tunnel DNS probe, the readiness gate and the address observation.
    std::shared_ptr<TunDnsDiagnosticRun> tunDnsDiagnosticRun_;
    std::shared_ptr<TunDiagnosticReadinessGate> tunReadinessGate_;
    std::shared_ptr<WindowsTunAddressObservationControl> windowsTunAddressControl_;
    async::Subscription tunAddressSubscription_;
    // Windows: the DNS/HTTPS comparison matrix.
    std::shared_ptr<TunDnsHttpsComparisonRun> tunMatrixRun_;
    std::shared_ptr<TunDiagnosticMatrixSocketObserver> tunMatrixObserver_;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> tunMatrixLease_;
    std::optional<async::Timer> tunMatrixTimer_;
    std::optional<std::uint64_t> tunMatrixScheduledSession_;
    diagnostics::DiagnosticRecorder tunMatrixRecorder_;
    std::optional<std::string> tunMatrixDiagnosticId_;
    std::optional<std::string> tunMatrixOperationId_;
    // Windows: the proxy HTTPS comparison.
    std::shared_ptr<ProxyHttpsDiagnosticRun> proxyHttpsDiagnosticRun_;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> proxyHttpsDiagnosticLease_;
    std::optional<async::Timer> proxyHttpsDiagnosticTimer_;
    std::optional<std::uint64_t> proxyHttpsDiagnosticSession_;
    std::string proxyHttpsDiagnosticState_ = "not_scheduled";
    diagnostics::DiagnosticRecorder proxyHttpsDiagnosticRecorder_;
    std::optional<std::string> proxyHttpsDiagnosticId_;
    std::optional<std::string> proxyHttpsOperationId_;
    std::optional<std::uint64_t> proxyComparisonSkipSession_;
    std::set<std::string> proxyComparisonSkipKeys_;
    // Windows: the account the listener saw last, and the frozen shutdown status.
    std::optional<QString> windowsAccountId_;
    std::optional<std::string> windowsErrorCode_;
    bool windowsErrorCaptured_ = false;
    VpnStatusPtr windowsShutdownStatus_;
    std::optional<std::string> windowsShutdownErrorCode_;
    std::optional<std::string> firstObservedErrorConnectionId_;
    // Android: the watchdog of a connecting status the native side started by itself, the last
    // desired-off marker taken, the native LAN host token pair (coreInstanceId, requestId), and
    // the cold-start recovery: the status that asks for it, the running recovery, the start id
    // the native side authorised, the request in flight, the last request's start id and
    // account, the running revocation and the account changes seen.
    std::optional<async::Timer> externalConnectingWatchdog_;
    std::optional<std::string> androidDesiredOffId_;
    std::optional<std::pair<std::string, std::string>> androidLanHostToken_;
    VpnStatusPtr coldStartStatus_;
    std::shared_ptr<const void> coldStartRecoveryToken_;
    std::optional<std::string> coldStartAuthorizationId_;
    std::optional<std::string> coldStartRequestId_;
    std::optional<std::string> coldStartParentId_;
    std::optional<QString> coldStartAccountId_;
    std::optional<async::Future<bool>> coldStartRevocation_;
    std::uint64_t coldStartRevocationSerial_ = 0;
    std::uint64_t androidAccountChanges_ = 0;
    std::optional<std::string> androidAccountKey_;
};

extern const providers::AsyncNotifierProvider<VpnNotifier> vpnNotifierProvider;

}  // namespace zorv::vpn
