/*
 * Keeps a LAN proxy session in step with the signed-in account, the chosen network interface and
 * the VPN connection that hosts it. configure() creates a session, and queueRefresh() runs passes
 * that compare it with the native status and start, restart or revoke the listener. Ids of
 * sessions to be stopped collect in pending_ and are drained before a new start, so an old
 * listener is confirmed gone first. Most work is spread over waits, so each flow remembers
 * generation_ and stops once a newer configure, revoke or restart has moved it. State changes go
 * out through publish(), and waiting flows depend on readyDone_ completing.
 */
#include "client/features/lan_sharing/allow_lan_notifier.h"

#include <algorithm>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_error.h"

namespace zorv::lan {

namespace {

using vpn::VpnLanHost;

// A different token or generation alone makes it another host, even with the same configuration,
// and so forces a restart of the listener.
bool sameHost(const VpnLanHost& a, const VpnLanHost& b) {
    return a.accountScope == b.accountScope && a.configJson == b.configJson &&
           a.generation == b.generation && a.hostToken == b.hostToken;
}

bool sameHost(const std::optional<VpnLanHost>& a, const std::optional<VpnLanHost>& b) {
    // Two missing hosts count as the same. A host that appears or disappears counts as a change.
    if (!a || !b) return !a && !b;
    return sameHost(*a, *b);
}

// The error code of a failed refresh step.
std::string refreshFailureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const LanSharingStateError& e) {
        // State errors and platform exceptions carry their own code and pass it on unchanged.
        // Format errors share one code, and whatever else was thrown counts as unavailable.
        return e.code();
    } catch (const channels::PlatformException& e) {
        return e.code();
    } catch (const LanSharingFormatError&) {
        return lan_code::kConfigurationFailed;
    } catch (const vpn::LanProxyFormatError&) {
        return lan_code::kConfigurationFailed;
    } catch (...) {
        return lan_code::kUnavailable;
    }
}

// The revocation reason for a status that withdraws the session.
std::string revocationReason(const LanNativeStatus& status) {
    // The permission may be named in either field, so both are looked at. Other causes, an expired
    // authorization included, are reported as a network change.
    if (status.reason == lan_code::kLocalNetworkPermission ||
        status.capabilityReason == lan_code::kLocalNetworkPermission) {
        return lan_code::kLocalNetworkPermission;
    }
    return lan_code::kNetworkChanged;
}

// The LAN-only document; a running document that is not JSON is a configuration fault like any
// other shape the builder refuses.
std::string buildLanDocument(const std::string& runningConfig, const vpn::LanProxyConfig& config) {
    try {
        return vpn::buildLanOnlyConfig(runningConfig, config);
    } catch (const json::JsonError& e) {
        throw LanSharingFormatError(e.code());
    }
}

template <typename T>
QCoro::Task<T> limited(async::Clock& clock, QCoro::Task<T> task) {
    // Refreshes, drains and the start-up wait on one another, so a single bridge call without an
    // answer would hold them all. Hence the common limit.
    return async::withTimeout(clock, kLanCallLimit, std::move(task));
}

async::Future<void> completedVoid() {
    async::Completer<void> done;
    done.complete();
    return done.future();
}

// Puts the VPN notifier behind LanHostSource, so that the host can be supplied by another source
// through lanHostSourceProvider.
class VpnNotifierHostSource final : public LanHostSource {
public:
    explicit VpnNotifierHostSource(std::shared_ptr<vpn::VpnNotifier> notifier)
        : notifier_(std::move(notifier)) {}
    std::optional<VpnLanHost> lanHost() const override { return notifier_->lanHost(); }
    std::optional<std::uint64_t> lanHostGeneration() const override {
        return notifier_->lanHostGeneration();
    }
    async::Subscription subscribeLanHostChanges(std::function<void()> onChange) override {
        return notifier_->subscribeLanHostChanges(std::move(onChange));
    }

private:
    std::shared_ptr<vpn::VpnNotifier> notifier_;
};

}  // namespace

const providers::Provider<std::shared_ptr<LanHostSource>> lanHostSourceProvider{
    "lanHostSource", [](providers::Ref& ref) -> std::shared_ptr<LanHostSource> {
        return std::make_shared<VpnNotifierHostSource>(ref.notifier(vpn::vpnNotifierProvider));
    }};

const providers::Provider<std::shared_ptr<async::Clock>> lanSharingClockProvider{
    "lanSharingClock", [](providers::Ref&) { return async::Clock::system(); }};

const providers::NotifierProvider<AllowLanNotifier> allowLanProvider{"allowLan"};

bool AllowLanState::listening() const {
    // The native side must agree with the session in every point. A status that still belongs to
    // an earlier id, address or port does not count as listening.
    return session && native.sessionId == session->id && !native.revoked &&
           native.address == session->network.address() && native.port == vpn::kLanProxyPort &&
           native.state == kLanStateListening;
}

AllowLanNotifier::AllowLanNotifier() = default;

std::shared_ptr<AllowLanNotifier> AllowLanNotifier::self() {
    return std::static_pointer_cast<AllowLanNotifier>(this->shared_from_this());
}

// Changes a copy and sets it once, so watchers see related fields change together. After disposal
// it does nothing, which is why flows may call it after a wait without a check of their own.
void AllowLanNotifier::publish(const std::function<void(AllowLanState&)>& change) {
    if (disposed_) return;
    AllowLanState next = state();
    change(next);
    setState(std::move(next));
}

std::shared_ptr<LanSharingBridge> AllowLanNotifier::bridge() const {
    return ref().read(lanSharingBridgeProvider);
}

// ---- build and listeners -------------------------------------------------------------------

AllowLanState AllowLanNotifier::build(providers::Ref& ref) {
    // Set-up must happen once: a second pass would attach the control and register the listeners
    // again.
    if (built_) return state();
    built_ = true;
    clock_ = ref.read(lanSharingClockProvider);
    offered_ = ref.read(lanSharingPlatformProvider);
    AllowLanState initial;
    if (!offered_) {
        // Where sharing is not offered, the state is ready at once and nothing is attached or
        // listened to. Completing readyDone_ keeps calls that wait for it from hanging.
        initial.ready = true;
        readyDone_.complete();
        return initial;
    }
    ref.read(lanSharingControlSlotProvider)
        ->attach(std::static_pointer_cast<LanSharingControl>(self()));

    // The callbacks hold the notifier weakly, so a registered listener or a timer does not keep it
    // alive.
    std::weak_ptr<AllowLanNotifier> weak = self();
    ref.listen(auth::authNotifierProvider,
               [weak](const std::optional<providers::AsyncValue<auth::AuthNotifier::Account>>&,
                      const providers::AsyncValue<auth::AuthNotifier::Account>& next) {
                   auto s = weak.lock();
                   // A loading value says nothing about who is signed in. Acting on it would
                   // revoke the session during a mere reload of the account.
                   if (!s || s->disposed_ || next.isLoading()) return;
                   const auth::AuthNotifier::Account* account = next.valueOrNull();
                   s->onAccountChanged(account ? *account : std::nullopt);
               });
    ref.listen(vpn::vpnModeProvider, [weak](const std::optional<providers::AsyncValue<std::string>>&,
                                            const providers::AsyncValue<std::string>& next) {
        auto s = weak.lock();
        if (!s || s->disposed_ || !next.hasValue()) return;
        // Without an open page or a session nobody needs the new status, so a mode change causes
        // no native calls.
        if (s->pageOpen_ || s->state().session) s->queueRefresh();
    });
    ref.listen(vpn::vpnAppLifecycleProvider,
               [weak](const std::optional<sys::LifecycleState>&, const sys::LifecycleState& next) {
                   auto s = weak.lock();
                   if (!s || s->disposed_ || !s->pageOpen_) return;
                   // The timer runs only in the foreground, so each lifecycle change has to be
                   // weighed again, not only a return to the app.
                   s->updateTimer();
                   if (next == sys::LifecycleState::Resumed) s->queueRefresh();
               });
    ref.onDispose([weak]() {
        auto s = weak.lock();
        if (!s) return;
        s->disposed_ = true;
        s->startTimer_.cancel();
        s->timer_.cancel();
        s->timerRunning_ = false;
        s->hostSubscription_ = async::Subscription();
        // Releases flows still waiting for the start-up; they check disposed_ when they resume.
        s->readyDone_.complete();
    });
    // Start-up publishes, so it begins once this build has returned its state.
    startTimer_ = clock_->singleShot(async::Duration::zero(), [weak]() {
        if (auto s = weak.lock()) async::spawn("allow_lan_startup", s->startUp());
    });
    return initial;
}

void AllowLanNotifier::onAccountChanged(const std::optional<auth::UserModel>& account) {
    std::optional<QString> owner;
    if (state().session) {
        // While configure() runs there is no session yet, so the account it works for is taken
        // from pendingAccountId_. With neither, there is nothing to withdraw.
        owner = state().session->accountScope;
    } else if (pendingAccountId_) {
        owner = pendingAccountId_;
    }
    if (!owner) return;
    // Signing out, switching to another account and a block all end the session. An update of the
    // same account that is not blocked leaves it running.
    if (!account || account->sid() != *owner || account->isBlocked(*clock_)) {
        async::spawn("allow_lan_account_revoke", revoke(QString::fromLatin1(lan_code::kAccountChanged)));
    }
}

std::optional<auth::UserModel> AllowLanNotifier::signedInAccount() const {
    const auto value = ref().read(auth::authNotifierProvider);
    const auth::AuthNotifier::Account* account = value.valueOrNull();
    if (!account) return std::nullopt;
    return *account;
}

bool AllowLanNotifier::signedInAccountMatches(const QString& sid) const {
    const auto account = signedInAccount();
    return account && account->sid() == sid && !account->isBlocked(*clock_);
}

// ---- start-up ------------------------------------------------------------------------------

QCoro::Task<void> AllowLanNotifier::startUp() {
    // Holds a strong reference for the whole coroutine, since the callers only have a weak one and
    // the notifier could otherwise vanish during a wait.
    auto keep = self();
    try {
        if (!disposed_) {
            const auto preferences = ref().read(shared::preferencesProvider);
            if (!disposed_) {
                const bool authEnabled =
                    preferences->getBool(QString::fromLatin1(kLanAuthEnabledPreference))
                        .value_or(false);
                // The stored choice is published before the native calls, so it is shown even if
                // the reconciliation then fails.
                publish([authEnabled](AllowLanState& s) { s.authEnabled = authEnabled; });
                auto reconcile = reconcileStartup();
                co_await reconcile;
            }
        }
    } catch (...) {
        publish([](AllowLanState& s) { s.error = lan_code::kUnavailable; });
    }
    // Completed after a failure too. Waiting flows go on, and refreshSteps() tries the
    // reconciliation again because reconciled_ is still false.
    readyDone_.complete();
}

QCoro::Task<void> AllowLanNotifier::reconcileStartup() {
    if (reconciled_ || disposed_) co_return;
    auto keep = self();
    auto call = bridge()->getStatus();
    auto bounded = limited(*clock_, std::move(call));
    const LanNativeStatus status = co_await bounded;
    // A session the native side still reports at start-up is unknown to this new notifier, so it
    // is queued for revocation and not adopted.
    if (!disposed_ && status.sessionId) addPending(*status.sessionId);
    auto drain = requireDrained();
    co_await drain;
    if (disposed_) co_return;
    // Set only after the drain succeeded. A failed status call or revocation throws before this
    // line, and the next refresh repeats the whole step.
    reconciled_ = true;
    publish([&status](AllowLanState& s) {
        s.ready = true;
        // The status was taken before the revocation, so its session fields are out of date. Only
        // support, firewall and capability are carried over.
        LanNativeStatus native;
        native.supported = status.supported;
        native.firewall = status.firewall;
        native.capabilityReason = status.capabilityReason;
        s.native = std::move(native);
    });
}

// ---- refresh -------------------------------------------------------------------------------

async::Future<void> AllowLanNotifier::queueRefresh(bool retry) {
    if (disposed_ || !offered_) return completedVoid();
    // The request is noted before the check for a running loop. That loop sees the flag after its
    // current pass, so three calls during one pass lead to a single further pass.
    refreshRequested_ = true;
    retryRequested_ = retryRequested_ || retry;
    if (refreshInFlight_) return *refreshInFlight_;
    async::Completer<void> done;
    auto future = done.future();
    // Stored before the spawn, because the loop clears this slot itself when it ends and may get
    // that far without suspending.
    refreshInFlight_ = future;
    async::spawn("allow_lan_refresh", runRefreshLoop(done));
    return future;
}

QCoro::Task<void> AllowLanNotifier::runRefreshLoop(async::Completer<void> done) {
    auto keep = self();
    try {
        auto ready = readyDone_.future();
        co_await ready;
        while (!disposed_ && refreshRequested_) {
            const bool retry = retryRequested_;
            // Both flags are cleared before the pass and not after it, otherwise a request made
            // during the pass would be lost.
            refreshRequested_ = false;
            retryRequested_ = false;
            auto pass = refreshOnce(retry);
            co_await pass;
        }
    } catch (...) {
        refreshInFlight_.reset();
        done.completeError(std::current_exception());
        co_return;
    }
    // Emptied before the future completes, so that a waiter which queues another refresh starts a
    // new loop and does not join the finished one.
    refreshInFlight_.reset();
    done.complete();
}

QCoro::Task<void> AllowLanNotifier::refresh() {
    // An explicit refresh counts as a retry: it drains pending revocations, asks for the active
    // host again and restarts a listener that is not confirmed.
    auto future = queueRefresh(true);
    co_await future;
}

QCoro::Task<void> AllowLanNotifier::refreshOnce(bool retry) {
    auto keep = self();
    // Shared and not passed by value, because refreshSteps() moves the generation itself when it
    // renews the session. The stale check after a failure has to use the new number.
    auto generation = std::make_shared<std::uint64_t>(generation_);
    auto startFailed = std::make_shared<bool>(false);
    std::exception_ptr failure;
    try {
        auto steps = refreshSteps(retry, generation, startFailed);
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    // If something newer has taken over, the failure belongs to an abandoned pass and must not
    // overwrite the newer state.
    if (!failure || stale(*generation)) co_return;
    if (*startFailed) {
        // A failed start is tried again by a later periodic pass, each wait twice the last.
        auto delay = kLanStartRetryFirst;
        // The first failure waits kLanStartRetryFirst, the second twice and the third four times
        // as long. The loop stops at the cap and the min below trims an overshoot.
        for (int i = 1; i < startFailures_ && delay < kLanStartRetryCap; ++i) delay *= 2;
        startRetryAt_ = clock_->now() + std::min(delay, kLanStartRetryCap);
    }
    const std::string code = refreshFailureCode(failure);
    publish([&code](AllowLanState& s) {
        // Support and firewall stay known, while the session fields are dropped so listening()
        // turns false. The session itself stays in the state, so a later pass can try again.
        LanNativeStatus native;
        native.supported = s.native.supported;
        native.firewall = s.native.firewall;
        native.state = kLanStateError;
        s.native = std::move(native);
        s.error = code;
    });
}

QCoro::Task<void> AllowLanNotifier::refreshSteps(bool retry,
                                                 std::shared_ptr<std::uint64_t> generation,
                                                 std::shared_ptr<bool> startFailed) {
    // 1-2: the start-up reconciliation, and on an explicit retry the pending revocations.
    auto reconcile = reconcileStartup();
    co_await reconcile;
    if (stale(*generation)) co_return;
    if (retry && !pending_.empty()) {
        auto drain = requireDrained();
        co_await drain;
        if (stale(*generation)) co_return;
        // The drain has just succeeded, so the message about the failed stop no longer holds.
        // Other errors are left for their own steps to clear.
        if (state().error == lan_code::kStopFailed) {
            publish([](AllowLanState& s) { s.error.reset(); });
        }
    }

    // 3-4: the native view.
    auto statusCall = bridge()->getStatus();
    auto boundedStatus = limited(*clock_, std::move(statusCall));
    const LanNativeStatus status = co_await boundedStatus;
    std::vector<LanInterface> interfaces;
    if (status.supported) {
        auto listCall = bridge()->getInterfaces();
        auto boundedList = limited(*clock_, std::move(listCall));
        interfaces = co_await boundedList;
    }
    if (stale(*generation)) co_return;
    publish([&](AllowLanState& s) {
        s.ready = true;
        s.native = status;
        s.networks = interfaces;
        // The native side has answered, which disproves this one error. Errors with other causes
        // stay.
        if (s.error == lan_code::kUnavailable) s.error.reset();
    });

    // 5-7: is the session still wanted?
    if (!state().session) co_return;
    const LanSession session = *state().session;
    std::vector<LanInterface> matches;
    for (const auto& candidate : interfaces) {
        // Compared by key with the list just read, so a session whose interface has gone finds no
        // match.
        if (candidate.key() == session.network.key()) matches.push_back(candidate);
    }
    // A missing interface ends the session where sharing is supported. Where it is not, the
    // session survives only while the tunnel host validation is still pending, as that state can
    // pass.
    if ((status.supported && matches.empty()) ||
        (!status.supported && status.capabilityReason != lan_code::kTunHostValidationPending)) {
        auto revoking = revoke(QString::fromStdString(revocationReason(status)));
        co_await revoking;
        co_return;
    }
    if (status.sessionId == session.id) {
        const std::string reason = status.reason.value_or(std::string());
        // A revoked status whose reason is a disconnected owner does not withdraw the session: it
        // is kept so it can start again once there is a host. Any other revoked status ends it.
        const bool withdrawn = reason == lan_code::kNetworkChanged ||
                               reason == lan_code::kSessionRevokedByNative ||
                               reason == lan_code::kAuthorizationExpired ||
                               (status.revoked && reason != lan_code::kOwnerDisconnected);
        if (withdrawn) {
            auto revoking = revoke(QString::fromStdString(revocationReason(status)));
            co_await revoking;
            co_return;
        }
    }

    // 8-9: the host of the verified connection.
    if (status.supported) {
        // Done before currentHost() is read below, because a host found here is what that call
        // falls back on.
        auto reattach = reattachHost(session.accountScope, *generation, retry);
        co_await reattach;
        if (stale(*generation)) co_return;
    }
    const std::optional<VpnLanHost> host = currentHost();

    // 10: a new host, an explicit retry of an unconfirmed listener, or a failed start whose
    // backoff has run out restarts with a fresh session id.
    if (startedHost_) {
        const bool hostChanged = !sameHost(startedHost_, host);
        const bool retryStart = startRetryAt_ && clock_->now() >= *startRetryAt_;
        if (hostChanged || (retry && !state().listening()) || retryStart) {
            // A new host starts with a clean failure count. A restart on the same host keeps the
            // count, so repeated failures go on lengthening the wait.
            dropStartedHost(!hostChanged);
            addPending(session.id);
            // Account, network and credentials stay as they are and only the id is new. Status
            // reports for the old listener then no longer match the session.
            LanSession renewed = *state().session;
            renewed.id = generateLanSecret();
            *generation = ++generation_;
            publish([&renewed](AllowLanState& s) {
                s.session = renewed;
                s.stopUnconfirmed = true;
            });
            auto drain = requireDrained();
            co_await drain;
        }
    }

    // 11-13: is there a host for this session?
    if (stale(*generation) || !sameHost(currentHost(), host)) co_return;
    if (!host) {
        // A host generation without a usable host is reported as an error. With no generation
        // either, the session just waits.
        if (status.supported && hostSource_ && hostSource_->lanHostGeneration()) {
            publish([](AllowLanState& s) { s.error = lan_code::kHostOwnerUnavailable; });
        }
        co_return;
    }
    if (!state().session) co_return;
    const LanSession current = *state().session;
    // startedHost_ is still set when the host is unchanged and no restart was due, so the listener
    // is not started a second time.
    if (host->accountScope != current.accountScope || !status.supported || startedHost_) co_return;

    // 14-19: start the listener.
    auto drain = requireDrained();
    // The start must not overlap an older listener. If a revocation is not confirmed, this throws
    // and the start is left out.
    co_await drain;
    if (stale(*generation) || !sameHost(currentHost(), host)) co_return;
    // There is at least one match here: unsupported platforms returned above, and supported ones
    // without a match were revoked earlier in the pass.
    const LanInterface& match = matches.front();
    const std::string document = buildLanDocument(host->configJson, match.toConfig(current.credentials));
    // Set before the call, so a failed start also counts as started. Later passes then wait for
    // the backoff, a new host or a retry and do not try again each time.
    startedHost_ = host;
    publish([&status](AllowLanState& s) {
        LanNativeStatus native;
        native.supported = true;
        native.state = kLanStateStarting;
        native.firewall = status.firewall;
        s.native = std::move(native);
        // Errors that begin with "firewall_" survive the start; others are cleared because a new
        // attempt is under way.
        if (s.error && s.error->rfind("firewall_", 0) != 0) s.error.reset();
    });
    LanStartRequest request{document, host->configJson, host->hostToken,
                            match.toSessionMap(current.id)};
    try {
        auto startCall = bridge()->start(std::move(request));
        auto boundedStart = limited(*clock_, std::move(startCall));
        co_await boundedStart;
    } catch (...) {
        *startFailed = true;
        // Counted here, while refreshOnce() works out the wait from it. Failures in other steps do
        // not lengthen the backoff.
        ++startFailures_;
        throw;
    }
    startFailures_ = 0;
    startRetryAt_.reset();

    auto afterCall = bridge()->getStatus();
    auto boundedAfter = limited(*clock_, std::move(afterCall));
    // The start call's return is not taken as proof of listening; the status read afterwards is
    // what gets published.
    const LanNativeStatus after = co_await boundedAfter;
    if (stale(*generation) || !sameHost(currentHost(), host)) co_return;
    publish([&after](AllowLanState& s) { s.native = after; });
    // A reason in the status matters only if it belongs to the session just started. These three
    // end it at once, before the next periodic pass.
    if (after.sessionId == current.id) {
        const std::string reason = after.reason.value_or(std::string());
        if (reason == lan_code::kNetworkChanged || reason == lan_code::kAuthorizationExpired ||
            reason == lan_code::kLocalNetworkPermission) {
            auto revoking = revoke(QString::fromStdString(
                reason == lan_code::kLocalNetworkPermission ? lan_code::kLocalNetworkPermission
                                                            : lan_code::kNetworkChanged));
            co_await revoking;
        }
    }
}

QCoro::Task<void> AllowLanNotifier::reattachHost(QString accountId, std::uint64_t generation,
                                                 bool retry) {
    if (disposed_ || !ref().read(lanHostRecoveryPlatformProvider)) co_return;
    // A host the source supplies itself is always preferred, so the native side is asked only when
    // there is none.
    if (currentHost() || !hostSource_) co_return;
    const auto hostGeneration = hostSource_->lanHostGeneration();
    if (!hostGeneration || (!retry && hostGeneration == reattachGeneration_)) co_return;
    // Noted before the call, so each host generation is asked about once even if the call fails.
    // Only an explicit retry asks again.
    reattachGeneration_ = hostGeneration;
    auto call = bridge()->getActiveHost(accountId);
    auto bounded = limited(*clock_, std::move(call));
    const std::optional<LanActiveHost> active = co_await bounded;
    // The connection may have changed during the call, and the answer would then describe the
    // previous host.
    if (stale(generation) || !active || hostSource_->lanHostGeneration() != hostGeneration) {
        co_return;
    }
    reattachedHost_ = VpnLanHost{accountId, active->configJson, *hostGeneration, active->hostToken};
}

std::optional<VpnLanHost> AllowLanNotifier::currentHost() const {
    if (!hostSource_) return std::nullopt;
    if (auto host = hostSource_->lanHost()) return host;
    // A recovered host is valid only for the generation it was found under. After a reconnect it
    // is ignored even if it has not been cleared yet.
    if (reattachedHost_ && hostSource_->lanHostGeneration() == reattachedHost_->generation) {
        return reattachedHost_;
    }
    return std::nullopt;
}

// Forgets that a listener was started, which allows the next start. It does not stop anything:
// callers must queue the old session id themselves.
void AllowLanNotifier::dropStartedHost(bool keepStartRetry) {
    startedHost_.reset();
    if (!keepStartRetry) {
        startFailures_ = 0;
        startRetryAt_.reset();
    } else {
        startRetryAt_.reset();
    }
}

// ---- revocation ----------------------------------------------------------------------------

void AllowLanNotifier::addPending(const std::string& id) {
    // Each id is kept once, so a session queued by several flows is revoked once.
    if (std::find(pending_.begin(), pending_.end(), id) == pending_.end()) pending_.push_back(id);
}

async::Future<bool> AllowLanNotifier::drainRevocations() {
    // One drain serves all callers. Ids added while it runs are picked up by its loop, since that
    // checks pending_ again after each call.
    if (drainInFlight_) return *drainInFlight_;
    async::Completer<bool> done;
    auto future = done.future();
    if (pending_.empty()) {
        done.complete(true);
        return future;
    }
    drainInFlight_ = future;
    async::spawn("allow_lan_drain", runDrain(done));
    return future;
}

QCoro::Task<void> AllowLanNotifier::runDrain(async::Completer<bool> done) {
    auto keep = self();
    while (!pending_.empty() && !disposed_) {
        const std::string id = pending_.front();
        bool revoked = true;
        try {
            auto call = bridge()->revokeSession(id);
            auto bounded = limited(*clock_, std::move(call));
            co_await bounded;
        } catch (...) {
            revoked = false;
        }
        // Stops at the first failure and leaves this id and the following ones queued, so the next
        // drain tries them again in the same order.
        if (!revoked) break;
        pending_.erase(std::remove(pending_.begin(), pending_.end(), id), pending_.end());
    }
    // Freed before the future completes, so that a waiter can start a new drain straight away.
    drainInFlight_.reset();
    const bool unconfirmed = !pending_.empty();
    publish([unconfirmed](AllowLanState& s) { s.stopUnconfirmed = unconfirmed; });
    done.complete(!unconfirmed);
}

QCoro::Task<bool> AllowLanNotifier::revokePending() {
    auto future = drainRevocations();
    const bool revoked = co_await future;
    co_return revoked;
}

QCoro::Task<void> AllowLanNotifier::requireDrained() {
    auto drain = revokePending();
    const bool revoked = co_await drain;
    // For steps that may only go on once the old sessions are confirmed stopped. revoke() uses the
    // plain result instead, because it has to report either outcome.
    if (!revoked) throw LanSharingStateError(lan_code::kStopFailed);
}

QCoro::Task<bool> AllowLanNotifier::revoke(QString reason) {
    if (disposed_) co_return false;
    auto keep = self();
    const std::optional<LanSession> session = state().session;
    // Moving the generation makes running configure and refresh flows stop at their next check, so
    // they cannot bring the session back.
    const std::uint64_t generation = ++generation_;
    dropStartedHost();
    reattachedHost_.reset();
    reattachGeneration_.reset();
    // The id must be queued before the session is cleared from the state, as it would otherwise be
    // lost and the listener never stopped.
    if (session) addPending(session->id);
    const std::string code = reason.toStdString();
    const bool pendingLeft = !pending_.empty();
    publish([&](AllowLanState& s) {
        // The session disappears from the state at once, without waiting for the native side;
        // stopUnconfirmed tells that the stop is still open.
        s.session.reset();
        s.error = code;
        s.stopUnconfirmed = pendingLeft;
    });
    updateTimer();
    auto drain = revokePending();
    const bool revoked = co_await drain;
    // A configure() begun during the drain owns the state by now, so the outcome is then only
    // returned and not published.
    if (!stale(generation)) {
        publish([&](AllowLanState& s) {
            s.error = revoked ? code : std::string(lan_code::kStopFailed);
            LanNativeStatus native;
            native.supported = s.native.supported;
            native.firewall = s.native.firewall;
            native.capabilityReason = s.native.capabilityReason;
            native.state = revoked ? kLanStateOff : kLanStateError;
            s.native = std::move(native);
        });
    }
    co_return revoked;
}

// ---- configuration -------------------------------------------------------------------------

QCoro::Task<std::optional<std::string>> AllowLanNotifier::preparePassword(
    QString sid, bool regenerate, std::uint64_t generation, std::shared_ptr<bool> wrote) {
    // Every failure of the secure store, and a password that does not read back, is a storage
    // failure; nothing else is.
    std::optional<std::string> password;
    try {
        const auto store = ref().read(shared::secureStorageProvider);
        // Regenerating skips the read, so password stays empty and the branch below creates a new
        // one. The same happens if the stored value is not a valid field.
        if (regenerate) {
            auto removal = store->deleteLanProxyPassword();
            co_await removal;
        } else {
            auto reading = store->readLanProxyPassword(sid);
            const std::optional<QString> stored = co_await reading;
            if (stored) password = stored->toStdString();
        }
        // Returns no password when overtaken. The caller repeats this check before it uses the
        // value.
        if (stale(generation)) co_return std::nullopt;
        if (!password || !vpn::LanProxyCredentials::isValidField(*password)) {
            const std::string created = generateLanPassword();
            auto writing = store->writeLanProxyPassword(QString::fromStdString(created), sid);
            co_await writing;
            *wrote = true;
            auto readBack = store->readLanProxyPassword(sid);
            const std::optional<QString> back = co_await readBack;
            if (!back || back->toStdString() != created) {
                throw LanSharingStateError(lan_code::kCredentialStorageFailed);
            }
            password = created;
        }
    } catch (const LanSharingStateError&) {
        // Passed through unchanged, since it already has the right code and the handler below is
        // meant for the store's own exceptions.
        throw;
    } catch (...) {
        throw LanSharingStateError(lan_code::kCredentialStorageFailed);
    }
    co_return password;
}

QCoro::Task<void> AllowLanNotifier::configureSteps(bool authentication,
                                                   std::optional<LanInterface> network,
                                                   bool regeneratePassword,
                                                   std::optional<auth::UserModel> account,
                                                   std::uint64_t generation,
                                                   std::shared_ptr<bool> wrote) {
    // Old sessions must be confirmed stopped before a new one is set up. A failure here ends the
    // configuration with the stop error.
    auto drain = requireDrained();
    co_await drain;
    if (stale(generation)) co_return;
    if (!account || account->isBlocked(*clock_) || !network) {
        throw LanSharingStateError(lan_code::kSelectNetwork);
    }

    auto statusCall = bridge()->getStatus();
    auto boundedStatus = limited(*clock_, std::move(statusCall));
    const LanNativeStatus status = co_await boundedStatus;
    auto listCall = bridge()->getInterfaces();
    auto boundedList = limited(*clock_, std::move(listCall));
    const std::vector<LanInterface> interfaces = co_await boundedList;
    if (stale(generation)) co_return;
    if (!status.supported) {
        throw LanSharingStateError(status.capabilityReason.value_or(lan_code::kUnavailable));
    }
    // Looked up again in the fresh list, because the page's copy of the interface may be outdated.
    // The session takes the entry found here.
    auto match = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const LanInterface& i) { return i.key() == network->key(); });
    if (match == interfaces.end()) {
        publish([&interfaces](AllowLanState& s) { s.networks = interfaces; });
        throw LanSharingStateError(lan_code::kNetworkChanged);
    }

    std::optional<vpn::LanProxyCredentials> credentials;
    if (authentication) {
        auto preparing = preparePassword(account->sid(), regeneratePassword, generation, wrote);
        const std::optional<std::string> password = co_await preparing;
        if (stale(generation)) co_return;
        credentials.emplace(*password);
    }
    if (stale(generation)) co_return;
    LanSession session{generateLanSecret(), account->sid(), *match, credentials};
    publish([&](AllowLanState& s) {
        s.native = status;
        s.networks = interfaces;
    });

    const auto preferences = ref().read(shared::preferencesProvider);
    // The preference is saved after the password is in place, so a failing secure store leaves the
    // stored choice as it was.
    if (!preferences->setBool(QString::fromLatin1(kLanAuthEnabledPreference), authentication)) {
        throw LanSharingStateError(lan_code::kConfigurationFailed);
    }
    if (stale(generation)) co_return;
    publish([authentication](AllowLanState& s) { s.authEnabled = authentication; });
    if (stale(generation)) co_return;

    // The host source is created with the first configuration and then kept. Until then
    // currentHost() has nothing to ask and returns no host.
    if (!hostSource_) {
        hostSource_ = ref().read(lanHostSourceProvider);
        std::weak_ptr<AllowLanNotifier> weak = self();
        hostSubscription_ = hostSource_->subscribeLanHostChanges([weak]() {
            if (auto s = weak.lock()) s->observeHost();
        });
    }
    // Records the present generation, so observeHost() reacts only to changes from here on.
    observedHostGeneration_ = hostSource_->lanHostGeneration();

    publish([&session](AllowLanState& s) { s.session = session; });
    updateTimer();
    // The session is published first, because the refresh reads it from the state and starts the
    // listener from it.
    auto refreshing = queueRefresh();
    co_await refreshing;
}

QCoro::Task<void> AllowLanNotifier::configure(bool authentication, bool enabled,
                                              std::optional<LanInterface> network,
                                              bool regeneratePassword) {
    // Switching off goes ahead of the busy and ready checks, so it also works while a
    // configuration is running and makes that one stop.
    if (!enabled) {
        auto revoking = revoke();
        co_await revoking;
        co_return;
    }
    auto keep = self();
    if (!state().ready && !disposed_) {
        auto ready = readyDone_.future();
        co_await ready;
    }
    // A second configuration during a running one is ignored, and so is one while the start-up
    // reconciliation has not succeeded.
    if (disposed_ || state().busy || !state().ready) co_return;

    const std::optional<auth::UserModel> account = signedInAccount();
    const std::optional<LanSession> old = state().session;
    const std::uint64_t generation = ++generation_;
    // Lets onAccountChanged() revoke during the steps below, when the state holds no session yet.
    pendingAccountId_ = account ? std::optional<QString>(account->sid()) : std::nullopt;
    dropStartedHost();
    reattachedHost_.reset();
    reattachGeneration_.reset();
    if (old) addPending(old->id);
    const bool pendingLeft = !pending_.empty();
    publish([pendingLeft](AllowLanState& s) {
        s.busy = true;
        s.session.reset();
        s.error.reset();
        s.stopUnconfirmed = pendingLeft;
    });
    updateTimer();

    auto wrote = std::make_shared<bool>(false);
    // The code is kept until after the handlers, because C++ does not allow co_await inside a
    // catch block and the revocation has to be awaited.
    std::optional<std::string> failureCode;
    try {
        auto steps = configureSteps(authentication, std::move(network), regeneratePassword,
                                    account, generation, wrote);
        co_await steps;
    } catch (const LanSharingStateError& e) {
        failureCode = e.code();
    } catch (...) {
        // Only the secure store's failures name the password (they arrive as state errors).
        failureCode = lan_code::kConfigurationFailed;
    }
    // If a newer flow has moved the generation, it has dealt with the session already and its
    // reason should remain.
    if (failureCode && !stale(generation)) {
        auto revoking = revoke(QString::fromStdString(*failureCode));
        co_await revoking;
    }

    if (disposed_) co_return;
    // A password was stored for an account that is no longer the one signed in, or is now blocked,
    // so it is removed again. A failure of this removal does not change the outcome.
    if (*wrote && account && !signedInAccountMatches(account->sid())) {
        try {
            const auto store = ref().read(shared::secureStorageProvider);
            auto removal = store->deleteLanProxyPassword();
            co_await removal;
        } catch (...) {
        }
    }
    pendingAccountId_.reset();
    publish([](AllowLanState& s) { s.busy = false; });
}

QCoro::Task<void> AllowLanNotifier::setAuthenticationPreference(bool value) {
    auto keep = self();
    auto ready = readyDone_.future();
    co_await ready;
    // With a session the choice is part of how the listener was built, so it can only change
    // through configure().
    if (disposed_ || state().busy || state().session) co_return;
    publish([](AllowLanState& s) { s.busy = true; });
    bool stored = false;
    try {
        stored = ref().read(shared::preferencesProvider)
                     ->setBool(QString::fromLatin1(kLanAuthEnabledPreference), value);
    } catch (...) {
        stored = false;
    }
    publish([stored, value](AllowLanState& s) {
        if (stored) {
            // The new value is shown only once it has been stored; otherwise the old one stays and
            // the error is set.
            s.authEnabled = value;
            s.error.reset();
        } else {
            s.error = lan_code::kConfigurationFailed;
        }
        s.busy = false;
    });
}

// ---- page, host and timer ------------------------------------------------------------------

QCoro::Task<void> AllowLanNotifier::openPage() {
    auto keep = self();
    pageOpen_ = true;
    auto ready = readyDone_.future();
    co_await ready;
    // The page may have been closed during the wait, and then neither timer nor refresh is wanted.
    if (disposed_ || !pageOpen_) co_return;
    updateTimer();
    auto refreshing = queueRefresh();
    co_await refreshing;
}

void AllowLanNotifier::closePage() {
    pageOpen_ = false;
    timer_.cancel();
    timerRunning_ = false;
}

void AllowLanNotifier::observeHost() {
    if (disposed_ || !hostSource_) return;
    const auto hostGeneration = hostSource_->lanHostGeneration();
    // The source may signal changes that leave the generation as it was; these need no new pass.
    if (hostGeneration == observedHostGeneration_) return;
    observedHostGeneration_ = hostGeneration;
    reattachedHost_.reset();
    reattachGeneration_.reset();
    if (!state().session) return;
    publish([](AllowLanState& s) {
        LanNativeStatus native;
        native.supported = s.native.supported;
        native.firewall = s.native.firewall;
        // Shown until the queued refresh has compared the hosts. startedHost_ is left set on
        // purpose, as that comparison needs it to notice the change.
        native.state = kLanStateSuspended;
        s.native = std::move(native);
    });
    queueRefresh();
}

void AllowLanNotifier::updateTimer() {
    // All four conditions must hold. Call this after changing the page flag or the session and on
    // lifecycle changes, since nothing else starts the timer.
    const bool wanted = !disposed_ && pageOpen_ && state().session &&
                        ref().read(vpn::vpnAppLifecycleProvider) == sys::LifecycleState::Resumed;
    if (!wanted) {
        timer_.cancel();
        timerRunning_ = false;
        return;
    }
    // A running timer is left alone, because starting it anew on each call would keep pushing its
    // next tick back.
    if (timerRunning_) return;
    std::weak_ptr<AllowLanNotifier> weak = self();
    timer_ = clock_->periodic(kLanRefreshPeriod, [weak]() {
        if (auto s = weak.lock()) s->queueRefresh();
    });
    timerRunning_ = true;
}

}  // namespace zorv::lan
