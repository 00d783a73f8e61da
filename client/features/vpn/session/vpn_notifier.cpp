#include "client/features/vpn/session/vpn_notifier.h"

#include <QDebug>
#include <algorithm>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/bridge/windows_connection_error.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/session/vpn_guarded_async.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "platform/async/completer.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/platform_exception.h"
#include "platform/storage/app_paths.h"
#include "platform/system/heap_trim.h"

namespace zorv::vpn {

const providers::AsyncNotifierProvider<VpnNotifier> vpnNotifierProvider{"vpnNotifier"};

const providers::Provider<std::optional<VpnStartPreparation>> vpnStartPreparationOverrideProvider{
    "vpnStartPreparationOverride",
    [](providers::Ref&) { return std::optional<VpnStartPreparation>{}; }};

const providers::Provider<VpnDiagnosticRecorderSource> vpnDiagnosticRecorderProvider{
    "vpnDiagnosticRecorder", [](providers::Ref&) -> VpnDiagnosticRecorderSource {
        return []() { return diagnostics::DiagnosticService::instance().captureRecorder(); };
    }};

const providers::Provider<QString> vpnResolvConfPathProvider{
    "vpnResolvConfPath", [](providers::Ref&) { return QStringLiteral("/etc/resolv.conf"); }};

const providers::Provider<QString> vpnApplicationSupportDirProvider{
    "vpnApplicationSupportDir",
    [](providers::Ref&) { return storage::AppPaths::fromEnvironment().applicationSupportDir(); }};

VpnNotifier::VpnNotifier() = default;

VpnNotifier::~VpnNotifier() {
    if (lanHostChanges_) lanHostChanges_->close();
}

std::shared_ptr<VpnNotifier> VpnNotifier::self() {
    return std::static_pointer_cast<VpnNotifier>(this->shared_from_this());
}

VpnOperationEpochs& VpnNotifier::epochs() {
    if (!operationEpochs_) {
        operationEpochs_ = std::make_unique<VpnOperationEpochs>(
            [this]() { cancelDiagnosticObservers("epoch_invalidated"); });
    }
    return *operationEpochs_;
}

VpnLifecycleDiagnostics& VpnNotifier::lifecycleDiagnostics() {
    if (!lifecycleDiagnostics_) {
        VpnLifecycleDiagnostics::CaptureFn granted;
        try {
            granted = buildRef_.read(vpnLifecycleDiagnosticCaptureProvider);
        } catch (...) {
        }
        // While a macOS proxy session is held nothing of the lifecycle is recorded.
        auto capture = [this, granted]() -> std::optional<diagnostics::DiagnosticContextCapture> {
            if (isMacProxy() || !granted) return std::nullopt;
            return granted();
        };
        lifecycleDiagnostics_ = std::make_unique<VpnLifecycleDiagnostics>(
            std::move(capture), []() { return diagnostics::DiagnosticService::newId(); });
    }
    return *lifecycleDiagnostics_;
}

// ------------------------------------------------------------------------------------ build

QCoro::Task<bool> VpnNotifier::awaitBuilt() {
    auto self = this->self();
    if (!built_ && buildSettled_) {
        const async::Future<void> settled = buildSettled_->future();
        co_await settled;
    }
    co_return built_ && !disposed_;
}

void VpnNotifier::releaseBuildWaiters() {
    if (!buildSettled_) return;
    async::Completer<void> settled = *buildSettled_;
    buildSettled_.reset();
    // A failed or abandoned build publishes nothing for the waiters to follow, and a controller
    // on its way out may see no later turn of the event loop: they end at once.
    if (!clock_ || buildFailed_ || disposed_ || firstReadAbandoned_) {
        settled.complete();
        return;
    }
    // A turn later the build's own status is published, so what the waiters publish follows it;
    // they go on in the order they came.
    buildRelease_ = settled;
    buildReleaseTimer_ = clock_->singleShot(async::Duration::zero(), [this] { completeBuildRelease(); });
}

void VpnNotifier::finishBuildRelease() {
    buildReleaseTimer_.reset();
    completeBuildRelease();
}

void VpnNotifier::completeBuildRelease() {
    if (!buildRelease_) return;
    async::Completer<void> settled = *buildRelease_;
    buildRelease_.reset();
    settled.complete();
}

QCoro::Task<VpnStatusPtr> VpnNotifier::readFirstStatus() {
    // One failed or malformed first reply must not leave the session without control for the
    // whole run: the read is tried a few times with a growing pause before the build fails.
    auto self = this->self();
    auto pause = std::chrono::milliseconds{1000};
    for (int attempt = 1;; ++attempt) {
        try {
            auto reading = bridge_->getStatus();
            co_return safeStatus(co_await reading);
        } catch (...) {
            if (attempt >= kFirstStatusAttempts || disposed_) throw;
            qInfo("[VpnNotifier] first_status_retry");
        }
        // A pause that ends early when the container lets the controller go (its bridge with
        // it): a start-up that waits out its retries must not outlive the app.
        async::Completer<void> wake;
        firstReadWake_ = wake;
        firstReadPause_ = clock_->singleShot(pause, [wake]() mutable { wake.complete(); });
        co_await wake.future();
        firstReadPause_.reset();
        firstReadWake_.reset();
        if (!buildRef_.mounted() || disposed_ || firstReadAbandoned_) {
            throw CodedError("provider_disposed");
        }
        pause *= 2;
    }
}

// The build waits for the node the running tunnel serves, which may wait for the catalog's
// first load. That load queues behind the account work queued before it, and a sign-out's
// cleanup there waits for the stop it asked of this controller, which waits for the build: so
// a stop asked for meanwhile ends the wait, and the adoption goes on by itself (a stop makes
// what it would apply stale anyway).
QCoro::Task<void> VpnNotifier::adoptDuringBuild(VpnStatusPtr status) {
    auto self = this->self();
    async::Completer<void> settled;
    buildAdoptionWait_ = settled;
    auto adopt = [](std::shared_ptr<VpnNotifier> s, VpnStatusPtr st,
                    async::Completer<void> done) -> QCoro::Task<void> {
        try {
            co_await s->adoptActiveNodeFromStatus(std::move(st));
        } catch (...) {
        }
        done.complete();
    };
    async::spawn("VpnNotifier", adopt(self, std::move(status), settled));
    if (stopAskedDuringBuild_) endBuildAdoptionWait();
    const async::Future<void> waiting = settled.future();
    co_await waiting;
    buildAdoptionWait_.reset();
}

void VpnNotifier::endBuildAdoptionWait() {
    stopAskedDuringBuild_ = true;
    if (!buildAdoptionWait_) return;
    async::Completer<void> settled = *buildAdoptionWait_;
    buildAdoptionWait_.reset();
    settled.complete();
}

QCoro::Task<VpnStatusPtr> VpnNotifier::build(providers::Ref ref) {
    auto self = this->self();
    // However the build ends, the stops and connects asked for meanwhile go on after it.
    if (!buildSettled_) buildSettled_.emplace();
    struct ReleaseWaiters {
        std::weak_ptr<VpnNotifier> weak;
        ~ReleaseWaiters() {
            if (auto s = weak.lock()) s->releaseBuildWaiters();
        }
    };
    const ReleaseWaiters releaseWaiters{self};
    buildRef_ = ref;
    built_ = false;
    stopAskedDuringBuild_ = false;
    firstReadAbandoned_ = false;
    buildFailed_ = false;

    // The platform identity is fixed for the life of the controller.
    isWindows_ = ref.read(vpnPlatformIsWindowsProvider);
    isAndroid_ = ref.read(vpnPlatformIsAndroidProvider);
    isMacOS_ = ref.read(vpnPlatformIsMacOSProvider);
    isIOS_ = ref.read(vpnPlatformIsIOSProvider);
    clock_ = ref.read(vpnSessionClockProvider);
    monotonicNow_ = ref.read(vpnMonotonicNowProvider);

    try {
        // The runtime policy (a constant).
        auto policy = ref.future(vpnRuntimePolicyProvider);

        // Every lifecycle state the root view publishes.
        std::weak_ptr<VpnNotifier> weak = self;
        ref.listen(vpnAppLifecycleProvider, [weak](const std::optional<sys::LifecycleState>&,
                                                   const sys::LifecycleState& next) {
            if (auto s = weak.lock()) s->handleAppLifecycleState(next);
        });
        // A change of account drops the LAN host record of another account's session.
        ref.listen(auth::authNotifierProvider,
                   [weak](const std::optional<providers::AsyncValue<auth::AuthNotifier::Account>>&,
                          const providers::AsyncValue<auth::AuthNotifier::Account>& next) {
                       auto s = weak.lock();
                       if (!s || next.isLoading()) return;
                       const auth::AuthNotifier::Account* account = next.valueOrNull();
                       s->onAccountChanged(account ? *account : std::nullopt);
                   });

        // The source of in-tunnel observation leases; a new one replaces the old one's lease.
        ref.listen(diagnostics::tunDiagnosticObservationSourceProvider,
                   [weak](const std::optional<
                              std::shared_ptr<diagnostics::TunDiagnosticObservationSource>>&,
                          const std::shared_ptr<diagnostics::TunDiagnosticObservationSource>&
                              next) {
                       auto s = weak.lock();
                       if (!s || s->disposed_) return;
                       s->cancelTunObservation("lease_replaced");
                       s->bindTunObservationSource(next);
                       s->scheduleTunObservation();
                   });
        bindTunObservationSource(ref.read(diagnostics::tunDiagnosticObservationSourceProvider));

        // Under the Windows identity a change of account or of mode ends the observations that
        // no longer fit.
        if (isWindows_) {
            try {
                const auto account = ref.read(auth::authNotifierProvider);
                if (const auth::AuthNotifier::Account* value = account.valueOrNull(); value && *value)
                    windowsAccountId_ = (*value)->sid();
            } catch (...) {
            }
            ref.listen(
                auth::authNotifierProvider,
                [weak](const std::optional<providers::AsyncValue<auth::AuthNotifier::Account>>&,
                       const providers::AsyncValue<auth::AuthNotifier::Account>& next) {
                    if (auto s = weak.lock()) s->onWindowsAccountChanged(s->windowsAccountId_, next);
                });
            ref.listen(vpnModeProvider,
                       [weak](const std::optional<providers::AsyncValue<std::string>>&,
                              const providers::AsyncValue<std::string>& next) {
                           auto s = weak.lock();
                           if (!s || next.isLoading()) return;
                           const std::string* mode = next.valueOrNull();
                           s->onWindowsModeChanged(mode ? std::optional<std::string>(*mode)
                                                        : std::nullopt);
                       });
        }

        // Leaving the container ends a start-up read that still waits between its tries.
        ref.onDispose([weak]() {
            auto s = weak.lock();
            if (!s) return;
            s->firstReadAbandoned_ = true;
            s->firstReadPause_.reset();
            if (s->firstReadWake_) s->firstReadWake_->complete();
            // Stops and connects waiting for the build end now: there is no controller to come.
            s->releaseBuildWaiters();
        });
        // The policy replaces the record default (threshold 1) once it is known.
        runtimePolicy_ = co_await policy;
        bridge_ = ref.read(vpnBridgeProvider);
        // Under the Android identity the cold-start recovery follows the app's foreground and
        // the account.
        if (isAndroid_) {
            try {
                appActivityGate_.update(ref.read(vpnAppLifecycleProvider) ==
                                        sys::LifecycleState::Resumed);
            } catch (...) {
            }
            ref.listen(
                auth::authNotifierProvider,
                [weak](const std::optional<providers::AsyncValue<auth::AuthNotifier::Account>>&,
                       const providers::AsyncValue<auth::AuthNotifier::Account>& next) {
                    if (auto s = weak.lock()) s->onAndroidAccountChanged(next);
                });
        }
        // The native host's own view of the session. Under the Windows identity a first read
        // that keeps failing is shown as the safe code of its failure: the Windows screens
        // explain it and offer the retry, where a failed build would leave them nothing.
        VpnStatusPtr status;
        std::exception_ptr firstReadFailure;
        try {
            status = co_await readFirstStatus();
        } catch (...) {
            firstReadFailure = std::current_exception();
        }
        if (firstReadFailure) {
            if (!isWindows_ || !ref.mounted() || disposed_ || firstReadAbandoned_)
                std::rethrow_exception(firstReadFailure);
            status = safeStatus(makeStatus(VpnState::error, std::nullopt,
                                           safeWindowsExceptionCode(firstReadFailure)));
        }
        if (!ref.mounted()) co_return status;

        // A held proxy cleanup at start, and the node the running tunnel serves.
        consumeMacProxyStatus(status, false, true);
        co_await adoptDuringBuild(status);
        if (!ref.mounted()) co_return status;
        recreateAndroidStartLease(status);

        // A tunnel that already runs is checked before anything about it is published.
        std::optional<std::uint64_t> startupEpoch;
        if (status->state == VpnState::connected) startupEpoch = beginStartupVerification(true);

        // Native statuses from here on.
        statusSubscription_ = bridge_->subscribeStatus([weak](const VpnStatusPtr& next) {
            auto s = weak.lock();
            if (!s) return;
            ++s->nativeStatusEvents_;
            s->onStatusChanged(next);
        });
        // Proxy re-check requests go to a running proxy health monitor.
        if (isMacOS_) {
            proxyRecheckSubscription_ =
                bridge_->subscribeProxyRecheck([weak](const std::string& event) {
                    auto s = weak.lock();
                    if (!s || s->disposed_) return;
                    s->onProxyRecheck(event);
                });
        }
        ref.onDispose([weak]() {
            if (auto s = weak.lock()) s->disposeController();
        });
        built_ = true;

        // The first published status.
        // Copies, never the members themselves: GCC moves from a member named in co_return.
        const VpnStatusPtr held = heldTerminalStatus_;
        if (macCleanupPendingSessionId_ && held) co_return held;
        if (consumeMacProxyStatus(status, false)) {
            const VpnStatusPtr taken = heldTerminalStatus_;
            co_return taken ? taken : status;
        }
        if (consumeNativeTerminal(status, false)) {
            const VpnStatusPtr taken = heldTerminalStatus_;
            co_return taken;
        }
        if (consumeNativeDesiredOff(status, false)) {
            VpnStatusChanges calm;
            calm.isRecovering = false;
            co_return status->copyWith(calm);
        }
        if (status->state == VpnState::connected && startupEpoch) {
            VpnStatusPtr verified = co_await verifyStartupConnected(status, *startupEpoch);
            if (status->needsRecovery) scheduleStartupRecovery();
            // Deferred by a turn, by which the first state is published.
            if (verified && verified->state == VpnState::connected) {
                scheduleTunObservation();
                observeProxyHttpsDiagnostic();
            }
            co_return verified;
        }
        if (status->needsRecovery) scheduleStartupRecovery();
        if (status->state == VpnState::connecting) armExternalConnectingWatchdog(status);
        observeAndroidColdStart(status);
        co_return status;
    } catch (...) {
        buildFailed_ = true;
        throw;
    }
}

void VpnNotifier::disposeController() {
    if (disposed_) return;
    if (lanHostChanges_) {
        lanHostChanges_->close();
        lanHostChanges_.reset();
    }
    lanHost_.reset();
    cancelTunRepair("disposed");
    cancelDiagnosticObservers("disposed");
    disposed_ = true;
    // Stops and connects still waiting for the build end with the controller.
    finishBuildRelease();
    if (tunObservationSourceUnsubscribe_) {
        auto unsubscribe = std::move(tunObservationSourceUnsubscribe_);
        tunObservationSourceUnsubscribe_ = nullptr;
        try {
            unsubscribe();
        } catch (...) {
        }
    }
    proxyRecheckSubscription_ = {};
    if (macProxyHealthDiagnostics_) {
        macProxyHealthDiagnostics_->dispose();
        macProxyHealthDiagnostics_.reset();
    }
    stopHealthMonitor();
    epochs().dispose();
    healthCheckFlight_.dispose();
    reconnectFlight_.dispose();
    invalidateVerifiedSession();
    endStartupVerification();
    statusSubscription_ = {};
    reconnectTimer_.reset();
    healthTimer_.reset();
    cancelExternalConnectingWatchdog();
}

void VpnNotifier::onAccountChanged(const std::optional<auth::UserModel>& account) {
    if (!lanHost_) return;
    if (!account || account->sid() != lanHost_->accountScope || accountBlocked(*account)) {
        lanHost_.reset();
        if (lanHostChanges_) lanHostChanges_->add(true);
    }
}

// ------------------------------------------------------------------------------- publishing

VpnStatusPtr VpnNotifier::published() const {
    const auto& current = state();
    const VpnStatusPtr* value = current.valueOrNull();
    return value ? *value : nullptr;
}

VpnStatusPtr VpnNotifier::currentStatus() const {
    return published();
}

VpnStatusPtr VpnNotifier::makeStatus(VpnState state, std::optional<std::string> serverName,
                                     std::optional<std::string> errorMessage) const {
    VpnStatus fields;
    fields.state = state;
    fields.serverName = std::move(serverName);
    fields.errorMessage = std::move(errorMessage);
    return VpnStatus::stamped(std::move(fields), *clock_);
}

void VpnNotifier::publish(VpnStatusPtr status) {
    if (!status) return;
    // A controller frozen by a Windows shutdown shows nothing but the shutdown.
    if (windowsFrozen()) status = windowsShutdownStatus_;
    noteWindowsErrorShown(*status);
    const VpnStatusPtr before = published();
    setState(providers::AsyncValue<VpnStatusPtr>::data(status));
    // Setting a session up or taking it down frees most of what it built (the core's
    // configuration, the resolved addresses, the probes): once it has settled the heap hands
    // those pages back.
    if (status->state != VpnState::connecting && status->state != VpnState::disconnecting &&
        (!before || before->state != status->state))
        sys::scheduleHeapTrim();
    // Every publication is a LAN host change.
    notifyLanHostChange();
    if (disposed_) return;
    // Each verified session is recorded once.
    const bool connected = status->state == VpnState::connected;
    if (connected && isCurrentSessionVerified() &&
        publishedVerifiedSession_ != sessionGeneration()) {
        publishedVerifiedSession_ = sessionGeneration();
        if (nativeReadyStartup()) {
            VpnStageFields fields;
            fields.scope = "native_ready_only";
            recordVpnObservation("ui_native_ready_publication", "published", std::move(fields));
        } else {
            recordVpnObservation("ui_verified_publication", "published", "app");
        }
    }
    // The in-tunnel observation and the comparisons follow the published session.
    if (connected) {
        scheduleTunObservation();
        observeProxyHttpsDiagnostic();
    } else {
        cancelProxyHttpsDiagnostic();
        if (status->state != VpnState::connecting) {
            cancelTunObservation("session_changed");
            cancelTunMatrix("vpn_not_connected");
        }
    }
}

void VpnNotifier::notifyLanHostChange() {
    if (lanHostChanges_) lanHostChanges_->add(true);
}

void VpnNotifier::invalidateVerifiedSession() {
    androidLanHostToken_.reset();
    ++lanHostGeneration_;
    cancelTunObservation("session_changed");
    epochs().advanceSession();
    verifiedSessionEpoch_.reset();
    clearPendingObservedStatus();
    notifyLanHostChange();
}

std::uint64_t VpnNotifier::sessionGeneration() const {
    return operationEpochs_ ? operationEpochs_->snapshot().sessionEpoch : 0;
}

std::uint64_t VpnNotifier::connectionIntentGeneration() const {
    return operationEpochs_ ? operationEpochs_->snapshot().intentEpoch : 0;
}

bool VpnNotifier::isCurrentSessionVerified() const {
    return verifiedSessionEpoch_ && *verifiedSessionEpoch_ == sessionGeneration();
}

bool VpnNotifier::isTimeoutError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const async::TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> VpnNotifier::currentMode() const {
    try {
        const auto value = buildRef_.read(vpnModeProvider);
        if (const std::string* mode = value.valueOrNull()) return *mode;
    } catch (...) {
    }
    return std::nullopt;
}

// ------------------------------------------------------------------------------ account tests

std::optional<auth::UserModel> VpnNotifier::currentAccount() const {
    try {
        const auto value = buildRef_.read(auth::authNotifierProvider);
        if (const auth::AuthNotifier::Account* account = value.valueOrNull()) return *account;
    } catch (...) {
    }
    return std::nullopt;
}

bool VpnNotifier::accountBlocked(const auth::UserModel& user) const {
    return user.isBlocked(clock_->wallNow());
}

bool VpnNotifier::overageAllowsNode(const auth::UserModel& user,
                                    const subscription::ProxyNode& node, async::WallTime now) {
    if (user.isOverage(now) && !node.overageOnly()) return node.isSecureDnsPseudoNode();
    return true;
}

bool VpnNotifier::accountAuthorizesActiveNode(const std::optional<auth::UserModel>& user,
                                              const QString& accountId,
                                              const subscription::ProxyNode* node,
                                              async::WallTime now) {
    if (!user) return false;
    return user->sid() == accountId && !user->isBlocked(now) &&
           (!node || overageAllowsNode(*user, *node, now));
}

bool VpnNotifier::activeAccountIsAuthorized() const {
    if (!intentAccountId_) return true;
    return accountAuthorizesActiveNode(currentAccount(), *intentAccountId_, activeNode_.get(),
                                       clock_->wallNow());
}

bool VpnNotifier::operationOwnsLatestRequest(const std::optional<VpnOperationToken>& token) const {
    if (windowsFrozen()) return false;
    if (!token) return true;
    if (!activeAccountIsAuthorized()) return false;
    if (token->recovering) return !(latestRequest_ && latestRequest_->pending);
    if (activeRequestSequence_) {
        return latestRequest_ && latestRequest_->sequence == *activeRequestSequence_;
    }
    return true;
}

bool VpnNotifier::isCurrentStartupAttempt(std::uint64_t intentEpoch, std::uint64_t startupEpoch,
                                          const std::optional<VpnOperationToken>& operation) const {
    if (disposed_ || windowsFrozen() || !startupVerificationActive_) return false;
    if (!startupVerificationGate_.activeAt(startupEpoch)) return false;
    if (!operationEpochs_ || !operationEpochs_->isIntentCurrent(intentEpoch)) return false;
    if (!operationOwnsLatestRequest(operation)) return false;
    if (!operation) return true;
    return operationEpochs_->isCurrentForRecovery(*operation);
}

std::string VpnNotifier::failureMessage(const std::optional<std::string>& code) const {
    // The Windows screens map only the allow-listed codes to a reason and a solution: the
    // attempt's own failure when one is held, else the safe form of the code.
    if (isWindows_) {
        if (windowsErrorCode_) return safeWindowsConnectionErrorCode(json::Value(*windowsErrorCode_));
        return safeWindowsConnectionErrorCode(code ? json::Value(*code) : json::Value(nullptr));
    }
    return code ? *code : std::string("connectivity_verification_failed");
}

std::string VpnNotifier::failureText(std::exception_ptr error) const {
    if (isWindows_) return safeWindowsExceptionCode(error);
    try {
        std::rethrow_exception(error);
    } catch (const channels::PlatformException& e) {
        return e.textForm();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown_error";
}

// --------------------------------------------------------------------------------- LAN host

std::optional<std::uint64_t> VpnNotifier::lanHostGeneration() const {
    if (disposed_ || windowsFrozen() || stopRequested_ || !isCurrentSessionVerified())
        return std::nullopt;
    const VpnStatusPtr status = published();
    if (!status || status->state != VpnState::connected) return std::nullopt;
    return lanHostGeneration_;
}

std::optional<VpnLanHost> VpnNotifier::lanHost() const {
    const auto generation = lanHostGeneration();
    if (!lanHost_ || !generation) return std::nullopt;
    if (!operationEpochs_ || lanHost_->intentEpoch != operationEpochs_->snapshot().intentEpoch) {
        return std::nullopt;
    }
    const auto account = currentAccount();
    if (!account || account->sid() != lanHost_->accountScope || accountBlocked(*account)) {
        return std::nullopt;
    }
    // Under the Android identity the native side names the session it runs: the record serves
    // only the session of its own start, and LAN sharing gets the native pair.
    std::string hostToken = lanHost_->hostToken;
    if (isAndroid_) {
        if (!androidLanHostToken_ || androidLanHostToken_->second != lanHost_->hostToken)
            return std::nullopt;
        hostToken = androidLanHostToken_->first + "|" + androidLanHostToken_->second;
    }
    return VpnLanHost{lanHost_->accountScope, lanHost_->configJson, *generation,
                      std::move(hostToken)};
}

async::Subscription VpnNotifier::subscribeLanHostChanges(std::function<void()> onChange) {
    if (!lanHostChanges_) {
        lanHostChanges_ = std::make_unique<async::BroadcastStream<bool>>();
        if (disposed_) lanHostChanges_->close();
    }
    return lanHostChanges_->subscribe(
        [onChange = std::move(onChange)](const bool&) { onChange(); });
}


}  // namespace zorv::vpn
