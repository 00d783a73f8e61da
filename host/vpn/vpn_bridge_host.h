#pragma once

#include "host/native_channel_router.h"

namespace zorv::host {

// The channels on which the app drives the native VPN host.
inline constexpr char kVpnBridgeChannel[] = "com.velmarshnetworks.app/vpn_bridge";
inline constexpr char kVpnBridgeEventsChannel[] = "com.velmarshnetworks.app/vpn_bridge_events";

// The native VPN host of the development host, as far as it goes today: it runs no core yet, so
// "getStatus" always answers a disconnected, stopped session. Every other method of the bridge
// channel, and the event channel's "listen", stay unserved (answered "notImplemented"), so the
// app never mistakes this host for one that can connect.
class VpnBridgeHost {
public:
    static void serve(NativeChannelRouter& router);
};

}  // namespace zorv::host
