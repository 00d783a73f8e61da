/*
 * Turns a proxy node, a region and options into the JSON text the core runs on. build assembles
 * the document section by section, starting with the proxy outbound; buildDnsOnly makes a smaller
 * document that needs no node. Sections refer to each other by tag, so the names given to inbounds
 * and outbounds must match those in the rules of buildRouting. The order of those rules matters as
 * well, because the core takes the first rule that matches.
 */
#include "client/features/vpn/config/vpn_config_builder.h"

#include "client/shared/network/resolver_settings.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_write.h"

namespace zorv::vpn {

namespace {

using json::Value;
using subscription::ProxyNode;
using subscription::ProxyProtocol;

// Proxy mode opens a SOCKS and an HTTP listener side by side and so needs two ports.
// kPlainSocksPort serves the documents with a SOCKS listener alone, including the DNS-only one.
constexpr int kProxySocksPort = 2080;
constexpr int kProxyHttpPort = 2081;
constexpr int kPlainSocksPort = 10801;
constexpr int kDnsPort = 53;

Value strings(std::initializer_list<std::string_view> items) {
    Value list = Value::array();
    for (std::string_view item : items) list.push_back(std::string(item));
    return list;
}

// Used by two rules in buildRouting, so that the QUIC block and the proxy rule after it cover
// exactly the same domains.
Value googleServiceDomains() {
    Value list = Value::array();
    for (std::string_view entry : kGoogleServiceDomains) list.push_back(std::string(entry));
    return list;
}

// The address is inserted without brackets, so only an IPv4 text yields a valid host and port.
std::string tcpResolver(const ResolverAddress& address) {
    return "tcp://" + address.ip + ":" + std::to_string(kDnsPort);
}

// The "+local" form makes the core contact the resolver directly instead of sending the request
// through its routing.
std::string dohLocalResolver(const ResolverAddress& address) {
    return "https+local://" + address.ip + "/dns-query";
}

// Start of a routing rule; the caller adds the conditions. Different conditions in one rule must
// all hold, while the entries within one list are alternatives.
Value field(std::string_view outboundTag) {
    Value rule = Value::object();
    rule["type"] = "field";
    rule["outboundTag"] = std::string(outboundTag);
    return rule;
}

// alpn "h2,http/1.1" -> ["h2", "http/1.1"]; pieces are kept as written, blanks included.
Value splitAlpn(const std::string& alpn) {
    Value list = Value::array();
    std::size_t start = 0;
    while (true) {
        // For "h2,http/1.1" the first comma is at 2, giving "h2" and start 3; no further comma is
        // found, so the rest, "http/1.1", is added and the loop ends. A trailing comma adds an
        // empty last piece.
        const std::size_t comma = alpn.find(',', start);
        list.push_back(
            alpn.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

}  // namespace

// Every log channel of the core is off, so neither visited destinations nor DNS lookups are
// written by it. Both kinds of document use this section.
Value coreLogSection() {
    Value log = Value::object();
    log["loglevel"] = "none";
    log["access"] = "none";
    log["error"] = "none";
    log["dnsLog"] = false;
    return log;
}

std::string VpnConfigBuilder::build(const ProxyNode& node, GeoRegion region,
                                    const VpnConfigOptions& options) const {
    // First, so that a refused node costs nothing and leaves nothing half built.
    Value proxyOutbound = buildOutbound(node);

    // A named vector, so that the choice below can hand buildDns a reference without copying a
    // list. LAN resolvers are passed on in TUN mode only.
    static const std::vector<std::string> kNoServers;
    Value document = Value::object();
    document["log"] = coreLogSection();
    document["dns"] = buildDns(region, options.proxyMode,
                               options.macosTunMode ? options.lanDnsServers : kNoServers);

    Value inbounds = Value::array();
    // TUN mode is tested first: with it set, no loopback listener is opened, whatever proxyMode
    // says.
    if (options.macosTunMode) {
        inbounds.push_back(tunInbound());
    } else {
        inbounds.push_back(socksInbound(options.proxyMode ? kProxySocksPort : kPlainSocksPort));
        if (options.proxyMode) inbounds.push_back(httpInbound());
    }
    document["inbounds"] = std::move(inbounds);

    // The core sends traffic that no rule matches to its first outbound: the proxy.
    Value outbounds = Value::array();
    outbounds.push_back(std::move(proxyOutbound));
    outbounds.push_back(buildDirectOutbound());
    Value block = Value::object();
    block["protocol"] = "blackhole";
    block["tag"] = "block";
    outbounds.push_back(std::move(block));
    // The condition must stay the same as the one for the DNS rule in buildRouting, which is the
    // only user of the "dns-out" tag.
    if (options.macosTunMode) {
        Value dnsOut = Value::object();
        dnsOut["protocol"] = "dns";
        dnsOut["tag"] = "dns-out";
        outbounds.push_back(std::move(dnsOut));
    }
    document["outbounds"] = std::move(outbounds);

    document["routing"] = buildRouting(region, options);
    return json::writeCompact(document);
}

// Without a node there is no proxy outbound: "direct" is the only one and, with an empty rule
// list, takes all traffic. The region only selects the resolvers.
std::string VpnConfigBuilder::buildDnsOnly(GeoRegion region) const {
    const ResolverSettings& resolvers = ResolverSettings::builtIn();
    Value servers = Value::array();
    if (region == GeoRegion::china) {
        for (const ResolverAddress* address :
             {&resolvers.aliDnsIpv4First, &resolvers.aliDnsIpv4Second, &resolvers.dnsPodIpv4Second,
              &resolvers.dnsPodIpv4Third}) {
            servers.push_back(dohLocalResolver(*address));
        }
    } else {
        for (const ResolverAddress* address :
             {&resolvers.cloudflareDnsIpv4First, &resolvers.googleDnsIpv4First,
              &resolvers.googleDnsIpv4Second}) {
            servers.push_back(dohLocalResolver(*address));
        }
    }

    Value dns = Value::object();
    dns["servers"] = std::move(servers);
    dns["queryStrategy"] = "UseIPv4";
    dns["disableCache"] = false;
    // Favours quick answers: an expired cache entry may still be served, and the resolvers are
    // asked in parallel rather than one after another.
    dns["serveStale"] = true;
    dns["enableParallelQuery"] = true;

    Value direct = Value::object();
    direct["protocol"] = "freedom";
    direct["tag"] = "direct";
    direct["settings"] = Value::object();
    direct["settings"]["domainStrategy"] = "UseIPv4";
    direct["streamSettings"] = Value::object();
    direct["streamSettings"]["sockopt"] = Value::object();
    // Set on the socket as well as in the outbound settings, in line with the IPv4-only query
    // strategy above.
    direct["streamSettings"]["sockopt"]["domainStrategy"] = "UseIPv4";

    Value routing = Value::object();
    routing["domainStrategy"] = "AsIs";
    routing["rules"] = Value::array();

    Value document = Value::object();
    document["log"] = coreLogSection();
    document["dns"] = std::move(dns);
    document["inbounds"] = Value::array({socksInbound(kPlainSocksPort)});
    document["outbounds"] = Value::array({std::move(direct)});
    document["routing"] = std::move(routing);
    return json::writeCompact(document);
}

Value VpnConfigBuilder::buildOutbound(const ProxyNode& node) const {
    // Checked before the port, so a node that fails both checks is reported as an unsupported
    // protocol.
    if (node.protocol() == ProxyProtocol::unknown) throw CodedError(kVpnConfigUnsupportedProtocol);
    // A share link may carry port 0, a negative port or one above 65535; the core refuses such a
    // document only when the session starts, so it is refused here with its own code.
    if (node.port() < kMinServerPort || node.port() > kMaxServerPort) {
        throw CodedError(kVpnConfigInvalidPort);
    }
    Value outbound = Value::object();
    Value server = Value::object();
    server["address"] = node.address();
    server["port"] = node.port();

    // The protocols differ in where credentials go: shadowsocks and trojan put them beside the
    // address in "servers", while vmess and vless nest a "users" list inside "vnext". The "proxy"
    // tag must be the same in every case, since the routing rules and the diagnostics snapshot
    // look for it.
    switch (node.protocol()) {
        case ProxyProtocol::shadowsocks: {
            // value_or fills in only a missing method; one that is present is passed on as
            // written.
            server["method"] = node.method().value_or("aes-256-gcm");
            server["password"] = node.password().value_or("");
            outbound["protocol"] = "shadowsocks";
            outbound["tag"] = "proxy";
            outbound["settings"] = Value::object();
            outbound["settings"]["servers"] = Value::array({std::move(server)});
            return outbound;  // no transport settings
        }
        case ProxyProtocol::vmess: {
            Value user = Value::object();
            user["id"] = node.uuid().value_or("");
            // An absent alterId counts as 0, the value that selects the AEAD header format of
            // VMess.
            user["alterId"] = node.alterId().value_or(0);
            user["security"] = "auto";
            server["users"] = Value::array({std::move(user)});
            outbound["protocol"] = "vmess";
            outbound["tag"] = "proxy";
            outbound["settings"] = Value::object();
            outbound["settings"]["vnext"] = Value::array({std::move(server)});
            break;
        }
        case ProxyProtocol::vless: {
            Value user = Value::object();
            user["id"] = node.uuid().value_or("");
            // VLESS does not encrypt by itself, and the core wants that stated; protection comes
            // from the TLS or REALITY layer set in buildStreamSettings.
            user["encryption"] = "none";
            // Absent and empty flow are treated alike: the key is left out.
            if (node.flow() && !node.flow()->empty()) user["flow"] = *node.flow();
            server["users"] = Value::array({std::move(user)});
            outbound["protocol"] = "vless";
            outbound["tag"] = "proxy";
            outbound["settings"] = Value::object();
            outbound["settings"]["vnext"] = Value::array({std::move(server)});
            break;
        }
        case ProxyProtocol::trojan: {
            server["password"] = node.password().value_or("");
            outbound["protocol"] = "trojan";
            outbound["tag"] = "proxy";
            outbound["settings"] = Value::object();
            outbound["settings"]["servers"] = Value::array({std::move(server)});
            break;
        }
        // `unknown` was already refused above. `default` also refuses a protocol value that has no
        // case of its own, which would otherwise leave an outbound without protocol and tag.
        case ProxyProtocol::unknown:
        default:
            throw CodedError(kVpnConfigUnsupportedProtocol);
    }
    outbound["streamSettings"] = buildStreamSettings(node);
    return outbound;
}

Value VpnConfigBuilder::buildStreamSettings(const ProxyNode& node) const {
    Value stream = Value::object();
    // A node that names no network uses plain TCP. Only ws and grpc get a settings object below;
    // any other name is written on its own.
    const std::string network = node.network().value_or("tcp");
    stream["network"] = network;

    if (network == "ws") {
        Value ws = Value::object();
        if (node.path()) ws["path"] = *node.path();
        if (node.host()) {
            ws["headers"] = Value::object();
            ws["headers"]["Host"] = *node.host();
        }
        stream["wsSettings"] = std::move(ws);
    } else if (network == "grpc") {
        Value grpc = Value::object();
        // The node has no separate field for the gRPC service name; its path carries it.
        if (node.path()) grpc["serviceName"] = *node.path();
        stream["grpcSettings"] = std::move(grpc);
    }

    // Unlike the sni below, an empty fingerprint counts as missing, so both cases give "chrome".
    const std::string fingerprint =
        node.fingerprint() && !node.fingerprint()->empty() ? *node.fingerprint() : "chrome";
    // An sni that is present but empty is a choice of no server name, not a gap to fill.
    const std::string serverName = node.sni() ? *node.sni() : node.host().value_or("");

    // REALITY wins when a node has both flags set. With neither, no "security" key is written, and
    // the fingerprint and server name go unused.
    if (node.reality()) {
        Value reality = Value::object();
        reality["fingerprint"] = fingerprint;
        if (!serverName.empty()) reality["serverName"] = serverName;
        // The "password" key holds the server's REALITY public key here, not a user's password.
        if (node.realityPublicKey()) reality["password"] = *node.realityPublicKey();
        if (node.realityShortId()) reality["shortId"] = *node.realityShortId();
        stream["security"] = "reality";
        stream["realitySettings"] = std::move(reality);
    } else if (node.tls()) {
        Value tls = Value::object();
        tls["fingerprint"] = fingerprint;
        if (!serverName.empty()) tls["serverName"] = serverName;
        if (node.alpn() && !node.alpn()->empty()) tls["alpn"] = splitAlpn(*node.alpn());
        stream["security"] = "tls";
        stream["tlsSettings"] = std::move(tls);
    }
    return stream;
}

// Carries no domain strategy, unlike the "direct" outbound that buildDnsOnly writes for itself.
Value VpnConfigBuilder::buildDirectOutbound() const {
    Value direct = Value::object();
    direct["protocol"] = "freedom";
    direct["tag"] = "direct";
    direct["settings"] = Value::object();
    return direct;
}

// Loopback listeners without authentication: local applications and the system proxy
// settings reach the tunnel through them, and neither can present credentials.
Value VpnConfigBuilder::socksInbound(int port) const {
    Value inbound = Value::object();
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = port;
    inbound["protocol"] = "socks";
    inbound["settings"] = Value::object();
    inbound["settings"]["udp"] = true;
    // The address the listener names to clients for UDP relaying. It has to be one they can reach,
    // hence the same loopback address as "listen".
    inbound["settings"]["ip"] = "127.0.0.1";
    inbound["tag"] = "socks-in";
    inbound["sniffing"] = Value::object();
    // Sniffing recovers the host name from the first bytes of a connection made to a bare IP
    // address. Without it the domain rules of buildRouting could not match such traffic.
    inbound["sniffing"]["enabled"] = true;
    inbound["sniffing"]["destOverride"] = strings({"http", "tls", "quic", "fakedns"});
    return inbound;
}

Value VpnConfigBuilder::httpInbound() const {
    Value inbound = Value::object();
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = kProxyHttpPort;
    inbound["protocol"] = "http";
    inbound["tag"] = "http-in";
    inbound["sniffing"] = Value::object();
    inbound["sniffing"]["enabled"] = true;
    // No "quic" here, unlike in the SOCKS inbound: an HTTP proxy carries TCP only.
    inbound["sniffing"]["destOverride"] = strings({"http", "tls"});
    return inbound;
}

Value VpnConfigBuilder::tunInbound() const {
    Value inbound = Value::object();
    inbound["port"] = 0;
    inbound["protocol"] = "tun";
    inbound["settings"] = Value::object();
    // macOS accepts only names of the form utun plus a number for such interfaces.
    inbound["settings"]["name"] = "utun99";
    inbound["settings"]["mtu"] = 1500;
    inbound["tag"] = "tun-in";
    inbound["sniffing"] = Value::object();
    inbound["sniffing"]["enabled"] = true;
    inbound["sniffing"]["destOverride"] = strings({"http", "tls", "quic"});
    // The sniffed name serves only to pick a rule; the connection still goes to the address the
    // application chose. The loopback inbounds lack this flag, so there the name replaces the
    // destination.
    inbound["sniffing"]["routeOnly"] = true;
    return inbound;
}

Value VpnConfigBuilder::buildDns(GeoRegion region, bool proxyMode,
                                 const std::vector<std::string>& servers) const {
    Value list = Value::array();
    // Proxy mode relies on the system resolver alone; region and `servers` play no part in it.
    if (proxyMode) {
        Value local = Value::object();
        local["address"] = "localhost";
        local["expectedIPs"] = strings({"geoip:private"});
        local["queryStrategy"] = "UseIPv4";
        list.push_back(std::move(local));
    } else {
        for (const std::string& address : servers) {
            Value lan = Value::object();
            lan["address"] = address;
            lan["port"] = kDnsPort;
            // Only private addresses are accepted from a LAN resolver. It can thus answer for
            // names inside the local network, while a public name is left to the public resolvers
            // added after it.
            lan["expectedIPs"] = strings({"geoip:private"});
            lan["queryStrategy"] = "UseIPv4";
            list.push_back(std::move(lan));
        }
        const ResolverSettings& resolvers = ResolverSettings::builtIn();
        if (region == GeoRegion::china) {
            list.push_back(tcpResolver(resolvers.aliDnsIpv4First));
            list.push_back(tcpResolver(resolvers.dnsPodIpv4First));
        } else {
            list.push_back(tcpResolver(resolvers.googleDnsIpv4First));
            list.push_back(tcpResolver(resolvers.cloudflareDnsIpv4First));
        }
    }

    Value dns = Value::object();
    dns["servers"] = std::move(list);
    dns["queryStrategy"] = "UseIPv4";
    dns["disableCache"] = false;
    return dns;
}

Value VpnConfigBuilder::buildRouting(GeoRegion region, const VpnConfigOptions& options) const {
    Value rules = Value::array();
    if (options.macosTunMode) {
        // Must stay first: a query to a private router address would otherwise match the
        // private-address rule below and leave directly. Limiting it to "tun-in" keeps the core's
        // own queries to port 53 from being caught and sent back to its DNS module.
        Value dnsHijack = Value::object();
        dnsHijack["type"] = "field";
        dnsHijack["inboundTag"] = strings({"tun-in"});
        dnsHijack["port"] = kDnsPort;
        dnsHijack["outboundTag"] = "dns-out";
        rules.push_back(std::move(dnsHijack));
    }

    // Overridden check endpoints go through the node even where they are local or private
    // addresses: a check that bypassed the node would pass while the node is dead.
    if (options.checkEndpoints) {
        for (const CheckDestination& destination : checkDestinations(*options.checkEndpoints)) {
            Value check = field("proxy");
            // An address goes into "ip", a name into "domain". The "full:" prefix matches that
            // exact name and none of its subdomains.
            if (destination.isAddress) {
                check["ip"] = strings({destination.host});
            } else {
                check["domain"] = strings({"full:" + destination.host});
            }
            // Narrows the rule to the check itself: other ports of the same host fall through to
            // the rules below.
            check["port"] = static_cast<int>(destination.port);
            rules.push_back(std::move(check));
        }
    }

    // Blocks QUIC (UDP port 443) for these domains, so that clients fall back to TCP, which the
    // next rule proxies. Placed after that rule, it would never match.
    Value noQuic = field("block");
    noQuic["network"] = "udp";
    noQuic["port"] = 443;
    noQuic["domain"] = googleServiceDomains();
    rules.push_back(std::move(noQuic));

    // Stands before the China rules, so a domain found in both lists goes through the node.
    Value google = field("proxy");
    google["domain"] = googleServiceDomains();
    rules.push_back(std::move(google));

    if (region == GeoRegion::china) {
        Value cnDomains = field("direct");
        cnDomains["domain"] = strings({"geosite:geolocation-cn", "domain:cn"});
        rules.push_back(std::move(cnDomains));
        // A rule of its own: joined with the domain rule above, both conditions would have to hold
        // at once.
        Value cnIps = field("direct");
        cnIps["ip"] = strings({"geoip:cn"});
        rules.push_back(std::move(cnIps));
    }

    Value local = field("direct");
    local["domain"] = strings({"domain:local"});
    rules.push_back(std::move(local));

    Value privateIps = field("direct");
    // The first two ranges are IPv4 and IPv6 multicast, which has meaning only on the local
    // network.
    privateIps["ip"] = strings({"224.0.0.0/4", "ff00::/8", "geoip:private"});
    rules.push_back(std::move(privateIps));

    Value routing = Value::object();
    // With "IPIfNonMatch" a name that matches no rule is resolved and the rules are tried again
    // with its address, so a name pointing to a private address still goes direct. "AsIs" skips
    // that lookup, and such a name goes to the first outbound, the proxy.
    routing["domainStrategy"] = options.proxyMode ? "IPIfNonMatch" : "AsIs";
    routing["rules"] = std::move(rules);
    return routing;
}

}  // namespace zorv::vpn
