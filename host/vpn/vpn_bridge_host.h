#pragma once

#include <functional>
#include <memory>

#include "host/native_channel_router.h"
#include "host/vpn/lan_sharing_host.h"
#include "host/vpn/vpn_host_options.h"

class QWindow;

namespace zorv::host {

class ProxySession;

// The channels on which the app drives the native VPN host.
inline constexpr char kVpnBridgeChannel[] = "com.velmarshnetworks.app/vpn_bridge";
inline constexpr char kVpnBridgeEventsChannel[] = "com.velmarshnetworks.app/vpn_bridge_events";

// The native VPN side of the development host: maps the bridge's method calls onto one
// ProxySession and pushes its statuses and wake events on the event channel while the app
// listens. Served methods: prepare, connect, disconnect, getStatus, setMode, getTrafficStats,
// pingRoutes (accepted, nothing to do), failOpenProxy, quitWithPendingProxyCleanup,
// cancelPendingProxyQuit and hasExternalMacNetworkSettings (whether the system-proxy stand-in
// holds proxy settings left switched on), and LAN sharing's getLanStatus, getLanInterfaces,
// startLanSharing and revokeLanSession (LanSharingHost); "pingNode" and "getActiveLanHost"
// stay unserved. See host/README.md for the replies.
//
// Handlers stay registered after this object is gone (the router has no way to drop them);
// they then answer "vpn_host_stopped".
class VpnBridgeHost {
public:
    // `lanInterfaces`: where LAN sharing finds its interfaces; empty: the system's.
    VpnBridgeHost(NativeChannelRouter& router, VpnHostOptions options,
                  LanSharingHost::InterfaceSource lanInterfaces = {});
    ~VpnBridgeHost();
    VpnBridgeHost(const VpnBridgeHost&) = delete;
    VpnBridgeHost& operator=(const VpnBridgeHost&) = delete;

    ProxySession& session();
    LanSharingHost& lanSharing();

    // Closing `window` asks the session first: with a session running, or a cleanup owed, the
    // window stays until the session agrees (see ProxySession::requestQuit); then `quit` runs.
    void guardQuit(QWindow* window, std::function<void()> quit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zorv::host
