#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/json/json_error.h"
#include "platform/net/network_interfaces.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// The verdict of one connectivity check, in this order.
enum class ProbeOutcome {
    tunnelOk,    // the chosen path proved the tunnel
    tunnelDown,  // the path failed while the device still has a usable local network
    noNetwork,   // the path failed and no usable local network is present
};

// "tunnelOk", "tunnelDown", "noNetwork": also the record value of the verdict.
std::string_view probeOutcomeName(ProbeOutcome outcome);
// "ProbeOutcome." followed by the name.
std::string probeOutcomeText(ProbeOutcome outcome);

// What an HTTPS connectivity exchange gave.
struct ConnectivityHttpsResponse {
    int statusCode = 0;
    std::int64_t bodyBytes = 0;  // body bytes read
    bool redirected = false;     // came after a redirect (never, since none is followed)
};

// Largest body a connectivity endpoint may send.
inline constexpr std::int64_t kConnectivityMaxBodyBytes = 65536;
// Connection limit of the HTTPS checks, and limit of one endpoint when the budget allows it.
inline constexpr async::Duration kConnectivityEndpointTimeout = std::chrono::seconds{4};

// Host of the public HTTP-204 connectivity-check endpoint; also the name the DNS paths ask for.
inline constexpr std::string_view kConnectivityCheckHost = "connectivitycheck.gstatic.com";

// Where the connectivity checks go. The values are the public endpoints; tests point them at
// loopback servers.
struct ConnectivityCheckEndpoints {
    // The primary HTTPS check (a valid answer is 204 with an empty body) and the fallback,
    // addressed by a numeric address so that no name lookup is needed (200 to 399 with a body).
    std::string primaryUrl;
    std::string fallbackUrl;
    // PEM file of the certificate authorities the HTTPS checks trust instead of the system's
    // store; empty in production.
    std::string trustedCaFile;
    // Port of the resolver of the TCP DNS path.
    std::uint16_t dnsPort = 53;
    // The resolver that the SOCKS path asks the proxy to reach (always the same, whatever
    // resolver the probe uses on its TCP DNS path).
    std::string socksDnsAddress;
    std::uint16_t socksDnsPort = 53;

    static const ConnectivityCheckEndpoints& builtIn();
    // The built-in endpoints, or the development override's URLs, CA and resolver where one is
    // set (checkEndpointOverride()).
    static ConnectivityCheckEndpoints inUse();
};

// A probe's settings. A probe holds nothing else.
struct ConnectivityProbeSettings {
    // Take the TCP DNS path when proxy mode is off (else the HTTPS sequence).
    bool useTunDns = true;
    // Budget of the whole HTTPS sequence; above 4 s each endpoint is limited to 4 s.
    async::Duration timeout = std::chrono::seconds{8};
    // Resolver of the TCP DNS path, a dotted IPv4 address.
    std::string dnsServer;
    // The name asked for on both DNS paths.
    std::string queryName{kConnectivityCheckHost};
    // Limit of the DNS paths' connect and of each of their reads.
    async::Duration dnsTimeout = std::chrono::seconds{4};
};

// What a probe runs on. Null members take the production ones.
struct ConnectivityProbeDependencies {
    ConnectivityCheckEndpoints endpoints = ConnectivityCheckEndpoints::builtIn();
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::NetworkInterfaceSource> interfaces;
};

// Answers whether traffic really passes through the tunnel, by one of three paths chosen per
// call: in proxy mode a DNS question over TCP through the core's local SOCKS5 listener; else,
// with useTunDns, a DNS question over TCP to a public resolver (routed into the tunnel); else
// an HTTPS exchange with one of two public endpoints. When the path fails, the device's
// network interfaces tell a dead tunnel from a missing network.
//
// Every step is handed to the caller's sink as a record map (closed vocabularies, counts and
// durations only); the probe itself records nothing. A probe is an immutable value; every run
// has its own sockets and client and releases them before it ends. Runs never fail.
class ConnectivityProbe {
public:
    // Takes each record of a run. (Qt reserves the word "emit", hence "sink" for the argument.)
    using Emit = std::function<void(const json::Value&)>;

    explicit ConnectivityProbe(ConnectivityProbeSettings settings,
                               ConnectivityProbeDependencies dependencies = {});

    const ConnectivityProbeSettings& settings() const { return settings_; }
    const ConnectivityProbeDependencies& dependencies() const { return dependencies_; }

    // A copy that asks the region's resolver for the region's well-known host.
    ConnectivityProbe withTunDnsTarget() const;

    // One check. `sink` and `onReadTimeout` may be empty; `onReadTimeout` is called when a
    // read of the TCP DNS path runs out of time. `socksPort` is the loopback port of the
    // SOCKS5 listener, used in proxy mode.
    QCoro::Task<ProbeOutcome> run(Emit sink, std::function<void()> onReadTimeout, bool proxyMode,
                                  int socksPort) const;

private:
    ConnectivityProbeSettings settings_;
    ConnectivityProbeDependencies dependencies_;
};

// True as soon as one interface that is no tunnel (a lower-cased name beginning with none of
// "utun", "tun", "tap", "ppp", "ipsec", "wg", "gpd") has an address that is neither loopback
// nor link-local.
bool hasUsableLocalNetwork(const std::vector<net::NetworkInterface>& interfaces);

// The interface listing that probe reads to tell a dead tunnel from a missing network (the
// system's own).
extern const providers::Provider<std::shared_ptr<net::NetworkInterfaceSource>>
    connectivityInterfaceSourceProvider;

// The one probe of the session controller, built from the platform identity and the runtime
// policy.
extern const providers::Provider<std::shared_ptr<const ConnectivityProbe>>
    connectivityProbeProvider;

}  // namespace zorv::vpn
