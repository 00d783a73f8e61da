// The Windows identity's hooks of the session controller: the status filter, the shutdown
// freeze and the attempt bookkeeping. Under every other identity they do nothing. The Android
// and iOS hooks are in vpn_notifier_android.cpp and vpn_notifier_ios.cpp.

#include "client/features/vpn/session/vpn_notifier.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "client/features/vpn/bridge/windows_connection_error.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

void VpnNotifier::cancelTunRepair(const char* reason) {
    (void)reason;
}

namespace {

// The Windows failures that are the attempt's own (the general code is not one of them).
constexpr std::array<std::string_view, 6> kWindowsAttemptErrors{
    "windows_elevation_cancelled", "windows_elevation_failed",  "windows_core_missing",
    "windows_config_write_failed", "windows_core_start_failed", "windows_core_exited"};

bool isWindowsAttemptError(const std::optional<std::string>& code) {
    return code && std::find(kWindowsAttemptErrors.begin(), kWindowsAttemptErrors.end(), *code) !=
                       kWindowsAttemptErrors.end();
}

std::string safeCode(const std::optional<std::string>& code) {
    return safeWindowsConnectionErrorCode(code ? json::Value(*code) : json::Value(nullptr));
}

}  // namespace

VpnStatusPtr VpnNotifier::safeStatus(VpnStatusPtr status) {
    if (!isWindows_ || !status) return status;
    VpnStatusPtr safe = safeWindowsVpnStatus(*status);
    if (safe->shutdownPhase == VpnShutdownPhase::idle && !windowsFrozen())
        captureWindowsEventError(safe);
    return consumeWindowsShutdown(safe);
}

void VpnNotifier::captureWindowsEventError(const VpnStatusPtr& status) {
    if (!isWindows_ || !status || !isWindowsAttemptError(status->errorMessage)) return;
    if (!windowsErrorCode_) windowsErrorCode_ = status->errorMessage;
    if (nativeTeardown_.inFlight() || stopRequested_) return;
    recordFirstObservedError("app_native_status", "native_status", safeCode(status->errorMessage));
}

// A failure of the attempt that reaches the screen is what its later stops show.
void VpnNotifier::noteWindowsErrorShown(const VpnStatus& status) {
    if (!isWindows_ || status.state != VpnState::error || !isWindowsAttemptError(status.errorMessage))
        return;
    if (!windowsErrorCode_) windowsErrorCode_ = status.errorMessage;
    windowsErrorCaptured_ = true;
}

// Under the Windows identity: while a shutdown status is held every status is shown as it
// comes and nothing else runs; once a failure of the attempt was shown, a later stop or error
// outside a start-up window keeps showing that failure instead of a plain stop.
bool VpnNotifier::consumeWindowsIntake(const VpnStatusPtr& status) {
    if (!isWindows_ || !status) return false;
    if (windowsFrozen()) {
        if (published() != status) publish(status);
        return true;
    }
    if (!windowsErrorCaptured_ || startupVerificationActive_) return false;
    if (status->state != VpnState::disconnected && status->state != VpnState::disconnecting &&
        status->state != VpnState::error)
        return false;
    VpnStatus shown = *status;
    shown.state = VpnState::error;
    shown.errorMessage = safeCode(windowsErrorCode_);
    publish(std::make_shared<const VpnStatus>(std::move(shown)));
    return true;
}

VpnStatusPtr VpnNotifier::consumeWindowsShutdown(const VpnStatusPtr& status) {
    if (status->shutdownPhase == VpnShutdownPhase::idle && !windowsFrozen()) return status;
    captureWindowsEventError(status);
    if (!windowsFrozen()) freezeForWindowsShutdown(status);
    // A later shutdown status keeps the code of the first unless that one said nothing useful.
    if (!windowsShutdownErrorCode_ || *windowsShutdownErrorCode_ == kWindowsConnectionFailed)
        windowsShutdownErrorCode_ = safeCode(windowsErrorCode_ ? windowsErrorCode_ : status->errorMessage);
    VpnStatus frozen = *status;
    if (frozen.shutdownPhase == VpnShutdownPhase::idle)
        frozen.shutdownPhase = windowsShutdownStatus_->shutdownPhase;
    frozen.errorMessage = windowsShutdownErrorCode_;
    frozen.isRecovering = false;
    frozen.needsRecovery = false;
    windowsShutdownStatus_ = std::make_shared<const VpnStatus>(std::move(frozen));
    if (statusSubscription_.active() && !disposed_) publish(windowsShutdownStatus_);
    return windowsShutdownStatus_;
}

// The first shutdown status ends every intent: nothing starts, recovers or is observed again.
void VpnNotifier::freezeForWindowsShutdown(const VpnStatusPtr& status) {
    cancelTunRepair("windows_closing");
    const VpnStatusPtr shown = published();
    std::optional<std::string> code = windowsErrorCode_;
    if (!code && shown) code = shown->errorMessage;
    if (!code) code = status->errorMessage;
    windowsShutdownErrorCode_ = safeCode(code);
    windowsShutdownStatus_ = status;
    latestRequest_.reset();
    activeRequestSequence_.reset();
    ++requestSequence_;
    epochs().beginIntent(nullptr);
    nodeIntentEpoch_.reset();
    ++nodeSelectionRevision_;
    invalidateVerifiedSession();
    endStartupVerification();
    reconnectTimer_.reset();
    stopHealthMonitor();
    cancelExternalConnectingWatchdog();
    epochs().endRecovery();
    toggleOwner_.reset();
    stopRequested_ = true;
    hasVerifiedConnection_ = false;
    isReconnecting_ = false;
    explicitIntent_ = false;
    verifiedAt_.reset();
}

QCoro::Task<void> VpnNotifier::requestShutdown() {
    if (!isWindows_ || disposed_ || !bridge_) co_return;
    auto self = this->self();
    auto shutdownStatus = [this](VpnShutdownPhase phase) {
        VpnStatusPtr base = windowsShutdownStatus_ ? windowsShutdownStatus_ : published();
        if (!base) base = makeStatus(VpnState::disconnected);
        VpnStatus copy = *base;
        copy.shutdownPhase = phase;
        const VpnStatusPtr frozen = safeStatus(std::make_shared<const VpnStatus>(std::move(copy)));
        if (published() != frozen) publish(frozen);
    };
    shutdownStatus(VpnShutdownPhase::running);
    bool failed = false;
    try {
        auto request = bridge_->requestShutdown();
        co_await std::move(request);
    } catch (...) {
        failed = true;
    }
    if (failed && !disposed_) shutdownStatus(VpnShutdownPhase::failed);
}

// Every start and every shared teardown opens a new Windows attempt: the bridge refuses the
// native reports of the older one, and a probe lease of the new one can be granted.
void VpnNotifier::beginWindowsDiagnosticAttempt() {
    if (!isWindows_ || windowsFrozen() || !bridge_) return;
    windowsErrorCode_.reset();
    windowsErrorCaptured_ = false;
    bridge_->beginWindowsDiagnosticAttempt();
}

// Every explicit intent and every verified connect forgets the failure of the attempt.
void VpnNotifier::clearWindowsDiagnosticError() {
    if (!isWindows_ || windowsFrozen() || !bridge_) return;
    windowsErrorCode_.reset();
    windowsErrorCaptured_ = false;
    bridge_->clearWindowsDiagnosticError();
}

}  // namespace zorv::vpn
