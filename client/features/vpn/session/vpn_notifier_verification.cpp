// The proof of a session before it is published as connected, the start-up verification window
// that keeps native events from being published meanwhile, and the intake of native statuses.

#include <QDebug>
#include <utility>

#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;

constexpr auto kVerificationRound = std::chrono::seconds{1};
constexpr int kVerificationStatusChecks = 30;
constexpr auto kConnectedNoSoonerThan = std::chrono::seconds{1};

}  // namespace

// ------------------------------------------------------------------- start-up verification

std::uint64_t VpnNotifier::beginStartupVerification(bool nativeProgressAlreadyObserved) {
    const std::uint64_t epoch = startupVerificationGate_.begin(nativeProgressAlreadyObserved);
    startupVerificationActive_ = true;
    return epoch;
}

bool VpnNotifier::endStartupVerification(std::optional<std::uint64_t> expectedEpoch) {
    if (!startupVerificationGate_.end(expectedEpoch)) return false;
    startupVerificationActive_ = false;
    return true;
}

void VpnNotifier::observeStartupVerificationStatus(const VpnStatusPtr& status, const char* source,
                                                   std::optional<std::uint64_t> expectedEpoch) {
    (void)source;
    if (!startupVerificationActive_) return;
    if (expectedEpoch && !startupVerificationGate_.activeAt(*expectedEpoch)) return;
    if (startupVerificationGate_.observe(status) != StartupVerificationEventAction::none) {
        qDebug("[VpnStartupEvent] observed");
    }
}

bool VpnNotifier::nativeReadyStartup() const {
    if (isAndroid_ || isMacProxy()) return false;
    if (isIOS_) return true;
    if (isWindows_ || isMacOS_) return currentMode() == std::string(kVpnModeTun);
    return false;
}

bool VpnNotifier::nativeReadySnapshot(const VpnStatusPtr& status) {
    return status && status->state == VpnState::connected &&
           status->shutdownPhase == VpnShutdownPhase::idle;
}

bool VpnNotifier::startupAdmitted(const VpnVerificationResult& result) const {
    if (nativeReadyStartup()) return result.nativeReady && nativeReadySnapshot(result.status);
    return result.tunnelOk;
}

void VpnNotifier::markCurrentSessionVerified() {
    verifiedSessionEpoch_ = sessionGeneration();
}

// The proof of a new session. Until the probes of the proxy listeners and the connectivity
// verifier take this over, both modes are proven by the native host's own readiness report: it
// says connected, with no shutdown under way, in one of up to 30 status checks 1 s apart within
// the budget. Every terminal status seen meanwhile (by a check or as an event) fails the proof.
QCoro::Task<VpnVerificationResult> VpnNotifier::verifyNewlyConnectedTunnel(
    std::optional<std::uint64_t> expectedEpoch, async::Duration overallTimeout) {
    auto self = this->self();
    const VpnOperationToken token = epochs().snapshot();
    const std::uint64_t epoch = expectedEpoch ? *expectedEpoch : startupVerificationGate_.epoch();
    VpnConnectDeadline budget(overallTimeout, *clock_);
    VpnVerificationResult result;
    result.status = makeStatus(VpnState::disconnected);
    for (int check = 0; check < kVerificationStatusChecks; ++check) {
        if (disposed_ || !epochs().isCurrent(token)) co_return result;
        if (expectedEpoch && !startupVerificationGate_.activeAt(epoch)) co_return result;
        if (budget.remaining() <= async::Duration::zero()) break;
        VpnStatusPtr status;
        try {
            status = safeStatus(co_await budget.wait(bridge_->getStatus()));
        } catch (const async::TimeoutError&) {
            break;
        }
        if (disposed_ || !epochs().isCurrent(token)) co_return result;
        observeStartupVerificationStatus(status, "poll", epoch);
        result.status = status;
        if (startupVerificationGate_.terminalStatus()) {
            result.status = startupVerificationGate_.terminalStatus();
            result.cause = "native_terminal";
            co_return result;
        }
        if (nativeReadySnapshot(status)) {
            result.nativeReady = true;
            result.tunnelOk = true;
            result.cause = "native_ready";
            co_return result;
        }
        if (status->state == VpnState::disconnected || status->state == VpnState::error ||
            (status->state == VpnState::connected &&
             status->shutdownPhase != VpnShutdownPhase::idle)) {
            result.cause = "native_not_connected";
            co_return result;
        }
        const async::Duration pause = budget.cap(kVerificationRound);
        if (pause <= async::Duration::zero()) break;
        co_await async::sleep(*clock_, pause);
    }
    result.cause = "verification_timeout";
    co_return result;
}

QCoro::Task<void> VpnNotifier::waitForConnectivity(std::shared_ptr<Attempt> attempt,
                                                   std::string configJson) {
    auto self = this->self();
    (void)configJson;
    const std::uint64_t intentEpoch = attempt->intentEpoch;
    const std::uint64_t startupEpoch = attempt->startupEpoch;
    const VpnOperationToken token = attempt->token;
    auto current = [&]() { return isCurrentStartupAttempt(intentEpoch, startupEpoch, token); };

    const VpnVerificationResult result =
        co_await verifyNewlyConnectedTunnel(startupEpoch, attempt->deadline->remaining());
    if (!current()) co_return;
    const bool admitted = startupAdmitted(result);
    const bool nativeReady = nativeReadyStartup();
    VpnStageFields fields;
    fields.connectionId = attempt->connectionId;
    fields.cause = result.cause;
    fields.remainingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt->deadline->remaining())
            .count();
    if (nativeReady) fields.scope = "native_ready_only";
    const json::Value record = buildVpnStageRecord(
        "verification", admitted ? (nativeReady ? "native_ready" : "verified") : "failed", fields);
    try {
        if (attempt->recorder) attempt->recorder(DiagnosticEvent::vpnStage, record);
    } catch (...) {
    }
    if (!admitted) {
        // Computed apart from the wait: GCC evaluates both arms of a conditional inside a
        // co_await statement.
        std::optional<std::string> code;
        if (result.status) code = result.status->errorMessage;
        const std::string message = failureMessage(code);
        const FailOptions options;
        co_await failConnect(message, attempt, options);
        co_return;
    }
    // Connected is never published sooner than one second after the native connect.
    if (!isReconnecting_) {
        const async::Duration elapsed = clock_->wallNow() - nativeConnectRequestedAt_;
        if (elapsed < kConnectedNoSoonerThan) {
            const async::Duration wait = kConnectedNoSoonerThan - elapsed;
            if (attempt->deadline->remaining() > wait) co_await async::sleep(*clock_, wait);
        }
        if (!current()) co_return;
    }
    VpnStatusPtr status = safeStatus(co_await attempt->deadline->wait(bridge_->getStatus()));
    if (!current()) co_return;
    lifecycleDiagnostics().bindStatus(std::string(wireName(status->state)), status->activeMode,
                                      status->coreInstanceId);
    if (consumeMacProxyStatus(status, true) || consumeNativeTerminal(status)) co_return;
    const bool proven = !startupVerificationGate_.terminalStatus() &&
                        status->state == VpnState::connected &&
                        (!nativeReady || nativeReadySnapshot(status));
    if (proven) {
        if (endStartupVerification(startupEpoch) && epochs().isIntentCurrent(intentEpoch) &&
            epochs().isCurrentForRecovery(token)) {
            clearWindowsDiagnosticError();
            captureAndroidLanHostToken(status);
            if (!isReconnecting_) {
                if (startLease_) startLease_->confirmed = true;
                resetReconnectCounter();
                verifiedAt_ = clock_->wallNow();
                hasVerifiedConnection_ = true;
                markCurrentSessionVerified();
                if (isMacProxy()) {
                    VpnStatusChanges named;
                    named.serverName = attempt->node->label();
                    publish(status->copyWith(named));
                } else {
                    publish(makeStatus(VpnState::connected, attempt->node->label()));
                }
                startHealthMonitor();
            }
        }
        co_return;
    }
    const VpnStatusPtr terminal = startupVerificationGate_.terminalStatus();
    FailOptions options;
    options.failureOwner = "app_native_check";
    options.failureCause = "native_not_connected";
    const VpnStatusPtr ended = terminal ? terminal : status;
    const std::string message = failureMessage(ended->errorMessage);
    co_await failConnect(message, attempt, options);
}

// ------------------------------------------------------------------------------ status intake

void VpnNotifier::onStatusChanged(VpnStatusPtr status) {
    if (disposed_ || !status) return;
    status = safeStatus(std::move(status));
    if (isMacProxy() && !status->activeMode && !status->coreInstanceId) return;
    if (consumeMacProxyStatus(status, true)) return;
    handleStatusChangedAfterAdoption(status);
}

void VpnNotifier::handleStatusChangedAfterAdoption(const VpnStatusPtr& status) {
    lifecycleDiagnostics().bindStatus(std::string(wireName(status->state)), status->activeMode,
                                      status->coreInstanceId);
    const bool terminal =
        status->state == VpnState::disconnected || status->state == VpnState::error;
    // The reconnect cycle owns a session it is recovering.
    if (!startupVerificationActive_ && terminal && epochs().recovering() && !stopRequested_) return;
    // While a start, a stop or the start-up check owns the session, events are only observed.
    if (startupVerificationActive_) {
        observeStartupVerificationStatus(status, "event", std::nullopt);
        return;
    }
    if (status->state != VpnState::connected) invalidateVerifiedSession();
    if (status->state != VpnState::connecting) cancelExternalConnectingWatchdog();
    captureAndroidLanHostToken(status);
    // A connected status of a session that was never proven is not published.
    if (status->state == VpnState::connected) {
        if (!isCurrentSessionVerified()) return;
        recordVerifiedConnected();
    }
    if (terminal) verifiedAt_.reset();
    // The anchor of the toggle's debounce.
    const VpnStatusPtr before = published();
    const auto transitional = [](const VpnStatusPtr& s) {
        return s && (s->state == VpnState::connecting || s->state == VpnState::disconnecting);
    };
    if (transitional(before) && !transitional(status)) {
        lastTransitionSettledAt_ = clock_->wallNow();
        lastTransitionSettledMonotonic_ = monotonicNow();
    }
    if (!before || before->state != status->state) {
        DiagnosticService::instance().record(
            DiagnosticEvent::vpnStage, json::Value{{"stage", "observed_state"},
                                                   {"status", std::string(wireName(status->state))},
                                                   {"source", "native_status"}});
    }
    publish(status);
}

void VpnNotifier::recordVerifiedConnected() {
    if (windowsFrozen() || explicitRetryRequired_) return;
    clearWindowsDiagnosticError();
    if (startLease_) startLease_->confirmed = true;
    reconnectTimer_.reset();
    epochs().endRecovery();
    verifiedAt_ = clock_->wallNow();
    hasVerifiedConnection_ = true;
    reconnectAttempts_ = 0;
    isReconnecting_ = false;
    startHealthMonitor();
}

QCoro::Task<VpnStatusPtr> VpnNotifier::verifyStartupConnected(VpnStatusPtr status,
                                                              std::uint64_t startupEpoch) {
    auto self = this->self();
    const std::uint64_t session = sessionGeneration();
    const std::uint64_t intent = connectionIntentGeneration();
    VpnStatusPtr answer;
    std::optional<std::string> failureText;
    bool failed = false;
    try {
        const VpnVerificationResult result =
            co_await verifyNewlyConnectedTunnel(startupEpoch, kVerificationBudget);
        if (isCurrentStartupAttempt(intent, startupEpoch)) {
            if (startupAdmitted(result) && !startupVerificationGate_.terminalStatus() &&
                sessionGeneration() == session) {
                clearWindowsDiagnosticError();
                markCurrentSessionVerified();
                recordVerifiedConnected();
                answer = status;
            } else {
                const VpnStatusPtr terminal = startupVerificationGate_.terminalStatus();
                std::optional<std::string> code = terminal ? terminal->errorMessage : std::nullopt;
                if (!code && result.status) code = result.status->errorMessage;
                failureText = failureMessage(code);
                failed = true;
            }
        } else {
            answer = published() ? published() : (result.status ? result.status : status);
        }
    } catch (const std::exception& e) {
        if (!isCurrentStartupAttempt(intent, startupEpoch)) {
            answer = published() ? published() : status;
        } else {
            failureText = e.what();
            failed = true;
        }
    }
    if (failed) {
        // A tunnel that cannot be proven is stopped; what failed is published as the error.
        try {
            VpnDisconnectRequest bare;
            co_await async::withTimeout(*clock_, kStartupStopLimit, bridge_->disconnect(bare));
        } catch (...) {
        }
        if (isCurrentStartupAttempt(intent, startupEpoch)) {
            invalidateVerifiedSession();
            answer = makeStatus(VpnState::error, std::nullopt, failureText);
        } else {
            answer = published() ? published() : status;
        }
    }
    endStartupVerification(startupEpoch);
    co_return answer;
}

void VpnNotifier::scheduleStartupRecovery() {
    if (!automaticRecoveryAllowed()) return;
    const VpnOperationToken token = epochs().snapshot();
    std::weak_ptr<VpnNotifier> weak = self();
    async::spawn("VpnNotifier",
                 [](std::weak_ptr<VpnNotifier> weak, VpnOperationToken token) -> QCoro::Task<void> {
                     auto s = weak.lock();
                     if (!s) co_return;
                     co_await async::sleep(*s->clock_, async::Duration::zero());
                     try {
                         subscription::ProxyNodePtr target = co_await s->selectedConnectTarget();
                         if (target && !s->stopRequested_ && s->automaticRecoveryAllowed() &&
                             s->epochs().isCurrent(token)) {
                             co_await s->connectExplicitly(std::move(target), false);
                         }
                     } catch (...) {
                     }
                 }(weak, token));
}

void VpnNotifier::handleAppLifecycleState(sys::LifecycleState state) {
    (void)state;
    // On this identity only a running proxy health monitor cares (a check on resume); the
    // monitor belongs to the proxy session.
}

// ----------------------------------------------- health, recovery and the proxy session (narrow)

bool VpnNotifier::automaticRecoveryAllowed() const {
    if (windowsFrozen() || explicitRetryRequired_) return false;
    if (latestRequest_ && latestRequest_->pending) return false;
    return activeAccountIsAuthorized();
}

void VpnNotifier::stopHealthMonitor() {
    healthTimer_.reset();
}

// The health monitor is not running yet in this build: a verified session stays as published
// until the native host reports otherwise.
void VpnNotifier::startHealthMonitor() {}

void VpnNotifier::clearVerifiedSessionBookkeeping() {
    lanHost_.reset();
    ++lanHostGeneration_;
    notifyLanHostChange();
    verifiedSessionEpoch_.reset();
}

void VpnNotifier::resetReconnectCounter() {
    reconnectAttempts_ = 0;
    reconnectTimer_.reset();
    if (operationEpochs_) operationEpochs_->endRecovery();
    isReconnecting_ = false;
}

// No proxy session is followed yet: no status is taken as one of its cleanup states.
bool VpnNotifier::isMacProxy() const {
    return false;
}

bool VpnNotifier::consumeMacProxyStatus(const VpnStatusPtr& status, bool publish, bool allowAdopt) {
    (void)status;
    (void)publish;
    (void)allowAdopt;
    return false;
}

QCoro::Task<void> VpnNotifier::retryMacProxyCleanup() {
    co_return;
}

// ------------------------------------------------------------------ diagnostic observations

void VpnNotifier::cancelDiagnosticObservers(const char* reason) {
    (void)reason;
}

json::Value buildVpnStageRecord(const std::string& stage, const std::string& status,
                                const VpnStageFields& fields) {
    json::Value data{{"stage", stage}, {"status", status}, {"source", fields.source}};
    if (fields.connectionId) data["connectionId"] = *fields.connectionId;
    if (fields.cause) data["cause"] = *fields.cause;
    if (fields.errorClass) data["errorClass"] = *fields.errorClass;
    if (fields.remainingMs) data["remainingMs"] = *fields.remainingMs;
    if (fields.cancelled) data["cancelled"] = *fields.cancelled;
    if (fields.scope) data["scope"] = *fields.scope;
    if (fields.operationId) data["operationId"] = *fields.operationId;
    if (fields.durationMs) data["durationMs"] = *fields.durationMs;
    return data;
}

diagnostics::DiagnosticRecorder VpnNotifier::captureRecorder() const {
    try {
        const VpnDiagnosticRecorderSource source = buildRef_.read(vpnDiagnosticRecorderProvider);
        if (source) return source();
    } catch (...) {
    }
    return {};
}

void VpnNotifier::recordVpnObservation(const std::string& stage, const std::string& status,
                                       VpnStageFields fields,
                                       diagnostics::DiagnosticRecorder recorder) {
    try {
        if (!fields.connectionId && connectionId_ && connectionIntentEpoch_ &&
            *connectionIntentEpoch_ == connectionIntentGeneration()) {
            fields.connectionId = connectionId_;
        }
        if (!recorder) recorder = captureRecorder();
        if (recorder)
            recorder(DiagnosticEvent::vpnStage, buildVpnStageRecord(stage, status, fields));
    } catch (...) {
    }
}

void VpnNotifier::recordVpnObservation(const std::string& stage, const std::string& status,
                                       const std::string& source,
                                       std::optional<std::string> cause) {
    VpnStageFields fields;
    fields.source = source;
    fields.cause = std::move(cause);
    recordVpnObservation(stage, status, std::move(fields));
}

// --------------------------------------------- other platform identities (none of them here)

void VpnNotifier::cancelTunRepair(const char* reason) {
    (void)reason;
}
void VpnNotifier::beginWindowsDiagnosticAttempt() {}
void VpnNotifier::clearWindowsDiagnosticError() {}
bool VpnNotifier::consumeNativeTerminal(const VpnStatusPtr&, bool) {
    return false;
}
bool VpnNotifier::consumeNativeDesiredOff(const VpnStatusPtr&, bool) {
    return false;
}
void VpnNotifier::captureAndroidLanHostToken(const VpnStatusPtr&) {}
void VpnNotifier::armExternalConnectingWatchdog(const VpnStatusPtr&) {}
void VpnNotifier::cancelExternalConnectingWatchdog() {}
void VpnNotifier::revokeAndroidColdStartAuthorization() {}

}  // namespace zorv::vpn
