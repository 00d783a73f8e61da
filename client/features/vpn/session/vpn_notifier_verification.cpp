// The proof of a session before it is published as connected, the start-up verification window
// that keeps native events from being published meanwhile, and the intake of native statuses.

#include <QDebug>
#include <algorithm>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/network/geo_detector.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;

// Pause between the verifier's retries. The counts below are upper limits, and the time left of
// the attempt can end a proof before they are reached.
constexpr auto kVerificationRound = std::chrono::seconds{1};
constexpr int kVerificationStatusChecks = 30;
constexpr int kVerificationProbeRuns = 5;
constexpr auto kConnectedNoSoonerThan = std::chrono::seconds{1};
// The status read that tells whether the current proxy session is the one that connected.
constexpr auto kProxyStatusReadLimit = std::chrono::seconds{1};
// The SOCKS listener the probe goes through in proxy mode.
constexpr int kProbeSocksPort = 2080;
// Applies under the Android identity, where currentProbeMode selects the proxy path without
// looking at the mode.
constexpr int kAndroidProbeSocksPort = 10801;
// Names the build in the verification's debug traces.
constexpr const char* kBuildRevisionLabel = "zorv-r1";

}  // namespace

// Supplies a factory rather than a finished runner, because probe() picks the target anew for each
// verification.
const providers::Provider<VpnProbeRunnerFactory> vpnProbeRunnerProvider{
    "vpnProbeRunner", [](providers::Ref&) -> VpnProbeRunnerFactory {
        return [](std::shared_ptr<const ConnectivityProbe> probe) {
            return InitialConnectivityVerifier::probeRunner(std::move(probe));
        };
    }};

// ------------------------------------------------------------------- start-up verification

std::uint64_t VpnNotifier::beginStartupVerification(bool nativeProgressAlreadyObserved) {
    // The returned epoch is the caller's claim on this window: passed back to
    // endStartupVerification and to the status observer, it tells this window from a later one.
    const std::uint64_t epoch = startupVerificationGate_.begin(nativeProgressAlreadyObserved);
    startupVerificationActive_ = true;
    return epoch;
}

bool VpnNotifier::endStartupVerification(std::optional<std::uint64_t> expectedEpoch) {
    // If the gate refuses the epoch, the flag stays as it is, so a late attempt cannot close the
    // window of its successor. waitForConnectivity publishes nothing when it gets false.
    if (!startupVerificationGate_.end(expectedEpoch)) return false;
    startupVerificationActive_ = false;
    return true;
}

void VpnNotifier::observeStartupVerificationStatus(const VpnStatusPtr& status, const char* source,
                                                   std::optional<std::uint64_t> expectedEpoch) {
    if (!startupVerificationActive_) return;
    // A status read begun under an earlier window may arrive after a new one opened; it must not
    // count as an event of the new one.
    if (expectedEpoch && !startupVerificationGate_.activeAt(*expectedEpoch)) return;
    const StartupVerificationEventAction action = startupVerificationGate_.observe(status);
    if (action != StartupVerificationEventAction::none) {
        qDebug().noquote() << "[VpnStartupEvent]" << kBuildRevisionLabel << source
                           << static_cast<int>(action) << wireName(status->state).data()
                           << startupVerificationGate_.epoch();
    }
}

// Tells whether the session is admitted on the native side's own word instead of by a probe. The
// macOS proxy session is ruled out first. On Windows and macOS the mode has to equal tun, so a
// mode that matches neither name gives false here, although currentProbeMode treats it as not
// proxied.
bool VpnNotifier::nativeReadyStartup() const {
    if (isAndroid_ || isMacProxy()) return false;
    if (isIOS_) return true;
    if (isWindows_ || isMacOS_) return currentMode() == std::string(kVpnModeTun);
    return false;
}

bool VpnNotifier::nativeReadySnapshot(const VpnStatusPtr& status) const {
    // A null status is simply not ready. A connected state alone is not enough: it must not be in
    // a shutdown phase, and under the Windows identity it must also say that the native side has
    // not stopped.
    if (!status || status->state != VpnState::connected) return false;
    if (status->shutdownPhase != VpnShutdownPhase::idle) return false;
    return !isWindows_ || status->nativeStopped == false;
}

bool VpnNotifier::startupAdmitted(const InitialConnectivityResult& result) const {
    // The two proofs do not replace each other: in a native-ready session the probe outcome is not
    // looked at, and in the others the native flag is not. The snapshot is judged again here along
    // with the verifier's flag.
    if (nativeReadyStartup()) return result.nativeReady && nativeReadySnapshot(result.status);
    return result.outcome == ProbeOutcome::tunnelOk;
}

void VpnNotifier::markCurrentSessionVerified() {
    // Must precede the scheduling, which returns at once unless the verified epoch equals the
    // present session generation.
    verifiedSessionEpoch_ = sessionGeneration();
    scheduleTunObservation();
}

std::shared_ptr<const ConnectivityProbe> VpnNotifier::probe() const {
    auto standard = buildRef_.read(connectivityProbeProvider);
    if (activeNode_ && activeNode_->isSecureDnsPseudoNode()) {
        // Reads the cached region without waiting for a detection. With no decision yet, or
        // another region, the standard probe is used.
        const std::optional<GeoDecision> region = GeoDetector::cachedDecision();
        if (region && region->region == GeoRegion::china) {
            return std::make_shared<const ConnectivityProbe>(standard->withTunDnsTarget());
        }
    }
    return standard;
}

// The first value says whether the probe goes through the local SOCKS listener, the second names
// its port. Android gives {true, 10801}, macOS in proxy mode {true, 2080} and Windows in tun mode
// {false, 2080}.
std::pair<bool, int> VpnNotifier::currentProbeMode() const {
    if (isAndroid_) return {true, kAndroidProbeSocksPort};
    if (!isWindows_ && !isMacOS_) return {false, kProbeSocksPort};
    // A mode not loaded yet counts as tun.
    return {currentMode() == std::string(kVpnModeProxy), kProbeSocksPort};
}

void VpnNotifier::refreshIfOffline() {
    std::shared_ptr<auth::AuthNotifier> auth;
    try {
        auth = buildRef_.notifier(auth::authNotifierProvider);
    } catch (...) {
        return;
    }
    // An account that is online needs no refresh. Past this point the new connection is used to
    // catch up on what could not be fetched offline.
    if (!auth || !auth->isOffline()) return;
    std::shared_ptr<subscription::SubscriptionNotifier> catalog;
    try {
        catalog = buildRef_.notifier(subscription::subscriptionNotifierProvider);
    } catch (...) {
    }
    // Runs detached, so connecting does not wait for it. The coroutine takes both notifiers by
    // value and so keeps them alive; a catalog that could not be read is null and is skipped.
    async::spawn("VpnNotifier", refreshAccountThenCatalog(auth, catalog));
}

QCoro::Task<void> VpnNotifier::refreshAccountThenCatalog(
    std::shared_ptr<auth::AuthNotifier> auth,
    std::shared_ptr<subscription::SubscriptionNotifier> catalog) {
    try {
        // The account comes first, and both calls share one try: if the account refresh throws,
        // the catalog is not refreshed either.
        co_await auth->refresh();
        if (catalog) co_await catalog->refresh(false, true);
    } catch (...) {
    }
}

// One status read of a verification: the native side's status, offered to the platform
// consumers and observed by the start-up window while the verification still owns it.
QCoro::Task<VpnStatusPtr> VpnNotifier::readVerificationStatus(
    VpnOperationToken token, std::optional<std::uint64_t> expectedEpoch, std::uint64_t epoch) {
    // Keeps the controller alive across the wait, since the code after it uses members.
    auto self = this->self();
    auto reading = bridge_->getStatus();
    VpnStatusPtr status = safeStatus(co_await reading);
    if (disposed_) co_return status;
    // Worked out after the wait, because a newer operation may have taken over while the native
    // side answered. The status is still returned then, but it no longer changes the controller
    // through the consumers.
    const bool owned = !epochs().disposed() && epochs().isCurrent(token) &&
                       (!expectedEpoch || startupVerificationGate_.activeAt(epoch));
    // The terminal check has priority; the desired-off check sees the status only if the first one
    // did not take it.
    if (owned && !consumeNativeTerminal(status)) consumeNativeDesiredOff(status);
    observeStartupVerificationStatus(status, "poll", epoch);
    co_return status;
}

QCoro::Task<VpnStatusPtr> VpnNotifier::readActiveCheckStatus(VpnOperationToken token) {
    auto self = this->self();
    auto reading = bridge_->getStatus();
    VpnStatusPtr status = safeStatus(co_await reading);
    // Same order as in readVerificationStatus, but without a start-up window: here the operation
    // token alone decides whether the status may act.
    if (!disposed_ && !epochs().disposed() && epochs().isCurrent(token) &&
        !consumeNativeTerminal(status)) {
        consumeNativeDesiredOff(status);
    }
    co_return status;
}

void VpnNotifier::forwardVerifierEvent(const json::Value& event, const VerifierSink& sink) {
    // Events may arrive after the operation that asked for them has ended. They are dropped, so
    // that they are not written for a connection that was given up.
    if (disposed_ || !operationEpochs_ || operationEpochs_->disposed() ||
        !operationEpochs_->isCurrent(sink.token)) {
        return;
    }
    if (sink.expectedEpoch && !startupVerificationGate_.activeAt(sink.epoch)) return;
    try {
        json::Value record = event;
        // In a start-up proof a bad result is also offered as the first error of the connection; a
        // health check only gets its source tagged. For example,
        // {"status":"timeout","stage":"dns"} is reported with cause "dns" and error class
        // "probe_failure".
        if (!sink.health) {
            const std::string status = event.value("status", std::string());
            if (status == "timeout" || status == "failed" || status == "invalid_response") {
                std::string stage = "verification";
                // The type is tested as well as the presence, since converting a value that is not
                // a string would throw and lose the whole event.
                if (event.contains("stage") && event["stage"].is_string())
                    stage = event["stage"].get<std::string>();
                std::string errorClass = "probe_failure";
                if (event.contains("errorClass") && event["errorClass"].is_string())
                    errorClass = event["errorClass"].get<std::string>();
                recordFirstObservedError("app_verifier", stage, errorClass, sink.diagnosticId,
                                         std::nullopt, sink.operationId, sink.recorder);
            }
        } else {
            record["source"] = "app_health";
        }
        // The ids come from the sink, fixed when the proof began, and replace whatever the event
        // carried under the same names.
        if (sink.operationId) record["operationId"] = *sink.operationId;
        if (sink.diagnosticId) {
            record["connectionId"] = *sink.diagnosticId;
        }
        if (sink.recorder) sink.recorder(diagnostics::DiagnosticEvent::vpnStage, record);
    } catch (...) {
    }
}

// The proof of a new session (also of a connected status the native side reported by itself,
// and of a tunnel found connected at start-up).
QCoro::Task<InitialConnectivityResult> VpnNotifier::verifyNewlyConnectedTunnel(
    std::optional<std::string> diagnosticId, diagnostics::DiagnosticRecorder recorder,
    std::optional<std::uint64_t> expectedEpoch, async::Duration overallTimeout) {
    auto self = this->self();
    // Taken before the first wait, so that a change of operation during any later wait shows up as
    // a token that is no longer current.
    const VpnOperationToken token = epochs().snapshot();
    const async::Duration started = monotonicNow();
    InitialConnectivityResult lost;
    lost.status = makeStatus(VpnState::disconnected);

    // The kind of proof depends on the mode, so a mode still loading is awaited first. The wait
    // uses up the budget: of 20 s, a load of 3 s leaves 17 s for the proof.
    if (isWindows_ || isMacOS_) {
        auto mode = buildRef_.future(vpnModeProvider);
        co_await async::withTimeout(*clock_, overallTimeout, std::move(mode));
        overallTimeout -= monotonicNow() - started;
        if (overallTimeout <= async::Duration::zero() || epochs().disposed() ||
            !epochs().isCurrent(token) || disposed_) {
            co_return lost;
        }
    }

    // A proxy-mode session is proven by its own two listeners.
    if (isMacOS_ && (isMacProxy() || (!macSessionMode_ &&
                                      currentMode() == std::string(kVpnModeProxy)))) {
        const async::Duration readStarted = monotonicNow();
        // The read may take one second or what is left of the budget, whichever is less: with 400
        // ms left the limit is 400 ms.
        const async::Duration readLimit = std::min<async::Duration>(kProxyStatusReadLimit,
                                                                    overallTimeout);
        auto reading = bridge_->getStatus();
        VpnStatusPtr status = co_await async::withTimeout(*clock_, readLimit, std::move(reading));
        // The read counts against the budget like every other wait of the proof.
        overallTimeout -= monotonicNow() - readStarted;
        // A status the consumer took has been dealt with there. The result then carries that
        // status and no proof.
        if (consumeMacProxyStatus(status)) {
            InitialConnectivityResult taken;
            taken.status = status;
            co_return taken;
        }
        // The listener proof is for the core instance this controller knows as its session. With a
        // different instance or state the general verifier below decides.
        if (isMacProxy() && status->coreInstanceId == macProxySessionId_ &&
            status->state == VpnState::connected) {
            co_return co_await verifyMacProxyStartup(status, overallTimeout);
        }
    }

    // No structured binding: GCC mishandles them in coroutine frames.
    const std::pair<bool, int> probeMode = currentProbeMode();
    const bool proxyMode = probeMode.first;
    const int socksPort = probeMode.second;
    // Without an expected epoch the window's present one is only carried along for the status
    // observer; the ownership tests then rest on the token and skip the window.
    const std::uint64_t epoch = expectedEpoch ? *expectedEpoch : startupVerificationGate_.epoch();
    if (!recorder) recorder = captureRecorder();
    auto sink = std::make_shared<VerifierSink>();
    sink->token = token;
    sink->expectedEpoch = expectedEpoch;
    sink->epoch = epoch;
    sink->diagnosticId = diagnosticId;
    sink->recorder = recorder;
    try {
        // A failure to make an id must not fail the connection; the events then go out without
        // "operationId".
        sink->operationId = diagnostics::DiagnosticService::newId();
    } catch (...) {
    }

    const bool nativeReadyOnly = nativeReadyStartup();
    InitialConnectivityVerifier::Settings settings;
    // The probe is chosen here and stays the same for all runs of this proof, even if the active
    // node changes meanwhile.
    settings.probe = buildRef_.read(vpnProbeRunnerProvider)(probe());
    settings.maxProbeAttempts = kVerificationProbeRuns;
    settings.maxStatusChecks = kVerificationStatusChecks;
    settings.overallTimeout = overallTimeout;
    settings.retryDelay = kVerificationRound;
    settings.clock = clock_;
    if (isAndroid_) settings.monotonicNow = monotonicNow_;
    settings.nativeReadyOnly = nativeReadyOnly;
    std::weak_ptr<VpnNotifier> weak = self;
    // This lambda is no coroutine itself: it passes on the task of a member coroutine that copies
    // its arguments. Its captures therefore need not outlive the call.
    settings.readStatus = [weak, token, expectedEpoch, epoch]() -> QCoro::Task<VpnStatusPtr> {
        auto s = weak.lock();
        if (!s) throw CodedError("provider_disposed");
        return s->readVerificationStatus(token, expectedEpoch, epoch);
    };
    if (nativeReadyOnly) {
        settings.isNativeReady = [weak](const VpnStatus& status) {
            auto s = weak.lock();
            return s && s->nativeReadySnapshot(std::make_shared<const VpnStatus>(status));
        };
        // Asks nativeReadyStartup again rather than using nativeReadyOnly from above, so that a
        // switch of mode during the proof ends it, as do a stop request, a newer operation or a
        // closed window.
        settings.isCurrent = [weak, token, expectedEpoch, epoch]() {
            auto s = weak.lock();
            if (!s || s->disposed_ || s->stopRequested_ || !s->nativeReadyStartup()) return false;
            if (s->epochs().disposed() || !s->epochs().isCurrent(token)) return false;
            return !expectedEpoch || s->startupVerificationGate_.activeAt(epoch);
        };
    }
    settings.log = [](const std::string& line) {
        qDebug().noquote() << "[VpnStartupGate]" << kBuildRevisionLabel << QString::fromStdString(line);
    };
    settings.onEvent = [weak, sink](const json::Value& event) {
        if (auto s = weak.lock()) s->forwardVerifierEvent(event, *sink);
    };
    // Lives in this coroutine's frame and so lasts until run has finished; awaiting run on a
    // temporary held elsewhere would not give that.
    const InitialConnectivityVerifier verifier(std::move(settings));
    InitialConnectivityResult result = co_await verifier.run(proxyMode, socksPort);
    co_return result;
}

QCoro::Task<void> VpnNotifier::waitForConnectivity(std::shared_ptr<Attempt> attempt,
                                                   std::string configJson) {
    auto self = this->self();
    (void)configJson;
    const std::uint64_t intentEpoch = attempt->intentEpoch;
    const std::uint64_t startupEpoch = attempt->startupEpoch;
    const VpnOperationToken token = attempt->token;
    // Captures the three locals by reference, which holds because they live in the same coroutine
    // frame. It is asked after the waits below before the outcome is acted upon.
    auto current = [&]() { return isCurrentStartupAttempt(intentEpoch, startupEpoch, token); };

    // What earlier steps of the attempt used is already gone from the deadline, so the proof gets
    // the remainder and not a fresh limit.
    const async::Duration budget = attempt->deadline->remaining();
    auto verifying = verifyNewlyConnectedTunnel(attempt->connectionId, attempt->recorder,
                                                startupEpoch, budget);
    const InitialConnectivityResult result = co_await std::move(verifying);
    // An attempt that was replaced leaves quietly: reporting a failure here would disturb the one
    // that replaced it.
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
    // The record keeps the two kinds of proof apart: "native_ready" means the native side's word
    // was accepted, "verified" that a probe got through. It is written for failures too, before
    // failConnect runs.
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
        // On the monotonic clock: a wall clock moved either way must not let it through early.
        async::Duration elapsed = kConnectedNoSoonerThan;
        if (nativeConnectRequestedMonotonic_) {
            elapsed = monotonicNow() - *nativeConnectRequestedMonotonic_;
        }
        if (elapsed < kConnectedNoSoonerThan) {
            const async::Duration wait = kConnectedNoSoonerThan - elapsed;
            if (attempt->deadline->remaining() > wait) co_await async::sleep(*clock_, wait);
        }
        // The pause gave others a chance to run, so ownership is tested again before the bridge is
        // asked.
        if (!current()) co_return;
    }
    // The proof may be a second old by now, and the tunnel may have dropped since. This last read,
    // bound by the same deadline, is what the published status rests on.
    auto finalRead = attempt->deadline->wait(bridge_->getStatus());
    VpnStatusPtr status = safeStatus(co_await std::move(finalRead));
    if (!current()) co_return;
    lifecycleDiagnostics().bindStatus(std::string(wireName(status->state)), status->activeMode,
                                      status->coreInstanceId);
    // A status taken by either consumer has been handled there, so neither connected nor a second
    // failure follows.
    if (consumeMacProxyStatus(status) || consumeNativeTerminal(status)) co_return;
    // A terminal status held by the window outweighs a read that says connected, and a
    // native-ready session must pass its stricter snapshot test once more.
    const bool proven = !startupVerificationGate_.terminalStatus() &&
                        status->state == VpnState::connected &&
                        (!nativeReady || nativeReadySnapshot(status));
    if (proven) {
        // Closing the window comes first, and a refusal means another attempt owns it. Intent and
        // token are then tested on their own before anything is published.
        if (endStartupVerification(startupEpoch) && epochs().isIntentCurrent(intentEpoch) &&
            epochs().isCurrentForRecovery(token)) {
            // Drops the failure remembered from the attempt; otherwise consumeWindowsIntake would
            // show a later ordinary stop of this session as that old error.
            clearWindowsDiagnosticError();
            captureAndroidLanHostToken(status);
            // A restart of the reconnect cycle publishes nothing: the cycle's next check
            // proves the data plane and declares the recovery.
            if (!isReconnecting_) {
                if (startLease_) startLease_->confirmed = true;
                // The session's bookkeeping is complete before connected is published, so whoever
                // reacts to the new status finds the verified state already in place.
                resetReconnectCounter();
                verifiedAt_ = monotonicNow();
                hasVerifiedConnection_ = true;
                markCurrentSessionVerified();
                if (isMacProxy()) {
                    // A proxy session on macOS keeps the fields of the native status and changes
                    // just the name; the other sessions publish a status built from state and
                    // label.
                    VpnStatusChanges named;
                    named.serverName = attempt->node->label();
                    publish(status->copyWith(named));
                } else {
                    publish(makeStatus(VpnState::connected, attempt->node->label()));
                }
                refreshIfOffline();
                startHealthMonitor();
            }
            // A start that carried a shortcut's node key confirms that shortcut connection.
            if (attempt->accountId && attempt->nodeKey) {
                // The connection already stands at this point, so trouble with the shortcut's
                // confirmation is swallowed and does not undo it.
                try {
                    async::spawn("VpnNotifier",
                                 confirmCurrentAppShortcutConnection(
                                     buildRef_.read(accountRuntimeCleanupCoordinatorProvider)));
                } catch (...) {
                }
            }
        }
        co_return;
    }
    const VpnStatusPtr terminal = startupVerificationGate_.terminalStatus();
    FailOptions options;
    options.failureOwner = "app_native_check";
    options.failureCause = "native_not_connected";
    // The terminal status of the window is preferred for the message, since it holds the reason
    // the session ended; the last read may show no more than a plain disconnected state.
    const VpnStatusPtr ended = terminal ? terminal : status;
    const std::string message = failureMessage(ended->errorMessage);
    co_await failConnect(message, attempt, options);
}

}  // namespace zorv::vpn
