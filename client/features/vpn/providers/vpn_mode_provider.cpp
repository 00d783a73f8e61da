#include "client/features/vpn/providers/vpn_mode_provider.h"

#include <QString>
#include <memory>
#include <utility>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/coded_error.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {

bool isKnownMode(const std::string& mode) {
    return mode == kVpnModeTun || mode == kVpnModeProxy;
}

// A status that is not there yet counts as no session.
VpnState stateOf(const VpnStatusPtr& status) {
    return status ? status->state : VpnState::disconnected;
}

}  // namespace

const providers::AsyncNotifierProvider<VpnModeNotifier> vpnModeProvider{"vpnMode"};

const providers::FutureProvider<std::optional<int>> iosMajorVersionProvider{
    "iosMajorVersion",
    [](providers::Ref) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; }};

QCoro::Task<std::string> VpnModeNotifier::build(providers::Ref ref) {
    const auto preferences = ref.read(shared::preferencesProvider);
    const auto saved = preferences ? preferences->getString(QString::fromLatin1(kVpnModePreference))
                                   : std::nullopt;
    std::string mode = kVpnModeProxy;
    if (saved && isKnownMode(saved->toStdString())) mode = saved->toStdString();

    // The native side starts in the saved mode before anyone reads it.
    const auto bridge = ref.read(vpnBridgeProvider);
    auto telling = bridge->setMode(mode);
    co_await telling;
    co_return mode;
}

bool VpnModeNotifier::windowsClosing() const {
    if (!ref().read(vpnPlatformIsWindowsProvider)) return false;
    const auto control = ref().read(vpnSessionControlProvider);
    const VpnStatusPtr status = control ? control->currentStatus() : nullptr;
    return status && status->shutdownPhase != VpnShutdownPhase::idle;
}

QCoro::Task<void> VpnModeNotifier::setMode(std::string mode) {
    // Kept alive across the waits, whoever drops the provider meanwhile.
    auto keep = std::static_pointer_cast<VpnModeNotifier>(shared_from_this());
    if (!isKnownMode(mode)) throw CodedError("invalid_vpn_mode");
    // A build still pushing the saved mode would publish it over this change once it ends.
    // Its outcome does not matter here: a failed push leaves no current mode.
    if (!isDisposed() && state().isLoading()) {
        try {
            auto building = ref().future(vpnModeProvider);
            co_await building;
        } catch (...) {
        }
    }
    if (isDisposed() || windowsClosing()) co_return;
    if (const std::string* current = state().valueOrNull(); current && *current == mode) co_return;

    ++modeGeneration_;

    // The running session belongs to the old mode: it ends first, and only a clean end lets
    // the change go on.
    const auto control = ref().read(vpnSessionControlProvider);
    const VpnState before = control ? stateOf(control->currentStatus()) : VpnState::disconnected;
    if (before == VpnState::connected || before == VpnState::connecting) {
        auto disconnecting = control->disconnect();
        co_await disconnecting;
        if (isDisposed()) co_return;
        if (stateOf(control->currentStatus()) != VpnState::disconnected) co_return;
    }

    // A Windows shutdown that began meanwhile owns the native side from here on.
    if (windowsClosing()) co_return;
    const auto preferences = ref().read(shared::preferencesProvider);
    if (windowsClosing()) co_return;
    if (!preferences || !preferences->setString(QString::fromLatin1(kVpnModePreference),
                                                QString::fromStdString(mode))) {
        throw CodedError("preferences_write_failed");
    }
    if (windowsClosing()) co_return;

    const auto bridge = ref().read(vpnBridgeProvider);
    auto telling = bridge->setMode(mode);
    co_await telling;
    setState(providers::AsyncValue<std::string>::data(std::move(mode)));
}

}  // namespace zorv::vpn
