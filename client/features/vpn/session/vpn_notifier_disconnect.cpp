// Every stop of the native session: the public disconnect and the one shared native stop that
// the pre-start stop, a superseded start, a failed start's cleanup and recovery all go through.

#include <QDebug>
#include <utility>

#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;

std::int64_t millis(async::Duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

QCoro::Task<void> VpnNotifier::disconnect(QString cause) {
    auto self = this->self();
    // A stop asked for while the controller is being built (a sign-out, a mode switch) takes
    // effect once the build has settled; without a controller nothing of ours can run.
    if (!built_) {
        endBuildAdoptionWait();
        const bool ready = co_await awaitBuilt();
        if (!ready) co_return;
    }
    try {
        co_await disconnectImpl(std::move(cause));
    } catch (...) {
        qInfo("[VpnNotifier] disconnect_failed");
    }
}

QCoro::Task<void> VpnNotifier::disconnectImpl(QString causeText) {
    auto self = this->self();
    const std::string cause = causeText.toStdString();
    lifecycleDiagnostics().decide(cause);
    cancelTunRepair("explicit_stop");
    tunRepairProfile_ = TunRepairProfile::baseline;
    if (windowsFrozen()) co_return;
    VpnStageFields decision;
    decision.source = "app_user";
    decision.cause =
        cause == "explicit_stop" || cause == "cancel" ? cause : std::string("other_stop");
    decision.cancelled = cause == "cancel";
    recordVpnObservation("stop.decision", "requested", std::move(decision));
    cancelDiagnosticObservers("explicit_stop");
    DiagnosticService::instance().record(
        DiagnosticEvent::vpnStage,
        json::Value{{"stage", "stop"}, {"status", "requested"}, {"source", "app"}});
    revokeAndroidColdStartAuthorization();
    const std::shared_ptr<const void> owner = toggleOwner_;
    // The intent ends before anything waits, so every attempt or recovery that resumes
    // during the stop finds itself stale.
    latestRequest_.reset();
    activeRequestSequence_.reset();
    ++requestSequence_;
    const VpnOperationToken token = epochs().beginIntent(nullptr);
    const std::uint64_t intentEpoch = token.intentEpoch;
    nodeIntentEpoch_.reset();
    clearVerifiedSessionBookkeeping();
    reconnectTimer_.reset();
    cancelExternalConnectingWatchdog();
    stopRequested_ = true;
    intentAccountId_.reset();
    hasVerifiedConnection_ = false;
    isReconnecting_ = false;
    explicitIntent_ = false;
    endStartupVerification();
    stopHealthMonitor();
    resetReconnectCounter();

    std::weak_ptr<VpnNotifier> weak = self;
    TeardownOptions options;
    options.cause = cause;
    options.diagnosticOwner = "app_user_stop";
    options.isCurrent = [weak, intentEpoch]() {
        auto s = weak.lock();
        return s && !s->disposed_ && s->epochs().isIntentCurrent(intentEpoch);
    };
    auto budget = std::make_shared<VpnConnectDeadline>(kDisconnectBudget, *clock_);
    const bool stopped = co_await awaitSharedNativeTeardown(budget, options);
    if (toggleOwner_ == owner) toggleOwner_.reset();
    // A newer intent (a connect, another stop) owns what is published now. A session
    // invalidation during the stop is not a newer intent.
    if (disposed_) co_return;
    const VpnOperationToken now = epochs().snapshot();
    if (epochs().disposed() || now.intentEpoch != token.intentEpoch ||
        now.recoveryEpoch != token.recoveryEpoch || now.nodeEpoch != token.nodeEpoch ||
        epochs().targetNode() != token.targetNode) {
        co_return;
    }
    if (isMacProxy() && macCleanupPendingSessionId_ && heldTerminalStatus_) {
        publish(heldTerminalStatus_);
        co_return;
    }
    if (stopped) {
        // A user's stop clears a held terminal status; a cancel keeps it.
        lifecycleDiagnostics().finish("stopped", VpnLifecycleDiagnostics::safeCause(cause));
        if (cause == "explicit_stop") {
            explicitRetryRequired_ = false;
            heldTerminalStatus_.reset();
        }
        publish(makeStatus(VpnState::disconnected));
    } else {
        VpnStatus fields;
        fields.state = VpnState::error;
        fields.errorMessage = failureMessage("disconnect_timeout");
        fields.requiresExplicitRetry = explicitRetryRequired_;
        publish(VpnStatus::stamped(std::move(fields), *clock_));
    }
}

QCoro::Task<bool> VpnNotifier::awaitSharedNativeTeardown(
    std::shared_ptr<VpnConnectDeadline> deadline, TeardownOptions options) {
    auto self = this->self();
    if (windowsFrozen()) co_return false;
    std::shared_ptr<StartLease> lease = options.capturedLease ? options.capturedLease : startLease_;
    if (options.capturedLease && options.capturedLease != startLease_) co_return true;
    diagnostics::DiagnosticRecorder recorder =
        options.diagnosticRecorder ? options.diagnosticRecorder : captureRecorder();
    const auto stopwatch = VpnConnectDeadline::startMonotonicClock(*clock_);
    std::optional<std::string> operationId;
    try {
        operationId = DiagnosticService::newId();
    } catch (...) {
    }
    const bool running = nativeTeardown_.inFlight();
    const std::optional<std::string> runningCause = running ? teardownCause_ : std::nullopt;
    const bool handoff = running && runningCause != options.cause &&
                         (options.cause == "explicit_stop" || options.cause == "connect_timeout");

    // The native-stop record; once an incident was captured by the owned stop, its result too.
    auto incident = std::make_shared<std::optional<VpnLifecycleObservation>>();
    auto record = [recorder, options, operationId, stopwatch, deadline, incident](
                      const std::string& status, std::optional<std::string> errorClass) {
        if (*incident) {
            VpnLifecycleObservation::Extras extras;
            extras.reportedReason = errorClass;
            (*incident)->record("recovery_result", status, extras);
        }
        if (!recorder) return;
        VpnStageFields fields;
        fields.connectionId = options.diagnosticId;
        fields.cause = options.cause;
        fields.errorClass = std::move(errorClass);
        fields.remainingMs = millis(deadline->remaining());
        fields.scope = "expected_stop";
        fields.operationId = operationId;
        fields.durationMs = millis(stopwatch());
        try {
            recorder(DiagnosticEvent::vpnStage, buildVpnStageRecord("native_stop", status, fields));
        } catch (...) {
        }
    };
    // The "cleanup" observations of this caller.
    auto observe = [this, recorder, options, operationId, stopwatch, deadline](
                       const std::string& status, const std::string& cause,
                       std::optional<std::string> errorClass) {
        VpnStageFields fields;
        fields.source = options.diagnosticOwner;
        fields.connectionId = options.diagnosticId;
        fields.cause = cause;
        fields.errorClass = std::move(errorClass);
        fields.remainingMs = millis(deadline->remaining());
        fields.scope = "expected_stop";
        fields.operationId = operationId;
        fields.durationMs = millis(stopwatch());
        recordVpnObservation("cleanup", status, std::move(fields), recorder);
    };
    // A stop of its own is a new Windows attempt: reports of the stopped one are stale.
    if (!running) beginWindowsDiagnosticAttempt();
    observe("started", running ? "joined_stop" : "owned_stop", std::nullopt);
    record(running ? "joined" : "requested", std::nullopt);

    // One native stop in flight; this caller waits at most its own limit.
    std::weak_ptr<VpnNotifier> weak = self;
    // A plain factory (not a coroutine lambda): everything the stop needs is copied into the
    // stop's own frame.
    auto shared = std::make_shared<const TeardownOptions>(options);
    std::function<void(const std::string&, std::optional<std::string>)> stepRecord =
        [record, incident, weak](const std::string& status, std::optional<std::string> errorClass) {
            auto t = weak.lock();
            if (t && !*incident) *incident = t->lifecycleDiagnostics().captureIncident();
            record(status, std::move(errorClass));
        };
    std::function<QCoro::Task<bool>()> body = [self, lease, shared, stepRecord]() {
        return self->ownedStop(lease, shared, stepRecord);
    };
    bool stopped = false;
    std::exception_ptr waitFailure;
    try {
        stopped = co_await deadline->wait(nativeTeardown_.run(body), kSharedStopWaitLimit);
    } catch (...) {
        waitFailure = std::current_exception();
    }
    // This caller gives up; the stop itself goes on and later callers join it.
    if (waitFailure) {
        const bool timedOut = isTimeoutError(waitFailure);
        const std::string errorClass = timedOut ? "timeout" : "native_stop_failure";
        observe(timedOut ? "waiter_expired" : "failed", "physical_stop", errorClass);
        record(timedOut ? "waiter_expired" : "waiter_failed", errorClass);
        co_return false;
    }
    if (!handoff || !stopped) {
        observe(stopped ? "complete" : "unconfirmed", "physical_stop", std::nullopt);
        co_return stopped;
    }
    // A user's stop (or a connect time-out) that joined a stop made for another reason
    // sends a stop of its own once that one is confirmed.
    observe("handoff", "new_owned_stop_required", std::nullopt);
    if (disposed_ || (options.isCurrent && !options.isCurrent())) co_return false;
    TeardownOptions again = options;
    again.capturedLease.reset();
    co_return co_await awaitSharedNativeTeardown(deadline, again);
}

QCoro::Task<bool> VpnNotifier::ownedStop(
    std::shared_ptr<StartLease> lease, std::shared_ptr<const TeardownOptions> shared,
    std::function<void(const std::string&, std::optional<std::string>)> record) {
    auto self = this->self();
    const TeardownOptions& options = *shared;
    lifecycleDiagnostics().decide(options.cause);
    teardownCause_ = options.cause;
    std::optional<std::uint64_t> stopEpoch;
    if (!options.preserveStartup) stopEpoch = beginStartupVerification();

    std::string step = "command";
    std::exception_ptr failure;
    bool confirmed = false;
    try {
        record("command_started", std::nullopt);
        // Computed apart from the wait: GCC evaluates both arms of a conditional inside a
        // co_await statement.
        std::optional<std::string> startId;
        if (lease) startId = lease->startId;
        co_await stopNative(options.cause, startId);
        record("command_complete", std::nullopt);
        if (lease && lease == startLease_) startLease_.reset();
        if (disposed_) {
            if (stopEpoch) endStartupVerification(stopEpoch);
            co_return false;
        }
        // The Android native side confirms an owned stop in its receipt: no polling.
        if (isAndroid_) {
            record("physical_confirmed", std::nullopt);
            if (stopEpoch) endStartupVerification(stopEpoch);
            co_return true;
        }
        step = "physical_check";
        confirmed = co_await awaitNativeDisconnected();
        record(confirmed ? "physical_confirmed" : "physical_unconfirmed", std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        record(step + "_failed", isTimeoutError(failure) ? "timeout" : "native_stop_failure");
        if (stopEpoch) endStartupVerification(stopEpoch);
        co_return false;
    }
    if (stopEpoch) endStartupVerification(stopEpoch);
    co_return confirmed;
}

QCoro::Task<void> VpnNotifier::stopNative(std::string cause, std::optional<std::string> startId) {
    auto self = this->self();
    if (windowsFrozen()) co_return;
    lifecycleDiagnostics().decide(cause);
    VpnDisconnectRequest request;
    request.cause = cause;
    addAndroidStopOwner(request, startId);
    if (auto context = lifecycleDiagnostics().nativeContext(cause)) {
        request.lifecycleDiagnosticContext = std::move(*context);
    }
    co_await bridge_->disconnect(std::move(request));
}

QCoro::Task<VpnStatusPtr> VpnNotifier::readSafeStatus() {
    auto self = this->self();
    VpnStatusPtr status = co_await bridge_->getStatus();
    co_return safeStatus(std::move(status));
}

QCoro::Task<bool> VpnNotifier::awaitNativeDisconnected() {
    auto self = this->self();
    // A macOS proxy session counts as stopped only once its system-proxy cleanup has run too.
    std::function<QCoro::Task<VpnStatusPtr>()> read = [self]() { return self->readSafeStatus(); };
    co_return co_await awaitNativeVpnTerminal(read, isWindows_ || isMacProxy(), *clock_);
}

}  // namespace zorv::vpn
