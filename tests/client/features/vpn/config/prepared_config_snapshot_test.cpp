/*
 * Checks the summary that PreparedConfigDiagnosticSnapshot::fromConfig draws from a finished
 * configuration text and a connection id. Small text helpers assemble whole documents from fixed
 * fragments, and a test varies the DNS section, the outbounds or the raw text and compares the
 * fields through expectSnapshot. A part that can't be read is expected as "unavailable" rather
 * than as an exception, and the DNS section and the proxy outbound are judged independently of
 * each other. The last tests cover what is made from a snapshot: its records, and the strategy it
 * gives to the session it belongs to.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/features/vpn/config/config_pre_resolver.h"
#include "client/features/vpn/config/prepared_config_snapshot.h"

namespace zorv::vpn {
namespace {

using json::Value;
using Counts = std::vector<std::pair<std::string, int>>;

// Thirty-two lowercase hexadecimal digits, a form that the DNS records accept. The last tests set
// it against an id of another form and against a different id of the same form.
constexpr const char* kConnectionId = "0123456789abcdef0123456789abcdef";

constexpr const char* kLog =
    R"("log":{"loglevel":"none","access":"none","error":"none","dnsLog":false})";
constexpr const char* kPlainDns =
    R"("dns":{"servers":["tcp://8.8.8.8:53","tcp://1.1.1.1:53"],"queryStrategy":"UseIPv4","disableCache":false})";
constexpr const char* kVmessWsTls =
    R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.7","port":443,"users":[{"id":"u","alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ray"},"security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"node.example.com"}}})";
// Two outbounds without enclosing brackets, written to follow the proxy entry in the list. Neither
// has the proxy tag, so they don't affect the summary.
constexpr const char* kTail =
    R"({"protocol":"freedom","tag":"direct","settings":{}},{"protocol":"blackhole","tag":"block"})";

// A document of the builder's shapes: `dns` and the proxy outbound vary.
std::string document(const std::string& dns, const std::string& proxy,
                     const std::string& extraOutbounds = "") {
    // The dns argument is inserted together with its key, which is how one test can replace the
    // section with a "nodns" member. Extra outbounds must bring their own leading comma, since
    // they are added straight after the fixed tail.
    return std::string("{") + kLog + "," + dns +
           R"(,"inbounds":[{"listen":"127.0.0.1","port":10801,"protocol":"socks","tag":"socks-in"}],)"
           R"("outbounds":[)" +
           proxy + "," + kTail + extraOutbounds +
           R"(],"routing":{"domainStrategy":"AsIs","rules":[]}})";
}

// The stream text is inserted as raw JSON, so a caller can pass a string where an object belongs
// and see how that is read.
std::string streamOutbound(const std::string& protocol, const std::string& stream) {
    return R"({"protocol":")" + protocol +
           R"(","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.7","port":443}]},"streamSettings":)" +
           stream + "}";
}

struct Expected {
    std::string strategy;
    std::string protocol;
    std::string transport;
    std::string tlsMode;
    // Unlike the fields above, this one doesn't become "unavailable" when nothing could be read.
    // It falls back to the partial value, as kNothing shows.
    std::string coverage;
    // A list of pairs rather than a map, because the order in which the transports first appear is
    // part of the result.
    Counts counts;
};

// Uses non-fatal checks, so one run shows every field that differs. The row comes from the
// caller's SCOPED_TRACE.
void expectSnapshot(const PreparedConfigDiagnosticSnapshot& s, const Expected& e) {
    EXPECT_EQ(s.dnsQueryStrategy(), e.strategy);
    EXPECT_EQ(s.protocol(), e.protocol);
    EXPECT_EQ(s.transport(), e.transport);
    EXPECT_EQ(s.tlsMode(), e.tlsMode);
    EXPECT_EQ(s.coverage(), e.coverage);
    EXPECT_EQ(s.dnsTransportCounts(), e.counts);
}

const Counts kPlainCounts{{"dns_tcp", 2}};
// What a document that can't be read yields: no field known, partial coverage and no DNS counts.
const Expected kNothing{"unavailable", "unavailable", "unavailable", "unavailable",
                        "partial_hooks_expected_runtime_unconfirmed", {}};

// ---- the builder's documents -------------------------------------------------------------------

TEST(PreparedConfigSnapshotTest, SummarisesEachShapeOfTheBuilder) {
    struct Case {
        const char* name;
        std::string text;
        Expected expected;
    };
    const std::string tunDns =
        R"("dns":{"servers":[{"address":"192.168.1.1","port":53,"expectedIPs":["geoip:private"],"queryStrategy":"UseIPv4"},)"
        R"({"address":"fd00::1","port":53,"expectedIPs":["geoip:private"],"queryStrategy":"UseIPv4"},)"
        R"("tcp://8.8.8.8:53","tcp://1.1.1.1:53"],"queryStrategy":"UseIPv4","disableCache":false})";
    // "localhost" names the system resolver in the object form as well, so its one server counts
    // as system_dns.
    const std::string proxyDns =
        R"("dns":{"servers":[{"address":"localhost","expectedIPs":["geoip:private"],"queryStrategy":"UseIPv4"}],"queryStrategy":"UseIPv4","disableCache":false})";
    // A document without any proxy outbound, written out in full because document() would always
    // add one. Its https+local servers aren't counted as doh_https, so all three end up as
    // "unavailable".
    const std::string dnsOnly =
        std::string("{") + kLog +
        R"(,"dns":{"servers":["https+local://1.1.1.1/dns-query","https+local://8.8.8.8/dns-query","https+local://8.8.4.4/dns-query"],)"
        R"("queryStrategy":"UseIPv4","disableCache":false,"serveStale":true,"enableParallelQuery":true},)"
        R"("inbounds":[],"outbounds":[{"protocol":"freedom","tag":"direct","settings":{"domainStrategy":"UseIPv4"},)"
        R"("streamSettings":{"sockopt":{"domainStrategy":"UseIPv4"}}}],"routing":{"domainStrategy":"AsIs","rules":[]}})";
    for (const Case& c : std::vector<Case>{
             {"tun", document(tunDns, kVmessWsTls, R"(,{"protocol":"dns","tag":"dns-out"})"),
              {"use_ipv4", "vmess", "ws", "tls", "vmess_ws_hooks_expected_runtime_unconfirmed",
               {{"dns_udp", 2}, {"dns_tcp", 2}}}},
             {"proxy", document(proxyDns, kVmessWsTls),
              {"use_ipv4", "vmess", "ws", "tls", "vmess_ws_hooks_expected_runtime_unconfirmed",
               {{"system_dns", 1}}}},
             {"plain", document(kPlainDns, kVmessWsTls),
              {"use_ipv4", "vmess", "ws", "tls", "vmess_ws_hooks_expected_runtime_unconfirmed",
               kPlainCounts}},
             {"dns_only", dnsOnly,
              {"use_ipv4", "unavailable", "unavailable", "unavailable",
               "partial_hooks_expected_runtime_unconfirmed", {{"unavailable", 3}}}},
         }) {
        SCOPED_TRACE(c.name);
        expectSnapshot(PreparedConfigDiagnosticSnapshot::fromConfig(c.text, kConnectionId),
                       c.expected);
    }
}

TEST(PreparedConfigSnapshotTest, ReadsTheProxyOutbound) {
    struct Case {
        const char* name;
        std::string proxy;
        std::string protocol, transport, tlsMode, coverage;
    };
    // Expected where the protocol and transport aren't one of the pairs with a coverage value of
    // its own. In this table those pairs are vmess over tcp and vless over tcp or ws.
    const char* partial = "partial_hooks_expected_runtime_unconfirmed";
    // Security has no say in the coverage: vmess over tcp without any security still gets its own
    // value, and so does vless over ws with "none". Unknown names, other JSON types and the upper
    // case "TLS" turn just the affected field into "unavailable", and the protocol is still
    // reported beside them.
    for (const Case& c : std::vector<Case>{
             {"vmess_tcp_no_security", streamOutbound("vmess", R"({"network":"tcp"})"), "vmess",
              "tcp", "unavailable", "vmess_tcp_hooks_expected_runtime_unconfirmed"},
             {"vless_tcp_reality", streamOutbound("vless", R"({"network":"tcp","security":"reality"})"),
              "vless", "tcp", "reality", "vless_tcp_hooks_expected_runtime_unconfirmed"},
             {"vless_ws_none", streamOutbound("vless", R"({"network":"ws","security":"none"})"),
              "vless", "ws", "none", "vless_ws_hooks_expected_runtime_unconfirmed"},
             {"trojan_grpc_tls", streamOutbound("trojan", R"({"network":"grpc","security":"tls"})"),
              "trojan", "grpc", "tls", partial},
             {"vless_httpupgrade", streamOutbound("vless", R"({"network":"httpupgrade","security":"tls"})"),
              "vless", "httpupgrade", "tls", partial},
             {"socks_xhttp", streamOutbound("socks", R"({"network":"xhttp"})"), "socks", "xhttp",
              "unavailable", partial},
             {"unknown_network_and_security", streamOutbound("vmess", R"({"network":"kcp","security":"xtls"})"),
              "vmess", "unavailable", "unavailable", partial},
             {"empty_network", streamOutbound("vless", R"({"network":"","security":"TLS"})"), "vless",
              "unavailable", "unavailable", partial},
             {"values_of_other_kinds", streamOutbound("vless", R"({"network":1,"security":true})"),
              "vless", "unavailable", "unavailable", partial},
             {"stream_settings_not_an_object", streamOutbound("vmess", R"("ws")"), "vmess",
              "unavailable", "unavailable", partial},
             {"shadowsocks",
              R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"a","port":1}]}})",
              "shadowsocks", "unavailable", "unavailable", partial},
             {"unknown_protocol", R"({"protocol":"freedom","tag":"proxy","settings":{}})",
              "unavailable", "unavailable", "unavailable", partial},
         }) {
        SCOPED_TRACE(c.name);
        const auto s =
            PreparedConfigDiagnosticSnapshot::fromConfig(document(kPlainDns, c.proxy), kConnectionId);
        // The DNS fields stay the same in every row, so a fault in the outbound must not spill
        // over into them.
        expectSnapshot(s, {"use_ipv4", c.protocol, c.transport, c.tlsMode, c.coverage,
                           kPlainCounts});
    }
}

// A summary of "the" proxy outbound is only honest when there is exactly one.
TEST(PreparedConfigSnapshotTest, NeedsExactlyOneProxyOutbound) {
    // The three ways to miss the rule: no outbound with the proxy tag, two of them, and an
    // outbounds member that is an object instead of a list. The second uses the same valid
    // outbound twice, so the number is the only thing wrong with it.
    for (const std::string& outbounds :
         {std::string(R"([{"protocol":"vmess","tag":"direct"}])"),
          "[" + std::string(kVmessWsTls) + "," + kVmessWsTls + "]",
          std::string(R"({"tag":"proxy"})")}) {
        SCOPED_TRACE(outbounds);
        // Has neither log, inbounds nor routing, so the summary must not depend on those members.
        const std::string text = std::string("{") + kPlainDns + R"(,"outbounds":)" + outbounds + "}";
        expectSnapshot(PreparedConfigDiagnosticSnapshot::fromConfig(text, kConnectionId),
                       {"use_ipv4", "unavailable", "unavailable", "unavailable",
                        "partial_hooks_expected_runtime_unconfirmed", kPlainCounts});
    }
    // Entries that are not objects are not outbounds.
    const std::string text = std::string("{") + kPlainDns + R"(,"outbounds":[null,"proxy",)" +
                             kVmessWsTls + "]}";
    // Neither null nor the bare text "proxy" counts as a second proxy, so the one real object is
    // still unique and gets summarised.
    EXPECT_EQ(PreparedConfigDiagnosticSnapshot::fromConfig(text, kConnectionId).protocol(),
              "vmess");
}

// ---- DNS ---------------------------------------------------------------------------------------

TEST(PreparedConfigSnapshotTest, ClassifiesEveryDnsServer) {
    const std::string dns =
        R"("dns":{"queryStrategy":"UseIP","servers":["tcp://1.1.1.1:53","localhost","https://1.1.1.1/dns-query",)"
        R"("h3://dns.example/dns-query","quic://dns.example","8.8.8.8","2001:4860:4860::8888",)"
        R"("https+local://1.1.1.1/dns-query","HTTPS://dns.example","udp://8.8.8.8:53","",7,null,)"
        R"({"address":"tcp://9.9.9.9:53"},{"address":5},{"port":53},"tcp://x"]})";
    const auto s =
        PreparedConfigDiagnosticSnapshot::fromConfig(document(dns, kVmessWsTls), kConnectionId);
    EXPECT_EQ(s.dnsQueryStrategy(), "use_ip");
    // The order is that of first appearance in the list, and the counts add up to all seventeen
    // servers.
    EXPECT_EQ(s.dnsTransportCounts(), (Counts{{"dns_tcp", 3},
                                              {"system_dns", 1},
                                              {"doh_https", 1},
                                              {"doh_http3", 1},
                                              {"dns_quic", 1},
                                              {"dns_udp", 2},
                                              {"unavailable", 8}}));
}

TEST(PreparedConfigSnapshotTest, MapsTheQueryStrategy) {
    // Three spellings are known and compared with case, so "useipv4" isn't accepted. A number, a
    // missing key, a dns member that is a list and a missing dns member all end in the same
    // "unavailable".
    for (const auto& [dns, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"("dns":{"queryStrategy":"UseIPv4"})", "use_ipv4"},
             {R"("dns":{"queryStrategy":"UseIPv6"})", "use_ipv6"},
             {R"("dns":{"queryStrategy":"UseIP"})", "use_ip"},
             {R"("dns":{"queryStrategy":"useipv4"})", "unavailable"},
             {R"("dns":{"queryStrategy":4})", "unavailable"},
             {R"("dns":{})", "unavailable"},
             {R"("dns":["UseIPv4"])", "unavailable"},
             {R"("nodns":{})", "unavailable"},
         }) {
        SCOPED_TRACE(dns);
        const auto s =
            PreparedConfigDiagnosticSnapshot::fromConfig(document(dns, kVmessWsTls), kConnectionId);
        EXPECT_EQ(s.dnsQueryStrategy(), expected);
        // No row lists any servers, and that gives no counts at all rather than an "unavailable"
        // entry.
        EXPECT_TRUE(s.dnsTransportCounts().empty());
        // The proxy outbound must still be read when the DNS section is unusable.
        EXPECT_EQ(s.protocol(), "vmess");
    }
}

// ---- documents it cannot read ------------------------------------------------------------------

TEST(PreparedConfigSnapshotTest, UnreadableDocumentsAreUnavailable) {
    // Covers text that isn't JSON, text that breaks off, valid JSON whose root isn't an object,
    // and a hundred nested lists. None of them may throw.
    for (const std::string& text : std::vector<std::string>{
             "", "not json", "[]", "null", "\"text\"", std::string("{") + kPlainDns + ",",
             std::string(100, '[') + std::string(100, ']')}) {
        SCOPED_TRACE(text);
        const auto s = PreparedConfigDiagnosticSnapshot::fromConfig(text, kConnectionId);
        expectSnapshot(s, kNothing);
        EXPECT_TRUE(s.dnsTransportEvents().empty());
        // The id comes from the caller and not from the document, so it is kept even when nothing
        // else could be read.
        EXPECT_EQ(s.connectionId(), kConnectionId);
    }
}

TEST(PreparedConfigSnapshotTest, DocumentsPastTheSizeBoundAreNotRead) {
    const std::string text = document(kPlainDns, kVmessWsTls);
    // Pads with blanks up to the exact bound. JSON allows whitespace after the root value, so the
    // content stays the same and the size is all that changes.
    std::string atBound = text + std::string(kMaxPreparedConfigChars - text.size(), ' ');
    // Pins the bound itself to 2^20 characters. Without it a changed constant would move both
    // halves of this test along and go unnoticed.
    ASSERT_EQ(atBound.size(), 1'048'576u);
    // The bound is inclusive: a document of exactly this size is still read in full.
    expectSnapshot(PreparedConfigDiagnosticSnapshot::fromConfig(atBound, kConnectionId),
                   {"use_ipv4", "vmess", "ws", "tls",
                    "vmess_ws_hooks_expected_runtime_unconfirmed", kPlainCounts});

    // One more blank leaves the JSON just as valid, so the empty summary can only come from the
    // size.
    const auto past = PreparedConfigDiagnosticSnapshot::fromConfig(atBound + " ", kConnectionId);
    expectSnapshot(past, kNothing);
    EXPECT_TRUE(past.dnsTransportEvents().empty());
}

// ---- records -----------------------------------------------------------------------------------

TEST(PreparedConfigSnapshotTest, RecordsCarryTheSummary) {
    const std::string dns =
        R"("dns":{"servers":[{"address":"192.168.1.1","port":53},"tcp://8.8.8.8:53","tcp://1.1.1.1:53"],"queryStrategy":"UseIPv4"})";
    const auto s =
        PreparedConfigDiagnosticSnapshot::fromConfig(document(dns, kVmessWsTls), kConnectionId);
    // Compares the dumped text, which fixes key order as well as values. The record holds classes
    // such as "ws" and "tls" but neither the server's address nor its name, though both are in the
    // document.
    EXPECT_EQ(s.data().dump(),
              R"({"stage":"diagnostic.config_policy","status":"observed","source":"app_prepared_config",)"
              R"("scope":"config_policy_not_socket_route_proof","evidence":"prepared_config_readonly",)"
              R"("mapping":"unavailable","connectionId":"0123456789abcdef0123456789abcdef",)"
              R"("dnsQueryStrategy":"use_ipv4","protocol":"vmess","transport":"ws","tlsMode":"tls",)"
              R"("coverage":"vmess_ws_hooks_expected_runtime_unconfirmed"})");

    std::vector<std::string> events;
    for (const Value& e : s.dnsTransportEvents()) events.push_back(e.dump());
    // The fields that the DNS records have in common. Each record then adds its own transport and
    // count.
    const std::string head =
        R"({"stage":"diagnostic.dns_upstreams","status":"observed","source":"app_prepared_config",)"
        R"("scope":"configured_upstream_not_runtime_query","evidence":"prepared_config_readonly",)"
        R"("connectionId":"0123456789abcdef0123456789abcdef","dnsQueryStrategy":"use_ipv4",)";
    // One record for each transport, not for each server: the three servers give dns_udp with 1
    // and dns_tcp with 2, in order of first appearance.
    EXPECT_EQ(events, (std::vector<std::string>{head + R"("transport":"dns_udp","count":1})",
                                                head + R"("transport":"dns_tcp","count":2})"}));
}

TEST(PreparedConfigSnapshotTest, DnsRecordsCarryOnlyAWellFormedConnectionId) {
    const auto s = PreparedConfigDiagnosticSnapshot::fromConfig(document(kPlainDns, kVmessWsTls),
                                                                "NOT-AN-ID");
    // The main record passes the id on as it was given, while the DNS records leave it out when
    // its form is wrong.
    EXPECT_EQ(s.data().at("connectionId"), "NOT-AN-ID");
    const auto events = s.dnsTransportEvents();
    // Fatal on mismatch, because the next lines index the first record. Both servers of kPlainDns
    // use tcp, hence one record with a count of 2.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].contains("connectionId"));
    EXPECT_EQ(events[0].at("count"), 2);
}

TEST(PreparedConfigSnapshotTest, StrategyIsOnlyForItsOwnSession) {
    // The strategy is handed out only when the caller's id equals the one the snapshot was made
    // with. Another well-formed id, or none, gets "unavailable", so one session can't pick up the
    // strategy of another.
    const auto s = PreparedConfigDiagnosticSnapshot::fromConfig(document(kPlainDns, kVmessWsTls),
                                                                kConnectionId);
    EXPECT_EQ(s.strategyFor(std::string(kConnectionId)), "use_ipv4");
    EXPECT_EQ(s.strategyFor(std::string("fedcba9876543210fedcba9876543210")), "unavailable");
    EXPECT_EQ(s.strategyFor(std::nullopt), "unavailable");

    // A matching id doesn't help when the document couldn't be read, because then there is no
    // strategy to give.
    const auto unread = PreparedConfigDiagnosticSnapshot::fromConfig("[]", kConnectionId);
    EXPECT_EQ(unread.strategyFor(std::string(kConnectionId)), "unavailable");
}

}  // namespace
}  // namespace zorv::vpn
