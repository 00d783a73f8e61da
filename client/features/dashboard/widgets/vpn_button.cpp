/*
 * Runs the dashboard's VPN button: it turns each VPN status into a view (texts, colour, flags) and
 * turns taps into calls on the VPN notifier. After start(), status changes arrive through a
 * listener, update() stores the status and derives the view, and viewChanged tells QML. A tap is
 * recorded, passes a platform-specific question where there is one, and ends in the notifier's
 * toggle. Work that waits runs in coroutines that hold a shared alive flag, because the button can
 * be destroyed before they resume.
 */
#include "client/features/dashboard/widgets/vpn_button.h"

#include <QQuickItem>

#include "client/core/app_navigator.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/bridge/windows_connection_error.h"
#include "client/features/vpn/providers/secure_dns_providers.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/features/vpn/widgets/mac_proxy_pending_quit_dialog.h"
#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"
#include "client/features/vpn/widgets/windows_connection_dialogs.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::dashboard {

namespace {

using vpn::VpnState;

constexpr const char* kTag = "VpnUi";

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Lets a task with a result be spawned where a task without one is wanted. The task is taken by
// value, so this coroutine's frame owns it until it ends.
QCoro::Task<void> ignoreResult(QCoro::Task<vpn::VpnStatusPtr> task) {
    co_await task;
}

}  // namespace

// Hands out functions rather than values, so each tap asks for its own identifier and for the
// recorder in place at that moment. Being a provider, it also gives tests a place to substitute
// both.
const providers::Provider<VpnButtonDiagnostics> vpnButtonDiagnosticsProvider{
    "vpnButtonDiagnostics", [](providers::Ref&) {
        return VpnButtonDiagnostics{
            []() { return diagnostics::DiagnosticService::instance().captureRecorder(); },
            []() { return diagnostics::DiagnosticService::newId(); }};
    }};

// Maps a reason code to a text key. The helper codes match by prefix, so "mac_proxy_helper_x"
// gives "mac_proxy_helper_unavailable"; the others must match in full. No result means the code is
// absent or not a known failure, and deriveVpnButtonView relies on that to tell a restore in
// progress from a failed one.
std::optional<std::string> macProxyReasonTextKey(const std::optional<std::string>& reasonCode) {
    if (!reasonCode) return std::nullopt;
    const std::string& code = *reasonCode;
    if (startsWith(code, "mac_proxy_helper_")) return "mac_proxy_helper_unavailable";
    if (code == "mac_proxy_ownership_conflict") return "mac_proxy_ownership_conflict";
    if (code == "mac_proxy_process_stop_failed") return "mac_proxy_stop_failed";
    if (code == "mac_proxy_cleanup_timeout") return "mac_proxy_cleanup_timeout";
    static const char* const kRestoreFailed[] = {
        "mac_proxy_restore_failed",        "mac_proxy_cleanup_failed",
        "mac_proxy_write_failed",          "mac_proxy_verification_failed",
        "mac_proxy_settings_unverified",   "mac_proxy_effective_settings_unverified",
        "mac_proxy_preferences_unavailable", "mac_proxy_preferences_busy",
        "mac_proxy_authorization_failed",  "mac_proxy_service_changed",
        "mac_proxy_settings_invalid",      "mac_proxy_process_identity_unverified",
        "mac_proxy_owner_busy"};
    for (const char* known : kRestoreFailed)
        if (code == known) return "mac_proxy_restore_failed";
    return std::nullopt;
}

// Builds the view in layers: texts for the plain state first, then the three numbered overrides,
// where a later one replaces what an earlier one set. A null status is treated as disconnected.
// The unchecked uses of s further down sit behind flags or states that can hold only when s is not
// null; keep that true when changing a flag.
VpnButtonView deriveVpnButtonView(const vpn::VpnStatusPtr& status, VpnButtonPlatform platform,
                                  bool secureDnsSession) {
    VpnButtonView v;
    const vpn::VpnStatus* s = status.get();
    v.state = s ? s->state : VpnState::disconnected;
    const bool mac = platform == VpnButtonPlatform::macOS;
    const bool proxy = s && s->activeMode == "proxy";
    v.cleanupPending = mac && proxy && s->requiresExplicitRetry;
    v.authorizing = mac && proxy && s->reasonCode == "mac_proxy_authorizing" &&
                    v.state == VpnState::connecting;
    v.windowsClosing = platform == VpnButtonPlatform::windows && s &&
                       s->shutdownPhase != vpn::VpnShutdownPhase::idle;
    const bool connecting = v.state == VpnState::connecting;
    const bool disconnecting = v.state == VpnState::disconnecting;
    v.busy = !v.windowsClosing && (connecting || disconnecting);
    // Connecting blocks taps except on Android, or on macOS while authorizing, where a tap still
    // goes through. On Windows a connecting button therefore ignores taps, while disconnecting
    // ignores them on every platform.
    v.tapsIgnored = v.windowsClosing || disconnecting ||
                    (connecting && platform != VpnButtonPlatform::android && !v.authorizing);
    v.externalChange = s && s->stopReasonCode == "mac_proxy_settings_changed";

    switch (v.state) {
        case VpnState::disconnected:
            v.titleKey = "status_not_protected";
            v.subtitleKey = "subtitle_tap_to_secure";
            break;
        case VpnState::connecting:
            v.titleKey = "status_securing";
            v.subtitleKey = "subtitle_please_wait";
            break;
        case VpnState::connected:
            v.titleKey = secureDnsSession ? "secure_dns_status_on" : "status_protected";
            // Recovery outranks the Secure DNS subtitle, so a recovering Secure DNS session keeps
            // its own title but reads "subtitle_recovering".
            v.subtitleKey = s->isRecovering     ? "subtitle_recovering"
                            : secureDnsSession ? "secure_dns_subtitle_on"
                                               : "subtitle_encrypted";
            break;
        case VpnState::disconnecting:
            v.titleKey = "status_disconnecting";
            v.subtitleKey = "subtitle_please_wait";
            break;
        case VpnState::error:
            v.titleKey = "status_lost";
            // Windows explains its failure code with a reason of its own.
            v.subtitleKey = platform == VpnButtonPlatform::windows
                                ? vpn::windowsConnectionReasonKey(s ? s->errorMessage : std::nullopt)
                                : "subtitle_please_reconnect";
            break;
    }
    v.titleColor = v.state == VpnState::connected ? kVpnTitleConnected
                   : v.state == VpnState::error   ? kVpnTitleError
                                                  : kVpnTitleIdle;

    // 1. Authorizing.
    if (v.authorizing) v.subtitleKey = "mac_proxy_authorizing";
    // 2. Cleanup pending.
    if (v.cleanupPending) {
        const auto mapped = macProxyReasonTextKey(s->reasonCode);
        if (v.state == VpnState::disconnected && s->nativeStopped == true) {
            v.titleKey = "mac_proxy_disconnected";
            v.subtitleKey =
                v.externalChange ? "mac_proxy_external_change_preserved" : "mac_proxy_restored";
        } else if (v.state == VpnState::disconnecting && !mapped) {
            // Disconnecting without a known failure code means the restore is still under way.
            // With a code such as "mac_proxy_write_failed" the last branch applies instead and
            // shows "mac_proxy_restore_failed".
            v.titleKey = "status_lost";
            v.subtitleKey =
                v.externalChange ? "mac_proxy_external_change_restoring" : "mac_proxy_restoring";
        } else {
            v.titleKey = "status_lost";
            v.subtitleKey = mapped.value_or("mac_proxy_restore_failed");
            // Keeps the raw code next to the general text, even when it has no mapping, so the
            // exact reason is not lost.
            v.failureCode = s->reasonCode;
        }
    }
    // 3. Windows closing.
    if (v.windowsClosing) {
        // Closing outranks the state: an error status during shutdown shows the disconnecting
        // title in the idle colour, and its message, if there is one, still supplies the subtitle.
        v.titleKey = "status_disconnecting";
        v.subtitleKey = s->errorMessage ? vpn::windowsConnectionReasonKey(s->errorMessage)
                                        : std::string("subtitle_please_wait");
        v.titleColor = kVpnTitleIdle;
    }
    v.shutdownFailure = v.windowsClosing && s->shutdownPhase == vpn::VpnShutdownPhase::failed;
    v.errorDetails = platform == VpnButtonPlatform::windows && v.state == VpnState::error;
    v.errorDetailsEnabled = v.errorDetails && !v.windowsClosing;

    // The row needs cleanup that is still pending with the native side not reported as stopped.
    // Retry also needs the core instance identifier, which retryCleanup passes on. Quitting anyway
    // is offered from the third failure: a count of 2 hides it, 3 shows it, and a missing count is
    // taken as 0.
    v.cleanupRow = v.cleanupPending && s->nativeStopped != true &&
                   (v.state == VpnState::error || v.state == VpnState::disconnecting);
    v.retryEnabled = v.cleanupRow && s->coreInstanceId.has_value();
    v.quitAnyway = v.cleanupRow && s->cleanupFailures.value_or(0) >= 3;
    v.glowing = !v.windowsClosing && v.state == VpnState::connected;
    v.secureDnsIcon = v.state == VpnState::connected && secureDnsSession;
    return v;
}

// Builds the record of a plain tap. TapRecord starts from it and replaces "stage" for other steps.
// Without an operation identifier the key is left out rather than written empty.
json::Value vpnButtonTapRecord(const std::string& status,
                               const std::optional<std::string>& operationId,
                               const std::string& cause) {
    json::Value record = json::Value::object();
    record["stage"] = "ui_action.tap";
    record["status"] = status;
    record["source"] = "app_ui";
    record["evidence"] = "ui_handler";
    record["scope"] = "accepted_tap_handler";
    if (operationId) record["operationId"] = *operationId;
    record["cause"] = cause;
    return record;
}

// ---- the controller ---------------------------------------------------------------------------

VpnButtonController::VpnButtonController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {
    // Gives QML a complete view, the disconnected one, before start() has connected the button to
    // a status.
    view_ = deriveVpnButtonView(nullptr, platform_, false);
}

// Lowers the flag that the coroutines share, so one that resumes later sees that its button is
// gone and does not touch it. The flag itself outlives the button because each coroutine holds its
// own reference.
VpnButtonController::~VpnButtonController() {
    *alive_ = false;
    statusSubscription_.close();
    errorDialogSubscription_.close();
}

QString VpnButtonController::stateName() const {
    // The length goes along with the pointer, so the conversion does not depend on a terminating
    // null.
    return QString::fromLatin1(vpn::wireName(view_.state).data(),
                               static_cast<int>(vpn::wireName(view_.state).size()));
}

QColor VpnButtonController::titleColor() const {
    return QColor::fromRgba(view_.titleColor);
}

// Connects the button to the providers, once. Without a navigator it returns before started_ is
// set, so a later call can still succeed.
void VpnButtonController::start() {
    core::AppNavigator* nav = core::AppNavigator::of(this);
    if (started_ || nav == nullptr) return;
    started_ = true;
    providers::ProviderContainer& container = nav->container();
    if (container.read(vpn::vpnPlatformIsWindowsProvider))
        platform_ = VpnButtonPlatform::windows;
    else if (container.read(vpn::vpnPlatformIsAndroidProvider))
        platform_ = VpnButtonPlatform::android;
    using Value = providers::AsyncValue<vpn::VpnStatusPtr>;
    // The platform has to be settled before this listener is added: fireImmediately delivers the
    // current value, and update() derives the view with platform_.
    statusSubscription_ = container.listen(
        vpn::vpnNotifierProvider,
        [this](const std::optional<Value>&, const Value& next) {
            const vpn::VpnStatusPtr* status = next.valueOrNull();
            update(status ? *status : nullptr);
        },
        {.fireImmediately = true});
    // Windows: a new connection error explains itself. Only changes count: a button shown over
    // an error that is already held does not open the dialog again.
    if (platform_ == VpnButtonPlatform::windows) {
        errorDialogSubscription_ = container.listen(
            vpn::vpnNotifierProvider, [this](const std::optional<Value>& previous, const Value& next) {
                const vpn::VpnStatusPtr* before = previous ? previous->valueOrNull() : nullptr;
                const vpn::VpnStatusPtr* now = next.valueOrNull();
                offerErrorDialog(before ? *before : nullptr, now ? *now : nullptr);
            });
    }
}

namespace {

// The safe code of an error status; none for any other status.
std::optional<std::string> errorCode(const vpn::VpnStatusPtr& status) {
    // A missing message is passed on as JSON null, which keeps it distinct from an empty text.
    if (!status || status->state != VpnState::error) return std::nullopt;
    return vpn::safeWindowsConnectionErrorCode(status->errorMessage
                                                   ? json::Value(*status->errorMessage)
                                                   : json::Value(nullptr));
}

// The same, only while no shutdown has begun.
std::optional<std::string> idleErrorCode(const vpn::VpnStatusPtr& status) {
    if (status && status->shutdownPhase != vpn::VpnShutdownPhase::idle) return std::nullopt;
    return errorCode(status);
}

}  // namespace

// Compares codes, not messages, so two messages with the same code open one dialog. The new status
// must be outside a shutdown, but the previous one is read without that condition: an error that
// stood during a shutdown is not announced again when the phase returns to idle with the same
// code.
void VpnButtonController::offerErrorDialog(const vpn::VpnStatusPtr& previous,
                                           const vpn::VpnStatusPtr& next) {
    const std::optional<std::string> code = idleErrorCode(next);
    if (!code) return;
    if (errorCode(previous) == code) return;
    core::AppNavigator* nav = core::AppNavigator::of(this);
    if (nav == nullptr) return;
    // After the frame that shows the error, and only while the same error still stands.
    nav->afterNextFrame(this, [this, expected = *code]() {
        if (idleErrorCode(status_) != expected) return;
        async::spawn(kTag, vpn::showWindowsConnectionError(qobject_cast<QQuickItem*>(parent()),
                                                           expected));
    });
}

// Status and view are both replaced before the signal, so a handler of viewChanged reads a
// matching pair.
void VpnButtonController::update(const vpn::VpnStatusPtr& status) {
    status_ = status;
    view_ = deriveVpnButtonView(status, platform_, vpn::isSecureDnsSession(status));
    emit viewChanged();
}

// An ignored tap returns before anything is recorded. Otherwise the tap is recorded as received,
// then Windows takes its own path through runWindowsTap, and the other platforms go through the
// connection warning, if there is one, to toggle().
void VpnButtonController::tap() {
    core::AppNavigator* nav = core::AppNavigator::of(this);
    if (nav == nullptr || view_.tapsIgnored) return;
    providers::ProviderContainer& container = nav->container();
    // 1.-2. The tap's record, with an operation identifier when one can be made.
    const VpnButtonDiagnostics diagnostics = container.read(vpnButtonDiagnosticsProvider);
    std::optional<std::string> operationId;
    // Diagnostics must not cost the user the tap: if this throws, the tap goes on without an
    // identifier. The recorder below is treated the same way and stays empty, which TapRecord
    // checks for.
    try {
        operationId = diagnostics.newId();
    } catch (...) {
    }
    diagnostics::DiagnosticRecorder recorder;
    try {
        recorder = diagnostics.captureRecorder();
    } catch (...) {
    }
    const std::string cause =
        status_ ? std::string(vpn::wireName(status_->state)) : std::string("unknown");
    TapRecord record{recorder, operationId, cause};
    record("ui_action.tap", "received");
    if (platform_ == VpnButtonPlatform::windows) {
        // Windows: one tap at a time, none while closing; a connect asks first.
        if (tapInFlight_ || view_.windowsClosing) {
            record.cause = "pending_or_closing";
            record("ui_action.tap", "ignored");
            return;
        }
        // Set before the task is spawned, so that the task's own clearing comes afterwards even if
        // it finishes at once.
        tapInFlight_ = true;
        async::spawn(kTag, runWindowsTap(this, alive_, std::move(record)));
        return;
    }
    // 3. The connection warning.
    auto warning = vpn::checkMacVpnConnectionWarning(qobject_cast<QQuickItem*>(parent()), nullptr);
    // No task means there is nothing to ask and the toggle follows directly; otherwise runTap
    // waits for the answer.
    if (warning) {
        async::spawn(kTag, runTap(this, alive_, std::move(*warning), operationId));
        return;
    }
    // 4.
    toggle(operationId);
}

// Works through self and a copy of the flag instead of being bound to the button's lifetime. The
// flag has to be read after the wait and before self is used.
QCoro::Task<void> VpnButtonController::runTap(VpnButtonController* self,
                                              std::shared_ptr<bool> alive,
                                              QCoro::Task<bool> warning,
                                              std::optional<std::string> operationId) {
    const bool proceed = co_await warning;
    if (!proceed || !*alive) co_return;
    self->toggle(operationId);
}

void VpnButtonController::TapRecord::operator()(const char* stage, const char* status) const {
    if (!recorder) return;
    try {
        json::Value data = vpnButtonTapRecord(status, operationId, cause);
        data["stage"] = stage;
        recorder(diagnostics::DiagnosticEvent::vpnStage, data);
    } catch (...) {
        // A failed record never stops the tap.
    }
}

// Asks before a connect, then toggles. A tap while connected skips the question, since only the
// disconnected and error states lead to a connect here. Each wait is followed by a look at the
// alive flag before self is used again.
QCoro::Task<void> VpnButtonController::runWindowsTap(VpnButtonController* self,
                                                     std::shared_ptr<bool> alive,
                                                     TapRecord record) {
    // The in-flight mark goes down on every way out while the button is still shown.
    struct ClearInFlight {
        VpnButtonController* button;
        std::shared_ptr<bool> alive;
        ~ClearInFlight() {
            if (*alive) button->tapInFlight_ = false;
        }
    } clear{self, alive};
    const auto idleState = [](const vpn::VpnStatusPtr& status) {
        // A null status counts as disconnected, in line with deriveVpnButtonView, so the first
        // connect is asked about too.
        const VpnState state = status ? status->state : VpnState::disconnected;
        return state == VpnState::disconnected || state == VpnState::error;
    };
    if (idleState(self->status_)) {
        record("ui_action.preconnect_gate", "started");
        auto gate = vpn::confirmWindowsTunConnection(qobject_cast<QQuickItem*>(self->parent()));
        const bool accepted = co_await std::move(gate);
        record("ui_action.preconnect_gate", accepted ? "accepted" : "cancelled");
        if (!accepted || !*alive) co_return;
        // The status can change while the question is open. If the VPN is already connecting or a
        // shutdown has begun by then, the accepted answer no longer fits and a toggle could do the
        // opposite of what was agreed to, so the tap ends here.
        const vpn::VpnStatusPtr now = self->status_;
        if (!idleState(now) || (now && now->shutdownPhase != vpn::VpnShutdownPhase::idle))
            co_return;
    }
    if (!*alive || self->view_.windowsClosing) co_return;
    core::AppNavigator* nav = core::AppNavigator::of(self);
    if (nav == nullptr) co_return;
    const auto notifier = nav->container().notifier(vpn::vpnNotifierProvider);
    std::optional<QString> id;
    if (record.operationId) id = QString::fromStdString(*record.operationId);
    auto toggling = notifier->toggle(id);
    // Awaited, unlike in toggle(), so that the in-flight mark stays up until the notifier is done
    // and further taps are recorded as ignored.
    co_await std::move(toggling);
}

void VpnButtonController::toggle(const std::optional<std::string>& operationId) {
    core::AppNavigator* nav = core::AppNavigator::of(this);
    if (nav == nullptr) return;
    const auto notifier = nav->container().notifier(vpn::vpnNotifierProvider);
    std::optional<QString> id;
    if (operationId) id = QString::fromStdString(*operationId);
    // Not awaited: the controller owns the debounce and decides what the tap does.
    async::spawn(kTag, notifier->toggle(id));
}

// Asks for another cleanup of the core instance named in the current status, and does nothing
// without one. The returned status is dropped; view_ is not changed here.
void VpnButtonController::retryCleanup() {
    core::AppNavigator* nav = core::AppNavigator::of(this);
    if (nav == nullptr || !status_ || !status_->coreInstanceId) return;
    const auto notifier = nav->container().notifier(vpn::vpnNotifierProvider);
    async::spawn(kTag, ignoreResult(notifier->retryMacProxyCleanup(*status_->coreInstanceId)));
}

void VpnButtonController::retryWindowsShutdown() {
    if (shutdownRetryRunning_ || platform_ != VpnButtonPlatform::windows || !status_ ||
        status_->shutdownPhase != vpn::VpnShutdownPhase::failed)
        return;
    shutdownRetryRunning_ = true;
    // The running flag is kept outside view_, so it needs a signal of its own for QML to notice.
    emit viewChanged();
    async::spawn(kTag, runShutdownRetry(this, alive_));
}

// The running flag comes down whether the request succeeded, threw or could not be made for want
// of a navigator. Otherwise retryWindowsShutdown would refuse every later attempt.
QCoro::Task<void> VpnButtonController::runShutdownRetry(VpnButtonController* self,
                                                        std::shared_ptr<bool> alive) {
    core::AppNavigator* nav = core::AppNavigator::of(self);
    if (nav != nullptr) {
        const auto notifier = nav->container().notifier(vpn::vpnNotifierProvider);
        try {
            co_await notifier->requestShutdown();
        } catch (...) {
            // The controller shows the failed phase again; the card offers the retry anew.
        }
    }
    if (!*alive) co_return;
    self->shutdownRetryRunning_ = false;
    emit self->viewChanged();
}

void VpnButtonController::showErrorDetails() {
    if (!view_.errorDetails || !view_.errorDetailsEnabled) return;
    async::spawn(kTag, vpn::showWindowsConnectionError(qobject_cast<QQuickItem*>(parent()),
                                                       status_ ? status_->errorMessage
                                                               : std::nullopt));
}

void VpnButtonController::quitAnyway() {
    async::spawn(kTag, runQuitDialog(this, alive_));
}

// Asks whether to quit with cleanup still pending and passes the answer on. legacyOpened is
// matched by legacyClosed before every co_return and at the end; a new way out has to keep that
// pairing. Without a pending request the notifier is asked to quit; with one, the bridge answers
// that request.
QCoro::Task<void> VpnButtonController::runQuitDialog(VpnButtonController* self,
                                                     std::shared_ptr<bool> alive) {
    using Coordinator = vpn::MacProxyQuitDialogCoordinator;
    // 1.
    Coordinator::legacyOpened();
    core::AppNavigator* nav = core::AppNavigator::of(self);
    std::shared_ptr<vpn::VpnBridge> bridge;
    core::AppNavigator::DialogRouteId route = 0;
    // 2.-3.
    try {
        if (nav != nullptr) {
            providers::ProviderContainer& container = nav->container();
            // Fetched before the wait, so a pending request can be answered later without going
            // through the button, which may be gone by then.
            bridge = container.read(vpn::vpnBridgeProvider);
            const QString tag = l10n::matchSupportedLocale(container.read(l10n::localeProvider)).tag();
            route = nav->showDialog(
                QString::fromLatin1(vpn::kConfirmationDialogType),
                vpn::macProxyQuitConfirmationDialog(
                    [&tag](const char* key) { return l10n::S::of(tag, QString::fromLatin1(key)); },
                    true));
        }
    } catch (...) {
        route = 0;
    }
    // Route 0 stands for no dialog: there was no navigator or showing it threw. Past this point
    // nav is therefore not null.
    if (route == 0) {
        Coordinator::legacyClosed();
        co_return;
    }
    const std::optional<bool> answer = co_await nav->dialogResult(route);
    // 4.
    const std::optional<std::string> pending = Coordinator::pendingRequestId();
    if (!pending) {
        Coordinator::legacyClosed();
        // A dialog closed without an answer is not a yes, so nothing is asked of the notifier
        // then.
        if (answer == true && *alive) {
            core::AppNavigator* at = core::AppNavigator::of(self);
            if (at == nullptr) co_return;
            const auto notifier = at->container().notifier(vpn::vpnNotifierProvider);
            try {
                co_await notifier->quitWithPendingMacProxyCleanup();
            } catch (...) {
            }
        }
        co_return;
    }
    // This request already has its answer, so it is not answered a second time.
    if (pending == Coordinator::resolvedRequestId()) {
        Coordinator::legacyClosed();
        co_return;
    }
    bool accepted = false;
    try {
        // Anything but a clear yes, including no answer at all, cancels the request. Without a
        // bridge neither call is made and accepted stays false.
        if (bridge && answer == true)
            accepted = co_await bridge->quitWithPendingProxyCleanup(*pending);
        else if (bridge)
            accepted = co_await bridge->cancelPendingProxyQuit(*pending);
    } catch (...) {
        accepted = false;
    }
    // Marked as resolved only once the bridge has accepted; after a refusal or an exception the
    // request is not marked as answered.
    if (accepted) Coordinator::setResolvedRequestId(*pending);
    Coordinator::legacyClosed();
}

}  // namespace zorv::dashboard
