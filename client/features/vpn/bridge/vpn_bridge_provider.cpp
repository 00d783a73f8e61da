/*
 * Builds the bridge for the chosen platform identity on the system clock and the default
 * messenger, and hands it out as the VpnBridge interface.
 */
#include "client/features/vpn/bridge/vpn_bridge_provider.h"

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "platform/async/clock.h"
#include "platform/channels/binary_messenger.h"

namespace zorv::vpn {

const providers::Provider<bool> vpnPlatformIsWindowsProvider{"vpnPlatformIsWindows",
                                                             [](providers::Ref&) { return false; }};

const providers::Provider<std::shared_ptr<VpnBridge>> vpnBridgeProvider{
    "vpnBridge", [](providers::Ref& ref) {
        const bool isWindows = ref.watch(vpnPlatformIsWindowsProvider);
        auto bridge = std::make_shared<VpnBridgeImpl>(async::Clock::system(),
                                                      channels::defaultMessenger(), isWindows);
        // The lambda holds a shared_ptr of its own, so the bridge still exists when disposal runs.
        ref.onDispose([bridge]() { bridge->dispose(); });
        return std::static_pointer_cast<VpnBridge>(bridge);
    }};

}  // namespace zorv::vpn
