// The intake of native statuses: which node the running tunnel serves (and whether someone else
// took it over), when a connected status may be published, when a dropped session recovers, the
// check of a tunnel found connected at start-up, and the application's lifecycle.

#include <utility>

#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;

// A native side that does not answer must not hold up every later verification.
constexpr auto kRejectStatusReadLimit = std::chrono::seconds{5};

// Disconnecting is not terminal: the native side has not finished, and treating it as a drop would
// start a recovery in the middle of a stop.
bool isTerminalState(VpnState state) {
    return state == VpnState::disconnected || state == VpnState::error;
}

}  // namespace

// The entry for native statuses. The platform intakes come first and may consume a status
// entirely; what is left passes through node adoption and then the state handling, in that order,
// so that a takeover is known before the status is judged.
void VpnNotifier::onStatusChanged(VpnStatusPtr status) {
    if (disposed_ || !status) return;
    status = safeStatus(std::move(status));
    // On a proxy session, a status with neither a mode nor a core instance cannot be tied to a
    // running core and is dropped before it can change anything.
    if (isMacProxy() && !status->activeMode && !status->coreInstanceId) return;
    if (consumeMacProxyStatus(status)) return;
    if (consumeWindowsIntake(status)) return;
    if (consumeAndroidIntake(status)) return;
    const bool progress =
        status->state == VpnState::connecting || status->state == VpnState::connected;
    // During start-up verification only connecting and connected may name a node. A terminal
    // status there does not alter the selection the check is working for.
    if (!startupVerificationActive_ || progress) {
        bool catalogLoaded = false;
        // A provider that throws counts as a catalog not yet loaded.
        try {
            catalogLoaded =
                buildRef_.read(subscription::subscriptionNotifierProvider).valueOrNull() != nullptr;
        } catch (...) {
        }
        // The adoption's work before its first wait runs now, before the status is handled.
        async::spawn("VpnNotifier", adoptActiveNodeFromStatus(status, progress && !catalogLoaded));
    }
    handleStatusChangedAfterAdoption(status);
    observeAndroidColdStart(status);
}

// Turns an adopted status into a verification, a recovery or a publication. It can run twice for
// one status, the second time from the replay after a late adoption.
void VpnNotifier::handleStatusChangedAfterAdoption(const VpnStatusPtr& status) {
    lifecycleDiagnostics().bindStatus(std::string(wireName(status->state)), status->activeMode,
                                      status->coreInstanceId);
    const bool terminal = isTerminalState(status->state);
    // The reconnect cycle owns a session it is recovering.
    if (!startupVerificationActive_ && terminal && epochs().recovering() && !stopRequested_) return;
    // While a start, a stop or the start-up check owns the session, events are only observed.
    if (startupVerificationActive_) {
        observeStartupVerificationStatus(status, "event", std::nullopt);
        return;
    }
    // Any other state breaks the proof, so the next connected status has to be verified even when
    // it comes from the same tunnel.
    if (status->state != VpnState::connected) invalidateVerifiedSession();
    // The watchdog covers connecting phases that this notifier did not start; during its own
    // reconnect or recovery none is armed.
    if (status->state != VpnState::connecting) {
        cancelExternalConnectingWatchdog();
    } else if (!isReconnecting_ && !epochs().recovering()) {
        armExternalConnectingWatchdog(status);
    }
    captureAndroidLanHostToken(status);
    // A connected status of a session that was never proven is verified before anything is
    // published.
    if (status->state == VpnState::connected) {
        if (!isCurrentSessionVerified()) {
            requestObservedConnectedVerification(status);
            return;
        }
        // A session already proven goes on to be published below, with its recovery state and
        // failure count reset and its monitor started.
        recordVerifiedConnected();
    }
    if (terminal) {
        verifiedAt_.reset();
        // The native drop of a verified session is shown as a loss that is being recovered.
        if (automaticRecoveryAllowed() && !stopRequested_ && activeNode_ &&
            hasVerifiedConnection_) {
            const char* cause =
                status->state == VpnState::disconnected ? "native_disconnected" : "native_error";
            lifecycleDiagnostics().decide(cause);
            surfaceConnectivityLoss(activeNode_, status->errorMessage);
            scheduleReconnect();
            return;
        }
    }
    // The anchor of the toggle's debounce.
    const VpnStatusPtr before = published();
    const auto transitional = [](const VpnStatusPtr& s) {
        return s && (s->state == VpnState::connecting || s->state == VpnState::disconnecting);
    };
    if (transitional(before) && !transitional(status)) {
        lastTransitionSettledMonotonic_ = monotonicNow();
    }
    // Repeated statuses of one state are still published but leave a single diagnostic record.
    if (!before || before->state != status->state) {
        DiagnosticService::instance().record(
            DiagnosticEvent::vpnStage, json::Value{{"stage", "observed_state"},
                                                   {"status", std::string(wireName(status->state))},
                                                   {"source", "native_status"}});
    }
    publish(status);
}

// ------------------------------------------------------------------------- node adoption

QCoro::Task<void> VpnNotifier::adoptActiveNodeFromStatus(VpnStatusPtr status,
                                                         bool replayExternalTakeover) {
    // Follows the node key a native status reports. An empty key changes nothing, and so does a
    // key without a unique match in the loaded catalog, so an ambiguous one cannot move the
    // selection to the wrong server.
    auto self = this->self();
    if (windowsFrozen() || !status) co_return;
    const std::optional<std::string> key = status->activeNodeKey;
    if (!key || key->empty()) co_return;
    // The Secure DNS pseudo-node is known by its key alone: a subscription node may carry any
    // label, that one included.
    const subscription::ProxyNodePtr& pseudo = subscription::secureDnsPseudoNode();
    if (*key == subscription::nodeKey(*pseudo)) {
        // The revision moves here too, which makes an earlier adoption still waiting for the
        // catalog give up.
        ++nodeSelectionRevision_;
        applyActiveNodeFromStatus(status, *key, pseudo);
        co_return;
    }
    const std::uint64_t revision = ++nodeSelectionRevision_;
    const std::uint64_t intent = connectionIntentGeneration();
    std::shared_ptr<subscription::SubscriptionNotifier> catalog;
    const subscription::SubscriptionState* state = nullptr;
    // Declared outside the try because state points into it and is used after the block.
    providers::AsyncValue<subscription::SubscriptionState> value;
    try {
        value = buildRef_.read(subscription::subscriptionNotifierProvider);
        state = value.valueOrNull();
        catalog = buildRef_.notifier(subscription::subscriptionNotifierProvider);
    } catch (...) {
        co_return;
    }
    if (state) {
        const subscription::NodeMatch found =
            subscription::SubscriptionNotifier::findUniqueNodeByKey(state->nodes, *key);
        if (!found) co_return;
        applyActiveNodeFromStatus(status, *key, found->second);
        // Read again after applying, because a takeover has just begun a new intent. A test
        // against the earlier number would fail at once, and the catalog would never follow.
        const std::uint64_t intentAfter = connectionIntentGeneration();
        std::weak_ptr<VpnNotifier> weak = self;
        subscription::SubscriptionNotifier::CurrencyTest isCurrent = [weak, revision,
                                                                       intentAfter]() {
            auto s = weak.lock();
            return s && !s->disposed_ && s->nodeSelectionRevision_ == revision &&
                   s->connectionIntentGeneration() == intentAfter;
        };
        async::spawn("VpnNotifier", adoptInCatalog(catalog, *key, isCurrent));
        co_return;
    }
    try {
        co_await buildRef_.future(subscription::subscriptionNotifierProvider);
        // The load may take long. If the user or another status began an intent meanwhile, this
        // report is out of date.
        if (disposed_ || connectionIntentGeneration() != intent) co_return;
        std::weak_ptr<VpnNotifier> weak = self;
        subscription::SubscriptionNotifier::CurrencyTest isCurrent = [weak, revision, intent]() {
            auto s = weak.lock();
            return s && !s->disposed_ && s->nodeSelectionRevision_ == revision &&
                   s->connectionIntentGeneration() == intent;
        };
        const subscription::ProxyNodePtr node = co_await catalog->adoptActiveNodeKey(*key, isCurrent);
        if (disposed_ || nodeSelectionRevision_ != revision ||
            connectionIntentGeneration() != intent || !node) {
            co_return;
        }
        const bool began = applyActiveNodeFromStatus(status, *key, node);
        // Only a takeover is replayed: the first handling judged the status under the previous
        // intent, while a node that merely became known needs no second pass.
        if (began && replayExternalTakeover) handleStatusChangedAfterAdoption(status);
    } catch (...) {
    }
}

// Brings the catalog's selection into line after the notifier has already applied the node, so a
// failure here is dropped without undoing anything. The owned catalog pointer and key last through
// the wait.
QCoro::Task<void> VpnNotifier::adoptInCatalog(
    std::shared_ptr<subscription::SubscriptionNotifier> catalog, std::string key,
    std::function<bool()> isCurrent) {
    try {
        co_await catalog->adoptActiveNodeKey(std::move(key), std::move(isCurrent));
    } catch (...) {
    }
}

// Stores the node and answers whether a takeover began. With A active, a connected status for B
// begins one; a second status for A does not, unless a stop was requested or a recovery is under
// way.
bool VpnNotifier::applyActiveNodeFromStatus(const VpnStatusPtr& status, const std::string& key,
                                            subscription::ProxyNodePtr node) {
    const bool progress =
        status->state == VpnState::connecting || status->state == VpnState::connected;
    const bool differs = !activeNode_ || subscription::nodeKey(*activeNode_) != key;
    const subscription::ProxyNodePtr& target = epochs().targetNode();
    // A start-up check or a restart aimed at this very key explains the status, so it is not
    // mistaken for someone else's tunnel.
    const bool ours = (startupVerificationActive_ || isReconnecting_) && target &&
                      subscription::nodeKey(*target) == key;
    const bool began = progress && !ours && (differs || stopRequested_ || epochs().recovering());
    if (began) {
        // Someone else took the tunnel over: a new intent for the node it serves, which never
        // counts as verified until the observed-connected verification says so.
        reconnectTimer_.reset();
        endStartupVerification();
        epochs().beginIntent(node);
        // Without this link and account, a later restart of the node passes no account id, because
        // nobody here asked for the connection.
        nodeIntentEpoch_.reset();
        intentAccountId_.reset();
        stopRequested_ = false;
        hasVerifiedConnection_ = false;
        isReconnecting_ = false;
        // The status's own time, not the time of handling. It is also what a native stop marker is
        // compared with, so a stop made before the takeover does not count against it.
        activeNodeSince_ = status->timestamp;
    }
    // Set for terminal statuses as well, so the node stays known without an intent being started.
    activeNode_ = std::move(node);
    return began;
}

// ---------------------------------------------------------- verified and observed connected

void VpnNotifier::recordVerifiedConnected() {
    // Does the bookkeeping of a proven connection; callers must have verified the session first,
    // and they publish it themselves. A frozen Windows session or a demanded explicit retry keeps
    // its state.
    if (windowsFrozen() || explicitRetryRequired_) return;
    clearWindowsDiagnosticError();
    if (startLease_) startLease_->confirmed = true;
    reconnectTimer_.reset();
    epochs().endRecovery();
    verifiedAt_ = monotonicNow();
    hasVerifiedConnection_ = true;
    reconnectAttempts_ = 0;
    healthFailureGate_.recordSuccess();
    isReconnecting_ = false;
    startHealthMonitor();
}

// The three fields describe one waiting request and must be cleared together; the follow-up check
// compares the session and requires the activity to be present.
void VpnNotifier::clearPendingObservedStatus() {
    pendingObservedStatus_.reset();
    pendingObservedSession_.reset();
    pendingObservedActivity_.reset();
}

void VpnNotifier::requestObservedConnectedVerification(VpnStatusPtr status) {
    // While recovering on Android, the reconnect cycle does the probing, and a second verification
    // would compete with it.
    if (isAndroid_ && epochs().recovering()) return;
    const std::uint64_t session = sessionGeneration();
    const std::uint64_t activity = appActivityGate_.generation;
    if (observedVerificationRunning_) {
        // One check runs and at most one waits, told apart by session and activity. With (5,1)
        // running, another (5,1) is dropped, (6,1) waits, a second (6,1) adds nothing and (7,1)
        // replaces the waiting one.
        const bool sameAsRunning =
            observedVerificationSession_ == session && observedVerificationActivity_ == activity;
        const bool sameAsPending =
            pendingObservedSession_ == session && pendingObservedActivity_ == activity;
        if (!sameAsRunning && !sameAsPending) {
            pendingObservedStatus_ = std::move(status);
            pendingObservedSession_ = session;
            pendingObservedActivity_ = activity;
        }
        return;
    }
    async::spawn("VpnNotifier", verifyObservedConnected(std::move(status), session, activity));
}

QCoro::Task<void> VpnNotifier::verifyObservedConnected(VpnStatusPtr status,
                                                       std::uint64_t session,
                                                       std::uint64_t activity) {
    auto self = this->self();
    // Set before the first wait, so that a status arriving during the check joins the queue
    // instead of starting a second one.
    observedVerificationRunning_ = true;
    observedVerificationSession_ = session;
    observedVerificationActivity_ = activity;
    std::optional<std::string> rejection;
    try {
        auto verifying =
            verifyNewlyConnectedTunnel(std::nullopt, {}, std::nullopt, kVerificationBudget);
        const InitialConnectivityResult result = co_await std::move(verifying);
        // After a session change the result is discarded in silence: no publication and no
        // rejection.
        if (!disposed_ && !startupVerificationActive_ && sessionGeneration() == session) {
            if (startupAdmitted(result) && !explicitRetryRequired_) {
                markCurrentSessionVerified();
                recordVerifiedConnected();
                publish(status);
            } else if (result.status && (isTerminalState(result.status->state) ||
                                         result.status->state == VpnState::disconnecting)) {
                // The tunnel ended or is ending by itself, so its status goes through the ordinary
                // intake, which can recover a verified session, and there is nothing left to
                // reject.
                onStatusChanged(result.status);
            } else {
                std::optional<std::string> code;
                if (result.status) code = result.status->errorMessage;
                rejection = failureMessage(code);
            }
        }
    } catch (const std::exception& error) {
        rejection = isWindows_ ? failureText(std::current_exception()) : std::string(error.what());
    }
    // Handled after the try because C++ does not allow co_await inside a catch block; the handler
    // above only stores the text.
    if (rejection) {
        try {
            co_await rejectObservedConnected(session, *rejection);
        } catch (...) {
        }
    }
    // Cleared before the waiting request is looked at. Otherwise
    // requestObservedConnectedVerification would take this check for a running one and merely
    // queue the status again.
    observedVerificationRunning_ = false;
    observedVerificationSession_.reset();
    observedVerificationActivity_.reset();
    const VpnStatusPtr pending = pendingObservedStatus_;
    const std::optional<std::uint64_t> pendingSession = pendingObservedSession_;
    const std::optional<std::uint64_t> pendingActivity = pendingObservedActivity_;
    clearPendingObservedStatus();
    // The waiting status is used only if its session is still the current one and has not been
    // proven by another path. The new request then takes the activity generation of that moment.
    if (!disposed_ && !startupVerificationActive_ && pending &&
        pendingSession == sessionGeneration() && pendingActivity && !isCurrentSessionVerified()) {
        requestObservedConnectedVerification(pending);
    }
}

QCoro::Task<void> VpnNotifier::rejectObservedConnected(std::uint64_t session,
                                                       std::string message) {
    auto self = this->self();
    if (disposed_ || startupVerificationActive_ || sessionGeneration() != session) co_return;
    // Worked out before the stop, because the statuses that the stop provokes can change these
    // fields while it is awaited.
    const bool recoverable =
        automaticRecoveryAllowed() && !stopRequested_ && activeNode_ && hasVerifiedConnection_;
    const std::uint64_t intent = connectionIntentGeneration();
    lifecycleDiagnostics().decide("startup_failed");
    try {
        VpnDisconnectRequest request;
        // The Android native side is told why its session is stopped.
        if (isAndroid_) request.cause = "startup_failed";
        if (auto context = lifecycleDiagnostics().nativeContext("startup_failed")) {
            request.lifecycleDiagnosticContext = std::move(*context);
        }
        auto stopping = bridge_->disconnect(std::move(request));
        // The wait is bounded and a failure is ignored: the status read that follows, not this
        // call, tells what became of the tunnel.
        co_await async::withTimeout(*clock_, kStartupStopLimit, std::move(stopping));
    } catch (...) {
    }
    const auto owned = [&]() {
        return !disposed_ && automaticRecoveryAllowed() && !stopRequested_ &&
               connectionIntentGeneration() == intent && !startupVerificationActive_;
    };
    // Ownership is tested after each wait. A new intent, a stop or a start-up check that came in
    // between decides what is shown from then on.
    if (!owned()) co_return;
    VpnStatusPtr status;
    try {
        auto reading = bridge_->getStatus();
        status = safeStatus(
            co_await async::withTimeout(*clock_, kRejectStatusReadLimit, std::move(reading)));
    } catch (...) {
    }
    if (!owned()) co_return;
    // The native side is already connecting again; its next status will be handled on its own, and
    // an error now would contradict it.
    if (status && status->state == VpnState::connecting) co_return;
    if (status && status->state == VpnState::connected && !isCurrentSessionVerified()) {
        // The native side kept or restored the tunnel: it is verified anew.
        requestObservedConnectedVerification(status);
        co_return;
    }
    if (recoverable && automaticRecoveryAllowed()) {
        // A recovery already under way, perhaps begun by the drop this stop caused, has shown its
        // loss and needs no second one.
        if (!epochs().recovering()) {
            invalidateVerifiedSession();
            surfaceConnectivityLoss(activeNode_, message);
            scheduleReconnect();
        }
        co_return;
    }
    // A session that was never verified gets a plain error and no automatic retry.
    invalidateVerifiedSession();
    publish(makeStatus(VpnState::error, std::nullopt, failureMessage(message)));
}

// ---------------------------------------------------------------------------- start-up check

QCoro::Task<VpnStatusPtr> VpnNotifier::verifyStartupConnected(VpnStatusPtr status,
                                                              std::uint64_t startupEpoch) {
    // Proves a tunnel that was already connected at start-up, and returns the status to show
    // instead of publishing it. If another attempt took over meanwhile, the answer is what is
    // published now, with the given status as a last resort.
    auto self = this->self();
    const std::uint64_t session = sessionGeneration();
    const std::uint64_t intent = connectionIntentGeneration();
    VpnStatusPtr answer;
    std::optional<std::string> failure;
    bool failed = false;
    try {
        auto verifying =
            verifyNewlyConnectedTunnel(std::nullopt, {}, startupEpoch, kVerificationBudget);
        const InitialConnectivityResult result = co_await std::move(verifying);
        if (isCurrentStartupAttempt(intent, startupEpoch)) {
            // A good probe is not enough: a terminal status noted by the gate, or a changed
            // session, means that the tunnel it measured is gone.
            if (startupAdmitted(result) && !startupVerificationGate_.terminalStatus() &&
                sessionGeneration() == session) {
                clearWindowsDiagnosticError();
                markCurrentSessionVerified();
                recordVerifiedConnected();
                answer = status;
            } else {
                // The terminal status seen during the check explains the failure best, so its
                // message comes before the one in the result.
                const VpnStatusPtr terminal = startupVerificationGate_.terminalStatus();
                std::optional<std::string> code = terminal ? terminal->errorMessage : std::nullopt;
                if (!code && result.status) code = result.status->errorMessage;
                failure = failureMessage(code);
                failed = true;
            }
        } else {
            answer = published() ? published() : (result.status ? result.status : status);
        }
    } catch (const std::exception& error) {
        if (!isCurrentStartupAttempt(intent, startupEpoch)) {
            answer = published() ? published() : status;
        } else {
            failure = isWindows_ ? failureText(std::current_exception()) : std::string(error.what());
            failed = true;
        }
    }
    if (failed) {
        // A tunnel that cannot be proven is stopped; what failed is published as the error.
        try {
            VpnDisconnectRequest bare;
            auto stopping = bridge_->disconnect(bare);
            co_await async::withTimeout(*clock_, kStartupStopLimit, std::move(stopping));
        } catch (...) {
        }
        // Tested again after the stop, which may take up to its limit; an attempt begun in that
        // time must not be covered by this error.
        if (isCurrentStartupAttempt(intent, startupEpoch)) {
            invalidateVerifiedSession();
            answer = makeStatus(VpnState::error, std::nullopt, failure);
        } else {
            answer = published() ? published() : status;
        }
    }
    // Ends the verification by epoch and after the bookkeeping above, so native events are only
    // observed until the answer is settled.
    endStartupVerification(startupEpoch);
    co_return answer;
}

// Offers a new connection after start-up if the rules allow it. The token is taken now, so
// anything that moves the epochs before the task gets to connecting cancels it.
void VpnNotifier::scheduleStartupRecovery() {
    if (!automaticRecoveryAllowed()) return;
    const VpnOperationToken token = epochs().snapshot();
    async::spawn("VpnNotifier", startupRecovery(self(), token));
}

QCoro::Task<void> VpnNotifier::startupRecovery(std::weak_ptr<VpnNotifier> weak,
                                               VpnOperationToken token) {
    auto s = weak.lock();
    if (!s) co_return;
    // A zero sleep gives control back first, letting the caller finish its own work before a
    // connection begins.
    co_await async::sleep(*s->clock_, async::Duration::zero());
    try {
        subscription::ProxyNodePtr target = co_await s->selectedConnectTarget();
        // Choosing the target may wait, so the stop request, the permission and the token are all
        // tested again before connecting.
        if (target && !s->stopRequested_ && s->automaticRecoveryAllowed() &&
            s->epochs().isCurrent(token)) {
            co_await s->connectExplicitly(std::move(target), false);
        }
    } catch (...) {
    }
}

void VpnNotifier::handleAppLifecycleState(sys::LifecycleState state) {
    if (disposed_) return;
    // Coming back to the app checks a proxy session's listeners at once.
    if (state == sys::LifecycleState::Resumed && isMacProxy() && macProxyHealthMonitor_ &&
        macProxyHealthMonitor_->isRunning()) {
        async::spawn("VpnNotifier",
                     macProxyHealthMonitor_->checkNow(MacProxyHealthCheckTrigger::appResume));
    }
    handleAndroidLifecycle(state);
    handleIOSLifecycle(state);
}

}  // namespace zorv::vpn
