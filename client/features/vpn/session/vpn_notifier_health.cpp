// Watching a published session and the automatic reconnect: the tun health tick, the proxy
// health monitor, the failure gate, and the cycle that checks, waits for a network, restarts
// the tunnel and declares the recovery only once the data plane is proven again.

#include <cmath>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/shortcuts/zorv_shortcut_bridge.h"
#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_guarded_async.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;

constexpr auto kTunHealthInterval = std::chrono::seconds{15};
constexpr auto kProxyHealthInterval = std::chrono::seconds{20};
constexpr int kProxyHealthFailureThreshold = 3;
// Handed to the failure gate in place of the policy's threshold when the verifier reports a tun
// DNS read timeout. That report is asked for only on iOS with a policy threshold of 1, where a
// single slow DNS answer would otherwise count like a dead tunnel.
constexpr int kTunDnsReadTimeoutThreshold = 2;
// Longer than the 15 s tun interval, so a slow check can still be running when the next tick
// comes; healthCheck drops that tick.
constexpr auto kActiveCheckBudget = std::chrono::seconds{25};
constexpr auto kRetryAfterRestart = std::chrono::seconds{4};
constexpr auto kRetryAfterProxyStartupFailure = std::chrono::seconds{20};
constexpr auto kRetryWithoutNetwork = std::chrono::seconds{10};
constexpr auto kProxyRestartSpacing = std::chrono::seconds{20};
constexpr auto kRestartDeadline = std::chrono::seconds{35};
// From this attempt on, a failed check of the cycle shows its own message again.
constexpr int kResurfaceFromAttempt = 3;
// Android: the active check found the native side reconnecting by itself.
constexpr char kNativeConnectingCause[] = "native_connecting";

std::int64_t millis(async::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The wait before a cycle when the caller names no delay: 200 ms with no failed attempt yet, 2 s
// after one, 4 s from the second on. Zero and negative counts share the first step.
async::Duration VpnNotifier::reconnectDelay(int attempts) {
    if (attempts <= 0) return std::chrono::milliseconds{200};
    if (attempts == 1) return std::chrono::milliseconds{2000};
    return std::chrono::milliseconds{4000};
}

// ------------------------------------------------------------------------ control stop marker

bool isFreshControlStopMarker(const std::optional<json::Value>& marker,
                              std::optional<async::WallTime> intentStartedAt) {
    // Decides whether a stop made from the native control is newer than the connection it would
    // cancel. A marker that is missing, not an object, or without an integer stoppedAtMs is not
    // fresh, so a malformed one cannot end a recovery.
    if (!marker || !marker->is_object()) return false;
    const auto found = marker->find("stoppedAtMs");
    if (found == marker->end()) return false;
    std::int64_t stoppedAtMs = 0;
    // The unsigned test has to come first, because is_number_integer also accepts unsigned values
    // and reading a huge one as signed would turn it negative.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // Beyond the signed range the stop time is later than a start time can be in this
        // arithmetic, so it counts as fresh without a comparison.
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return true;
        stoppedAtMs = static_cast<std::int64_t>(value);
    } else if (found->is_number_integer()) {
        stoppedAtMs = found->get<std::int64_t>();
    } else {
        return false;
    }
    if (stoppedAtMs < 0) return false;
    // With no known start there is nothing to be older than, so a well-formed, non-negative marker
    // counts.
    if (!intentStartedAt) return true;
    const auto since = intentStartedAt->time_since_epoch();
    auto startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Toward minus infinity, also before 1970.
    if (std::chrono::milliseconds{startedMs} > since) --startedMs;
    // Both sides are whole milliseconds and equality counts. A start at 1000.7 ms becomes 1000, so
    // a stop stamped 1000 is fresh although the fraction is lost, while 999 belongs to an earlier
    // connection.
    return stoppedAtMs >= startedMs;
}

// A read that throws answers false, the same as no marker, so a broken native channel does not
// stop the reconnect cycle. The callable is taken by value and lives in the coroutine frame until
// the read has finished.
QCoro::Task<bool> consumeFreshControlStopMarker(
    std::optional<async::WallTime> intentStartedAt,
    std::function<QCoro::Task<std::optional<json::Value>>()> read) {
    std::optional<json::Value> marker;
    try {
        marker = co_await read();
    } catch (...) {
        co_return false;
    }
    co_return isFreshControlStopMarker(marker, intentStartedAt);
}

// Binds the marker check to the current node: activeNodeSince_ is the start time compared with,
// and it is copied before the wait. No shortcut client, or a provider that throws, means that no
// stop was asked for.
QCoro::Task<bool> VpnNotifier::consumeFreshControlStopMarkerNow() {
    std::shared_ptr<ZorvShortcutNativeClient> client;
    try {
        client = buildRef_.read(zorvShortcutBridgeProvider);
    } catch (...) {
        co_return false;
    }
    if (!client) co_return false;
    // The lambda shares ownership of the client, which keeps it alive while its read is suspended.
    std::function<QCoro::Task<std::optional<json::Value>>()> read = [client]() {
        return client->consumeControlStopMarker();
    };
    const std::optional<async::WallTime> since = activeNodeSince_;
    co_return co_await consumeFreshControlStopMarker(since, read);
}

// ------------------------------------------------------------------------------ the monitors

QCoro::Task<void> VpnNotifier::onMacProxyHealthFailure(std::weak_ptr<VpnNotifier> weak,
                                                       std::string sessionId) {
    // The id is the one captured when the monitor was started, not the current one, so
    // recoverMacProxyHealth is told which session the failure belongs to. The weak pointer makes a
    // late callback do nothing once the notifier is gone.
    if (auto s = weak.lock()) s->recoverMacProxyHealth(sessionId);
    co_return;
}

// The common gate for recovering without the user. The paths in this code ask it again after their
// waits, because a sign-out, a newly pending request or a demand for an explicit retry can arrive
// while a coroutine is suspended.
bool VpnNotifier::automaticRecoveryAllowed() const {
    if (windowsFrozen() || explicitRetryRequired_) return false;
    if (latestRequest_ && latestRequest_->pending) return false;
    return activeAccountIsAuthorized();
}

// Starts one of two watchers. A proxy session keeps a monitor that already exists, so
// stopHealthMonitor must run first to bind a new session id; a tun session replaces its timer on
// each call, which starts the 15 s period afresh.
void VpnNotifier::startHealthMonitor() {
    if (isMacProxy()) {
        if (disposed_ || explicitRetryRequired_ || macProxyHealthMonitor_) return;
        const std::string sessionId = *macProxySessionId_;
        healthTimer_.reset();
        std::weak_ptr<VpnNotifier> weak = self();
        MacProxyHealthMonitorOptions options;
        // If the probe provider throws, nothing has been created yet and macProxyHealthMonitor_
        // stays empty, so a later call can try again.
        try {
            options.probeFactory = buildRef_.read(vpnMacProxyMonitorProbeProvider);
        } catch (...) {
            return;
        }
        // The callbacks hold the notifier weakly because the notifier owns the monitor; a strong
        // pointer here would keep both alive for ever.
        options.onFailure = [weak, sessionId]() {
            return onMacProxyHealthFailure(weak, sessionId);
        };
        options.interval = kProxyHealthInterval;
        options.failureThreshold = kProxyHealthFailureThreshold;
        options.onObservation = [weak, sessionId](const MacProxyHealthObservation& observation) {
            auto s = weak.lock();
            // An observation that arrives after the session id has changed is dropped, so it
            // cannot be written into the diagnostics of the next session.
            if (!s || s->disposed_ || s->macProxySessionId_ != sessionId) return;
            MacProxyHealthDiagnostics* diagnostics = s->macProxyHealthDiagnostics_.get();
            if (!diagnostics) return;
            switch (observation.stage) {
                case MacProxyHealthObservationStage::started:
                    diagnostics->begin(wireName(observation.trigger));
                    break;
                case MacProxyHealthObservationStage::attemptCompleted:
                    // An observation without these values is recorded as attempt 1 and unhealthy,
                    // never as a success.
                    diagnostics->attempt(observation.result, observation.attempt.value_or(1),
                                         observation.healthy.value_or(false));
                    break;
                case MacProxyHealthObservationStage::skippedInFlight:
                    diagnostics->skipped(wireName(observation.trigger));
                    break;
                case MacProxyHealthObservationStage::failed:
                    diagnostics->failed(observation.attempt.value_or(1),
                                        kMacProxyAutomaticRecoveryScope);
                    break;
            }
        };
        // The controller's clock, not owned by the monitor.
        options.clock = std::shared_ptr<async::Clock>(clock_, [](async::Clock*) {});
        macProxyHealthMonitor_ = std::make_unique<MacProxyHealthMonitor>(std::move(options));
        macProxyHealthMonitor_->start();
        return;
    }
    if (disposed_) return;
    std::weak_ptr<VpnNotifier> weak = self();
    healthTimer_.reset();
    healthTimer_ = clock_->periodic(kTunHealthInterval, [weak]() {
        auto s = weak.lock();
        if (!s || s->disposed_) return;
        // The timer holds the notifier weakly, but a running check holds it strongly until it
        // ends. The handler swallows what escapes from a check, and the next tick simply tries
        // again.
        async::spawn("VpnNotifier", runGuardedVpnAsync([s]() { return s->healthCheck(); },
                                                       [](std::exception_ptr) {}));
    });
}

// Ends whatever is watching, in either mode, and also cancels a proxy startup probe still under
// way. Each part is tested or reset on its own, so repeated calls, and calls with nothing running,
// do no harm.
void VpnNotifier::stopHealthMonitor() {
    if (macProxyHealthDiagnostics_) macProxyHealthDiagnostics_->cancelCheck();
    if (macProxyHealthMonitor_) {
        macProxyHealthMonitor_->stop();
        macProxyHealthMonitor_.reset();
    }
    if (macProxyStartupProbe_) {
        macProxyStartupProbe_->cancel();
        macProxyStartupProbe_.reset();
    }
    healthTimer_.reset();
}

// One periodic check of a published tun session; failures past the threshold end the session
// and hand it to the reconnect cycle.
QCoro::Task<void> VpnNotifier::healthCheck() {
    auto self = this->self();
    // A tick during a running check is dropped rather than queued. With a 25 s budget and a 15 s
    // interval, a check begun at 0 s may still be busy at 15 s; the tick at 30 s then starts the
    // next one.
    if (healthCheckFlight_.running()) co_return;
    // Taken before the probe. The body compares it afterwards, so a result obtained for one
    // session is not charged to its successor.
    const VpnOperationToken token = epochs().snapshot();
    // Named, not a temporary of the co_await (GCC destroys those twice).
    auto body = [self, token]() { return self->healthCheckBody(token); };
    co_await healthCheckFlight_.run(body);
}

QCoro::Task<void> VpnNotifier::healthCheckBody(VpnOperationToken token) {
    auto self = this->self();
    // These conditions end the monitoring itself. The next group only skips the tick, because a
    // start-up check or a recovery is temporary and has its own probes.
    if (stopRequested_ || explicitRetryRequired_ || !activeAccountIsAuthorized()) {
        stopHealthMonitor();
        co_return;
    }
    if (startupVerificationActive_ || epochs().recovering() ||
        (reconnectTimer_ && reconnectTimer_->active())) {
        co_return;
    }
    const VpnStatusPtr shown = published();
    if (!shown || shown->state != VpnState::connected) co_return;
    // Taken before the wait. An empty observation silences the diagnostics below but changes
    // nothing in how failures are counted or the session is lost.
    const std::optional<VpnLifecycleObservation> observation = lifecycleDiagnostics().observe();
    const int policyThreshold = runtimePolicy_.healthFailureThreshold;
    const bool trackTunDnsReadTimeout = policyThreshold == 1 && isIOS_;

    InitialConnectivityResult result;
    bool threw = false;
    try {
        result = co_await verifyActiveTunnelOnce(trackTunDnsReadTimeout);
    } catch (...) {
        threw = true;
    }
    // Records the failure count so far as attempt and the threshold in force as count. It is
    // called after recordFailure, but before recordSuccess, since the count gathered so far is
    // what a recovery has to report.
    const auto emitDecision = [&](const char* status, std::optional<std::string> cause,
                                  std::optional<std::string> reportedReason, int count) {
        if (!observation) return;
        VpnLifecycleObservation::Extras extras;
        extras.cause = std::move(cause);
        extras.reportedReason = std::move(reportedReason);
        extras.attempt = healthFailureGate_.failures;
        extras.count = count;
        observation->record("health_decision", status, extras);
    };
    if (threw) {
        // The session may have been replaced while the probe was out; its failure then says
        // nothing about the new one and is not counted.
        if (epochs().disposed() || !epochs().isCurrent(token)) co_return;
        // A probe that throws counts as a failed check under the ordinary policy threshold,
        // because there is no result that could point to a DNS timeout.
        if (healthFailureGate_.recordFailure(policyThreshold)) {
            if (observation) lifecycleDiagnostics().decide("health_probe_exception", observation);
            loseVerifiedSession("connectivity_verification_failed");
        } else {
            emitDecision("deferred", "health_probe_exception", std::nullopt, policyThreshold);
        }
        co_return;
    }
    if (!epochs().isCurrent(token)) co_return;
    // An empty outcome also differs from tunnelOk, so a check that never reached a verdict counts
    // as a failure and is reported as native_unavailable. After a stop request a failed result
    // matches neither this branch nor the next and is ignored.
    if (!stopRequested_ && result.outcome != ProbeOutcome::tunnelOk) {
        const int threshold =
            result.tunDnsReadTimeout ? kTunDnsReadTimeoutThreshold : policyThreshold;
        std::string reported = "native_unavailable";
        if (result.outcome) reported = std::string(probeOutcomeName(*result.outcome));
        if (healthFailureGate_.recordFailure(threshold)) {
            if (observation) lifecycleDiagnostics().decide("health_failed", observation);
            emitDecision("recovery_threshold", "health_failed", reported, threshold);
            std::optional<std::string> message;
            if (result.status) message = result.status->errorMessage;
            loseVerifiedSession(message);
        } else {
            emitDecision("deferred", "health_failed", reported, threshold);
        }
        co_return;
    }
    if (result.outcome == ProbeOutcome::tunnelOk) {
        // Recorded only when earlier checks had failed; an ordinary good check leaves no entry.
        if (healthFailureGate_.failures > 0 && observation) {
            emitDecision("recovered_before_threshold", std::nullopt, std::nullopt,
                         healthFailureGate_.lastThreshold.value_or(policyThreshold));
        }
        healthFailureGate_.recordSuccess();
    }
}

// A verified session that failed its checks: recovered automatically when that is allowed,
// otherwise shown as a plain error (a recovering error with nothing scheduled would stay on
// screen for ever).
void VpnNotifier::loseVerifiedSession(std::optional<std::string> message) {
    // The session loses its verified mark before anything is published, so a connected status
    // arriving later has to be proven again instead of passing as already verified.
    invalidateVerifiedSession();
    stopHealthMonitor();
    // The same conditions that scheduleReconnect tests on entry. Checking them here first means
    // that a recovering error is shown only when a cycle will follow it.
    if (activeNode_ && !stopRequested_ && automaticRecoveryAllowed()) {
        surfaceConnectivityLoss(activeNode_, std::move(message));
        scheduleReconnect();
        return;
    }
    std::optional<std::string> serverName;
    if (activeNode_) serverName = activeNode_->label();
    publish(makeStatus(VpnState::error, serverName, failureMessage(message)));
}

// One bounded look at the running tunnel, shared by the health tick and the reconnect cycle. It
// changes no session state and only returns the result; what a failure means is decided by the
// caller.
QCoro::Task<InitialConnectivityResult> VpnNotifier::verifyActiveTunnelOnce(
    bool trackTunDnsReadTimeout) {
    auto self = this->self();
    const VpnOperationToken token = epochs().snapshot();
    auto sink = std::make_shared<VerifierSink>();
    sink->token = token;
    sink->health = true;
    sink->recorder = captureRecorder();
    if (connectionId_) sink->diagnosticId = connectionId_;
    // The id serves the diagnostics alone, so failing to make one must not cancel the check.
    try {
        sink->operationId = DiagnosticService::newId();
    } catch (...) {
    }
    // No structured binding: GCC mishandles them in coroutine frames.
    const std::pair<bool, int> probeMode = currentProbeMode();
    const bool proxyMode = probeMode.first;
    const int socksPort = probeMode.second;
    InitialConnectivityVerifier::Settings settings;
    settings.probe = buildRef_.read(vpnProbeRunnerProvider)(probe());
    // One probe, one status read and no pause between tries: repetition belongs to the callers,
    // through the failure gate or the cycle's retry delays. More tries here would hide failures
    // that those callers are meant to count.
    settings.maxProbeAttempts = 1;
    settings.maxStatusChecks = 1;
    settings.overallTimeout = kActiveCheckBudget;
    settings.retryDelay = async::Duration::zero();
    settings.clock = clock_;
    if (isAndroid_) settings.monotonicNow = monotonicNow_;
    std::weak_ptr<VpnNotifier> weak = self;
    settings.readStatus = [weak, token]() -> QCoro::Task<VpnStatusPtr> {
        auto s = weak.lock();
        if (!s) throw CodedError("provider_disposed");
        return s->readActiveCheckStatus(token);
    };
    settings.onEvent = [weak, sink](const json::Value& event) {
        if (auto s = weak.lock()) s->forwardVerifierEvent(event, *sink);
    };
    // Android: while recovering, a native side that is reconnecting by itself is left to it
    // rather than probed and restarted on top.
    if (isAndroid_) {
        // Ends the check early with the native_connecting cause, which reconnectCycleBody
        // recognises by the same constant. Outside a recovery it answers nothing, so a health tick
        // is not cut short by a connecting status.
        settings.endsOn = [weak](const VpnStatus& status) -> std::optional<std::string> {
            auto s = weak.lock();
            if (!s || status.state != VpnState::connecting || !s->operationEpochs_ ||
                !s->operationEpochs_->recovering()) {
                return std::nullopt;
            }
            return std::string(kNativeConnectingCause);
        };
    }
    // A named local, so that the verifier and the settings moved into it outlive the suspended
    // run.
    const InitialConnectivityVerifier verifier(std::move(settings));
    InitialConnectivityResult result =
        co_await verifier.run(proxyMode, socksPort, trackTunDnsReadTimeout);
    co_return result;
}

// ---------------------------------------------------------------------------- the recovery

void VpnNotifier::surfaceConnectivityLoss(const subscription::ProxyNodePtr& node,
                                          std::optional<std::string> message, bool replaceShown) {
    // Publishes a loss as an error marked as recovering. A plain error or any other state is
    // replaced at once; a recovering error gives way only when the caller asks for it and the text
    // differs, which avoids publishing the same message on each attempt.
    const VpnStatusPtr shown = published();
    const std::string text = failureMessage(message);
    if (shown && shown->state == VpnState::error && shown->isRecovering) {
        // The first message of a loss stays, unless a later step has something new to say.
        if (!replaceShown || shown->errorMessage == text) return;
    }
    VpnStatus fields;
    fields.state = VpnState::error;
    // Without a node, the server name already on screen is kept rather than blanked.
    if (node) {
        fields.serverName = node->label();
    } else if (shown) {
        fields.serverName = shown->serverName;
    }
    fields.errorMessage = text;
    fields.isRecovering = true;
    publish(VpnStatus::stamped(std::move(fields), *clock_));
}

// The entry to recovery. It stops the monitors, makes the epochs describe a recovery of
// activeNode_, and arms one timer for the cycle. Without an active node, or when recovery is not
// allowed, it does nothing at all.
void VpnNotifier::scheduleReconnect(std::optional<async::Duration> delayOverride) {
    if (disposed_ || stopRequested_ || !activeNode_ || !automaticRecoveryAllowed()) return;
    stopHealthMonitor();
    // The cycle takes its node from the token, not from activeNode_, so the epochs must point at
    // the active node before the token is made.
    if (epochs().targetNode() != activeNode_) {
        // Must be read before beginIntent, which moves the generation on. When the node followed
        // the old intent, the link is carried over to the new one, and restarts go on passing the
        // account id; otherwise it is cleared and they pass none.
        const bool followedIntent = nodeIntentEpoch_ == connectionIntentGeneration();
        const VpnOperationToken began = epochs().beginIntent(activeNode_);
        if (followedIntent) {
            nodeIntentEpoch_ = began.intentEpoch;
        } else {
            nodeIntentEpoch_.reset();
        }
    }
    // Made after the possible new intent, so that the token carries the final epochs together with
    // the recovering flag the cycle insists on.
    const VpnOperationToken token = epochs().beginRecovery();
    // At most one cycle is waiting or running. A further request is recorded as coalesced, and its
    // delay is not applied to the timer already set.
    if (!reconnectFlight_.running() && !(reconnectTimer_ && reconnectTimer_->active())) {
        const async::Duration delay =
            delayOverride ? *delayOverride : reconnectDelay(reconnectAttempts_);
        lifecycleDiagnostics().recovery("scheduled", reconnectAttempts_, millis(delay));
        std::weak_ptr<VpnNotifier> weak = self();
        reconnectTimer_.reset();
        reconnectTimer_ = clock_->singleShot(delay, [weak, token]() {
            auto s = weak.lock();
            if (!s) return;
            // The fired timer is dropped before the cycle runs, so later tests for an active
            // reconnect timer do not see this one.
            s->reconnectTimer_.reset();
            async::spawn("VpnNotifier",
                         runGuardedVpnAsync([s, token]() { return s->runReconnectCycle(token); },
                                            [](std::exception_ptr) {}));
        });
        return;
    }
    lifecycleDiagnostics().recovery("coalesced", reconnectAttempts_);
}

QCoro::Task<void> VpnNotifier::runReconnectCycle(VpnOperationToken token) {
    auto self = this->self();
    // The body leaves its wish for another pass here instead of scheduling it itself. While
    // reconnectFlight_ is running, scheduleReconnect would only coalesce, and the recovery would
    // end with no timer set.
    auto retry = std::make_shared<CycleRetry>();
    auto body = [self, token, retry]() { return self->reconnectCycleBody(token, retry); };
    co_await reconnectFlight_.run(body);
    // The wish counts only while the token it was made with is still current. After a restart that
    // is the restart's token, not the one this cycle began with.
    if (retry->delay && retry->token && !stopRequested_ && epochs().isCurrent(*retry->token) &&
        retry->token->recovering && epochs().recovering()) {
        scheduleReconnect(retry->delay);
        co_return;
    }
    // Android: a native status (its own reconnect) moved the session on under the cycle while
    // the recovery itself still stands; without another cycle nothing would ever follow it.
    if (isAndroid_ && !stopRequested_ && !epochs().disposed() && epochs().recovering() &&
        token.recovering && epochs().isIntentCurrent(token.intentEpoch)) {
        // Only the session epoch may have moved. A change of recovery, node or target means that
        // somebody else took charge and will do the scheduling; here the next look comes after 10
        // s.
        const VpnOperationToken now = epochs().snapshot();
        if (now.sessionEpoch != token.sessionEpoch && now.recoveryEpoch == token.recoveryEpoch &&
            now.nodeEpoch == token.nodeEpoch && now.targetNode == token.targetNode) {
            scheduleReconnect(std::chrono::duration_cast<async::Duration>(kRetryWithoutNetwork));
        }
    }
}

// One pass of the recovery: honour a native stop, probe, and restart only if the probe fails for a
// reason that a restart could cure. Each wait is followed by a new ownership test, because a user
// action or a native status may have moved the epochs meanwhile.
QCoro::Task<void> VpnNotifier::reconnectCycleBody(VpnOperationToken token,
                                                  std::shared_ptr<CycleRetry> retry) {
    auto self = this->self();
    const auto owned = [&](const VpnOperationToken& t) {
        return !epochs().disposed() && epochs().isCurrent(t) && t.recovering &&
               epochs().recovering();
    };
    const auto retryIn = [&](async::Duration delay, const VpnOperationToken& t) {
        retry->delay = delay;
        retry->token = t;
    };
    if (stopRequested_ || !automaticRecoveryAllowed() || !owned(token)) co_return;

    // The user stopped the tunnel from the native control since this intent began.
    if (co_await consumeFreshControlStopMarkerNow()) {
        lifecycleDiagnostics().finish("cancelled", "native_desired_off");
        if (owned(token)) {
            // Set before anything else, because it also blocks both follow-ups in
            // runReconnectCycle. Resetting the counter then ends the recovery itself.
            stopRequested_ = true;
            hasVerifiedConnection_ = false;
            verifiedAt_.reset();
            resetReconnectCounter();
            VpnStatus fields;
            fields.state = VpnState::disconnected;
            if (activeNode_) {
                fields.serverName = activeNode_->label();
                fields.activeNodeKey = subscription::nodeKey(*activeNode_);
            }
            publish(VpnStatus::stamped(std::move(fields), *clock_));
        }
        co_return;
    }

    const subscription::ProxyNodePtr node = token.targetNode;
    if (!node) co_return;
    const std::optional<VpnLifecycleObservation> observation = lifecycleDiagnostics().observe();
    lifecycleDiagnostics().recoveryFrom(observation, "checking", reconnectAttempts_);

    InitialConnectivityResult result;
    try {
        // The tunnel is probed before it is touched: it may have come back by itself, and then the
        // pass ends as recovered without a restart.
        result = co_await verifyActiveTunnelOnce();
    } catch (...) {
        if (owned(token)) {
            // A probe that threw counts as an attempt but triggers no restart, since it proved
            // nothing about the tunnel. The same check is repeated after 4 s.
            ++reconnectAttempts_;
            lifecycleDiagnostics().recoveryFrom(observation, "probe_failed", reconnectAttempts_,
                                                std::nullopt, "health_probe_exception");
            surfaceConnectivityLoss(node, "connectivity_verification_failed");
            retryIn(kRetryAfterRestart, token);
        }
        co_return;
    }
    if (stopRequested_) co_return;
    if (!automaticRecoveryAllowed() || !owned(token)) co_return;

    if (result.outcome == ProbeOutcome::tunnelOk) {
        markRecovered(node, token);
        co_return;
    }
    // The native side reconnects by itself: it gets time, and its attempt is not ours.
    if (isAndroid_ && result.cause == std::string(kNativeConnectingCause)) {
        // No attempt is counted here, so the native side's own reconnecting neither lengthens the
        // delays nor brings on the repeated error message.
        retryIn(kRetryWithoutNetwork, token);
        co_return;
    }
    ++reconnectAttempts_;
    std::optional<std::string> message;
    if (result.status) message = result.status->errorMessage;
    // Restarting the tunnel cannot bring a network back, so the pass only shows the loss and looks
    // again after 10 s.
    if (result.outcome == ProbeOutcome::noNetwork) {
        lifecycleDiagnostics().recoveryFrom(observation, "waiting_network", reconnectAttempts_,
                                            millis(kRetryWithoutNetwork), "no_network");
        surfaceConnectivityLoss(node, message);
        retryIn(kRetryWithoutNetwork, token);
        co_return;
    }
    // Attempts 1 and 2 leave the first message on screen. From the third on, the current reason
    // replaces it if its text is different.
    if (reconnectAttempts_ >= kResurfaceFromAttempt) {
        surfaceConnectivityLoss(node, message, true);
    }

    // Proxy-mode restarts are spaced: each one re-points the system proxy through the helper.
    if (isMacProxyRecovery()) {
        const async::Duration now = monotonicNow();
        // With a restart at 100 s and this pass at 112 s, 12 s have gone by and the remaining 8 s
        // become the retry delay. At exactly 20 s the restart goes ahead. A postponed pass leaves
        // the recorded time alone, so the spacing is not extended.
        if (lastProxyRestartMonotonic_ && now - *lastProxyRestartMonotonic_ < kProxyRestartSpacing) {
            const async::Duration rest = kProxyRestartSpacing - (now - *lastProxyRestartMonotonic_);
            lifecycleDiagnostics().recoveryFrom(observation, "waiting_restart_interval",
                                                reconnectAttempts_, millis(rest), "tunnel_down");
            retryIn(rest, token);
            co_return;
        }
        lastProxyRestartMonotonic_ = now;
    }

    lifecycleDiagnostics().recoveryFrom(observation, "restarting", reconnectAttempts_,
                                        std::nullopt, "tunnel_down");
    // From here on the token this pass began with is out of date, and late results of the old
    // session are ignored. Everything below must use restartToken, taken after the advance;
    // testing the old one would stop the restart at once.
    epochs().advanceSession();
    verifiedSessionEpoch_.reset();
    clearPendingObservedStatus();
    const VpnOperationToken restartToken = epochs().snapshot();
    if (epochs().disposed() || !epochs().recovering()) co_return;

    // One 35 s deadline shared by the teardown and the start, so a slow teardown leaves less time
    // for connecting.
    auto deadline = std::make_shared<VpnConnectDeadline>(kRestartDeadline, *clock_);
    // While this is set, a progress status for the target node counts as our own in
    // applyActiveNodeFromStatus, not as a takeover by someone else.
    isReconnecting_ = true;
    std::optional<QString> accountId;
    // The account id goes along only when the node still belongs to this intent and the account is
    // not blocked. A node adopted from outside has no such link and is restarted without one.
    if (nodeIntentEpoch_ == restartToken.intentEpoch) {
        const std::optional<auth::UserModel> account = currentAccount();
        if (account && !accountBlocked(*account)) accountId = account->sid();
    }
    std::weak_ptr<VpnNotifier> weak = self;
    std::function<bool()> isCurrent = [weak, restartToken]() {
        auto s = weak.lock();
        return s && !s->disposed_ && !s->stopRequested_ && s->automaticRecoveryAllowed() &&
               !s->epochs().disposed() && s->epochs().isCurrent(restartToken) &&
               restartToken.recovering && s->epochs().recovering();
    };
    std::function<QCoro::Task<bool>()> teardown = [self, deadline]() {
        TeardownOptions options;
        options.diagnosticOwner = "app_prestart_cleanup";
        options.diagnosticId = self->connectionId_;
        return self->awaitSharedNativeTeardown(deadline, std::move(options));
    };
    std::function<QCoro::Task<void>()> start = [self, node, restartToken, accountId, deadline]() {
        return self->restartConnect(node, restartToken, accountId, deadline);
    };
    // Narrower than isCurrent: a stop request or a lost authorisation does not matter here,
    // because it only decides whether the isReconnecting_ flag is still this restart's to clear.
    const auto stillRestarting = [&]() {
        return !epochs().disposed() && epochs().isCurrent(restartToken) && epochs().recovering();
    };
    try {
        const VpnTerminalStartResult started =
            co_await runVpnStartAfterTerminalTeardown(isCurrent, start, teardown);
        std::string name = textForm(started);
        // Keeps what follows the first dot. Without a dot, find returns npos, adding 1 wraps to 0,
        // and the whole text is kept.
        name = name.substr(name.find('.') + 1);
        lifecycleDiagnostics().recoveryFrom(observation, name, reconnectAttempts_);
        // Another operation owns the session now, so no retry is requested; scheduling one would
        // work against it.
        if (started == VpnTerminalStartResult::stale) {
            if (stillRestarting()) isReconnecting_ = false;
            co_return;
        }
        if (started == VpnTerminalStartResult::nonTerminal) {
            surfaceConnectivityLoss(node, "disconnect_timeout", true);
        }
    } catch (...) {
    }
    // Reached after a start, after a teardown that did not end, and after an exception alike. None
    // of them proves that traffic flows, so none declares the recovery.
    if (stillRestarting()) isReconnecting_ = false;
    if (!stopRequested_ && stillRestarting()) {
        // A retry is asked for even when the start went through: the next pass, normally 4 s
        // later, probes the tunnel and only then calls markRecovered. A proxy restart that had
        // been requested gets 20 s instead.
        const bool proxyStartupFailed = isMacProxyRecovery() && proxyRestartRequested_;
        retryIn(proxyStartupFailed ? async::Duration(kRetryAfterProxyStartupFailure)
                                   : async::Duration(kRetryAfterRestart),
                restartToken);
    }
}

QCoro::Task<void> VpnNotifier::restartConnect(subscription::ProxyNodePtr node,
                                              VpnOperationToken restartToken,
                                              std::optional<QString> accountId,
                                              std::shared_ptr<VpnConnectDeadline> deadline) {
    auto self = this->self();
    proxyRestartRequested_ = false;
    // Exposes this restart's token for as long as connectNode runs; it is taken back on success
    // and on failure alike.
    macRecoveryAdoptionToken_ = restartToken;
    const auto release = [&]() {
        // Three epochs are compared before clearing, since a later restart may already have stored
        // its own token, which must stay.
        if (macRecoveryAdoptionToken_ &&
            macRecoveryAdoptionToken_->recoveryEpoch == restartToken.recoveryEpoch &&
            macRecoveryAdoptionToken_->intentEpoch == restartToken.intentEpoch &&
            macRecoveryAdoptionToken_->sessionEpoch == restartToken.sessionEpoch) {
            macRecoveryAdoptionToken_.reset();
        }
    };
    try {
        co_await connectNode(std::move(node), restartToken, std::move(accountId), deadline);
    } catch (...) {
        release();
        throw;
    }
    release();
}

// The one place where the cycle declares success, after a probe answered tunnelOk. The token is
// tested again here, and a stale caller changes nothing.
void VpnNotifier::markRecovered(const subscription::ProxyNodePtr& node,
                                const VpnOperationToken& token) {
    if (epochs().disposed() || !epochs().isCurrent(token) || !token.recovering ||
        !epochs().recovering()) {
        return;
    }
    lifecycleDiagnostics().finish("recovered", "data_plane_verified");
    DiagnosticService::instance().record(
        DiagnosticEvent::recoveryStage,
        json::Value{{"stage", "reconnect"}, {"status", "verified"}, {"source", "app"}});
    reconnectTimer_.reset();
    reconnectAttempts_ = 0;
    healthFailureGate_.recordSuccess();
    isReconnecting_ = false;
    // The recovery ends before the monitor starts, because a health check skips its work while the
    // epochs are still recovering.
    epochs().endRecovery();
    verifiedAt_ = monotonicNow();
    hasVerifiedConnection_ = true;
    markCurrentSessionVerified();
    publish(makeStatus(VpnState::connected, node->label()));
    startHealthMonitor();
}

// ---------------------------------------------------------------------------------- resets

void VpnNotifier::resetReconnectCounter() {
    reconnectAttempts_ = 0;
    reconnectTimer_.reset();
    if (operationEpochs_) operationEpochs_->endRecovery();
    isReconnecting_ = false;
}

// Drops what belonged to the verified session: LAN host, tun observation, failure count and
// pending status. hasVerifiedConnection_ and verifiedAt_ are not touched, so a caller that wants
// them cleared must do that itself.
void VpnNotifier::clearVerifiedSessionBookkeeping() {
    androidLanHostToken_.reset();
    lanHost_.reset();
    // The generation moves before the listeners are told, so what they see already belongs to the
    // new state.
    ++lanHostGeneration_;
    notifyLanHostChange();
    cancelTunObservation();
    verifiedSessionEpoch_.reset();
    healthFailureGate_.recordSuccess();
    clearPendingObservedStatus();
}

}  // namespace zorv::vpn
