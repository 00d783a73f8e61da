#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/providers/future_provider.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// Preference holding the VPN mode, and its two values.
inline constexpr char kVpnModePreference[] = "vpn_mode";
inline constexpr char kVpnModeTun[] = "tun";
inline constexpr char kVpnModeProxy[] = "proxy";

// Ends a running session before the mode changes: completes with true when no session runs
// any more (or none ran), false when the session did not end disconnected. The session
// controller installs its disconnect here; until it exists nothing runs, so the default
// answers true at once.
using VpnModeDisconnectFirst = std::function<QCoro::Task<bool>()>;
extern const providers::Provider<VpnModeDisconnectFirst> vpnModeDisconnectFirstProvider;

// The VPN mode ("tun" or "proxy"): the saved preference "vpn_mode", "proxy" when none is saved.
class VpnModeNotifier : public providers::Notifier<std::string> {
public:
    // Changes the mode. The same mode again does nothing. Otherwise: ends a running session
    // first (vpnModeDisconnectFirstProvider; stops there, unchanged, when it does not end),
    // saves "vpn_mode", tells the native host (VpnBridge::setMode), publishes the mode and
    // raises modeGeneration(). The saved mode is published even when the native host fails,
    // so the state never disagrees with the preference; that failure is then rethrown.
    // Fails with CodedError("invalid_vpn_mode") for any other text (nothing changes),
    // "preferences_write_failed" when the preference cannot be saved (nothing else happens),
    // or the bridge's error.
    QCoro::Task<void> setMode(std::string mode);

    // Raised by every change of mode made here.
    std::uint64_t modeGeneration() const { return modeGeneration_; }

protected:
    std::string build(providers::Ref& ref) override;

private:
    static QCoro::Task<void> run(std::shared_ptr<VpnModeNotifier> self, std::string mode);

    std::uint64_t modeGeneration_ = 0;
};

extern const providers::NotifierProvider<VpnModeNotifier> vpnModeProvider;

// The major version of the running iOS; nothing under every other identity, macOS included.
extern const providers::FutureProvider<std::optional<int>> iosMajorVersionProvider;

}  // namespace zorv::vpn
