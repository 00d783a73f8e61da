// The road from a tap (or a screen's node choice, or an automatic start) to a native session
// handed to verification: toggle, the connect request and the start pipeline.

#include <QDebug>
#include <utility>

#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/shortcuts/zorv_shortcut_bridge.h"
#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/config/config_pre_resolver.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "client/features/vpn/providers/secure_dns_providers.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/network/check_endpoint_override.h"
#include "client/shared/network/geo_detector.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

// Takes a connect request through admission, the stop of whatever ran before, and a staged start
// that prepares the configuration, asks for permission, calls the native bridge and waits for
// connectivity. The work is done in coroutines, so state can change at an await; request ticket,
// intent epoch, operation token and startup epoch are compared again afterwards to detect that a
// run was overtaken. One deadline budget is shared by the stop and the start. A start lease exists
// from just before the native call and separates an attempt that can be dropped from one that
// needs a teardown. Exceptions from the stages lead to failConnect, which stops first and
// publishes afterwards.
const providers::Provider<std::shared_ptr<const storage::AssetStore>> vpnRuleFileAssetsProvider{
    "vpnRuleFileAssets", [](providers::Ref&) {
        return std::make_shared<const storage::AssetStore>(storage::AssetStore::fromEnvironment());
    }};

// The provided value is a function, not a decision, so each start that calls it resolves the
// region anew. The inner lambda captures nothing and keeps its detector in the coroutine frame, so
// nothing it uses can go away while the resolve is suspended.
const providers::Provider<VpnConfigRegionDecision> vpnConfigRegionDecisionProvider{
    "vpnConfigRegionDecision", [](providers::Ref&) -> VpnConfigRegionDecision {
        return []() -> QCoro::Task<GeoDecision> {
            GeoDetector detector;
            co_return co_await detector.resolveForConfig();
        };
    }};

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;

}  // namespace

// ---------------------------------------------------------------------------------- toggle

QCoro::Task<void> VpnNotifier::toggle(std::optional<QString> operationId) {
    // The strong reference lives in the coroutine frame and keeps the notifier alive across the
    // awaits below, even if its other holders let go meanwhile.
    auto self = this->self();
    // A controller whose start-up read failed gets another start-up on the next tap.
    if (buildFailed_ && !built_) {
        // This tap only asks for the rebuild and does not go on to connect.
        if (buildRef_.mounted()) buildRef_.invalidateSelf();
        co_return;
    }
    recordVpnObservation("user_action.toggle", "received", "app_api");
    if (windowsFrozen()) co_return;

    const VpnStatusPtr current = published();
    // In macOS proxy mode, while an explicit retry is demanded, a tap repeats the cleanup instead
    // of starting. A missing status, or one that does not say the native side has stopped, counts
    // as still running.
    if (isMacProxy() && explicitRetryRequired_ && (!current || current->nativeStopped != true)) {
        co_await retryMacProxyCleanup();
        co_return;
    }
    // A tap while connecting normally does nothing, but here it cancels: on Android at any point
    // of connecting, on macOS only while the helper's authorisation is open, which
    // runConnectStages marks with this reason code. The branch must stay above the toggleOwner_
    // check, because the tap that began the connect may still be waiting and hold that owner.
    if (current && current->state == VpnState::connecting &&
        (isAndroid_ || (isMacOS_ && current->reasonCode == std::string("mac_proxy_authorizing")))) {
        if (cancellingAuthorization_) co_return;
        // Until the stop ends, this flag makes further taps return, both in this branch and at the
        // owner check below.
        cancellingAuthorization_ = true;
        publish(makeStatus(VpnState::disconnecting, current->serverName));
        std::exception_ptr failure;
        try {
            const QString cancel = QStringLiteral("cancel");
            co_await disconnectImpl(cancel);
        } catch (...) {
            // The error is kept and thrown again only after the flag is cleared. A flag left set
            // would make later taps return without doing anything.
            failure = std::current_exception();
        }
        cancellingAuthorization_ = false;
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    if (cancellingAuthorization_ || toggleOwner_) co_return;

    // Only the identity of this pointer matters, not its value. It travels with the connect
    // request, so code that ends the attempt early can compare pointers and release exactly this
    // tap.
    auto owner = std::make_shared<int>(0);
    toggleOwner_ = owner;
    // The id comes from the caller and ends up in diagnostics, so it is linked only when the
    // diagnostics check accepts it. A rejected id does not hold up the toggle, which simply goes
    // on unlinked.
    if (operationId &&
        DiagnosticService::isSafeData(json::Value{{"operationId", operationId->toStdString()}})) {
        operationLinkOwner_ = owner;
        uiOperationId_ = operationId;
    }
    std::exception_ptr failure;
    try {
        const VpnStatusPtr status = published();
        // Measured on the monotonic clock: a wall clock set back must not hold every tap.
        const bool debounced =
            lastTransitionSettledMonotonic_ &&
            monotonicNow() - *lastTransitionSettledMonotonic_ <
                std::chrono::duration_cast<async::Duration>(kToggleDebounce);
        // With no published status, during a transition, or within kToggleDebounce of the last
        // settled one, the tap does nothing. It still runs on to the code below that releases the
        // owner, so the next tap is not held back.
        if (!status || status->state == VpnState::connecting ||
            status->state == VpnState::disconnecting || debounced) {
            // nothing to do
        } else if (status->state == VpnState::connected) {
            // Published before the stop is awaited, so listeners see the transition while the
            // native side is still going down.
            publish(makeStatus(VpnState::disconnecting, status->serverName));
            const QString userStop = QStringLiteral("explicit_stop");
            co_await disconnectImpl(userStop);
        } else {
            // If the secure DNS state cannot be read, the flag stays false and the tap falls back
            // to the catalogue's selected node instead of failing.
            bool secureDns = false;
            try {
                secureDns = buildRef_.read(secureDnsActiveProvider);
            } catch (...) {
            }
            // Secure DNS goes before the selected node and uses the same connect path as a pseudo
            // node, which prepareStart later turns into a DNS-only document. When there is
            // neither, the node is null and nothing is started.
            subscription::ProxyNodePtr node =
                secureDns ? subscription::secureDnsPseudoNode() : selectedNode();
            if (node) co_await connectExplicitlyImpl(std::move(node), true, owner);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Compared before clearing: the connect may already have released this owner, and a later tap
    // may by now hold its own, which must stay.
    if (toggleOwner_ == owner) toggleOwner_.reset();
    if (operationLinkOwner_ == owner) {
        operationLinkOwner_.reset();
        uiOperationId_.reset();
    }
    if (failure) std::rethrow_exception(failure);
}

// Answers from what the provider holds at this moment, without waiting. A catalogue that has no
// value yet and a read that throws both give null, which toggle takes as nothing to connect.
// catalogSelection is the counterpart that waits.
subscription::ProxyNodePtr VpnNotifier::selectedNode() const {
    try {
        const auto value = buildRef_.read(subscription::subscriptionNotifierProvider);
        if (const subscription::SubscriptionState* catalog = value.valueOrNull()) {
            return catalog->selectedNode;
        }
    } catch (...) {
    }
    return nullptr;
}

// --------------------------------------------------------------------------- connect request

QCoro::Task<void> VpnNotifier::connectExplicitly(subscription::ProxyNodePtr node,
                                                 bool explicitIntent,
                                                 std::shared_ptr<const void> toggleOwner) {
    auto self = this->self();
    // The implementation dereferences the node without a check of its own, so null has to be
    // turned away here; toggle tests its node for the same reason.
    if (!node) co_return;
    // Like a stop, a connect asked for during the build waits for it.
    if (!built_) {
        const bool ready = co_await awaitBuilt();
        if (!ready) co_return;
    }
    co_await connectExplicitlyImpl(std::move(node), explicitIntent, std::move(toggleOwner));
}

// Runs one request from admission to its end: take a ticket, displace older attempts, check the
// account, wait for account cleanup, begin the intent, stop, start and settle the state. A newer
// call can overtake it at an await, and the newest ticket wins. The node must not be null and the
// notifier must be built, which connectExplicitly ensures for its callers.
QCoro::Task<void> VpnNotifier::connectExplicitlyImpl(subscription::ProxyNodePtr node,
                                                     bool explicitIntent,
                                                     std::shared_ptr<const void> toggleOwner) {
    auto self = this->self();
    if (explicitIntent) {
        // A user's own connect ends a running TUN repair and returns to the baseline profile. An
        // automatic recovery leaves both as they are.
        cancelTunRepair("new_user_intent");
        tunRepairProfile_ = TunRepairProfile::baseline;
    }
    recordVpnObservation("user_action.connect", "received", "app_api",
                         explicitIntent ? "explicit_connect" : "automatic_recovery");
    const VpnStatusPtr current = published();
    // The same rule as in toggle, repeated because connectExplicitly gets here without passing
    // through it. It applies to explicit requests only; automatic ones are held back by
    // automaticRecoveryAllowed below.
    if (explicitIntent && isMacProxy() && explicitRetryRequired_ &&
        (!current || current->nativeStopped != true)) {
        co_await retryMacProxyCleanup();
        co_return;
    }
    if (disposed_ || windowsFrozen()) co_return;
    if (!explicitIntent && !automaticRecoveryAllowed()) co_return;

    // The ticket of this request.
    const std::optional<auth::UserModel> account = currentAccount();
    const std::optional<QString> accountId =
        account ? std::optional<QString>(account->sid()) : std::nullopt;
    // The number is carried on by the active attempt and by the lease, so a later cleanup can tell
    // whose state it is about to clear. There is no await between here and the storing of the
    // ticket, so older tickets turn stale before any of them can run again.
    const std::uint64_t sequence = ++requestSequence_;
    auto ticket = std::make_shared<RequestTicket>();
    ticket->sequence = sequence;
    // Captured before the account barrier is awaited, so an intent begun during that wait makes
    // ticketIsCurrent fail and this request does not start over it.
    ticket->intentEpoch = epochs().snapshot().intentEpoch;
    ticket->accountId = accountId;
    ticket->toggleOwner = toggleOwner;
    latestRequest_ = ticket;
    revokeAndroidColdStartAuthorization();

    // An older attempt that has not reached the native host yet is taken over.
    if (activeRequestSequence_ && *activeRequestSequence_ != sequence &&
        startupVerificationActive_ && !nativeTeardown_.inFlight() && !startLease_) {
        // Clearing local state is enough in this case, since without a lease the older attempt has
        // not called the native connect, and no teardown is running. A held terminal status is
        // preferred to a plain disconnected so that it stays visible.
        endStartupVerification();
        invalidateVerifiedSession();
        // The older tap is released here, because its own coroutine may take a while to wind down
        // and would block new taps until then.
        if (toggleOwner_ == activeToggleOwner_) toggleOwner_.reset();
        publish(heldTerminalStatus_ ? heldTerminalStatus_ : makeStatus(VpnState::disconnected));
    }
    // An unverified native start of an older attempt is stopped.
    if (startLease_ && !startLease_->confirmed) {
        // Not awaited, so this request can go on to its account checks at once. A confirmed lease
        // is left alone here and is dealt with by the stop step further down.
        async::spawn("VpnNotifier", cleanupSupersededLease(startLease_));
    }

    std::exception_ptr failure;
    try {
        // Account checks and the account cleanup barrier.
        bool allowed = account && !accountBlocked(*account) &&
                       overageAllowsNode(*account, *node, clock_->wallNow());
        if (allowed) {
            auto coordinator = buildRef_.read(accountRuntimeCleanupCoordinatorProvider);
            const QString sid = *accountId;
            // The callback gets a weak reference so that it does not keep the notifier alive if it
            // is held longer than this call. Once the notifier is gone it answers that the ticket
            // is not current.
            std::weak_ptr<VpnNotifier> weak = self;
            const std::function<bool()> ticketCurrent = [weak, ticket]() {
                auto s = weak.lock();
                return s && s->ticketIsCurrent(ticket);
            };
            const std::function<QCoro::Task<bool>()> barrier = [coordinator, sid]() {
                return coordinator->ensureAppConnectReady(sid);
            };
            allowed = co_await waitForAccountRuntimeCleanupBarrier(ticketCurrent, barrier);
        }
        // Asked again because the barrier may have taken a while: a newer request, a stop or an
        // account change can have come in between. If so, the request goes straight to its end
        // without having begun an intent.
        if (allowed && ticketIsCurrent(ticket)) {
            // The budget is created only now, so the wait for account cleanup is not charged to
            // it. From here the stop and the start stages draw on the same time.
            auto deadline = std::make_shared<VpnConnectDeadline>(kConnectBudget, *clock_);
            const VpnStatusPtr previous = published();
            const VpnOperationToken token = beginExplicitNodeIntent(node);
            activeRequestSequence_ = sequence;
            activeToggleOwner_ = toggleOwner;
            intentAccountId_ = accountId;
            ticket->pending = false;
            explicitIntent_ = explicitIntent;
            explicitStartSessionId_ = explicitIntent ? macProxySessionId_ : std::nullopt;
            const std::uint64_t intentEpoch = token.intentEpoch;

            std::weak_ptr<VpnNotifier> weak = self;
            // Besides the ticket and the intent, this check needs the operation token, which
            // exists only after beginExplicitNodeIntent. The account is read afresh on each call,
            // so signing out, switching or being blocked during the stop or the start makes the
            // run stale.
            auto isCurrent = [weak, ticket, intentEpoch, token, accountId]() {
                auto s = weak.lock();
                if (!s || s->disposed_ || s->latestRequest_ != ticket) return false;
                if (!s->epochs().isIntentCurrent(intentEpoch) || !s->epochs().isCurrent(token))
                    return false;
                const auto now = s->currentAccount();
                return now && accountId && now->sid() == *accountId && !s->accountBlocked(*now);
            };
            if (previous && (previous->state == VpnState::connected ||
                             previous->state == VpnState::connecting ||
                             previous->state == VpnState::disconnecting)) {
                // The old session is shown as going down under its own server name, and loses its
                // verified mark before the stop is awaited.
                publish(makeStatus(VpnState::disconnecting, previous->serverName));
                hasVerifiedConnection_ = false;
                resetReconnectCounter();
            }
            // Stop whatever runs, then start.
            // Plain factories: each coroutine gets its arguments copied into its own frame.
            std::function<QCoro::Task<void>()> startStep = [self, node, token, accountId,
                                                            deadline]() {
                return self->connectNode(node, token, accountId, deadline);
            };
            // Whether the stop before the start was confirmed, for a request that went stale
            // meanwhile.
            auto stopConfirmed = std::make_shared<bool>(true);
            // stopConfirmed begins as true and is overwritten once the stop step runs. A request
            // that went stale before any stop was tried therefore ends as disconnected below, not
            // as a stop that failed.
            std::function<QCoro::Task<bool>()> stopStep = [self, deadline, intentEpoch,
                                                           stopConfirmed]() {
                return self->prestartTeardownNoting(deadline, intentEpoch, stopConfirmed);
            };
            const VpnTerminalStartResult result =
                co_await runVpnStartAfterTerminalTeardown(isCurrent, startStep, stopStep);
            // A stale run settles the status only if nobody else has taken over: its sequence is
            // still the active one, no lease exists, no teardown is running and the intent is
            // unchanged. Otherwise the newer request or the running cleanup is responsible for
            // what is published.
            if (result == VpnTerminalStartResult::stale && !disposed_ &&
                activeRequestSequence_ == sequence && !startLease_ && !nativeTeardown_.inFlight() &&
                epochs().isIntentCurrent(intentEpoch)) {
                endStartupVerification();
                if (toggleOwner_ == toggleOwner) toggleOwner_.reset();
                // Nothing runs any more only when the stop was confirmed: an unconfirmed one may
                // have left the native session up, which a plain disconnected would hide.
                if (heldTerminalStatus_) {
                    publish(heldTerminalStatus_);
                } else if (!*stopConfirmed) {
                    publish(makeStatus(VpnState::error, std::nullopt,
                                       failureMessage("disconnect_timeout")));
                } else {
                    publish(makeStatus(VpnState::disconnected));
                }
            } else if (result == VpnTerminalStartResult::nonTerminal && isCurrent()) {
                // Filled in field by field because this error must also say whether an explicit
                // retry is required, besides naming the server.
                VpnStatus fields;
                fields.state = VpnState::error;
                fields.serverName = node->label();
                fields.errorMessage = failureMessage("disconnect_timeout");
                fields.requiresExplicitRetry = explicitRetryRequired_;
                publish(VpnStatus::stamped(std::move(fields), *clock_));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // The end of the request, also after a failure.
    ticket->pending = false;
    // Only the newest request may end the intent, as an overtaken one would wipe its successor's
    // state. A lease or a running teardown also prevents it, because a native session might still
    // be up and must not be reported as disconnected.
    if (latestRequest_ == ticket) {
        explicitIntent_ = false;
        if (!activeAccountIsAuthorized() && !startLease_ && !nativeTeardown_.inFlight()) {
            endIntentQuietly();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Drops the intent locally without calling the native side, which is why the caller first makes
// sure that there is no lease and no teardown. Beginning an intent with a null node moves the
// epoch on, so callbacks of the ended one find themselves stale. The status is published last,
// when the fields it goes with are already settled.
void VpnNotifier::endIntentQuietly() {
    latestRequest_.reset();
    activeRequestSequence_.reset();
    epochs().beginIntent(nullptr);
    nodeIntentEpoch_.reset();
    intentAccountId_.reset();
    endStartupVerification();
    stopHealthMonitor();
    hasVerifiedConnection_ = false;
    stopRequested_ = true;
    if (!disposed_) publish(makeStatus(VpnState::disconnected));
}

// The stop is given the connect's own deadline, so the time it uses is no longer available to the
// start stages.
QCoro::Task<bool> VpnNotifier::prestartTeardown(std::shared_ptr<VpnConnectDeadline> deadline,
                                                std::uint64_t intentEpoch) {
    auto self = this->self();
    // The connect's own stop of whatever ran before it.
    if (isMacOS_) prestartTeardownIntent_ = intentEpoch;
    TeardownOptions options;
    options.diagnosticOwner = "app_prestart_cleanup";
    const bool stopped = co_await awaitSharedNativeTeardown(deadline, options);
    // Cleared only while it still holds this epoch, since a newer connect may have written its own
    // during the await. Where the field was not set, the empty optional does not match and nothing
    // happens.
    if (prestartTeardownIntent_ == intentEpoch) prestartTeardownIntent_.reset();
    co_return stopped;
}

// Leaves the outcome of the stop where the caller can read it even when the start helper reports
// nothing but stale. The flag goes to false before the await, so a stop that throws counts as
// unconfirmed.
QCoro::Task<bool> VpnNotifier::prestartTeardownNoting(
    std::shared_ptr<VpnConnectDeadline> deadline, std::uint64_t intentEpoch,
    std::shared_ptr<bool> confirmed) {
    auto self = this->self();
    *confirmed = false;
    const bool stopped = co_await prestartTeardown(std::move(deadline), intentEpoch);
    *confirmed = stopped;
    co_return stopped;
}

// Runs without an await, so no other coroutine on this thread can see the fields half changed. The
// reconnect timer and the watchdog are dropped before the new epoch begins, so that neither fires
// for the previous node into the new intent.
VpnOperationToken VpnNotifier::beginExplicitNodeIntent(subscription::ProxyNodePtr node) {
    clearWindowsDiagnosticError();
    reconnectTimer_.reset();
    cancelExternalConnectingWatchdog();
    ++nodeSelectionRevision_;
    const VpnOperationToken token = epochs().beginIntent(node);
    nodeIntentEpoch_ = token.intentEpoch;
    clearVerifiedSessionBookkeeping();
    isReconnecting_ = false;
    stopRequested_ = false;
    hasVerifiedConnection_ = false;
    // The move empties the parameter, so this has to stay below beginIntent, which is still given
    // the node.
    activeNode_ = std::move(node);
    activeNodeSince_ = clock_->wallNow();
    stopHealthMonitor();
    return token;
}

// Pointer identity with latestRequest_ is what retires an older ticket; the epoch catches a new
// intent without a new request. The account is compared with the one noted when the ticket was
// taken, so a connect asked for under one account does not go on under another.
bool VpnNotifier::ticketIsCurrent(const std::shared_ptr<RequestTicket>& ticket) const {
    if (windowsFrozen() || disposed_ || ticket != latestRequest_) return false;
    if (!operationEpochs_ || !operationEpochs_->isIntentCurrent(ticket->intentEpoch)) return false;
    const auto account = currentAccount();
    const std::optional<QString> sid =
        account ? std::optional<QString>(account->sid()) : std::nullopt;
    if (sid != ticket->accountId) return false;
    // Two missing accounts pass the comparison above, because an empty optional equals an empty
    // optional. Being signed in is therefore demanded separately.
    return account && !accountBlocked(*account);
}

// Stops a native start whose request was overtaken, and settles the state only if no other attempt
// has claimed it meanwhile. The confirmed check leaves alone a session that was already verified
// as running.
QCoro::Task<void> VpnNotifier::cleanupSupersededLease(std::shared_ptr<StartLease> lease) {
    auto self = this->self();
    if (lease != startLease_ || lease->confirmed || windowsFrozen()) co_return;
    // Marked before the await, so that a native answer arriving during the stop is refused by
    // acceptExplicitStart and by the automatic branch in runConnectStages.
    lease->superseded = true;
    TeardownOptions options;
    options.cause = "superseded";
    options.diagnosticOwner = "app_superseded_cleanup";
    options.capturedLease = lease;
    // The stop has a budget of its own and so takes nothing from the time of the request that
    // replaced this one.
    auto budget = std::make_shared<VpnConnectDeadline>(kSupersededStopBudget, *clock_);
    const bool stopped = co_await awaitSharedNativeTeardown(budget, options);
    // After the await the state may belong to someone else. With a lease of request 7 and request
    // 8 already active, this returns and leaves the status to 8. If 7 is still the active sequence
    // and no lease is left, the newer request has not begun its intent, and the end is published
    // here.
    if (disposed_ || startLease_ || activeRequestSequence_ != lease->requestSequence) co_return;
    invalidateVerifiedSession();
    endStartupVerification();
    hasVerifiedConnection_ = false;
    verifiedAt_.reset();
    if (toggleOwner_ == lease->toggleOwner) toggleOwner_.reset();
    if (heldTerminalStatus_) {
        publish(heldTerminalStatus_);
    } else if (!stopped) {
        publish(makeStatus(VpnState::error, std::nullopt, failureMessage("disconnect_timeout")));
    } else {
        publish(makeStatus(VpnState::disconnected));
    }
}

// Ties the native start to the notifier only while its lease is the current one and the latest
// request is the one it was made for. Getting through lifts the demand for an explicit retry and
// forgets the held terminal status, so an overtaken start must be turned away. A lease without a
// sequence does not match either.
void VpnNotifier::acceptExplicitStart(const std::shared_ptr<StartLease>& lease) {
    if (lease != startLease_ || lease->superseded || !latestRequest_ ||
        std::optional<std::uint64_t>(latestRequest_->sequence) != lease->requestSequence) {
        return;
    }
    nativeStartId_ = lease->startId;
    explicitRetryRequired_ = false;
    heldTerminalStatus_.reset();
}

// Availability is asked first, so the stored selection is not waited for where secure DNS cannot
// be used.
QCoro::Task<bool> VpnNotifier::prefersSecureDns() {
    auto self = this->self();
    if (!buildRef_.read(secureDnsAvailableProvider)) co_return false;
    co_return co_await buildRef_.future(secureDnsSelectionProvider);
}

// Waits for the catalogue, where selectedNode takes only what is already there. An error from
// loading it is not caught here and reaches the caller. The result can be null when nothing is
// selected.
QCoro::Task<subscription::ProxyNodePtr> VpnNotifier::catalogSelection() {
    auto self = this->self();
    const subscription::SubscriptionState catalog =
        co_await buildRef_.future(subscription::subscriptionNotifierProvider);
    co_return catalog.selectedNode;
}

// Both choices are passed as factories, so neither starts before resolveAutoConnectTarget calls
// it. In contrast to toggle, this path waits for the providers instead of going by their present
// values.
QCoro::Task<subscription::ProxyNodePtr> VpnNotifier::selectedConnectTarget() {
    auto self = this->self();
    std::function<QCoro::Task<bool>()> prefer = [self]() { return self->prefersSecureDns(); };
    std::function<QCoro::Task<subscription::ProxyNodePtr>()> fallback = [self]() {
        return self->catalogSelection();
    };
    co_return co_await resolveAutoConnectTarget(prefer, fallback);
}

// --------------------------------------------------------------------------- start pipeline

void VpnNotifier::stageRecord(const Attempt& attempt, const std::string& stage,
                              const std::string& status,
                              std::optional<std::string> errorClass) const {
    // Recording must not decide the fate of a connect: without a recorder nothing is written, and
    // an exception thrown by the recorder is dropped.
    if (!attempt.recorder) return;
    VpnStageFields fields;
    fields.connectionId = attempt.connectionId;
    fields.errorClass = std::move(errorClass);
    fields.remainingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt.deadline->remaining())
            .count();
    // The two times do not add up to the budget. The stopwatch starts with the pipeline, after the
    // earlier stop has used part of the deadline, and it runs on during the authorisation prompt,
    // for which the deadline is not charged.
    fields.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt.stopwatch()).count();
    const json::Value data = buildVpnStageRecord(stage, status, fields);
    try {
        attempt.recorder(DiagnosticEvent::vpnStage, data);
    } catch (...) {
    }
}

// Sets up the Attempt, runs the stages and turns an exception from them into a native stop and a
// published failure. The Attempt is shared and not copied, because the failure path needs the
// deadline as the stages last left it.
QCoro::Task<void> VpnNotifier::connectNode(subscription::ProxyNodePtr node, VpnOperationToken token,
                                           std::optional<QString> accountId,
                                           std::shared_ptr<VpnConnectDeadline> deadline) {
    auto self = this->self();
    auto attempt = std::make_shared<Attempt>();
    attempt->node = node;
    attempt->token = token;
    attempt->accountId = accountId;
    attempt->deadline = deadline;

    attempt->connectionId = DiagnosticService::newId();
    connectionId_ = attempt->connectionId;
    const std::optional<std::string> mode = currentMode();
    // Android and iOS are recorded as tun whatever the mode says; elsewhere a mode that is not
    // known yet is recorded as unknown.
    std::string lifecycleMode =
        isAndroid_ || isIOS_ ? std::string("tun") : mode.value_or("unknown");
    lifecycleDiagnostics().beginConnection(attempt->connectionId, lifecycleMode, token.recovering);
    preparedConfigSnapshot_.reset();
    connectionIntentEpoch_ = connectionIntentGeneration();
    DiagnosticService::instance().record(DiagnosticEvent::vpnStage,
                                         json::Value{{"stage", "attempt.snapshot"},
                                                     {"status", "observed"},
                                                     {"source", "app"},
                                                     {"connectionId", attempt->connectionId},
                                                     {"buildSourceId", "unavailable"}});
    attempt->stopwatch = VpnConnectDeadline::startMonotonicClock(*clock_);
    attempt->recorder = captureRecorder();
    try {
        attempt->recorder(DiagnosticEvent::vpnStage,
                          buildSelectedNodeDiagnosticData(*node, attempt->connectionId, mode));
    } catch (...) {
    }
    qInfo("[BuildMarker] connect_start");
    attempt->intentEpoch = token.intentEpoch;
    // The stop before this start was awaited, so a newer request may already be in charge. Leaving
    // here keeps this attempt from publishing connecting over it.
    if (!operationOwnsLatestRequest(token) || !epochs().isCurrentForRecovery(token)) {
        qInfo("[VpnConnectCancelled] stale_attempt");
        co_return;
    }
    // The reconnect counter is forgiven only when the last verification lies at least
    // kReconnectCounterReset back. A recovery does not clear it, as that would wipe the count in
    // the middle of a series of retries.
    if (verifiedAt_ && monotonicNow() - *verifiedAt_ >= kReconnectCounterReset &&
        !token.recovering) {
        resetReconnectCounter();
    }
    // Binds the tap's id to this connection only if the tap that brought the id also started this
    // attempt. The first test is needed because an automatic start has no owner, and two null
    // pointers would otherwise count as a match.
    if (operationLinkOwner_ && operationLinkOwner_ == activeToggleOwner_) {
        VpnStageFields link;
        link.source = "app_api";
        link.connectionId = attempt->connectionId;
        if (uiOperationId_) link.operationId = uiOperationId_->toStdString();
        recordVpnObservation("user_action.ui_link", "bound", std::move(link));
    }
    beginWindowsDiagnosticAttempt();
    // A reconnect leaves the status that is already published in place.
    if (!isReconnecting_) publish(makeStatus(VpnState::connecting, node->label()));
    // Must be set before runConnectStages is called, which copies the epoch at its start and
    // measures itself against it from then on.
    attempt->startupEpoch = beginStartupVerification();

    // Passed by reference and moved on by runConnectStages, so after an exception it names the
    // stage that failed. It lives in this frame, which stays suspended until that coroutine has
    // ended.
    std::string stage = "config-preparation";
    std::exception_ptr failure;
    try {
        co_await runConnectStages(attempt, stage);
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the exception is stored and the
        // cleanup is awaited further down.
        failure = std::current_exception();
    }
    // A return without an exception does not mean that a session is up: an overtaken run and a
    // refused permission end this way too, and need no failure handling here.
    if (!failure) co_return;

    // A failed stage stops the native side and publishes the failure.
    const bool timedOut = isTimeoutError(failure);
    const std::string errorClass = timedOut ? "timeout" : "connect_failure";
    if (isCurrentStartupAttempt(attempt->intentEpoch, attempt->startupEpoch, attempt->token)) {
        recordFirstObservedError("app_connect", stage, errorClass, attempt->connectionId,
                                 attempt->intentEpoch, std::nullopt, attempt->recorder);
    }
    stageRecord(*attempt, stage, "failed", errorClass);
    qInfo("[VpnConnectFailure] stage_failed");
    // A native start that failed may have left a terminal status that only a retry clears.
    const async::Duration left = attempt->deadline->remaining();
    // Reads the terminal status for the shorter of the remaining time and
    // kAndroidTerminalReadLimit. When the deadline is spent the read is skipped here, and
    // failConnect still makes one after its stop.
    if (isAndroid_ && left > async::Duration::zero() &&
        isCurrentStartupAttempt(attempt->intentEpoch, attempt->startupEpoch, attempt->token)) {
        std::weak_ptr<VpnNotifier> weak = self;
        const std::function<bool()> stillCurrent = [weak, attempt]() {
            auto s = weak.lock();
            return s && s->isCurrentStartupAttempt(attempt->intentEpoch, attempt->startupEpoch,
                                                   attempt->token);
        };
        co_await offerNativeTerminalAfterFailure(
            std::min<async::Duration>(
                left, std::chrono::duration_cast<async::Duration>(kAndroidTerminalReadLimit)),
            stillCurrent);
    }
    FailOptions options;
    // A timeout makes failConnect treat the attempt as expired even with budget left, as can
    // happen when a single step runs into its own smaller limit.
    options.terminalTimeout = timedOut;
    options.failureOwner = "app_connect";
    options.failureCause = "connect_stage_failed";
    // The failure's own text (under the Windows identity its safe code) becomes the published
    // errorMessage and nothing else: no screen shows free text and no log carries it.
    const std::string text = failureText(failure);
    co_await failConnect(text, attempt, options);
}

// Goes through config-preparation, native-prepare, native-connect and verification in that order.
// Errors are thrown with the stage argument naming the place, while an overtaken run returns
// quietly after an await. It must be awaited by a caller that keeps the stage string alive.
QCoro::Task<void> VpnNotifier::runConnectStages(std::shared_ptr<Attempt> attempt,
                                                std::string& stage) {
    auto self = this->self();
    std::weak_ptr<VpnNotifier> weak = self;
    const std::uint64_t intentEpoch = attempt->intentEpoch;
    const std::uint64_t startupEpoch = attempt->startupEpoch;
    const VpnOperationToken token = attempt->token;
    auto isCurrent = [weak, intentEpoch, startupEpoch, token]() {
        auto s = weak.lock();
        return s && s->isCurrentStartupAttempt(intentEpoch, startupEpoch, token);
    };
    const subscription::ProxyNodePtr node = attempt->node;

    // Stage "config-preparation".
    stageRecord(*attempt, stage, "started");
    std::optional<std::string> modeAtStart;
    // Only an explicit macOS start waits for the mode. In other cases modeAtStart stays empty, so
    // proxyAuthorization below is false and the prompt is charged to the deadline as usual.
    if (isMacOS_ && explicitIntent_ && !token.recovering) {
        modeAtStart = co_await attempt->deadline->wait(buildRef_.future(vpnModeProvider));
    }
    const VpnPreparedStart prepared = co_await prepareStart(attempt, isCurrent);
    if (!isCurrent()) {
        qInfo("[VpnConnectCancelled] stale_attempt");
        co_return;
    }
    try {
        auto snapshot = PreparedConfigDiagnosticSnapshot::fromConfig(prepared.configJson,
                                                                     attempt->connectionId);
        attempt->recorder(diagnostics::DiagnosticEvent::vpnStage, snapshot.data());
        for (const json::Value& event : snapshot.dnsTransportEvents()) {
            attempt->recorder(diagnostics::DiagnosticEvent::dnsResolve, event);
        }
        // Stored only after its events were recorded. An exception on the way leaves the field
        // empty, as connectNode had reset it, and the start goes on regardless.
        preparedConfigSnapshot_ = std::move(snapshot);
    } catch (...) {
    }
    stageRecord(*attempt, stage, "complete");

    // Stage "native-prepare": the permission, and in proxy mode the helper's authorisation.
    stage = "native-prepare";
    stageRecord(*attempt, stage, "started");
    const l10n::AppLocale locale = buildRef_.read(l10n::localeProvider);
    VpnPermissionPrompt prompt{
        l10n::S::of(locale, QStringLiteral("helper_prompt_title")).toStdString(),
        l10n::S::of(locale, QStringLiteral("helper_prompt_body")).toStdString(),
        l10n::S::of(locale, QStringLiteral("helper_prompt_continue")).toStdString(),
        l10n::S::of(locale, QStringLiteral("helper_prompt_cancel")).toStdString()};
    const bool proxyAuthorization = modeAtStart == std::string(kVpnModeProxy);
    bool granted = false;
    // The budget is checked before the prompt: with no time left no prompt is shown.
    const async::Duration left = attempt->deadline->remaining();
    if (left <= async::Duration::zero()) throw VpnConnectDeadlineExhaustedError();
    if (proxyAuthorization) {
        VpnStatus authorizing;
        authorizing.state = VpnState::connecting;
        authorizing.serverName = node->label();
        authorizing.activeMode = std::string(kVpnModeProxy);
        authorizing.reasonCode = std::string("mac_proxy_authorizing");
        // With this set to true, a tap during the prompt is not sent to retryMacProxyCleanup by
        // toggle, and the reason code then makes it a cancel.
        authorizing.nativeStopped = true;
        publish(VpnStatus::stamped(std::move(authorizing), *clock_));
        // The prompt may stay open as long as the user likes; that time is not charged.
        std::exception_ptr promptFailure;
        try {
            granted = co_await bridge_->prepare(prompt);
        } catch (...) {
            promptFailure = std::current_exception();
        }
        // The new deadline holds the time that was left before the prompt: with 20 s left and a
        // prompt open for a minute, the later stages still have 20 s. It is put in place before
        // the prompt's error is thrown again, so the failure path works with the same corrected
        // time.
        attempt->deadline = std::make_shared<VpnConnectDeadline>(left, *clock_);
        if (promptFailure) std::rethrow_exception(promptFailure);
    } else {
        granted = co_await attempt->deadline->wait(bridge_->prepare(prompt));
    }
    if (!isCurrent()) {
        qInfo("[VpnConnectCancelled] stale_attempt");
        co_return;
    }
    // The document was prepared for the mode at the start. If the mode was changed while the
    // prompt was open, the attempt is cancelled instead of starting with a document that no longer
    // fits.
    if (proxyAuthorization && currentMode() != modeAtStart) {
        const QString cancel = QStringLiteral("cancel");
        co_await disconnectImpl(cancel);
        co_return;
    }
    // A refusal is an answer and not an exception, so it is finished here without failConnect. No
    // native stop is needed, because the bridge's connect has not been called yet. During a
    // reconnect the refusal is recorded but no error status is published.
    if (!granted) {
        recordFirstObservedError("app_connect", "native-prepare", "permission_denied",
                                 attempt->connectionId, std::nullopt, std::nullopt,
                                 attempt->recorder);
        stageRecord(*attempt, stage, "failed", std::string("permission_denied"));
        qInfo("[VpnConnectFailure] permission_denied");
        endStartupVerification(startupEpoch);
        if (!isReconnecting_) {
            publish(makeStatus(VpnState::error, std::nullopt, failureMessage("permission_denied")));
        }
        co_return;
    }
    stageRecord(*attempt, stage, "complete");
    // Replaces the authorising status, so that on macOS a tap from now on is no longer taken as
    // cancelling the prompt.
    if (proxyAuthorization) publish(makeStatus(VpnState::connecting, node->label()));

    // Stage "native-connect".
    stage = "native-connect";
    nativeConnectRequestedMonotonic_ = monotonicNow();
    stageRecord(*attempt, stage, "started");
    attempt->nodeKey = iosNodeKey(*node);
    try {
        // This step can delay the start up to its own limit but cannot make it fail, since its
        // errors and timeouts are dropped. Whether the attempt is still current is checked right
        // after it.
        auto shortcuts = buildRef_.read(zorvShortcutBridgeProvider);
        if (shortcuts) {
            co_await attempt->deadline->wait(shortcuts->prepareForAppStart(isCurrent),
                                             kShortcutPreparationLimit);
        }
    } catch (...) {
    }
    if (!isCurrent()) co_return;

    // The lease is stored before the bridge is called, with no await in between. A newer request
    // that arrives while the native connect is pending therefore finds a lease to stop and does
    // not take the attempt for one that has not started.
    auto lease = std::make_shared<StartLease>();
    lease->startId = zorvShortcutUUIDv4().toStdString();
    lease->requestSequence = activeRequestSequence_;
    lease->toggleOwner = activeToggleOwner_;
    startLease_ = lease;
    androidLanHostToken_.reset();
    ++lanHostGeneration_;
    // Keeps the document together with the account, the intent and the start it belongs to.
    // Without an account the record is cleared, so that one from an earlier start does not linger.
    if (attempt->accountId) {
        lanHost_ =
            LanHostRecord{*attempt->accountId, prepared.configJson, intentEpoch, lease->startId};
    } else {
        lanHost_.reset();
    }
    VpnConnectRequest request;
    request.configJson = prepared.configJson;
    request.serverName = node->label();
    request.assetDir = prepared.assetDir.toStdString();
    request.serverIp = prepared.serverIp;
    request.lanHostToken = lease->startId;
    request.nodeKey = attempt->nodeKey;
    // Under the Android identity the start is an owned one: the native side confirms it by its
    // ids, and its statuses name the start they belong to.
    if (isAndroid_) {
        request.requestId = lease->startId;
        request.parentStartId = lease->startId;
        request.cause = explicitIntent_ ? "manual_connect" : "auto_recovery";
        if (attempt->accountId) request.lanAccountScope = attempt->accountId->toStdString();
    }
    if (auto context = lifecycleDiagnostics().nativeContext(
            token.recovering ? "automatic_recovery" : "unknown", true)) {
        request.lifecycleDiagnosticContext = std::move(*context);
    }
    // The shortcut step may have used up what was left, so the time is checked once more before
    // the native side is asked to start.
    if (attempt->deadline->remaining() <= async::Duration::zero()) {
        throw VpnConnectDeadlineExhaustedError();
    }
    co_await attempt->deadline->wait(bridge_->connect(std::move(request)), kNativeConnectLimit);
    if (!isCurrent()) co_return;
    // An explicit start also lifts the retry demand and the held terminal status through
    // acceptExplicitStart. An automatic one only takes over the start id and leaves both standing,
    // so a recovery cannot hide that the user has to act.
    if (explicitIntent_) {
        acceptExplicitStart(lease);
    } else if (lease == startLease_ && !lease->superseded) {
        nativeStartId_ = lease->startId;
    }
    stageRecord(*attempt, stage, "complete");

    // Stage "verification".
    stage = "verification";
    stageRecord(*attempt, stage, "started");
    co_await waitForConnectivity(attempt, prepared.configJson);
}

// Builds what the native start needs: the document, the asset directory and, where there is one,
// the server's address. The region comes first because the document depends on it. Being overtaken
// does not end the preparation; the caller checks for that when it returns, and running out of
// time surfaces as an exception.
QCoro::Task<VpnPreparedStart> VpnNotifier::prepareStart(std::shared_ptr<Attempt> attempt,
                                                        std::function<bool()> isCurrent) {
    auto self = this->self();
    const subscription::ProxyNodePtr node = attempt->node;
    const std::shared_ptr<VpnConnectDeadline> deadline = attempt->deadline;
    // An override stands in for the whole preparation, including the region and the rule files,
    // but still runs against the attempt's deadline.
    if (auto replacement = buildRef_.read(vpnStartPreparationOverrideProvider)) {
        co_return co_await deadline->wait((*replacement)(node, *deadline));
    }
    // The region the document is built for.
    auto decide = buildRef_.read(vpnConfigRegionDecisionProvider);
    const GeoDecision decision = co_await deadline->wait(decide());
    if (isCurrent()) {
        try {
            attempt->recorder(
                diagnostics::DiagnosticEvent::dnsResolve,
                json::Value{{"stage", "geo.config_policy"},
                            {"status", "selected"},
                            {"source", "app_geo"},
                            {"connectionId", attempt->connectionId},
                            {"target", std::string(wireName(decision.region))},
                            {"cause", std::string(wireName(decision.source))},
                            {"evidence",
                             decision.isFreshProbe ? "fresh_probe_result" : "stored_or_fallback"},
                            {"scope", "region_policy_not_vpn_verification"}});
        } catch (...) {
        }
    }
    // Without a known mode the document is built for tun: proxyMode becomes false, macosTunMode
    // therefore true, and the LAN resolvers are captured as well.
    const std::string mode = currentMode().value_or(kVpnModeTun);
    const bool proxyMode = mode == kVpnModeProxy;
    const bool macosTunMode = !proxyMode;
    // The rule files beside the core.
    if (deadline->remaining() <= async::Duration::zero()) throw VpnConnectDeadlineExhaustedError();
    const QString assetDir = buildRef_.read(vpnApplicationSupportDirProvider);
    co_await installVpnRuleFiles(assetDir, *buildRef_.read(vpnRuleFileAssetsProvider), *deadline);
    VpnConfigBuilder builder;
    // The DNS-only document is returned before the LAN capture and the pre-resolving, and its
    // server address stays empty.
    if (node->isSecureDnsPseudoNode()) {
        co_return VpnPreparedStart{builder.buildDnsOnly(decision.region), assetDir, std::nullopt};
    }
    // The LAN's resolvers: an empty capture keeps the last good one.
    std::vector<std::string> lanDns;
    if (macosTunMode) {
        std::vector<std::string> captured =
            captureLanDns(buildRef_.read(vpnResolvConfPathProvider));
        if (!captured.empty()) lanDnsServers_ = std::move(captured);
        lanDns = lanDnsServers_;
    }
    VpnConfigOptions options;
    options.proxyMode = proxyMode;
    options.macosTunMode = macosTunMode;
    options.lanDnsServers = std::move(lanDns);
    options.checkEndpoints = checkEndpointOverride();
    DnsResolveOptions resolveOptions;
    resolveOptions.connectionId = attempt->connectionId;
    resolveOptions.isCurrent = isCurrent;
    resolveOptions.recorder = attempt->recorder;
    std::string document = builder.build(*node, decision.region, options);
    const ConfigPreResolver resolver;
    std::string configJson = co_await deadline->wait(
        resolver.resolve(std::move(document), decision.region, std::move(resolveOptions)));
    // Taken from the resolved document, the same one that goes to the native side, and read before
    // that string is moved into the result.
    std::optional<std::string> serverIp = ConfigPreResolver::extractServerIp(configJson);
    co_return VpnPreparedStart{std::move(configJson), assetDir, std::move(serverIp)};
}

// ---------------------------------------------------------------------------------- failure

QCoro::Task<bool> VpnNotifier::failureTeardown(std::shared_ptr<Attempt> attempt, bool expired,
                                               std::uint64_t intentEpoch, VpnOperationToken token) {
    auto self = this->self();
    // An expired attempt has no time left in which a stop could be confirmed, so it gets a fresh
    // cleanup budget. Otherwise the stop has to fit into what remains of the attempt's own
    // deadline.
    auto deadline = expired ? std::make_shared<VpnConnectDeadline>(kExpiredFailureCleanup, *clock_)
                            : attempt->deadline;
    TeardownOptions stop;
    stop.cause = (expired && isAndroid_) ? "connect_timeout" : "cleanup";
    // failConnect compares the startup epoch once more after this stop, so the teardown is asked
    // to leave the startup state in place; otherwise the failure would go unpublished.
    stop.preserveStartup = true;
    stop.diagnosticOwner = "app_failure_cleanup";
    stop.diagnosticId = attempt->connectionId;
    stop.diagnosticRecorder = attempt->recorder;
    std::weak_ptr<VpnNotifier> weak = self;
    stop.isCurrent = [weak, intentEpoch, token]() {
        auto t = weak.lock();
        return t && !t->disposed_ && t->epochs().isIntentCurrent(intentEpoch) &&
               t->operationOwnsLatestRequest(token);
    };
    const bool stopped = co_await awaitSharedNativeTeardown(deadline, stop);
    // An unconfirmed stop is only logged by the caller; the failure is published anyway.
    if (!stopped) throw async::TimeoutError();
    co_return true;
}

// Ends a failed attempt in a fixed order: note the decision, halt the observers and the health
// monitor, stop the native side, then publish. An overtaken attempt leaves at the first check, so
// it neither stops nor reports anything for its successor.
QCoro::Task<void> VpnNotifier::failConnect(std::string message, std::shared_ptr<Attempt> attempt,
                                           FailOptions options) {
    auto self = this->self();
    const std::uint64_t intentEpoch = attempt->intentEpoch;
    const std::uint64_t startupEpoch = attempt->startupEpoch;
    const VpnOperationToken token = attempt->token;
    if (!isCurrentStartupAttempt(intentEpoch, startupEpoch, token)) co_return;
    const bool expired =
        options.terminalTimeout || attempt->deadline->remaining() <= async::Duration::zero();
    lifecycleDiagnostics().decide(expired ? "connect_timeout" : "startup_failed");
    VpnStageFields decision;
    decision.source = expired ? std::string("app_deadline") : options.failureOwner;
    decision.cause = expired ? std::string("deadline_exhausted") : options.failureCause;
    decision.connectionId = attempt->connectionId;
    decision.remainingMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(attempt->deadline->remaining())
            .count();
    recordVpnObservation("stop.decision", "requested", std::move(decision), attempt->recorder);
    cancelDiagnosticObservers("session_inactive");
    stopHealthMonitor();
    const std::string text = failureMessage(message);
    // Under the Windows identity the failure is the attempt's own from here on.
    if (isWindows_) windowsErrorCode_ = text;

    // Stop what may have started, within the attempt's time (15 s once it is spent).
    std::weak_ptr<VpnNotifier> weak = self;
    std::function<QCoro::Task<bool>()> teardown = [self, attempt, expired, intentEpoch, token]() {
        return self->failureTeardown(attempt, expired, intentEpoch, token);
    };
    // Matches the budget that failureTeardown chooses, so both work to the same length of time:
    // the fixed cleanup time when expired, or for example 8 s if the attempt has 8 s left.
    const async::Duration limit =
        expired ? std::chrono::duration_cast<async::Duration>(kExpiredFailureCleanup)
                : attempt->deadline->remaining();
    const std::function<void(std::exception_ptr)> onError = [](std::exception_ptr) {
        qInfo("[VpnNotifier] failed_start_cleanup_unconfirmed");
    };
    VpnStatusPtr result =
        co_await cleanupFailedConnect(teardown, text, isReconnecting_, onError, limit, *clock_);
    // A terminal status of the failed start replaces the failure's own.
    if (isAndroid_ && !disposed_ && operationOwnsLatestRequest(token)) {
        const std::function<bool()> stillOwned = [weak, token]() {
            auto s = weak.lock();
            return s && !s->disposed_ && s->operationOwnsLatestRequest(token);
        };
        const bool taken = co_await offerNativeTerminalAfterFailure(
            std::chrono::duration_cast<async::Duration>(kAndroidTerminalReadLimit), stillOwned);
        // The native status has been taken over at this point, and publishing the general failure
        // after it would cover it up.
        if (taken) co_return;
    }
    // Asked again because the stop and the terminal read were awaited since the first check, and a
    // newer attempt may have begun in that time.
    if (isCurrentStartupAttempt(intentEpoch, startupEpoch, token) &&
        endStartupVerification(startupEpoch)) {
        clearVerifiedSessionBookkeeping();
        // Without a result nothing is published and the verified marks stay, although the start-up
        // has been ended and its session bookkeeping cleared.
        if (result) {
            hasVerifiedConnection_ = false;
            verifiedAt_.reset();
            reconnectTimer_.reset();
            // While an explicit retry is required, the held terminal status goes before this
            // failure, so the reason for the retry is not lost.
            publish(explicitRetryRequired_ && heldTerminalStatus_ ? heldTerminalStatus_ : result);
        }
    }
}

}  // namespace zorv::vpn
