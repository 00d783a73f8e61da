// The macOS proxy-mode session: which proxy session is current, its cleanup states, the probes
// of its two loopback listeners at start-up, and the fail-open request.

#include <utility>

#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

// A fail-open the controller decided itself gives the native side this long to answer. A retry
// the user asked for waits as long as the native side takes (the helper may have to be
// restarted): its answer, however late, is the cleanup's outcome, and the user can still quit.
constexpr auto kAutomaticFailOpenLimit = std::chrono::seconds{9};
// Rounds of the start-up probe before a fresh session counts as broken.
constexpr int kStartupProbeRounds = 2;
// The status read that follows a healthy start-up round.
constexpr auto kStartupStatusReadLimit = std::chrono::seconds{1};

// Reasons of the fail-open request (also the codes of the statuses it leads to).
constexpr char kReasonCleanupRetry[] = "mac_proxy_cleanup_retry";
constexpr char kReasonHealthFailed[] = "mac_proxy_health_failed";
constexpr char kCleanupFailed[] = "mac_proxy_cleanup_failed";

bool isConfirmedStop(const VpnStatus& status) {
    return status.state == VpnState::disconnected && status.nativeStopped == true;
}

}  // namespace

const providers::Provider<MacProxyMonitorProbeFactory> vpnMacProxyStartupProbeProvider{
    "vpnMacProxyStartupProbe", [](providers::Ref& ref) {
        return macProxyMonitorProbeFactory(ref.read(macProxyHealthProbeFactoryProvider));
    }};

const providers::Provider<MacProxyMonitorProbeFactory> vpnMacProxyMonitorProbeProvider{
    "vpnMacProxyMonitorProbe", [](providers::Ref& ref) {
        return macProxyMonitorProbeFactory(ref.read(macProxyConnectedHealthProbeFactoryProvider));
    }};

// ------------------------------------------------------------------------- derived tests

bool VpnNotifier::isMacProxy() const {
    return isMacOS_ && macSessionMode_ == std::string(kVpnModeProxy) && macProxySessionId_;
}

bool VpnNotifier::isMacProxyRecovery() const {
    return isMacOS_ && macSessionMode_ == std::string(kVpnModeProxy);
}

bool VpnNotifier::macRecoveryAdoptionOpen() const {
    if (!macRecoveryAdoptionToken_ || !operationEpochs_) return false;
    const VpnOperationEpochs& now = *operationEpochs_;
    return !now.disposed() && now.isCurrent(*macRecoveryAdoptionToken_) &&
           macRecoveryAdoptionToken_->recovering && now.recovering();
}

VpnNotifier::MacCleanupIntent VpnNotifier::macCleanupIntent() const {
    // The mode holder's generation: it moves with every change of mode, so a retry asked for
    // under another mode is another intent.
    std::uint64_t modeGeneration = 0;
    try {
        if (const auto mode = buildRef_.notifier(vpnModeProvider)) {
            modeGeneration = mode->modeGeneration();
        }
    } catch (...) {
    }
    return {connectionIntentGeneration(), modeGeneration};
}

std::optional<std::string> VpnNotifier::macStopReasonForSession(
    const std::string& sessionId) const {
    if (macStopCauseSessionId_ != sessionId) return std::nullopt;
    if (macNativeStopReason_) return macNativeStopReason_;
    return macLocalStopReason_;
}

void VpnNotifier::clearMacStopCause() {
    macStopCauseSessionId_.reset();
    macNativeStopReason_.reset();
    macLocalStopReason_.reset();
}

bool VpnNotifier::macSessionRestored(const std::string& sessionId) const {
    return macCleanupPendingSessionId_ == sessionId && heldTerminalStatus_ &&
           heldTerminalStatus_->nativeStopped == true;
}

void VpnNotifier::dropMacProxyHealthDiagnostics() {
    if (!macProxyHealthDiagnostics_) return;
    macProxyHealthDiagnostics_->dispose();
    macProxyHealthDiagnostics_.reset();
}

// ------------------------------------------------------------------------ taking a status

void VpnNotifier::adoptMacProxySession(const std::string& sessionId) {
    if (macProxySessionId_) retiredMacProxySessionIds_.insert(*macProxySessionId_);
    stopHealthMonitor();
    macProxySessionId_ = sessionId;
    dropMacProxyHealthDiagnostics();
    MacProxyHealthDiagnosticsOptions options;
    options.operationId = connectionId_;
    options.captureContext = []() {
        return diagnostics::DiagnosticService::instance().captureContext();
    };
    options.connectionId = sessionId;
    // The controller's clock, not owned by the diagnostics.
    options.clock = std::shared_ptr<async::Clock>(clock_, [](async::Clock*) {});
    macProxyHealthDiagnostics_ = std::make_unique<MacProxyHealthDiagnostics>(std::move(options));
    macSessionMode_ = std::string(kVpnModeProxy);
    macCleanupPendingSessionId_.reset();
    heldTerminalStatus_.reset();
    macStopCauseSessionId_ = sessionId;
    macNativeStopReason_.reset();
    macLocalStopReason_.reset();
}

bool VpnNotifier::consumeMacProxyStatus(const VpnStatusPtr& status, bool publish,
                                        bool allowAdopt, bool nativeStatus) {
    if (!isMacOS_ || !status) return false;
    const std::optional<std::string> id = status->coreInstanceId;
    if (id && retiredMacProxySessionIds_.count(*id) != 0) return true;

    const bool tun = status->activeMode == std::string(kVpnModeTun);
    if (tun && explicitIntent_ &&
        (status->state == VpnState::connecting || status->state == VpnState::connected)) {
        // The user's own connect began a tun session: the proxy session is over for good.
        if (macProxySessionId_) retiredMacProxySessionIds_.insert(*macProxySessionId_);
        macProxySessionId_.reset();
        dropMacProxyHealthDiagnostics();
        macSessionMode_ = std::string(kVpnModeTun);
        macCleanupPendingSessionId_.reset();
        clearMacStopCause();
        explicitRetryRequired_ = false;
        heldTerminalStatus_.reset();
        return false;
    }
    if (tun && !macProxySessionId_) macSessionMode_ = std::string(kVpnModeTun);
    if (status->activeMode != std::string(kVpnModeProxy) || !id) return false;
    const std::string sessionId = *id;

    // A status of the session an explicit connect is tearing down before its start.
    const bool prestart =
        explicitIntent_ && prestartTeardownIntent_ == connectionIntentGeneration();
    if (prestart) explicitStartSessionId_ = sessionId;

    if (macProxySessionId_ != sessionId) {
        // Nobody asked for this session: it is not taken over.
        if (macProxySessionId_ && !allowAdopt && !explicitIntent_ && !macRecoveryAdoptionOpen()) {
            return true;
        }
        adoptMacProxySession(sessionId);
        if (explicitIntent_ && !status->requiresExplicitRetry) explicitRetryRequired_ = false;
    }

    VpnStatusPtr taken = status;
    if (!status->requiresExplicitRetry) {
        if (macCleanupPendingSessionId_ != sessionId) return false;
        // While the cleanup is pending only the native side's confirmed stop changes the screen.
        if (!isConfirmedStop(*status)) return true;
        VpnStatusChanges confirmed;
        confirmed.requiresExplicitRetry = true;
        if (heldTerminalStatus_ && heldTerminalStatus_->reasonCode) {
            confirmed.reasonCode = heldTerminalStatus_->reasonCode;
        }
        taken = status->copyWith(confirmed);
    }

    // Held as the session's cleanup status.
    const bool newlyPending = macCleanupPendingSessionId_ != sessionId;
    if (nativeStatus) ++macCleanupStatusCount_;
    macCleanupPendingSessionId_ = sessionId;
    explicitRetryRequired_ = true;
    if (macStopCauseSessionId_ != sessionId) {
        macStopCauseSessionId_ = sessionId;
        macNativeStopReason_.reset();
        macLocalStopReason_.reset();
    }
    if (taken->stopReasonCode) {
        if (nativeStatus) {
            if (!macNativeStopReason_) macNativeStopReason_ = taken->stopReasonCode;
        } else if (*taken->stopReasonCode != kReasonCleanupRetry && !macLocalStopReason_) {
            macLocalStopReason_ = taken->stopReasonCode;
        }
    }
    VpnStatusChanges held;
    held.isRecovering = false;
    if (macNativeStopReason_) {
        held.stopReasonCode = macNativeStopReason_;
    } else if (macLocalStopReason_) {
        held.stopReasonCode = macLocalStopReason_;
    }
    // A stop the native side did not confirm as its own is shown as a failure.
    if (taken->state == VpnState::disconnected && taken->nativeStopped != true) {
        held.state = VpnState::error;
    }
    heldTerminalStatus_ = taken->copyWith(held);

    // The running explicit connect owns the screen; it is left alone.
    if (explicitIntent_) {
        if (prestart) return true;
        if (explicitStartSessionId_ == sessionId && !newlyPending && taken->nativeStopped == true) {
            return true;
        }
    }

    // Nothing of a live session survives a pending cleanup.
    stopHealthMonitor();
    reconnectTimer_.reset();
    cancelExternalConnectingWatchdog();
    epochs().endRecovery();
    if (newlyPending) invalidateVerifiedSession();
    endStartupVerification();
    hasVerifiedConnection_ = false;
    isReconnecting_ = false;
    verifiedAt_.reset();
    stopRequested_ = true;
    toggleOwner_.reset();

    if (publish && !disposed_) this->publish(heldTerminalStatus_);
    return true;
}

// ------------------------------------------------------------------------ manual actions

QCoro::Task<VpnStatusPtr> VpnNotifier::retryMacProxyCleanup(
    std::optional<std::string> expectedSessionId) {
    auto self = this->self();
    std::optional<std::string> session = std::move(expectedSessionId);
    if (!session) session = macProxySessionId_;
    if (!session) co_return VpnStatusPtr{};
    const std::string sessionId = *session;
    co_return co_await failOpenMacProxy(sessionId, true);
}

QCoro::Task<bool> VpnNotifier::quitWithPendingMacProxyCleanup() {
    auto self = this->self();
    const VpnStatusPtr shown = published();
    if (!isMacProxy() || (shown && shown->nativeStopped == true)) co_return false;
    bool accepted = false;
    try {
        auto asking = bridge_->quitWithPendingProxyCleanup(std::nullopt);
        accepted = co_await asking;
    } catch (...) {
        accepted = false;
    }
    co_return accepted;
}

// --------------------------------------------------------------------- start-up verification

QCoro::Task<VpnNotifier::MacProxyStartupRound> VpnNotifier::runMacProxyStartupRound(
    async::Duration limit) {
    auto self = this->self();
    MacProxyStartupRound round;
    std::shared_ptr<MacProxyMonitorProbe> probe;
    try {
        const MacProxyMonitorProbeFactory factory =
            buildRef_.read(vpnMacProxyStartupProbeProvider);
        if (factory) probe = factory();
    } catch (...) {
        probe.reset();
    }
    if (!probe) co_return round;
    macProxyStartupProbe_ = probe;
    try {
        auto running = probe->run();
        round.healthy = co_await async::withTimeout(*clock_, limit, std::move(running));
    } catch (...) {
        round.healthy = false;
    }
    try {
        round.result = probe->lastResult();
    } catch (...) {
        round.result.reset();
    }
    // Disposing also ends a round that the limit cut short.
    try {
        probe->dispose();
    } catch (...) {
    }
    if (macProxyStartupProbe_ == probe) macProxyStartupProbe_.reset();
    co_return round;
}

QCoro::Task<InitialConnectivityResult> VpnNotifier::verifyMacProxyStartup(
    VpnStatusPtr status, async::Duration budget) {
    auto self = this->self();
    // Everything here, the wait for a fail-open included, stays inside the connect's budget.
    VpnConnectDeadline deadline(budget, *clock_);
    const std::string sessionId = status->coreInstanceId.value_or(std::string());
    const VpnOperationToken token = epochs().snapshot();
    if (macProxyHealthDiagnostics_) macProxyHealthDiagnostics_->begin(kMacProxyStartupScope);

    const auto lost = [&]() {
        return disposed_ || macProxySessionId_ != sessionId || epochs().disposed() ||
               !epochs().isCurrent(token) || macCleanupPendingSessionId_ == sessionId;
    };
    const auto withoutVerdict = [&]() {
        InitialConnectivityResult result;
        result.status = heldTerminalStatus_;
        if (!result.status) result.status = makeStatus(VpnState::disconnected);
        return result;
    };

    int rounds = 0;
    for (int number = 1; number <= kStartupProbeRounds; ++number) {
        const async::Duration left = deadline.remaining();
        // A round without time left cannot prove anything: it counts as failed.
        if (left <= async::Duration::zero()) break;
        rounds = number;
        const MacProxyStartupRound round = co_await runMacProxyStartupRound(left);
        if (lost()) co_return withoutVerdict();
        if (macProxyHealthDiagnostics_) {
            macProxyHealthDiagnostics_->attempt(round.result, number, round.healthy);
        }
        if (!round.healthy) continue;

        const std::optional<async::Duration> readLimit = kStartupStatusReadLimit;
        auto reading = bridge_->getStatus();
        VpnStatusPtr read = safeStatus(co_await deadline.wait(std::move(reading), readLimit));
        if (disposed_) co_return withoutVerdict();
        InitialConnectivityResult result;
        if (!consumeMacProxyStatus(read) && read->coreInstanceId == sessionId &&
            read->state == VpnState::connected && !epochs().disposed() &&
            epochs().isCurrent(token)) {
            result.outcome = ProbeOutcome::tunnelOk;
            co_return result;
        }
        result.status = read;
        co_return result;
    }

    if (lost()) co_return withoutVerdict();
    const int attempts = rounds > 0 ? rounds : 1;
    if (token.recovering) {
        // The reconnect cycle decides what follows, and spaces its next restart.
        proxyRestartRequested_ = true;
        if (macProxyHealthDiagnostics_) {
            macProxyHealthDiagnostics_->failed(attempts, kMacProxyAutomaticRecoveryScope);
        }
        InitialConnectivityResult down;
        down.outcome = ProbeOutcome::tunnelDown;
        co_return down;
    }
    if (macProxyHealthDiagnostics_) {
        macProxyHealthDiagnostics_->failed(attempts, kMacProxyManualRetryScope);
    }
    // The request goes on by itself when the budget ends first; it has its own limit.
    auto failingOpen = failOpenMacProxy(sessionId, false);
    const async::Duration left = deadline.remaining();
    if (left > async::Duration::zero()) {
        try {
            co_await async::withTimeout(*clock_, left, std::move(failingOpen));
        } catch (...) {
        }
    } else {
        async::spawn("VpnNotifier", std::move(failingOpen));
    }
    co_return withoutVerdict();
}

// ---------------------------------------------------------------- health failure, rechecks

void VpnNotifier::recoverMacProxyHealth(const std::string& sessionId) {
    if (disposed_ || macProxySessionId_ != sessionId ||
        macCleanupPendingSessionId_ == sessionId || explicitRetryRequired_ || stopRequested_) {
        return;
    }
    if (activeNode_ && automaticRecoveryAllowed()) {
        lifecycleDiagnostics().decide("health_failed");
        invalidateVerifiedSession();
        stopHealthMonitor();
        surfaceConnectivityLoss(activeNode_, std::string("connectivity_verification_failed"));
        scheduleReconnect();
        return;
    }
    async::spawn("VpnNotifier", failOpenMacProxy(sessionId, false));
}

void VpnNotifier::onProxyRecheck(const std::string& event) {
    if (disposed_ || !macProxyHealthMonitor_ || !macProxyHealthMonitor_->isRunning()) return;
    MacProxyHealthCheckTrigger trigger = MacProxyHealthCheckTrigger::nativeWake;
    if (event == "settings_change") trigger = MacProxyHealthCheckTrigger::settingsChange;
    async::spawn("VpnNotifier", macProxyHealthMonitor_->checkNow(trigger));
}

// ---------------------------------------------------------------------------- fail-open

QCoro::Task<VpnStatusPtr> VpnNotifier::failOpenMacProxy(std::string sessionId, bool manual) {
    auto self = this->self();
    if (disposed_ || macProxySessionId_ != sessionId) co_return VpnStatusPtr{};
    std::optional<MacCleanupIntent> intent;
    if (manual) intent = macCleanupIntent();

    // A manual retry belongs to the intent and mode it was asked under.
    std::weak_ptr<VpnNotifier> weak = self;
    std::function<bool()> isCurrent = [weak, sessionId, manual, intent]() {
        auto s = weak.lock();
        if (!s || s->disposed_ || s->macProxySessionId_ != sessionId) return false;
        return !manual || std::optional<MacCleanupIntent>(s->macCleanupIntent()) == intent;
    };
    // A manual retry only for this very session while it waits for its cleanup and the native
    // side has not reported its own stop.
    const auto canStart = [this, &sessionId, manual, &isCurrent]() {
        if (!isCurrent()) return false;
        if (!manual) return true;
        return isMacProxy() && macCleanupPendingSessionId_ == sessionId &&
               explicitRetryRequired_ && !macSessionRestored(sessionId);
    };
    if (!canStart()) co_return VpnStatusPtr{};

    std::optional<async::Future<VpnStatusPtr>> previous;
    if (failOpenInFlight_ && failOpenInFlight_->sessionId == sessionId) {
        if (!manual || failOpenInFlight_->intent == intent) {
            const async::Future<VpnStatusPtr> running = failOpenInFlight_->future;
            co_return co_await running;
        }
        previous = failOpenInFlight_->future;
    }

    async::Completer<VpnStatusPtr> done;
    const std::uint64_t serial = ++failOpenSerial_;
    FailOpenRequest request;
    request.future = done.future();
    request.intent = intent;
    request.sessionId = sessionId;
    request.serial = serial;
    failOpenInFlight_ = std::move(request);

    VpnStatusPtr result;
    try {
        // A request of another intent for this session finishes first; this one then asks
        // again whether it may start.
        if (previous) {
            const async::Future<VpnStatusPtr> before = *previous;
            co_await before;
        }
        if (failOpenInFlight_ && failOpenInFlight_->serial == serial && canStart()) {
            result = co_await sendMacProxyCleanup(sessionId, isCurrent, manual);
        }
    } catch (...) {
        result.reset();
    }
    if (failOpenInFlight_ && failOpenInFlight_->serial == serial) failOpenInFlight_.reset();
    done.complete(result);
    co_return result;
}

void VpnNotifier::takeMacCleanupFailure(const std::string& sessionId, bool manual) {
    VpnStatus failed;
    failed.state = VpnState::error;
    failed.activeMode = std::string(kVpnModeProxy);
    failed.coreInstanceId = sessionId;
    failed.requiresExplicitRetry = true;
    failed.nativeStopped = false;
    failed.reasonCode = std::string(kCleanupFailed);
    failed.stopReasonCode = macStopReasonForSession(sessionId);
    if (!failed.stopReasonCode && !manual) failed.stopReasonCode = std::string(kReasonHealthFailed);
    if (const VpnStatusPtr shown = published()) failed.cleanupFailures = shown->cleanupFailures;
    consumeMacProxyStatus(VpnStatus::stamped(std::move(failed), *clock_), true, false, false);
}

QCoro::Task<VpnStatusPtr> VpnNotifier::sendMacProxyCleanup(std::string sessionId,
                                                           std::function<bool()> isCurrent,
                                                           bool manual) {
    auto self = this->self();
    std::string reason = kReasonHealthFailed;
    if (manual) reason = kReasonCleanupRetry;
    std::optional<json::Value> diagnosticContext;
    if (!manual && macProxyHealthDiagnostics_) {
        diagnosticContext = macProxyHealthDiagnostics_->failureContext();
    }
    const int count = macCleanupStatusCount_;

    // A session the native side already restored is left as it is: judged before the running
    // cleanup below replaces the held status.
    if (macSessionRestored(sessionId)) co_return VpnStatusPtr{};

    VpnStatus running;
    running.state = VpnState::disconnecting;
    running.activeMode = std::string(kVpnModeProxy);
    running.coreInstanceId = sessionId;
    running.requiresExplicitRetry = true;
    running.nativeStopped = false;
    if (const VpnStatusPtr shown = published()) running.cleanupFailures = shown->cleanupFailures;
    if (manual) {
        if (heldTerminalStatus_) running.reasonCode = heldTerminalStatus_->reasonCode;
        running.stopReasonCode = macStopReasonForSession(sessionId);
    } else {
        running.reasonCode = reason;
        running.stopReasonCode = reason;
    }
    consumeMacProxyStatus(VpnStatus::stamped(std::move(running), *clock_), true, false, false);
    if (!isCurrent()) co_return VpnStatusPtr{};

    VpnStatusPtr reply;
    bool failed = false;
    try {
        auto request = bridge_->failOpenProxy(sessionId, reason, diagnosticContext);
        if (manual) {
            reply = co_await std::move(request);
        } else {
            reply = co_await async::withTimeout(*clock_, kAutomaticFailOpenLimit,
                                                std::move(request));
        }
    } catch (...) {
        failed = true;
    }

    // Judged now, not before the call: a native status that arrived while the request was out
    // is the native side's own word and stands.
    const bool current = isCurrent();
    const bool keepNativeDecision =
        macSessionRestored(sessionId) || (manual && macCleanupStatusCount_ != count);
    if (!failed) {
        if (!current || !reply || reply->coreInstanceId != sessionId) co_return VpnStatusPtr{};
        if (!keepNativeDecision || isConfirmedStop(*reply)) consumeMacProxyStatus(reply);
        co_return reply;
    }
    if (current && !keepNativeDecision) takeMacCleanupFailure(sessionId, manual);
    co_return VpnStatusPtr{};
}

}  // namespace zorv::vpn
