#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/clock.h"

namespace zorv::vpn {

// Makes the short-lived bridge of one tunnel-state read; may throw.
using GeoTunnelBridgeFactory = std::function<std::unique_ptr<VpnBridgeImpl>()>;

// Asks a bridge made by `bridgeFactory` for the status within kGeoTunnelStateTimeout and
// disposes it in every case: connected, connecting and disconnecting are active;
// disconnected and error inactive; any failure (a throwing factory included) unknown.
QCoro::Task<GeoTunnelState> readGeoTunnelState(std::shared_ptr<async::Clock> clock,
                                               GeoTunnelBridgeFactory bridgeFactory);

// The region detector's tunnel-state reader in the running app: readGeoTunnelState over a
// VpnBridgeImpl on the host messenger (channels::defaultMessenger()), its limits on `clock`.
QCoro::Task<GeoTunnelState> readGeoTunnelStateFromHost(std::shared_ptr<async::Clock> clock);

}  // namespace zorv::vpn
