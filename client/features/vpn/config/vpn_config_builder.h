#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/shared/network/check_endpoint_override.h"
#include "client/shared/network/geo_region.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// Fixed code of a node that the builder refuses: its protocol names no server to send traffic
// to. Writing a direct ("freedom") outbound in its place would route everything around the
// tunnel while the session reads as connected, so such a node gets no document at all.
inline constexpr const char* kVpnConfigUnsupportedProtocol = "vpn_config_unsupported_protocol";
// Fixed code of a node whose port is outside the TCP/UDP range: no server can be reached there.
inline constexpr const char* kVpnConfigInvalidPort = "vpn_config_invalid_port";
inline constexpr std::int64_t kMinServerPort = 1;
inline constexpr std::int64_t kMaxServerPort = 65535;

// The Google-service routing entries: dropped for UDP/443 (QUIC) and otherwise sent to the
// proxy in every region, so that update, API and store traffic behaves the same everywhere.
inline constexpr std::array<std::string_view, 11> kGoogleServiceDomains{
    "geosite:google",
    "domain:update.googleapis.com",
    "domain:googleapis.com",
    "domain:googleusercontent.com",
    "domain:gstatic.com",
    "domain:ggpht.com",
    "domain:gvt1.com",
    "domain:dl.google.com",
    "domain:android.clients.google.com",
    "domain:play.googleapis.com",
    "domain:play-fe.googleapis.com",
};

// Which of the three shapes of the full document to build.
//   tun   (session in "tun" mode):    proxyMode false, macosTunMode true, the captured LAN DNS
//   proxy (session in "proxy" mode):  proxyMode true,  macosTunMode false
//   plain (shortcut snapshots):       both false
// Each flag decides its own parts of the document, so both true gives a TUN inbound with the
// proxy shape's DNS and routing strategy.
struct VpnConfigOptions {
    bool proxyMode = false;
    bool macosTunMode = false;
    // Resolvers of the local network, asked first for private names; read only in tun mode.
    std::vector<std::string> lanDnsServers;
    // The connection's checks when a development set-up points them elsewhere
    // (checkEndpointOverride()). Such endpoints are often on loopback or a private network,
    // which the routing otherwise sends out directly; their destinations are then sent through
    // the node, ahead of every direct rule, so that a passing check still proves the node.
    // Absent: the document does not change.
    std::optional<CheckEndpointOverride> checkEndpoints;
};

// The "log" section every core document carries: the core writes no logs of its own.
json::Value coreLogSection();

// Builds the VPN core's configuration documents (compact JSON, keys in a fixed order). Pure:
// no state, no network, no files. Server host names stay as the node gives them; resolving
// them is the pre-resolver's work.
class VpnConfigBuilder {
public:
    // The full document for a session on `node`. Fails with a CodedError
    // kVpnConfigUnsupportedProtocol for a node of unknown protocol (including the Secure DNS
    // pseudo-node, whose document is buildDnsOnly), with kVpnConfigInvalidPort for a port
    // outside 1-65535, and with json::JsonError ("json_unrepresentable") when a node text is
    // not valid UTF-8. Nothing else is checked: absent fields take their defaults, an empty
    // address is written as it is.
    std::string build(const subscription::ProxyNode& node, GeoRegion region,
                      const VpnConfigOptions& options = {}) const;

    // The document of a Secure DNS session: a loopback SOCKS listener whose traffic leaves
    // directly, with the region's DNS-over-HTTPS resolvers.
    std::string buildDnsOnly(GeoRegion region) const;

private:
    json::Value buildOutbound(const subscription::ProxyNode& node) const;
    json::Value buildStreamSettings(const subscription::ProxyNode& node) const;
    json::Value buildDirectOutbound() const;
    json::Value socksInbound(int port) const;
    json::Value httpInbound() const;
    json::Value tunInbound() const;
    json::Value buildDns(GeoRegion region, bool proxyMode,
                         const std::vector<std::string>& servers) const;
    json::Value buildRouting(GeoRegion region, const VpnConfigOptions& options) const;
};

}  // namespace zorv::vpn
