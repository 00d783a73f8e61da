/*
 * Checks the configuration documents that VpnConfigBuilder produces, first as exact text and then
 * by having the v2ray program read them. The tables behind shapes() and nodes() hold the inputs
 * next to hand-written JSON pieces; expectedDocument joins the pieces, and a parameterized test
 * compares every combination of shape, region and node. Further tests cover the DNS-only document,
 * refused protocols and ports, and the extra rules for overridden check endpoints. The last group
 * passes the documents marked as readable through forOldCore and v2rayTest, and skips itself where
 * v2ray is not installed. The tables are shared by nearly all tests, so a changed entry affects
 * several of them.
 */
#include "client/features/vpn/config/vpn_config_builder.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/json_write.h"
#include "tests/support/coded_error_capture.h"

namespace zorv::vpn {
namespace {

using subscription::ProxyNode;
using subscription::ProxyProtocol;

// ---------------------------------------------------------------------------------------------
// Expected pieces, written out by hand. A document is compared whole, byte for byte.

const std::string kLog = R"({"loglevel":"none","access":"none","error":"none","dnsLog":false})";

// Shared by kRule2 and kRule3, which must name the same hosts. The order of the entries counts,
// since documents are compared as text. The rules below copy it during static initialization, so
// it has to stay above them.
const std::string kGoogle =
    R"(["geosite:google","domain:update.googleapis.com","domain:googleapis.com",)"
    R"("domain:googleusercontent.com","domain:gstatic.com","domain:ggpht.com","domain:gvt1.com",)"
    R"("domain:dl.google.com","domain:android.clients.google.com","domain:play.googleapis.com",)"
    R"("domain:play-fe.googleapis.com"])";

// A fragment without brackets, so that it can follow kLanDns and a comma inside the server list.
const std::string kGlobalTcpDns = R"("tcp://8.8.8.8:53","tcp://1.1.1.1:53")";
const std::string kChinaTcpDns = R"("tcp://223.5.5.5:53","tcp://119.29.29.29:53")";
// The only server expected when the proxy flag is set, in either region and whether or not LAN
// servers are given.
const std::string kLocalhostDns =
    R"({"address":"localhost","expectedIPs":["geoip:private"],"queryStrategy":"UseIPv4"})";
// One object for each entry of kLanServers, in the same order; the two constants must change
// together.
const std::string kLanDns =
    R"({"address":"192.168.1.1","port":53,"expectedIPs":["geoip:private"],"queryStrategy":"UseIPv4"},)"
    R"({"address":"fd00::53","port":53,"expectedIPs":["geoip:private"],"queryStrategy":"UseIPv4"})";

// Wraps a comma-separated list of servers in the dns object; the settings after the list are the
// same for every shape.
std::string dns(const std::string& servers) {
    return R"({"servers":[)" + servers + R"(],"queryStrategy":"UseIPv4","disableCache":false})";
}

// Unlike the socks and http inbounds it sets routeOnly and leaves out the "fakedns" sniffer.
const std::string kTunIn =
    R"({"port":0,"protocol":"tun","settings":{"name":"utun99","mtu":1500},"tag":"tun-in",)"
    R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}})";
// Differs from kSocks10801 only in the port: this one belongs to the proxy shape, the other to the
// plain shape and the DNS-only document.
const std::string kSocks2080 =
    R"({"listen":"127.0.0.1","port":2080,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},)"
    R"("tag":"socks-in","sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"]}})";
const std::string kSocks10801 =
    R"({"listen":"127.0.0.1","port":10801,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},)"
    R"("tag":"socks-in","sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"]}})";
// Sniffs only "http" and "tls", and has no settings object, unlike the socks inbound it
// accompanies.
const std::string kHttp2081 =
    R"({"listen":"127.0.0.1","port":2081,"protocol":"http","tag":"http-in",)"
    R"("sniffing":{"enabled":true,"destOverride":["http","tls"]}})";

// Always placed after the node's outbound. The core sends traffic that no rule matches to the
// first outbound, so putting either of these in front would change where that traffic goes.
const std::string kDirectBlock =
    R"({"protocol":"freedom","tag":"direct","settings":{}},{"protocol":"blackhole","tag":"block"})";
const std::string kDnsOut = R"({"protocol":"dns","tag":"dns-out"})";

// Hands DNS queries that arrive through the tunnel to the dns-out outbound. It comes first so that
// no later rule can claim them, and it appears only together with kTunIn and kDnsOut.
const std::string kRule1 =
    R"({"type":"field","inboundTag":["tun-in"],"port":53,"outboundTag":"dns-out"})";
// Blocks UDP on port 443, the QUIC port, for the Google names. It must stand before kRule3, which
// matches the same names on any port and would otherwise take this traffic.
const std::string kRule2 =
    R"({"type":"field","outboundTag":"block","network":"udp","port":443,"domain":)" + kGoogle + "}";
// Precedes the rules for China, so a Google name that a Chinese list also contains still goes to
// the proxy.
const std::string kRule3 = R"({"type":"field","outboundTag":"proxy","domain":)" + kGoogle + "}";
// Together with kRule5 this is the whole routing difference between the regions: both are present
// for China and absent for global.
const std::string kRule4 =
    R"({"type":"field","outboundTag":"direct","domain":["geosite:geolocation-cn","domain:cn"]})";
const std::string kRule5 = R"({"type":"field","outboundTag":"direct","ip":["geoip:cn"]})";
const std::string kRule6 = R"({"type":"field","outboundTag":"direct","domain":["domain:local"]})";
// Comes last in every shape and sends multicast and private addresses out directly, for both
// regions.
const std::string kRule7 =
    R"({"type":"field","outboundTag":"direct","ip":["224.0.0.0/4","ff00::/8","geoip:private"]})";

// Joins the rules with commas and keeps their order, which is part of the expectation because the
// core applies the first rule that matches.
std::string routing(const std::string& strategy, const std::vector<std::string>& rules) {
    std::string joined;
    for (const std::string& rule : rules) joined += (joined.empty() ? "" : ",") + rule;
    return R"({"domainStrategy":")" + strategy + R"(","rules":[)" + joined + "]}";
}

// ---------------------------------------------------------------------------------------------
// Shapes of the full document.

struct ShapeCase {
    // Becomes part of a generated test name, so it may hold only letters, digits and underscores.
    const char* name;
    VpnConfigOptions options;
    // This and the other region-dependent members come in pairs, and expectedDocument picks one of
    // each pair. The inbounds and the outbound tail have a single value because the region does
    // not affect them.
    std::string dnsGlobal;
    std::string dnsChina;
    std::string inbounds;      // the list's contents
    std::string outboundTail;  // after the proxy outbound
    std::string routingGlobal;
    std::string routingChina;
    bool v2rayReads;  // the shape has no tun inbound
};

const std::vector<std::string> kLanServers{"192.168.1.1", "fd00::53"};

// The first flag in the options decides the DNS server and the "IPIfNonMatch" strategy; the second
// decides the tun inbound, the dns outbound and kRule1. LAN servers matter only when the second is
// set without the first, which the "ignores" cases and "both_flags" pin down.
const std::vector<ShapeCase>& shapes() {
    static const std::vector<ShapeCase> cases{
        {"tun_with_lan_dns",
         {false, true, kLanServers},
         dns(kLanDns + "," + kGlobalTcpDns),
         dns(kLanDns + "," + kChinaTcpDns),
         kTunIn,
         kDirectBlock + "," + kDnsOut,
         routing("AsIs", {kRule1, kRule2, kRule3, kRule6, kRule7}),
         routing("AsIs", {kRule1, kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         false},
        {"tun_without_lan_dns",
         {false, true, {}},
         dns(kGlobalTcpDns),
         dns(kChinaTcpDns),
         kTunIn,
         kDirectBlock + "," + kDnsOut,
         routing("AsIs", {kRule1, kRule2, kRule3, kRule6, kRule7}),
         routing("AsIs", {kRule1, kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         false},
        {"proxy",
         {true, false, {}},
         dns(kLocalhostDns),
         dns(kLocalhostDns),
         kSocks2080 + "," + kHttp2081,
         kDirectBlock,
         routing("IPIfNonMatch", {kRule2, kRule3, kRule6, kRule7}),
         routing("IPIfNonMatch", {kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         true},
        {"proxy_ignores_lan_dns",
         {true, false, kLanServers},
         dns(kLocalhostDns),
         dns(kLocalhostDns),
         kSocks2080 + "," + kHttp2081,
         kDirectBlock,
         routing("IPIfNonMatch", {kRule2, kRule3, kRule6, kRule7}),
         routing("IPIfNonMatch", {kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         true},
        {"plain",
         {},
         dns(kGlobalTcpDns),
         dns(kChinaTcpDns),
         kSocks10801,
         kDirectBlock,
         routing("AsIs", {kRule2, kRule3, kRule6, kRule7}),
         routing("AsIs", {kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         true},
        {"plain_ignores_lan_dns",
         {false, false, kLanServers},
         dns(kGlobalTcpDns),
         dns(kChinaTcpDns),
         kSocks10801,
         kDirectBlock,
         routing("AsIs", {kRule2, kRule3, kRule6, kRule7}),
         routing("AsIs", {kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         true},
        // No caller asks for both flags; each still decides its own parts.
        {"both_flags",
         {true, true, kLanServers},
         dns(kLocalhostDns),
         dns(kLocalhostDns),
         kTunIn,
         kDirectBlock + "," + kDnsOut,
         routing("IPIfNonMatch", {kRule1, kRule2, kRule3, kRule6, kRule7}),
         routing("IPIfNonMatch", {kRule1, kRule2, kRule3, kRule4, kRule5, kRule6, kRule7}),
         false},
    };
    return cases;
}

// ---------------------------------------------------------------------------------------------
// Nodes and their proxy outbounds.

struct NodeCase {
    // Used in test names as well as in traces, under the same limit on characters as the shape
    // names.
    const char* name;
    ProxyNode::Fields fields;
    // The complete proxy outbound expected for these fields, in the key order in which the builder
    // writes it.
    std::string outbound;
    // Also false for the cases with an empty address, id, network or password: the builder writes
    // them as they are, but the core is not asked to accept them.
    bool v2rayReads;  // no REALITY, no flow, no grpc
};

// Sets only what every case needs and leaves the rest at the defaults of ProxyNode::Fields. The
// cases rely on that, because a field left unset and a field set to empty text can give different
// documents.
ProxyNode::Fields fields(ProxyProtocol protocol, std::string address, std::int64_t port) {
    ProxyNode::Fields f;
    f.protocol = protocol;
    // The label appears in none of the expected outbounds, so a label that leaked into the
    // document would break the comparison.
    f.label = "Node";
    f.address = std::move(address);
    f.port = port;
    return f;
}

// The first entry has a second role: the override, acceptance and broken-document tests take
// nodes().front() as an ordinary working node. Keep a complete, readable node there.
const std::vector<NodeCase>& nodes() {
    static const std::vector<NodeCase> cases = [] {
        std::vector<NodeCase> c;
        {
            // The tls flag means nothing to shadowsocks: there is no transport section.
            auto f = fields(ProxyProtocol::shadowsocks, "ss.example.com", 8388);
            f.method = "chacha20-ietf-poly1305";
            f.password = "s3cret";
            f.tls = true;
            f.network = "ws";
            c.push_back({"shadowsocks", f,
                         R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[)"
                         R"({"address":"ss.example.com","port":8388,)"
                         R"("method":"chacha20-ietf-poly1305","password":"s3cret"}]}})",
                         true});
        }
        {
            // Empty address written as it is, method and password defaulted.
            auto f = fields(ProxyProtocol::shadowsocks, "", 8388);
            c.push_back({"shadowsocks_defaults", f,
                         R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[)"
                         R"({"address":"","port":8388,"method":"aes-256-gcm","password":""}]}})",
                         false});
        }
        {
            auto f = fields(ProxyProtocol::vmess, "203.0.113.7", 443);
            // Only the id is given. The unset alterId, network and tls come out as 0, "tcp" and no
            // security key at all.
            f.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
            c.push_back(
                {"vmess_tcp", f,
                 R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[)"
                 R"({"address":"203.0.113.7","port":443,"users":[)"
                 R"({"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"security":"auto"}]}]},)"
                 R"("streamSettings":{"network":"tcp"}})",
                 true});
        }
        {
            // sni absent: the server name comes from host; alpn split at the comma.
            auto f = fields(ProxyProtocol::vmess, "vm.example.com", 443);
            f.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
            f.alterId = 64;
            f.network = "ws";
            f.path = "/ray";
            // Written in two places: as the Host header of the ws settings and, for lack of an
            // sni, as the TLS server name.
            f.host = "cdn.example.com";
            f.tls = true;
            f.alpn = "h2,http/1.1";
            c.push_back(
                {"vmess_ws_tls", f,
                 R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[)"
                 R"({"address":"vm.example.com","port":443,"users":[)"
                 R"({"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":64,"security":"auto"}]}]},)"
                 R"("streamSettings":{"network":"ws","wsSettings":{"path":"/ray","headers":{"Host":"cdn.example.com"}},)"
                 R"("security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"cdn.example.com",)"
                 R"("alpn":["h2","http/1.1"]}}})",
                 true});
        }
        {
            // ws without path or host still writes the (empty) ws object.
            auto f = fields(ProxyProtocol::vmess, "vm.example.com", 80);
            f.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
            f.network = "ws";
            c.push_back(
                {"vmess_ws_bare", f,
                 R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[)"
                 R"({"address":"vm.example.com","port":80,"users":[)"
                 R"({"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"security":"auto"}]}]},)"
                 R"("streamSettings":{"network":"ws","wsSettings":{}}})",
                 true});
        }
        {
            // An empty network is written as it is; another network adds no settings object.
            auto f = fields(ProxyProtocol::vmess, "vm.example.com", 80);
            f.network = "";
            // Set to show that a path is dropped for a network other than ws or grpc; the h2 case
            // below does the same and adds a host.
            f.path = "/ignored";
            c.push_back({"vmess_empty_network", f,
                         R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[)"
                         R"({"address":"vm.example.com","port":80,"users":[)"
                         R"({"id":"","alterId":0,"security":"auto"}]}]},)"
                         R"("streamSettings":{"network":""}})",
                         false});
            auto h2 = fields(ProxyProtocol::vmess, "vm.example.com", 80);
            h2.network = "h2";
            h2.path = "/ignored";
            h2.host = "h.example.com";
            c.push_back({"vmess_other_network", h2,
                         R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[)"
                         R"({"address":"vm.example.com","port":80,"users":[)"
                         R"({"id":"","alterId":0,"security":"auto"}]}]},)"
                         R"("streamSettings":{"network":"h2"}})",
                         false});
        }
        {
            // Empty flow: no "flow" key. Empty sni: no server name even with a host. Empty
            // fingerprint: "chrome". A blank after the alpn comma stays.
            auto f = fields(ProxyProtocol::vless, "vl.example.com", 443);
            f.uuid = "0f8e4a2c-1d3b-4c5a-9e7f-112233445566";
            f.flow = "";
            f.tls = true;
            // Empty is not the same as unset. In vmess_ws_tls the sni is never assigned and the
            // host takes its place; here the empty value is a choice, and serverName is left out.
            f.sni = "";
            f.host = "cdn.example.com";
            f.fingerprint = "";
            f.alpn = "h2, http/1.1";
            c.push_back({"vless_tcp_tls", f,
                         R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[)"
                         R"({"address":"vl.example.com","port":443,"users":[)"
                         R"({"id":"0f8e4a2c-1d3b-4c5a-9e7f-112233445566","encryption":"none"}]}]},)"
                         R"("streamSettings":{"network":"tcp","security":"tls",)"
                         R"("tlsSettings":{"fingerprint":"chrome","alpn":["h2"," http/1.1"]}}})",
                         true});
        }
        {
            auto f = fields(ProxyProtocol::vless, "vl.example.com", 443);
            f.uuid = "0f8e4a2c-1d3b-4c5a-9e7f-112233445566";
            f.network = "ws";
            // A path without a host gives ws settings with no headers object, the counterpart of
            // trojan_ws_tls, which has a host and no path.
            f.path = "/vl";
            f.tls = true;
            f.sni = "vl.example.com";
            // A fingerprint that is given replaces the "chrome" default seen in the other TLS
            // cases.
            f.fingerprint = "firefox";
            c.push_back(
                {"vless_ws_tls", f,
                 R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[)"
                 R"({"address":"vl.example.com","port":443,"users":[)"
                 R"({"id":"0f8e4a2c-1d3b-4c5a-9e7f-112233445566","encryption":"none"}]}]},)"
                 R"("streamSettings":{"network":"ws","wsSettings":{"path":"/vl"},"security":"tls",)"
                 R"("tlsSettings":{"fingerprint":"firefox","serverName":"vl.example.com"}}})",
                 true});
        }
        {
            // REALITY wins over tls; the alpn belongs to tls only.
            auto f = fields(ProxyProtocol::vless, "198.51.100.4", 443);
            f.uuid = "0f8e4a2c-1d3b-4c5a-9e7f-112233445566";
            f.flow = "xtls-rprx-vision";
            f.network = "grpc";
            // For grpc the path is written as the service name, and the host set on the next line
            // must not show up anywhere.
            f.path = "grpc-svc";
            f.host = "ignored.example.com";
            f.sni = "www.example.com";
            f.fingerprint = "safari";
            f.alpn = "h2";
            f.tls = true;
            f.reality = true;
            // Written under the key "password" in realitySettings, not under a name that mentions
            // a public key; the short id follows as "shortId".
            f.realityPublicKey = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";
            f.realityShortId = "6ba85179e30d4fc2";
            c.push_back(
                {"vless_reality_flow_grpc", f,
                 R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[)"
                 R"({"address":"198.51.100.4","port":443,"users":[)"
                 R"({"id":"0f8e4a2c-1d3b-4c5a-9e7f-112233445566","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
                 R"("streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"grpc-svc"},)"
                 R"("security":"reality","realitySettings":{"fingerprint":"safari","serverName":"www.example.com",)"
                 R"("password":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":"6ba85179e30d4fc2"}}})",
                 false});
        }
        {
            // grpc without a path; REALITY with nothing but the default fingerprint.
            auto f = fields(ProxyProtocol::vless, "198.51.100.4", 443);
            f.network = "grpc";
            f.reality = true;
            c.push_back({"vless_reality_bare_grpc", f,
                         R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[)"
                         R"({"address":"198.51.100.4","port":443,"users":[)"
                         R"({"id":"","encryption":"none"}]}]},)"
                         R"("streamSettings":{"network":"grpc","grpcSettings":{},)"
                         R"("security":"reality","realitySettings":{"fingerprint":"chrome"}}})",
                         false});
        }
        {
            // Trojan keeps its password directly in a "servers" entry, where vmess and vless use
            // "vnext" with a list of users.
            auto f = fields(ProxyProtocol::trojan, "tj.example.com", 443);
            f.password = "tr0jan";
            f.tls = true;
            f.sni = "tj.example.com";
            c.push_back(
                {"trojan_tcp_tls", f,
                 R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[)"
                 R"({"address":"tj.example.com","port":443,"password":"tr0jan"}]},)"
                 R"("streamSettings":{"network":"tcp","security":"tls",)"
                 R"("tlsSettings":{"fingerprint":"chrome","serverName":"tj.example.com"}}})",
                 true});
        }
        {
            auto f = fields(ProxyProtocol::trojan, "tj.example.com", 8443);
            f.password = "tr0jan";
            f.network = "ws";
            // Without a path the ws settings hold the headers alone, and the host also supplies
            // the server name because no sni is set.
            f.host = "front.example.com";
            f.tls = true;
            c.push_back(
                {"trojan_ws_tls", f,
                 R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[)"
                 R"({"address":"tj.example.com","port":8443,"password":"tr0jan"}]},)"
                 R"("streamSettings":{"network":"ws","wsSettings":{"headers":{"Host":"front.example.com"}},)"
                 R"("security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"front.example.com"}}})",
                 true});
        }
        {
            // Password absent: the empty text (which v2ray 4.34 refuses); no tls, no security.
            auto f = fields(ProxyProtocol::trojan, "tj.example.com", 443);
            c.push_back({"trojan_defaults", f,
                         R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[)"
                         R"({"address":"tj.example.com","port":443,"password":""}]},)"
                         R"("streamSettings":{"network":"tcp"}})",
                         false});
        }
        return c;
    }();
    return cases;
}

// Puts the pieces together in the builder's key order: log, dns, inbounds, outbounds, routing. The
// comma after the node's outbound is unconditional, so every shape needs a non-empty outboundTail.
std::string expectedDocument(const ShapeCase& shape, GeoRegion region, const NodeCase& node) {
    const bool china = region == GeoRegion::china;
    return R"({"log":)" + kLog + R"(,"dns":)" + (china ? shape.dnsChina : shape.dnsGlobal) +
           R"(,"inbounds":[)" + shape.inbounds + R"(],"outbounds":[)" + node.outbound + "," +
           shape.outboundTail + R"(],"routing":)" +
           (china ? shape.routingChina : shape.routingGlobal) + "}";
}

using DocumentCase = std::tuple<std::size_t, GeoRegion, std::size_t>;

// Builds a readable test name from the shape, the region and the node, joined by underscores.
// Without it gtest would number the cases, and a failure would not say which document differs. The
// combined names must be unique.
std::string caseName(const ::testing::TestParamInfo<DocumentCase>& info) {
    const auto& [shape, region, node] = info.param;
    return std::string(shapes()[shape].name) + "_" + std::string(wireName(region)) + "_" +
           nodes()[node].name;
}

// The parameter holds positions in shapes() and nodes() and not the entries themselves, so the
// tests look the entries up again through the same tables.
class VpnConfigDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(VpnConfigDocument, MatchesByteForByte) {
    const auto& [shapeIndex, region, nodeIndex] = GetParam();
    const ShapeCase& shape = shapes()[shapeIndex];
    const NodeCase& node = nodes()[nodeIndex];
    // The node is made from the table's fields for each case, so no state passes from one
    // combination to the next.
    const std::string built =
        VpnConfigBuilder{}.build(ProxyNode(node.fields), region, shape.options);
    EXPECT_EQ(built, expectedDocument(shape, region, node));
}

// Range excludes its end, so the sizes cover each table exactly: 7 shapes, 2 regions and 14 nodes
// give 196 tests. A new table entry is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(ShapeRegionNode, VpnConfigDocument,
                         ::testing::Combine(::testing::Range<std::size_t>(0, shapes().size()),
                                            ::testing::Values(GeoRegion::global, GeoRegion::china),
                                            ::testing::Range<std::size_t>(0, nodes().size())),
                         caseName);

// ---------------------------------------------------------------------------------------------

TEST(VpnConfigBuilder, DnsOnlyDocumentPerRegion) {
    // The DNS-only document listens on the same socks inbound as the plain shape. Only the server
    // list depends on the region, so the text before and after it is shared by both expectations.
    const std::string socks = kSocks10801;
    // The tail has a single direct outbound and an empty rule list, so whatever enters the inbound
    // leaves directly, with names resolved to IPv4.
    const std::string tail =
        R"(],"queryStrategy":"UseIPv4","disableCache":false,"serveStale":true,"enableParallelQuery":true},)"
        R"("inbounds":[)" +
        socks +
        R"(],"outbounds":[{"protocol":"freedom","tag":"direct","settings":{"domainStrategy":"UseIPv4"},)"
        R"("streamSettings":{"sockopt":{"domainStrategy":"UseIPv4"}}}],)"
        R"("routing":{"domainStrategy":"AsIs","rules":[]}})";
    const std::string head = R"({"log":)" + kLog + R"(,"dns":{"servers":[)";

    // Global expects three servers and China, below, four; their order is part of the comparison.
    EXPECT_EQ(VpnConfigBuilder{}.buildDnsOnly(GeoRegion::global),
              head +
                  R"("https+local://1.1.1.1/dns-query","https+local://8.8.8.8/dns-query",)"
                  R"("https+local://8.8.4.4/dns-query")" +
                  tail);
    EXPECT_EQ(
        VpnConfigBuilder{}.buildDnsOnly(GeoRegion::china),
        head +
            R"("https+local://223.5.5.5/dns-query","https+local://223.6.6.6/dns-query",)"
            R"("https+local://119.28.28.28/dns-query","https+local://182.254.116.116/dns-query")" +
            tail);
}

// A node that names no server protocol must not become a direct outbound that carries the
// session's traffic around the tunnel: every shape refuses it, the Secure DNS pseudo-node too.
TEST(VpnConfigBuilder, RefusesNodeOfUnknownProtocolInEveryShape) {
    // The fields are otherwise filled in like those of a usable node, so the protocol alone has to
    // cause the refusal.
    auto unknown = fields(ProxyProtocol::unknown, "x.example.com", 443);
    unknown.tls = true;
    unknown.password = "p";
    const ProxyNode node(unknown);
    for (const ShapeCase& shape : shapes()) {
        for (GeoRegion region : {GeoRegion::global, GeoRegion::china}) {
            SCOPED_TRACE(std::string(shape.name) + " " + std::string(wireName(region)));
            // codeOf runs the call and gives the code of the error it raised. Comparing codes
            // makes sure that the build failed for the protocol and not for some other reason.
            EXPECT_EQ(zorv::testing::codeOf(
                          [&] { VpnConfigBuilder{}.build(node, region, shape.options); }),
                      kVpnConfigUnsupportedProtocol);
            // The pseudo-node goes through the same check as a hand-made node, so a caller that
            // passes it on by mistake gets an error and no document.
            EXPECT_EQ(zorv::testing::codeOf([&] {
                          VpnConfigBuilder{}.build(*subscription::secureDnsPseudoNode(), region,
                                                   shape.options);
                      }),
                      kVpnConfigUnsupportedProtocol);
        }
    }
}

// A port the core would refuse at connect time is refused at build, for every protocol and
// shape; the two ends of the range are written as they are.
TEST(VpnConfigBuilder, RefusesPortOutsideTheRange) {
    // Several refused values would look valid after a cut to 16 bits: 70000 would become 4464,
    // -443 would become 65093 and the 64-bit maximum 65535. The range test therefore has to see
    // the full number.
    const struct {
        std::int64_t port;
        bool accepted;
    } ports[] = {{0, false}, {-1, false}, {-443, false}, {65536, false}, {70000, false},
                 {std::numeric_limits<std::int64_t>::max(), false}, {1, true}, {65535, true}};
    for (const auto protocol : {ProxyProtocol::shadowsocks, ProxyProtocol::vmess,
                                ProxyProtocol::vless, ProxyProtocol::trojan}) {
        for (const auto& p : ports) {
            // Built outside the lambda, so codeOf sees only errors raised by build and not by the
            // making of the node.
            const ProxyNode node(fields(protocol, "x.example.com", p.port));
            for (const ShapeCase& shape : shapes()) {
                SCOPED_TRACE(std::string(shape.name) + " port " + std::to_string(p.port));
                // One region is enough here, which leaves 4 protocols, 8 ports and 7 shapes, or
                // 224 builds.
                const std::string code = zorv::testing::codeOf(
                    [&] { VpnConfigBuilder{}.build(node, GeoRegion::global, shape.options); });
                // "no_error" is what codeOf reports when the call raises nothing, the expected
                // result for ports 1 and 65535.
                EXPECT_EQ(code, p.accepted ? "no_error" : kVpnConfigInvalidPort);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Checks pointed at other endpoints (a development set-up) must still prove the node: their
// destinations, usually loopback or private, go to the proxy ahead of every direct rule.

struct CheckOverrideCase {
    const char* name;
    CheckEndpointOverride endpoints;
    // Written as compact JSON text with the keys in the builder's order, because the test compares
    // strings.
    std::vector<std::string> rules;  // the check rules, compact, in order
};

// Without the last two arguments the DNS address stays empty and its port 0, and the cases that
// use this form expect no DNS rule.
CheckEndpointOverride checkOverride(std::string primary, std::string fallback,
                                    std::string dnsAddress = {}, std::uint16_t dnsPort = 0) {
    CheckEndpointOverride endpoints;
    endpoints.primaryUrl = std::move(primary);
    endpoints.fallbackUrl = std::move(fallback);
    endpoints.dnsName = "localhost";
    endpoints.dnsServerAddress = std::move(dnsAddress);
    endpoints.dnsServerPort = dnsPort;
    return endpoints;
}

// Each endpoint becomes one rule by host and port. A name turns into a "full:" entry, which
// matches that exact name, and an address into an "ip" entry. In demo_servers the three endpoints
// differ in host or port, so three rules follow in the order primary, fallback, DNS server.
const std::vector<CheckOverrideCase>& checkOverrideCases() {
    static const std::vector<CheckOverrideCase> cases{
        {"demo_servers",
         checkOverride("https://localhost:8443/generate_204",
                       "https://127.0.0.1:8443/cdn-cgi/trace", "127.0.0.1", 5353),
         {R"({"type":"field","outboundTag":"proxy","domain":["full:localhost"],"port":8443})",
          R"({"type":"field","outboundTag":"proxy","ip":["127.0.0.1"],"port":8443})",
          R"({"type":"field","outboundTag":"proxy","ip":["127.0.0.1"],"port":5353})"}},
        // No port in the URL: 443. One host and port for both checks: one rule.
        {"one_host_default_port",
         checkOverride("https://checks.example.test/generate_204",
                       "https://checks.example.test/cdn-cgi/trace"),
         {R"({"type":"field","outboundTag":"proxy","domain":["full:checks.example.test"],)"
          R"("port":443})"}},
        // Literal addresses of both families, brackets dropped.
        {"literal_addresses",
         checkOverride("https://[::1]:9443/generate_204", "https://10.0.0.7/cdn-cgi/trace"),
         {R"({"type":"field","outboundTag":"proxy","ip":["::1"],"port":9443})",
          R"({"type":"field","outboundTag":"proxy","ip":["10.0.0.7"],"port":443})"}},
    };
    return cases;
}

// Checks the rules in two steps: they must sit at the expected place, and once they are removed
// the document must equal the one built without an override. The second step catches side effects
// elsewhere in the document.
TEST(VpnConfigBuilder, OverriddenCheckEndpointsGoThroughTheNodeBeforeAnyDirectRule) {
    const ProxyNode node(nodes().front().fields);
    for (const CheckOverrideCase& c : checkOverrideCases()) {
        for (const ShapeCase& shape : shapes()) {
            for (GeoRegion region : {GeoRegion::global, GeoRegion::china}) {
                SCOPED_TRACE(std::string(c.name) + " " + shape.name + " " +
                             std::string(wireName(region)));
                // A copy, because the table entry is shared and is needed unchanged for the
                // comparison at the end.
                VpnConfigOptions options = shape.options;
                options.checkEndpoints = c.endpoints;
                json::Value built =
                    json::Value::parse(VpnConfigBuilder{}.build(node, region, options));
                // A reference into the parsed document, so erasing rules through it changes what
                // is written out again below.
                json::Value& rules = built["routing"]["rules"];
                // The tun shape's DNS capture stays the first rule; the check rules follow it.
                const std::size_t first = shape.options.macosTunMode ? 1 : 0;
                // Fatal on purpose: the indexing and the erase below need at least this many
                // rules.
                ASSERT_GE(rules.size(), first + c.rules.size());
                for (std::size_t i = 0; i < c.rules.size(); ++i) {
                    // Comparing text works because parsing and writing keep the keys in their
                    // original order; the comparison of the whole document below relies on the
                    // same.
                    EXPECT_EQ(json::writeCompact(rules[first + i]), c.rules[i]);
                }
                // Runs once for shapes with the tun flag and not at all for the others. A rule
                // without an outboundTag reads as empty text, which also passes.
                for (std::size_t i = 0; i < first; ++i) {
                    EXPECT_NE(rules[i].value("outboundTag", std::string()), "direct");
                }
                // Everything else is the document without the override, byte for byte.
                rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(first),
                            rules.begin() + static_cast<std::ptrdiff_t>(first + c.rules.size()));
                // Erasing exactly the check rules leaves, for the proxy shape in the global
                // region, kRule2, kRule3, kRule6 and kRule7 as before.
                EXPECT_EQ(json::writeCompact(built),
                          VpnConfigBuilder{}.build(node, region, shape.options));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The real core as the judge: Debian's v2ray 4.34 reads the proxy and plain shapes of every
// node it supports (no tun inbound, REALITY, flow or grpc in that version), once its two
// unknown sniffers are taken out (forOldCore).

// A directory under the build tree that holds both routing rule files, if the build made them.
std::optional<std::filesystem::path> ruleFileDirectory() {
    // An unset variable and an empty one are treated alike: there is no tree to search, and the
    // caller skips its test.
    const char* buildDir = std::getenv("ZORV_BUILD_DIR");
    if (!buildDir || !*buildDir) return std::nullopt;
    // Receives the errors of opening and advancing the iterator, so a missing or changing tree
    // ends the search where the other overloads would throw.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             buildDir, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // CMake's own work directories are passed over. The pending descent has to be cancelled
        // before the loop advances, since the increment is what would enter the directory.
        if (it->is_directory() && it->path().filename() == "CMakeFiles") {
            it.disable_recursion_pending();
            continue;
        }
        // Finding the site file is not enough: the address file must lie beside it, because the
        // core gets a single asset directory. The first directory that qualifies is used.
        if (it->path().filename() == "geosite.dat" &&
            std::filesystem::exists(it->path().parent_path() / "geoip.dat")) {
            return it->path().parent_path();
        }
    }
    return std::nullopt;
}

// The copy of a document that Debian's v2ray 4.34 is given. That version knows only the "http"
// and "tls" sniffers, so "quic" and "fakedns" leave every inbound's list; everything else stays
// byte for byte. Without rule files, every "geosite:" and "geoip:" routing entry goes too (and a
// rule that this leaves empty); DNS keys that this core does not read stay as they are.
std::string forOldCore(const std::string& document, bool keepRuleFileEntries) {
    json::Value value = json::Value::parse(document);
    // Edits each inbound in place through the reference. A list of "http", "tls", "quic" and
    // "fakedns" ends as "http" and "tls"; the http inbound's list is already that short and stays
    // the same.
    for (json::Value& inbound : value["inbounds"]) {
        json::Value sniffers = json::Value::array();
        for (const json::Value& sniffer : inbound["sniffing"]["destOverride"]) {
            if (sniffer != "quic" && sniffer != "fakedns") sniffers.push_back(sniffer);
        }
        inbound["sniffing"]["destOverride"] = std::move(sniffers);
    }
    // With real rule files at hand the routing rules stay complete, so the core has to resolve
    // their list names.
    if (keepRuleFileEntries) return json::writeCompact(value);

    json::Value kept = json::Value::array();
    // Takes each rule by value, so it can be trimmed and moved into the new list while the
    // original array is still being walked.
    for (json::Value rule : value["routing"]["rules"]) {
        // Set once a list has lost its last entry. kRule5 has only "geoip:cn" and is dropped;
        // kRule4 keeps "domain:cn" and kRule7 keeps its two address ranges, so both survive in
        // shorter form.
        bool emptied = false;
        for (const char* key : {"domain", "ip"}) {
            if (!rule.contains(key)) continue;
            json::Value entries = json::Value::array();
            for (const json::Value& entry : rule[key]) {
                const std::string text = entry.get<std::string>();
                // rfind with position 0 can match only at the start of the text, so this tests for
                // the prefix without searching the rest.
                if (text.rfind("geosite:", 0) != 0 && text.rfind("geoip:", 0) != 0) {
                    entries.push_back(entry);
                }
            }
            // Remembers an emptied "domain" list even when the "ip" list that follows still has
            // entries.
            emptied = emptied || entries.empty();
            rule[key] = std::move(entries);
        }
        if (!emptied) kept.push_back(std::move(rule));
    }
    value["routing"]["rules"] = std::move(kept);
    return json::writeCompact(value);
}

struct CoreVerdict {
    // Stays -1 when the run gave no usable exit code, as after a timeout or a crash, so such a run
    // cannot be taken for an acceptance.
    int exitCode = -1;
    std::string output;
};

// Runs the core's own check on one document and returns its exit code with the merged output. The
// document and, when no assets are given, the asset path share one temporary directory that lasts
// until the function returns.
CoreVerdict v2rayTest(const std::string& document,
                      const std::optional<std::filesystem::path>& assets) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/config.json";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the core starts.
    std::ofstream(path) << document;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without rule files, point the core at an empty directory so nothing is found by chance.
    env.insert("V2RAY_LOCATION_ASSET",
               QString::fromStdString(assets ? assets->string() : dir.path().toStdString()));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("v2ray", {"-test", "-config", QString::fromStdString(path)});
    // Also false when the program could not be started. The default verdict, with code -1 and no
    // output, is returned in both situations.
    if (!process.waitForFinished(60000)) return {};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAll().toStdString()};
}

struct AcceptanceCase {
    // Names the shape, region and node in the trace, since a single test runs through all the
    // documents.
    std::string name;
    std::string document;
};

// Collects the documents the installed core is asked to read: 4 shapes without a tun inbound, 2
// regions and 8 readable nodes give 64, and the 3 override cases bring the total to 67. Both
// acceptance tests use this list, so they differ only in how the rule file entries are treated.
std::vector<AcceptanceCase> coreReadableDocuments() {
    std::vector<AcceptanceCase> out;
    for (const ShapeCase& shape : shapes()) {
        if (!shape.v2rayReads) continue;
        for (GeoRegion region : {GeoRegion::global, GeoRegion::china}) {
            for (const NodeCase& node : nodes()) {
                if (!node.v2rayReads) continue;
                out.push_back(
                    {std::string(shape.name) + " " + std::string(wireName(region)) + " " +
                         node.name,
                     VpnConfigBuilder{}.build(ProxyNode(node.fields), region, shape.options)});
            }
        }
    }
    // The check rules of an overridden set-up, as the core reads them.
    for (const CheckOverrideCase& c : checkOverrideCases()) {
        VpnConfigOptions options;
        // Selects the proxy shape, whose socks and http inbounds this core can read; the tun shape
        // would be refused for its inbound alone.
        options.proxyMode = true;
        options.checkEndpoints = c.endpoints;
        out.push_back({std::string("proxy check override ") + c.name,
                       VpnConfigBuilder{}.build(ProxyNode(nodes().front().fields),
                                                GeoRegion::global, options)});
    }
    return out;
}

// Lets the tests below skip on machines without the package, where a failed start would otherwise
// look like a refused document.
bool v2rayPresent() {
    return std::filesystem::exists("/usr/bin/v2ray");
}

TEST(VpnConfigBuilderCore, V2rayAcceptsDocumentsWithRuleFiles) {
    if (!v2rayPresent()) GTEST_SKIP() << "v2ray is not installed";
    // Looked up when the test runs, not when it is compiled, so files that a later build step
    // makes are found on the next run.
    const auto assets = ruleFileDirectory();
    if (!assets) {
        GTEST_SKIP() << "geosite.dat and geoip.dat are not in the build tree yet; the documents "
                        "with their geosite:/geoip: rules are checked once the build makes them";
    }
    for (const AcceptanceCase& c : coreReadableDocuments()) {
        SCOPED_TRACE(c.name);
        // Keeps the geosite and geoip entries and passes the directory that holds the lists, so a
        // list name missing from the files fails here.
        const CoreVerdict verdict = v2rayTest(forOldCore(c.document, true), assets);
        EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
    }
}

TEST(VpnConfigBuilderCore, V2rayAcceptsDocumentsWithoutRuleFileEntries) {
    if (!v2rayPresent()) GTEST_SKIP() << "v2ray is not installed";
    for (const AcceptanceCase& c : coreReadableDocuments()) {
        SCOPED_TRACE(c.name);
        // The counterpart to the test above: with the list entries removed and no assets given,
        // the structure of the documents can be checked before the rule files exist.
        const CoreVerdict verdict = v2rayTest(forOldCore(c.document, false), std::nullopt);
        EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
    }
}

// The judge is not lenient: a document it cannot read fails, so the passes above mean something.
TEST(VpnConfigBuilderCore, V2rayRejectsABrokenDocument) {
    if (!v2rayPresent()) GTEST_SKIP() << "v2ray is not installed";
    const NodeCase& node = nodes().front();
    // Default options give the plain shape, and this node in that shape is among the documents the
    // acceptance tests expect to pass.
    const std::string document =
        forOldCore(VpnConfigBuilder{}.build(ProxyNode(node.fields), GeoRegion::global, {}), false);
    json::Value value = json::Value::parse(document);
    // The only change made to the document, so the refusal can be put down to the unknown protocol
    // name.
    value["inbounds"][0]["protocol"] = "no-such-protocol";
    const CoreVerdict verdict = v2rayTest(json::writeCompact(value), std::nullopt);
    EXPECT_NE(verdict.exitCode, 0) << verdict.output;
}

}  // namespace
}  // namespace zorv::vpn
