// The Android identity's branch of the session controller. There the native side owns the
// tunnel's life more than elsewhere: it restarts a session by itself after a cold start (and asks
// the app to authorise that recovery), stops it from the notification or the system settings,
// and reports terminal failures that only an explicit retry may clear. Every operation here
// acts only under the Android identity and does nothing under any other.

#include <QDebug>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_guarded_async.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

// A connecting status the native side started by itself is given this long when it names no
// time of its own, and never less than the floor.
constexpr auto kExternalConnectingFallback = std::chrono::seconds{45};
// A reported remainder of zero or less is raised to this, so the expiry check still runs from a
// timer and not inside the call that arms it.
constexpr auto kExternalConnectingFloor = std::chrono::milliseconds{1};
constexpr auto kExternalStatusReadLimit = std::chrono::seconds{15};
constexpr auto kExternalStopLimit = std::chrono::seconds{25};
constexpr auto kForegroundReadLimit = std::chrono::seconds{15};

// A stop the user made outside the app: from the notification or by revoking the VPN in the
// system settings, or a user stop the native side reports. A user stop while the app's own stop
// runs is that stop's echo and is left to it.
bool isDesiredOff(const VpnStatus& status, bool teardownRunning) {
    // A status without a cause compares as empty text and matches none of the causes below, so
    // ERR_NATIVE_STOP alone is not taken as the user's wish.
    const std::string cause = status.cause.value_or("");
    if (status.reasonCode == std::string("ERR_NATIVE_STOP"))
        return cause == "notification_stop" || cause == "revoke";
    if (status.reasonCode == std::string("ERR_USER_STOP"))
        return !teardownRunning &&
               (cause == "explicit_stop" || cause == "manual_stop" || cause == "user_stop");
    return false;
}

// The same intent: intent, recovery and node generations and the very same node (the session
// generation may move).
bool sameIntent(const VpnOperationToken& now, const VpnOperationToken& then) {
    return now.intentEpoch == then.intentEpoch && now.recoveryEpoch == then.recoveryEpoch &&
           now.nodeEpoch == then.nodeEpoch && now.targetNode == then.targetNode;
}

async::Duration millisFrom(std::int64_t ms) {
    return std::chrono::duration_cast<async::Duration>(std::chrono::milliseconds{ms});
}

// Arguments are taken by value because the coroutine runs on after its caller returns; the shared
// pointer keeps the bridge alive meanwhile. The reply is dropped, and done only tells whether the
// withdrawal got through. It must be completed on both paths, since runAndroidColdStartRecovery
// waits on its future without a time limit.
QCoro::Task<void> revokeColdStart(std::shared_ptr<VpnBridge> bridge, std::string startId,
                                  async::Completer<bool> done) {
    try {
        auto revoking = bridge->recoverColdStart(std::move(startId), false);
        co_await std::move(revoking);
        done.complete(true);
    } catch (...) {
        done.complete(false);
    }
}

}  // namespace

// ------------------------------------------------------------------------------- start ids

std::optional<std::string> VpnNotifier::nativeStartIdOf(const VpnStatus& status) {
    // The parent id wins because a status may answer a later request made for an earlier start:
    // with parentStartId "s1" and requestId "r2" it belongs to "s1". Empty ids count as absent,
    // and the callers treat an absent id as no evidence of a mismatch.
    if (status.parentStartId && !status.parentStartId->empty()) return status.parentStartId;
    if (status.requestId && !status.requestId->empty()) return status.requestId;
    return std::nullopt;
}

std::optional<std::string> VpnNotifier::currentAndroidStartId() const {
    // The lease takes precedence; the plain native id counts only while no lease is held.
    if (startLease_) return startLease_->startId;
    return nativeStartId_;
}

void VpnNotifier::recreateAndroidStartLease(const VpnStatusPtr& status) {
    // An early return here or below leaves an existing lease as it is. Only a connecting or
    // connected status with a usable start id replaces it.
    if (!isAndroid_ || !status || status->requiresExplicitRetry) return;
    if (status->state != VpnState::connected && status->state != VpnState::connecting) return;
    const std::optional<std::string> startId = nativeStartIdOf(*status);
    if (!startId) return;
    auto lease = std::make_shared<StartLease>();
    lease->startId = *startId;
    startLease_ = lease;
}

void VpnNotifier::addAndroidStopOwner(VpnDisconnectRequest& request,
                                      const std::optional<std::string>& startId) const {
    if (!isAndroid_) return;
    // The stop gets an id of its own, while the parent id names the start it ends. An id passed by
    // the caller wins over the current one; when neither is known, the parent stays empty.
    request.requestId = zorvShortcutUUIDv4().toStdString();
    request.parentStartId = startId ? startId : currentAndroidStartId();
}

// ------------------------------------------------------------------------ terminal statuses

bool VpnNotifier::consumeNativeTerminal(const VpnStatusPtr& status, bool publishIt) {
    // True means the status is dealt with and the caller must not process it further. False means
    // it is not terminal, or that it belongs to another start.
    if (!isAndroid_ || !status || !status->requiresExplicitRetry) return false;
    const std::optional<std::string> started = nativeStartIdOf(*status);
    const std::optional<std::string> current = currentAndroidStartId();
    // Both ids must be known to differ: a failure of "s1" is refused while "s2" is current, but a
    // failure without an id is accepted for whatever start is current.
    if (started && current && *started != *current) return false;
    // The same failure reported again is already held, and shown. One first held while a stop
    // ran was not shown: the stop's owner re-reads it to show it and end the session.
    if (explicitRetryRequired_ && heldTerminalStatus_ && published() == heldTerminalStatus_ &&
        nativeStartIdOf(*heldTerminalStatus_) == started &&
        heldTerminalStatus_->reasonCode == status->reasonCode &&
        heldTerminalStatus_->errorMessage == status->errorMessage) {
        return true;
    }
    // The state is forced to error, so the held copy shows as a failure whatever state the native
    // side put next to the retry flag.
    VpnStatusChanges failed;
    failed.state = VpnState::error;
    heldTerminalStatus_ = status->copyWith(failed);
    explicitRetryRequired_ = true;
    // A stop of ours that runs now publishes what it ends with.
    if (nativeTeardown_.inFlight()) return true;
    reconnectTimer_.reset();
    cancelExternalConnectingWatchdog();
    stopHealthMonitor();
    invalidateVerifiedSession();
    epochs().endRecovery();
    isReconnecting_ = false;
    endStartupVerification();
    if (!(latestRequest_ && latestRequest_->pending)) toggleOwner_.reset();
    if (publishIt && !disposed_) publish(heldTerminalStatus_);
    return true;
}

// For callers about to report a failure of their own: it reads the native status once and lets a
// terminal one take precedence. True means the terminal status was taken, so the caller should not
// publish its own error. A failed or late read, or a limit of zero or less, gives false.
QCoro::Task<bool> VpnNotifier::offerNativeTerminalAfterFailure(async::Duration limit,
                                                                std::function<bool()> isCurrent) {
    // The local reference keeps the notifier alive while the coroutine is suspended; disposal can
    // still happen, hence the disposed_ test after the wait.
    auto self = this->self();
    if (!isAndroid_ || disposed_ || !bridge_ || limit <= async::Duration::zero()) co_return false;
    VpnStatusPtr status;
    try {
        auto reading = bridge_->getStatus();
        status = safeStatus(co_await async::withTimeout(*clock_, limit, std::move(reading)));
    } catch (...) {
        co_return false;
    }
    // The order matters: consumeNativeTerminal changes state, so it may run only after the
    // caller's isCurrent has confirmed that the awaited reply still concerns it.
    co_return status && !disposed_ && isCurrent() && consumeNativeTerminal(status);
}

bool VpnNotifier::consumeNativeDesiredOff(const VpnStatusPtr& status, bool publishIt) {
    if (!isAndroid_ || !status) return false;
    if (!isDesiredOff(*status, nativeTeardown_.inFlight())) return false;
    const std::optional<std::string> started = nativeStartIdOf(*status);
    const std::optional<std::string> current = currentAndroidStartId();
    if (started && current && *started != *current) return false;
    // Dropped even when the stop turns out to be a repeat, so scheduleAndroidColdStartRecovery has
    // no start left to authorise.
    coldStartStatus_.reset();
    // The marker identifies one stop: request "r7" with cause "revoke" gives "r7|revoke". The
    // start id stands in when there is no request id, so the same report arriving twice does not
    // end an intent begun in between.
    std::string marker = status->requestId ? *status->requestId : started.value_or("");
    marker += "|" + status->cause.value_or("");
    VpnStatusChanges calm;
    calm.isRecovering = false;
    if (androidDesiredOffId_ == marker) {
        // The stop was taken already; it is only shown again while nothing newer is asked for.
        if (publishIt && !disposed_ && stopRequested_ && !(latestRequest_ && latestRequest_->pending))
            publish(status->copyWith(calm));
        return true;
    }
    androidDesiredOffId_ = marker;
    // The user ended the session outside the app: the intent ends here, nothing recovers it.
    latestRequest_.reset();
    activeRequestSequence_.reset();
    // An intent without a node replaces the old one, so a token taken earlier no longer passes
    // sameIntent and the waits that check it stop by themselves.
    epochs().beginIntent(nullptr);
    nodeIntentEpoch_.reset();
    clearVerifiedSessionBookkeeping();
    cancelExternalConnectingWatchdog();
    endStartupVerification();
    stopHealthMonitor();
    resetReconnectCounter();
    // Together with the cleared explicitIntent_ below, this makes consumeAndroidIntake swallow
    // late connecting or connected statuses, and it keeps cold-start recovery from being
    // scheduled.
    stopRequested_ = true;
    intentAccountId_.reset();
    hasVerifiedConnection_ = false;
    verifiedAt_.reset();
    explicitIntent_ = false;
    toggleOwner_.reset();
    startLease_.reset();
    if (publishIt && !disposed_) publish(status->copyWith(calm));
    return true;
}

// The intake's filter: statuses of another start, terminal and desired-off statuses, and what a
// stop or a held terminal status keeps away from the screen.
bool VpnNotifier::consumeAndroidIntake(const VpnStatusPtr& status) {
    // True means the status is swallowed and must not reach the ordinary handling. The status must
    // not be null here. The order of the checks counts, because the two consume calls also publish
    // and clean up.
    if (!isAndroid_) return false;
    const bool stopping = nativeTeardown_.inFlight();
    const std::optional<std::string> started = nativeStartIdOf(*status);
    const std::optional<std::string> current = currentAndroidStartId();
    // While a stop runs, a status of another start is not dropped here. It passes on to the checks
    // below, where both consume calls refuse a foreign id for themselves.
    if (started && current && *started != *current && !stopping) return true;
    if (consumeNativeTerminal(status) || consumeNativeDesiredOff(status)) return true;
    const bool progress =
        status->state == VpnState::connecting || status->state == VpnState::connected;
    // A start that was already under way may still report connected after the stop; showing it
    // would undo the stop on screen. An explicit intent lifts the block.
    if (stopRequested_ && !explicitIntent_ && progress) return true;
    // A held failure keeps other statuses off the screen until an explicit intent exists; a
    // running stop is let through so that its progress and end can be seen.
    return explicitRetryRequired_ && !explicitIntent_ && !stopping;
}

// ---------------------------------------------------------------------------- LAN host token

void VpnNotifier::captureAndroidLanHostToken(const VpnStatusPtr& status) {
    if (!isAndroid_ || !status || status->state != VpnState::connected) return;
    // Both ids are needed for a token. If one is missing, the earlier token and its generation
    // stay in force.
    if (!status->coreInstanceId || !status->requestId) return;
    std::pair<std::string, std::string> token{*status->coreInstanceId, *status->requestId};
    // Repeated connected statuses of one session carry the same pair and stop here. A change of
    // either id counts as a new host: the token and generation are updated first, so whoever is
    // notified finds the new values.
    if (androidLanHostToken_ == token) return;
    androidLanHostToken_ = std::move(token);
    ++lanHostGeneration_;
    notifyLanHostChange();
}

// -------------------------------------------------------------------- external connecting

void VpnNotifier::armExternalConnectingWatchdog(const VpnStatusPtr& status,
                                                std::optional<async::Duration> remaining) {
    if (!isAndroid_ || disposed_ || !status || explicitRetryRequired_) return;
    // A watchdog already running is not restarted, so a stream of connecting statuses cannot keep
    // pushing the deadline back.
    if (externalConnectingWatchdog_ && externalConnectingWatchdog_->active()) return;
    // The delay is chosen in order: the caller's remainder, the status's own, then the fallback. A
    // status with 12000 ms left gives 12 seconds, one with 0 ms gives 1 ms, and one that names
    // nothing gives 45 seconds.
    async::Duration delay = kExternalConnectingFallback;
    if (remaining) {
        delay = *remaining;
    } else if (status->recoveryRemainingMs) {
        delay = millisFrom(*status->recoveryRemainingMs);
    }
    delay = std::max<async::Duration>(delay, kExternalConnectingFloor);
    // Taken when the timer is armed and compared when it fires, so a timer armed for an older
    // intent finds itself outdated and does nothing.
    const VpnOperationToken token = epochs().snapshot();
    const std::uint64_t intent = connectionIntentGeneration();
    // The timer holds only a weak reference and so does not keep the notifier alive; once it
    // fires, the body takes a strong one for the length of the check.
    std::weak_ptr<VpnNotifier> weak = self();
    externalConnectingWatchdog_ = clock_->singleShot(delay, [weak, token, intent, status]() {
        auto s = weak.lock();
        if (!s) return;
        std::function<QCoro::Task<void>()> body = [s, token, intent, status]() {
            return s->expireExternalConnecting(token, intent, status);
        };
        async::spawn("VpnNotifier", runGuardedVpnAsync(body, [](std::exception_ptr) {
                         qInfo("[VpnNotifier] external_connecting_check_failed");
                     }));
    });
}

void VpnNotifier::cancelExternalConnectingWatchdog() {
    if (!externalConnectingWatchdog_) return;
    externalConnectingWatchdog_->cancel();
    externalConnectingWatchdog_.reset();
}

bool VpnNotifier::externalConnectingCurrent(const VpnOperationToken& token,
                                            std::uint64_t intentGeneration) const {
    // The expiry may act only on a connecting status that no work of the app has claimed: no
    // startup verification, reconnect, recovery or pending request. It is asked before and again
    // after the native read, since any of these can begin during the wait.
    if (disposed_ || startupVerificationActive_ || isReconnecting_ || reconnectFlight_.running())
        return false;
    if (!operationEpochs_ || operationEpochs_->disposed() || operationEpochs_->recovering())
        return false;
    if (connectionIntentGeneration() != intentGeneration) return false;
    if (!sameIntent(operationEpochs_->snapshot(), token)) return false;
    const VpnStatusPtr shown = published();
    if (!shown || shown->state != VpnState::connecting) return false;
    return !(latestRequest_ && latestRequest_->pending);
}

QCoro::Task<void> VpnNotifier::expireExternalConnecting(VpnOperationToken token,
                                                        std::uint64_t intentGeneration,
                                                        VpnStatusPtr status) {
    auto self = this->self();
    if (!externalConnectingCurrent(token, intentGeneration)) co_return;
    // An event that arrives during the read is newer than the reply, so a changed count ends this
    // check and leaves the state to that event.
    const std::uint64_t events = nativeStatusEvents_;
    VpnStatusPtr native;
    try {
        auto reading = bridge_->getStatus();
        native = safeStatus(
            co_await async::withTimeout(*clock_, kExternalStatusReadLimit, std::move(reading)));
    } catch (...) {
    }
    if (!externalConnectingCurrent(token, intentGeneration) || nativeStatusEvents_ != events)
        co_return;
    // A failed or timed-out read leaves native empty and skips this block, so an unreachable
    // native side is treated like a start that ran out of time.
    if (native) {
        const std::optional<std::string> nowId = nativeStartIdOf(*native);
        const std::optional<std::string> thenId = nativeStartIdOf(*status);
        // Another start has taken over since the timer was armed; stopping now would hit the wrong
        // one.
        if (nowId && thenId && *nowId != *thenId) co_return;
        if (consumeNativeTerminal(native)) co_return;
        if (native->state != VpnState::connecting) {
            onStatusChanged(native);
            co_return;
        }
        // Still connecting with time left: 8000 ms arms a new watchdog for 8 seconds. A remainder
        // of zero, or none at all, falls through to the stop.
        if (native->recoveryRemainingMs && *native->recoveryRemainingMs > 0) {
            armExternalConnectingWatchdog(native, millisFrom(*native->recoveryRemainingMs));
            co_return;
        }
    }

    // The native side never got there: the start is given up and stopped.
    const VpnOperationToken fresh = epochs().beginIntent(nullptr);
    nodeIntentEpoch_.reset();
    clearVerifiedSessionBookkeeping();
    endStartupVerification();
    stopHealthMonitor();
    resetReconnectCounter();
    hasVerifiedConnection_ = false;
    verifiedAt_.reset();
    std::weak_ptr<VpnNotifier> weak = self;
    TeardownOptions options;
    options.cause = "connect_timeout";
    // The stop stays tied to the intent opened above. Once a newer intent begins, this condition
    // turns false, and the check after the terminal read keeps this coroutine from publishing over
    // it.
    options.isCurrent = [weak, fresh]() {
        auto s = weak.lock();
        return s && !s->disposed_ && s->epochs().isIntentCurrent(fresh);
    };
    auto budget = std::make_shared<VpnConnectDeadline>(kExternalStopLimit, *clock_);
    const bool confirmed = co_await awaitSharedNativeTeardown(budget, options);
    if (disposed_) co_return;
    // A terminal status the stop left behind is what the user sees.
    const std::function<bool()> stillCurrent = [weak, fresh]() {
        auto s = weak.lock();
        return s && s->epochs().isIntentCurrent(fresh);
    };
    // Read after the stop and before any error is published: a terminal status first held during
    // the stop has not been shown, and this second look shows it.
    const bool taken = co_await offerNativeTerminalAfterFailure(
        std::chrono::duration_cast<async::Duration>(kAndroidTerminalReadLimit), stillCurrent);
    if (taken || disposed_ || !epochs().isIntentCurrent(fresh)) co_return;
    std::optional<std::string> serverName = status->serverName;
    if (!serverName && activeNode_) serverName = activeNode_->label();
    // The code tells whether the stop was confirmed: native_connect_timeout if it was,
    // disconnect_timeout if the tunnel may still be up.
    publish(makeStatus(VpnState::error, serverName,
                       std::string(confirmed ? "native_connect_timeout" : "disconnect_timeout")));
}

// ---------------------------------------------------------------------- cold-start recovery

void VpnNotifier::observeAndroidColdStart(const VpnStatusPtr& status) {
    if (!isAndroid_ || !status) return;
    const bool asks = status->state == VpnState::connecting && status->coldStartRecoveryRequired &&
                      !status->requiresExplicitRetry;
    // Each observed status replaces the earlier one, and one that no longer asks for recovery
    // clears it, so no authorisation is sent for a request that has passed.
    coldStartStatus_ = asks ? status : nullptr;
    if (asks && status->coldStartRecoveryAuthorized) {
        if (auto startId = nativeStartIdOf(*status)) coldStartAuthorizationId_ = *startId;
    }
    scheduleAndroidColdStartRecovery();
}

void VpnNotifier::scheduleAndroidColdStartRecovery() {
    // May be called at any time; it does nothing unless every condition holds. Status intake,
    // account changes, the return to the foreground and the end of a recovery all call it, so a
    // condition that fails now is tried again when one of them occurs.
    if (!isAndroid_ || !built_ || disposed_ || !appActivityGate_.active) return;
    // The token marks a recovery in progress, so at most one runs at a time.
    if (coldStartRecoveryToken_ || stopRequested_ || !automaticRecoveryAllowed()) return;
    if (nativeTeardown_.inFlight() || !coldStartStatus_) return;
    const std::optional<std::string> startId = nativeStartIdOf(*coldStartStatus_);
    if (!startId || coldStartAuthorizationId_ == startId) return;
    providers::AsyncValue<auth::AuthNotifier::Account> value;
    try {
        value = buildRef_.read(auth::authNotifierProvider);
    } catch (...) {
        return;
    }
    // While the account is loading nothing is decided; onAndroidAccountChanged schedules again
    // once it has settled into a different state.
    if (value.isLoading() || value.hasError()) return;
    const auth::AuthNotifier::Account* account = value.valueOrNull();
    // Two levels of absence: a null pointer means there is no value, an empty optional means
    // nobody is signed in.
    if (!account || !*account || accountBlocked(**account)) return;
    const QString accountId = (*account)->sid();
    // The same start is asked for again only for the account it was asked for.
    if (coldStartParentId_ == startId && coldStartAccountId_ != accountId) return;
    // Only the identity of this allocation matters, not its value: the recovery compares the
    // pointer at its end and clears the member only if it is still its own.
    auto token = std::make_shared<int>(0);
    coldStartRecoveryToken_ = token;
    async::spawn("VpnNotifier", runAndroidColdStartRecovery(token, *startId, accountId));
}

QCoro::Task<void> VpnNotifier::runAndroidColdStartRecovery(
    std::shared_ptr<const void> recoveryToken, std::string startId, QString accountId) {
    auto self = this->self();
    // Everything the recovery depends on is recorded before the first wait. The check below
    // compares it after each wait, because the user may leave the app, switch accounts or start a
    // connection meanwhile.
    const std::uint64_t activity = appActivityGate_.generation;
    const std::uint64_t accountChanges = androidAccountChanges_;
    const std::shared_ptr<RequestTicket> latest = latestRequest_;
    const VpnOperationToken token = epochs().snapshot();
    const std::optional<std::string> start = currentAndroidStartId();
    std::weak_ptr<VpnNotifier> weak = self;
    // The recovery still answers the situation it was started for.
    auto current = [weak, activity, accountChanges, latest, token, start, startId,
                    accountId](bool needsColdStartStatus) {
        auto s = weak.lock();
        if (!s || s->disposed_ || s->currentAndroidStartId() != start) return false;
        if (!s->appActivityGate_.active || s->appActivityGate_.generation != activity) return false;
        if (s->androidAccountChanges_ != accountChanges) return false;
        const auto account = s->currentAccount();
        if (!account || account->sid() != accountId || s->accountBlocked(*account)) return false;
        if (s->latestRequest_ != latest || (latest && latest->pending)) return false;
        if (s->stopRequested_ || s->explicitRetryRequired_ || s->nativeTeardown_.inFlight())
            return false;
        if (s->epochs().disposed() || !sameIntent(s->epochs().snapshot(), token)) return false;
        return !needsColdStartStatus ||
               (s->coldStartStatus_ && nativeStartIdOf(*s->coldStartStatus_) == startId);
    };
    try {
        bool proceed = true;
        // A withdrawal still on its way must be answered first, or it could overtake the new
        // authorisation and cancel it. If it failed, this recovery does not go on. The future is
        // copied because its completion callback resets the member during the wait.
        if (coldStartRevocation_) {
            const async::Future<bool> revocation = *coldStartRevocation_;
            proceed = co_await revocation;
        }
        if (proceed && current(true)) {
            auto coordinator = buildRef_.read(accountRuntimeCleanupCoordinatorProvider);
            const std::function<bool()> stillCurrent = [current]() { return current(true); };
            const std::function<QCoro::Task<bool>()> barrier = [coordinator, accountId]() {
                return coordinator->ensureAppConnectReady(accountId);
            };
            proceed = co_await waitForAccountRuntimeCleanupBarrier(stillCurrent, barrier);
        } else {
            proceed = false;
        }
        if (proceed) {
            // Set before the call so that revokeAndroidColdStartAuthorization can withdraw a
            // request not yet answered. The parent and account ids stay set afterwards; they are
            // what stops the same start from being authorised for a second account.
            coldStartRequestId_ = startId;
            coldStartParentId_ = startId;
            coldStartAccountId_ = accountId;
            const std::uint64_t events = nativeStatusEvents_;
            std::exception_ptr failure;
            VpnStatusPtr reply;
            try {
                auto asking = bridge_->recoverColdStart(startId);
                reply = co_await std::move(asking);
            } catch (...) {
                // The error is held back so that the request id is cleared on failure too. It is
                // cleared only if it still names this start, as a revocation may have taken it
                // during the wait.
                failure = std::current_exception();
            }
            if (coldStartRequestId_ == startId) coldStartRequestId_.reset();
            if (failure) std::rethrow_exception(failure);
            reply = safeStatus(reply);
            // The reply may itself replace the cold-start status: only the rest must hold.
            if (reply && current(false) && nativeStartIdOf(*reply) == startId) {
                // The authorisation is recorded even when events arrived during the call, but the
                // reply is then older than those events and is not applied as a status.
                if (reply->coldStartRecoveryAuthorized) coldStartAuthorizationId_ = startId;
                if (nativeStatusEvents_ == events) onStatusChanged(reply);
            }
        }
    } catch (...) {
        qInfo("[VpnNotifier] cold_start_recovery_failed");
    }
    // This must come before the rescheduling, which returns at once while a token is set. For the
    // same reason, attempts made during this run by an account change or a return to the
    // foreground were turned away, so they are made up for here.
    if (coldStartRecoveryToken_ == recoveryToken) coldStartRecoveryToken_.reset();
    if (appActivityGate_.generation != activity || androidAccountChanges_ != accountChanges)
        scheduleAndroidColdStartRecovery();
}

void VpnNotifier::revokeAndroidColdStartAuthorization() {
    if (!isAndroid_) return;
    std::optional<std::string> startId;
    // A granted authorisation is withdrawn first, otherwise one still being asked for. Moving out
    // of an optional leaves it engaged, so the explicit reset is needed. The id is forgotten even
    // if nothing can be sent below.
    if (coldStartAuthorizationId_) {
        startId = std::move(coldStartAuthorizationId_);
        coldStartAuthorizationId_.reset();
    } else if (coldStartRequestId_) {
        startId = std::move(coldStartRequestId_);
        coldStartRequestId_.reset();
    }
    if (disposed_ || !coldStartStatus_ || !startId || !bridge_) return;
    async::Completer<bool> done;
    const async::Future<bool> revocation = done.future();
    // Stored before the withdrawal starts, so a recovery scheduled right after this call, as
    // onAndroidAccountChanged does, finds it and waits.
    coldStartRevocation_ = revocation;
    // If withdrawal 1 answers after withdrawal 2 has begun, the serial is already 2, and the
    // callback of 1 leaves the newer future in place.
    const std::uint64_t serial = ++coldStartRevocationSerial_;
    // Once it has answered it is no longer the running revocation: a later recovery does not
    // wait for it (and a failed one must not refuse every later recovery).
    std::weak_ptr<VpnNotifier> weak = self();
    revocation.onComplete([weak, serial]() {
        auto s = weak.lock();
        if (s && s->coldStartRevocationSerial_ == serial) s->coldStartRevocation_.reset();
    });
    async::spawn("VpnNotifier", revokeColdStart(bridge_, *startId, done));
}

// ------------------------------------------------------------------ account and lifecycle

void VpnNotifier::onAndroidAccountChanged(
    const providers::AsyncValue<std::optional<auth::UserModel>>& next) {
    if (!isAndroid_ || disposed_ || next.isLoading()) return;
    // The key reduces the account to what matters for recovery: "error", "signed_out",
    // "account:42" or "account:42:blocked". A reload that ends in the same key changes nothing and
    // keeps the authorisation; becoming blocked counts as a change.
    std::string key = "error";
    if (const auto* account = next.valueOrNull()) {
        key = *account ? "account:" + (*account)->sid().toStdString() : "signed_out";
        if (*account && accountBlocked(**account)) key += ":blocked";
    }
    if (androidAccountKey_ == key) return;
    androidAccountKey_ = key;
    // Counted before the two calls below, so a recovery still running for the previous account
    // fails its next check. Revoking precedes scheduling so that the new recovery waits for the
    // withdrawal.
    ++androidAccountChanges_;
    revokeAndroidColdStartAuthorization();
    scheduleAndroidColdStartRecovery();
}

void VpnNotifier::handleAndroidLifecycle(sys::LifecycleState state) {
    if (!isAndroid_) return;
    const bool active = state == sys::LifecycleState::Resumed;
    // Must run before the gate is updated, because it needs the old value: authorisation is
    // withdrawn on leaving the foreground, not again at each further inactive state.
    if (appActivityGate_.active && !active) revokeAndroidColdStartAuthorization();
    const std::uint64_t generation = appActivityGate_.update(active);
    if (!active) return;
    scheduleAndroidColdStartRecovery();
    if (!built_ || !bridge_) return;
    // Token and event count are taken before the read is started, so anything that changes from
    // here on makes its result outdated.
    const VpnOperationToken token = epochs().snapshot();
    const std::uint64_t events = nativeStatusEvents_;
    std::function<QCoro::Task<void>()> body = [s = self(), generation, token, events]() {
        return s->reconcileAfterForeground(generation, token, events);
    };
    async::spawn("VpnNotifier", runGuardedVpnAsync(body, [](std::exception_ptr) {
                     qInfo("[VpnNotifier] foreground_reconcile_failed");
                 }));
}

// Back in the foreground the native status is read once: what happened while the app was away
// may never have reached it as an event.
QCoro::Task<void> VpnNotifier::reconcileAfterForeground(std::uint64_t activityGeneration,
                                                        VpnOperationToken token,
                                                        std::uint64_t eventCount) {
    auto self = this->self();
    // A timeout or bridge error is not caught here; it ends the coroutine and reaches the guard in
    // handleAndroidLifecycle, which only logs it and leaves the shown status alone.
    auto reading = bridge_->getStatus();
    VpnStatusPtr status =
        co_await async::withTimeout(*clock_, kForegroundReadLimit, std::move(reading));
    // The reply counts only if nothing moved during the wait. Leaving and returning gives a new
    // generation with a read of its own, and an event received meanwhile is newer than this reply.
    if (disposed_ || !appActivityGate_.active ||
        appActivityGate_.generation != activityGeneration || nativeStatusEvents_ != eventCount ||
        epochs().disposed() || !epochs().isCurrent(token)) {
        co_return;
    }
    onStatusChanged(status);
}

}  // namespace zorv::vpn
