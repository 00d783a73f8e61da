/*
 * Finds out whether a VPN tunnel is up by asking a bridge created for that one question, and folds
 * a failed creation or query into unknown instead of letting it reach the awaiting caller.
 */
#include "client/features/vpn/bridge/geo_tunnel_state_reader.h"

#include <utility>

#include "client/features/vpn/bridge/vpn_status.h"
#include "client/shared/network/geo_detector.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/binary_messenger.h"

namespace zorv::vpn {

QCoro::Task<GeoTunnelState> readGeoTunnelState(std::shared_ptr<async::Clock> clock,
                                               GeoTunnelBridgeFactory bridgeFactory) {
    // Declared outside the try so that the dispose after it is reached on success, timeout and
    // throw alike. It stays null when the factory throws or returns nothing.
    std::unique_ptr<VpnBridgeImpl> bridge;
    GeoTunnelState tunnel = GeoTunnelState::unknown;
    try {
        bridge = bridgeFactory();
        if (bridge) {
            QCoro::Task<VpnStatusPtr> request = bridge->getStatus();
            const VpnStatusPtr status =
                co_await async::withTimeout(*clock, kGeoTunnelStateTimeout, std::move(request));
            if (status) {
                switch (status->state) {
                    case VpnState::connected:
                    case VpnState::connecting:
                    case VpnState::disconnecting:
                        tunnel = GeoTunnelState::active;
                        break;
                    case VpnState::disconnected:
                    case VpnState::error:
                        tunnel = GeoTunnelState::inactive;
                        break;
                }
            }
        }
    } catch (...) {
        tunnel = GeoTunnelState::unknown;
    }
    if (bridge) bridge->dispose();
    co_return tunnel;
}

QCoro::Task<GeoTunnelState> readGeoTunnelStateFromHost(std::shared_ptr<async::Clock> clock) {
    // The clock is copied into the factory because the parameter is moved away in the return
    // below. The factory in turn moves into the coroutine's frame and lives as long as the read.
    GeoTunnelBridgeFactory factory = [clock]() {
        return std::make_unique<VpnBridgeImpl>(clock, channels::defaultMessenger());
    };
    return readGeoTunnelState(std::move(clock), std::move(factory));
}

}  // namespace zorv::vpn
