#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/providers/future_provider.h"
#include "platform/providers/notifier_provider.h"

namespace zorv::vpn {

// Preference holding the VPN mode, and its two values.
inline constexpr char kVpnModePreference[] = "vpn_mode";
inline constexpr char kVpnModeTun[] = "tun";
inline constexpr char kVpnModeProxy[] = "proxy";

// The VPN mode ("tun" or "proxy"). The build reads the saved "vpn_mode" ("proxy" when none is
// saved, and also when the saved text is neither mode: an unknown value must never reach the
// native side), tells the native host (VpnBridge::setMode), waits for it and then publishes
// the mode; a failed push leaves the provider in its error state.
class VpnModeNotifier : public providers::AsyncNotifier<std::string> {
public:
    // Changes the mode. Fails with CodedError("invalid_vpn_mode") for any text but the two
    // modes (nothing changes). A build still running is let finish first. Then it does nothing
    // while a Windows shutdown is under way, nor for the current mode. Otherwise it raises
    // modeGeneration(), ends a running (connected or connecting) session through the session
    // control and stops there, unchanged, unless the session ended disconnected; saves
    // "vpn_mode" ("preferences_write_failed" when it cannot), tells the native host and
    // publishes the mode. A Windows shutdown that begins meanwhile stops it before the save or
    // before the push. A failed disconnect, save or push reaches the caller; the saved mode may
    // then already be the new one while the state keeps the old (the next build pushes what is
    // saved).
    QCoro::Task<void> setMode(std::string mode);

    // The number of mode changes setMode accepted (those that got past the checks above).
    std::uint64_t modeGeneration() const { return modeGeneration_; }

protected:
    QCoro::Task<std::string> build(providers::Ref ref) override;

private:
    bool windowsClosing() const;

    std::uint64_t modeGeneration_ = 0;
};

extern const providers::AsyncNotifierProvider<VpnModeNotifier> vpnModeProvider;

// The major version of the running iOS; nothing under every other identity, macOS included.
extern const providers::FutureProvider<std::optional<int>> iosMajorVersionProvider;

}  // namespace zorv::vpn
