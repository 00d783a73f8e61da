// LAN proxy configuration: the credential rule, the interface checks with their messages in
// order, and the LAN-only document derived from running documents of every builder shape.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/features/vpn/config/lan_proxy_config.h"
#include "platform/json/json_error.h"
#include "platform/json/json_parse.h"

namespace zorv::vpn {
namespace {

// --- credentials ---

TEST(LanProxyCredentialsTest, FieldRuleAndConstructor) {
    // One table drives both the static field check and the constructor, so the two can't drift
    // apart: a password that isValidField refuses must also make the constructor throw, and one it
    // accepts must construct.
    struct Case {
        const char* name;
        // Held as std::string rather than a C string so that the row with an embedded NUL keeps
        // all five of its characters. A plain literal would end at the NUL and test "pa", which is
        // a valid password.
        std::string password;
        bool valid;
    };
    // The rule these rows fix is 1 to 255 characters, each from '!' (0x21) to '~' (0x7e). The rows
    // sit on the edges: 255 passes and 256 fails, '~' passes and DEL (0x7f) fails, and blank
    // (0x20) falls just below '!'. A UTF-8 letter fails because its bytes lie above 0x7e.
    const std::vector<Case> cases = {
        {"one printable character", "x", true},
        {"lowest and highest printable", "!~", true},
        {"255 characters", std::string(255, 'a'), true},
        {"colon allowed in the password", "a:b", true},
        {"empty", "", false},
        {"256 characters", std::string(256, 'a'), false},
        {"blank inside", "pass word", false},
        {"tab", "pass\tword", false},
        {"DEL", "pass\x7f", false},
        {"non-ASCII letter", "p\xc3\xa4ss", false},
        {"NUL inside", std::string("pa\0ss", 5), false},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure reported below, since every row shares the same
        // assertion lines.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LanProxyCredentials::isValidField(c.password), c.valid);
        if (c.valid) {
            const LanProxyCredentials credentials(c.password);
            // The user name isn't passed in. It is fixed by the class, and the LAN-only document
            // further down carries the same name in its account entry.
            EXPECT_EQ(credentials.username(), "zorv");
            EXPECT_EQ(credentials.password(), c.password);
        } else {
            try {
                LanProxyCredentials credentials(c.password);
                // Reached only if the constructor returns normally. An exception of another type
                // isn't caught here and fails the test through gtest instead.
                ADD_FAILURE() << "accepted";
            } catch (const LanProxyArgumentError& error) {
                // Every refused password gives the same message and code, whether its length or
                // one of its characters is at fault.
                EXPECT_EQ(error.message(), "Invalid LAN proxy credentials");
                EXPECT_EQ(error.code(), "lan_credentials_invalid");
            }
        }
    }
}

// --- interface checks ---

struct ConfigCase {
    // Rows fill this struct by position. A row that sets its own id or interfaceName must
    // therefore also write {} for listen, subnet and blocked, as the identity rows do.
    const char* name;
    std::string host;
    std::vector<std::string> hostAddresses;
    // Signed, so that a row can pass -1 and see it refused as a bad prefix.
    int prefix;
    // Empty when the configuration is accepted.
    std::string message;
    // This and the next two fields are the expected results of an accepted row. They have defaults
    // so that a refused row can stop after its message.
    std::string listen = {};
    std::string subnet = {};
    // Compared as a list, so both the canonical spelling and the order of the addresses count.
    std::vector<std::string> blocked = {};
    // A valid identity by default, which lets the address, range, prefix and host list rows get
    // past the identity check.
    std::string id = "en0";
    std::string interfaceName = "Ethernet";
};

// Turns the constructor's outcome into one comparable string: the error text on refusal, an empty
// one on success. That matches the convention of ConfigCase::message, so one EXPECT_EQ covers both
// kinds of row. Exceptions other than LanProxyArgumentError pass through and fail the test.
std::string failureOf(const ConfigCase& c) {
    try {
        LanProxyConfig config(c.host, c.hostAddresses, std::nullopt, c.id, c.interfaceName,
                              c.prefix);
        return {};
    } catch (const LanProxyArgumentError& error) {
        return error.message();
    }
}

// The messages are listed in the order in which the checks apply, except that kBadAddress is used
// twice: for the base address before the family check, and for an entry of the host list at the
// end.
const char* const kIdentity = "LAN interface identity is required";
const char* const kBadAddress = "Invalid LAN host address";
const char* const kNotIpv4 = "LAN sharing requires an IPv4 interface";
const char* const kNotPrivate = "LAN sharing requires a private IPv4 interface";
const char* const kBadPrefix = "Invalid LAN interface prefix";
const char* const kNoHosts = "Host addresses are required for LAN isolation";

TEST(LanProxyConfigTest, ChecksInOrderWithTheirMessages) {
    // A valid host list for rows that test something else. Where it differs from the row's host,
    // as in the shared space row, the host is expected to be appended to the blocked list.
    const std::vector<std::string> one = {"192.168.1.20"};
    const std::vector<ConfigCase> cases = {
        // Identity comes first, whatever else is wrong.
        {"empty identifier", "8.8.8.8", {}, 99, kIdentity, {}, {}, {}, ""},
        {"blank identifier", "192.168.1.20", one, 24, kIdentity, {}, {}, {}, " \t\n"},
        {"blank name", "192.168.1.20", one, 24, kIdentity, {}, {}, {}, "en0", "  "},
        {"no-break-space name",
         "192.168.1.20",
         one,
         24,
         kIdentity,
         {},
         {},
         {},
         "en0",
         "\xc2\xa0\xe3\x80\x80"},
        // Invalid bases.
        {"not an address", "router", one, 24, kBadAddress},
        {"empty address", "", one, 24, kBadAddress},
        {"three parts", "192.168.1", one, 24, kBadAddress},
        {"blank around", " 192.168.1.20", one, 24, kBadAddress},
        {"with a prefix", "192.168.1.20/24", one, 24, kBadAddress},
        {"bracketed IPv6", "[fd00::1]", one, 24, kBadAddress},
        {"scoped by name", "fe80::1%en0", one, 24, kBadAddress},
        {"scoped by number", "fe80::1%2", one, 24, kBadAddress},
        // Family and range.
        {"IPv6 unique local", "fd00::1", one, 24, kNotIpv4},
        {"IPv4-compatible (not mapped)", "::192.168.1.20", one, 24, kNotIpv4},
        {"public", "8.8.8.8", one, 24, kNotPrivate},
        {"mapped public", "::ffff:8.8.8.8", one, 24, kNotPrivate},
        {"above shared space", "100.128.0.1", one, 24, kNotPrivate},
        {"below shared space", "100.63.255.255", one, 24, kNotPrivate},
        {"above 172.16/12", "172.32.0.1", one, 24, kNotPrivate},
        {"below 172.16/12", "172.15.255.1", one, 24, kNotPrivate},
        {"beside 192.168/16", "192.169.0.1", one, 24, kNotPrivate},
        {"beside 10/8", "11.0.0.1", one, 24, kNotPrivate},
        {"link-local", "169.254.1.1", one, 24, kNotPrivate},
        {"loopback", "127.0.0.1", one, 24, kNotPrivate},
        // Prefixes: from the range's own length to 32.
        {"192.168/16 with 15", "192.168.1.20", one, 15, kBadPrefix},
        {"10/8 with 7", "10.1.2.3", one, 7, kBadPrefix},
        {"172.16/12 with 11", "172.16.0.1", one, 11, kBadPrefix},
        {"100.64/10 with 9", "100.64.0.1", one, 9, kBadPrefix},
        {"33", "192.168.1.20", one, 33, kBadPrefix},
        {"negative", "192.168.1.20", one, -1, kBadPrefix},
        {"prefix before host list", "192.168.1.20", {}, 15, kBadPrefix},
        // Host addresses.
        {"no host addresses", "192.168.1.20", {}, 24, kNoHosts},
        {"invalid host address", "192.168.1.20", {"192.168.1.20", "nas.local"}, 24, kBadAddress},
        {"scoped host address", "192.168.1.20", {"fe80::1%2"}, 24, kBadAddress},
        // Accepted, with the derived fields.
        {"shared space at its prefix",
         "100.64.0.1",
         one,
         10,
         "",
         "100.64.0.1",
         "100.64.0.0/10",
         {"192.168.1.20", "100.64.0.1"}},
        {"top of shared space",
         "100.127.255.254",
         {"100.127.255.254"},
         10,
         "",
         "100.127.255.254",
         "100.64.0.0/10",
         {"100.127.255.254"}},
        {"10/8", "10.1.2.3", {"10.1.2.3"}, 8, "", "10.1.2.3", "10.0.0.0/8", {"10.1.2.3"}},
        {"172.16/12 top",
         "172.31.255.1",
         {"172.31.255.1"},
         20,
         "",
         "172.31.255.1",
         "172.31.240.0/20",
         {"172.31.255.1"}},
        {"192.168/16 with 24", "192.168.1.20", one, 24, "", "192.168.1.20", "192.168.1.0/24", one},
        {"192.168/16 with 16", "192.168.1.20", one, 16, "", "192.168.1.20", "192.168.0.0/16", one},
        {"prefix 32", "192.168.1.20", one, 32, "", "192.168.1.20", "192.168.1.20/32", one},
        {"mapped host address",
         "::ffff:192.168.1.20",
         {"::FFFF:192.168.1.20"},
         24,
         "",
         "192.168.1.20",
         "192.168.1.0/24",
         one},
        {"identity trimmed, not kept", "192.168.1.20", one, 24, "", "192.168.1.20",
         "192.168.1.0/24", one, " en0 ", "\tWi-Fi\n"},
        {"canonical forms, first seen first, host once",
         "192.168.1.20",
         {"FE80:0:0::1", "192.168.1.21", "::ffff:192.168.1.20", "2001:DB8::1", "192.168.1.21"},
         24,
         "",
         "192.168.1.20",
         "192.168.1.0/24",
         {"fe80::1", "192.168.1.21", "192.168.1.20", "2001:db8::1"}},
        {"host address appended last",
         "192.168.1.20",
         {"fe80::1"},
         24,
         "",
         "192.168.1.20",
         "192.168.1.0/24",
         {"fe80::1", "192.168.1.20"}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Run for accepted rows too, where the expected message is empty. An unexpected refusal
        // then shows its text here before the construction below throws.
        EXPECT_EQ(failureOf(c), c.message);
        // A refused row has no object to inspect, so its result fields are left at their defaults
        // and not compared.
        if (!c.message.empty()) continue;
        // Built a second time because failureOf discards its object and returns only the message.
        const LanProxyConfig config(c.host, c.hostAddresses, std::nullopt, c.id, c.interfaceName,
                                    c.prefix);
        EXPECT_EQ(config.hostAddress(), c.listen);
        EXPECT_EQ(config.sourceSubnet(), c.subnet);
        // The list holds each address once in canonical form, at the place where it first
        // appeared. The host address is added at the end only if no entry already equals it.
        EXPECT_EQ(config.blockedHostAddresses(), c.blocked);
        // Every row passes nullopt, so a value here would mean that credentials had been made up.
        EXPECT_FALSE(config.credentials().has_value());
    }
}

// A host with tens of thousands of addresses (every one listed again, some in another
// spelling, the host address among them): each kept once, in first-seen order.
TEST(LanProxyConfigTest, LongHostAddressListKeepsFirstSeenOrder) {
    // Large enough that comparing each address with all the earlier ones would mean hundreds of
    // millions of string comparisons, so a quadratic way of removing duplicates shows up as a slow
    // test.
    constexpr int kDistinct = 20000;
    // Writes i as the low 24 bits of a 10.x.y.z address, so different indexes give different
    // addresses. For example 10000 = 39 * 256 + 16 becomes 10.0.39.16.
    const auto address = [](int i) {
        return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    };
    // Ends up with 45000 entries: 20000 plain ones, 5000 mapped repeats mixed in among them, and
    // the 20000 plain ones again in reverse.
    std::vector<std::string> hostAddresses;
    std::vector<std::string> expected;
    for (int i = 0; i < kDistinct; ++i) {
        hostAddresses.push_back(address(i));
        // Only the first, plain spelling is expected. The mapped repeats must fold into it, which
        // works only if entries are compared after they have been made canonical.
        expected.push_back(address(i));
        // Every fourth address again at once, in its mapped spelling.
        if (i % 4 == 0) hostAddresses.push_back("::ffff:" + address(i));
    }
    // The whole list once more, last first.
    for (int i = kDistinct - 1; i >= 0; --i) hostAddresses.push_back(address(i));
    const std::string host = address(kDistinct / 2);

    const LanProxyConfig config(host, hostAddresses, std::nullopt, "en0", "Ethernet", 8);
    // The reversed second pass gives this comparison its force: keeping the last occurrence
    // instead of the first would yield the addresses in descending order.
    EXPECT_EQ(config.blockedHostAddresses(), expected);
    EXPECT_EQ(config.hostAddress(), host);
}

// The messages are checked above. This test checks the codes, which stay distinct where a caller
// needs to tell the refusals apart without reading the text.
TEST(LanProxyConfigTest, FailuresCarryDistinctCodes) {
    // The family, range and prefix rows also carry the unusable host entry "x". They still expect
    // the code of their own check, because the host list is looked at after all three. The message
    // field plays no part in this test.
    const std::vector<std::pair<ConfigCase, const char*>> cases = {
        {{"identity", "192.168.1.20", {"192.168.1.20"}, 24, "", {}, {}, {}, ""},
         "lan_interface_identity_required"},
        {{"address", "x", {"x"}, 24, ""}, "lan_host_address_invalid"},
        {{"family", "fd00::1", {"x"}, 24, ""}, "lan_interface_not_ipv4"},
        {{"range", "8.8.8.8", {"x"}, 24, ""}, "lan_interface_not_private"},
        {{"prefix", "10.0.0.1", {"x"}, 40, ""}, "lan_interface_prefix_invalid"},
        {{"hosts", "10.0.0.1", {}, 24, ""}, "lan_host_addresses_required"},
    };
    for (const auto& [c, code] : cases) {
        SCOPED_TRACE(c.name);
        try {
            LanProxyConfig config(c.host, c.hostAddresses, std::nullopt, c.id, c.interfaceName,
                                  c.prefix);
            // Without this line a configuration that was wrongly accepted would pass the row in
            // silence, because the code is compared only in the handler.
            ADD_FAILURE() << "accepted";
        } catch (const LanProxyArgumentError& error) {
            EXPECT_EQ(error.code(), code);
        }
    }
}

// --- running documents in the builder's shapes ---

const std::string kLog =
    R"("log":{"loglevel":"none","access":"none","error":"none","dnsLog":false})";
// The inbound of the tun shape. It has port 0 and no listen address, and a tun inbound on port 1
// is among the refused documents below.
const std::string kTunInbound =
    R"({"port":0,"protocol":"tun","settings":{"name":"utun99","mtu":1500},"tag":"tun-in","sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}})";
// Differs from the plain socks inbound below only in its port, 2080 instead of 10801. Both ports
// are accepted, and a socks inbound on 12080 is refused.
const std::string kSocksProxyInbound =
    R"({"listen":"127.0.0.1","port":2080,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},"tag":"socks-in","sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"]}})";
const std::string kSocksPlainInbound =
    R"({"listen":"127.0.0.1","port":10801,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"},"tag":"socks-in","sniffing":{"enabled":true,"destOverride":["http","tls","quic","fakedns"]}})";
// Accepted beside the socks inbound on 2080, in either order, but not as the only inbound and not
// twice.
const std::string kHttpInbound =
    R"({"listen":"127.0.0.1","port":2081,"protocol":"http","tag":"http-in","sniffing":{"enabled":true,"destOverride":["http","tls"]}})";

// Proxy outbounds as the pre-resolver leaves them (server address replaced, server name set).
const std::string kVlessOutbound =
    R"({"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"203.0.113.7","port":443,"users":[{"id":"7f0c3a52-5d2e-4b8e-9d1a-3c6f2b1e0a94","encryption":"none"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"edge.example.com"}},"security":"tls","tlsSettings":{"fingerprint":"chrome","serverName":"edge.example.com","alpn":["h2","http/1.1"]}}})";
const std::string kTrojanOutbound =
    R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"2001:db8::7","port":8443,"password":"tr\u00f6jan \"pw\""}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"firefox","serverName":"t.example.net"}}})";
// Has no streamSettings at all, so copying the outbound must not depend on that key.
const std::string kShadowsocksOutbound =
    R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"198.51.100.9","port":8388,"method":"chacha20-ietf-poly1305","password":"ss-pass"}]}})";
const std::string kVmessOutbound =
    R"({"protocol":"vmess","tag":"proxy","settings":{"vnext":[{"address":"198.51.100.10","port":10086,"users":[{"id":"0b5d8e44-1c3a-4f7e-a2b9-6d8c0e1f2a3b","alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc"},"security":"reality","realitySettings":{"fingerprint":"chrome","serverName":"r.example.org","password":"pk","shortId":"ab12"}}})";
const std::string kDirect = R"({"protocol":"freedom","tag":"direct","settings":{}})";
// Has the same text as the block outbound that opens the LAN-only document. That one belongs to
// the fixed frame and appears even when the running document has no block outbound.
const std::string kBlock = R"({"protocol":"blackhole","tag":"block"})";
const std::string kDnsOut = R"({"protocol":"dns","tag":"dns-out"})";

// Assembles the document as text rather than through a JSON value, so key order, escapes and odd
// entries such as 7 or "proxy" reach the code under test exactly as written. The dns section and
// the two routing rules are there to be dropped: none of them may appear in the LAN-only result.
std::string running(const std::vector<std::string>& inbounds,
                    const std::vector<std::string>& outbounds) {
    // Puts a comma before every item but the first. An empty list yields nothing, so the
    // surrounding brackets become [], which the refusal tests rely on.
    auto join = [](const std::vector<std::string>& items) {
        std::string out;
        for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
        return out;
    };
    return "{" + kLog +
           R"(,"dns":{"servers":["tcp://192.0.2.53:53","tcp://192.0.2.54:53"],"queryStrategy":"UseIPv4","disableCache":false},"inbounds":[)" +
           join(inbounds) + R"(],"outbounds":[)" + join(outbounds) +
           R"(],"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","outboundTag":"direct","domain":["domain:local"]},{"type":"field","outboundTag":"direct","ip":["224.0.0.0/4","ff00::/8","geoip:private"]}]}})";
}

LanProxyConfig homeLan(std::optional<LanProxyCredentials> credentials) {
    return LanProxyConfig("192.168.1.20", {"fe80::1c2:3ff:fe4d:5e6f", "192.168.1.20"},
                          std::move(credentials), "en0", "Wi-Fi", 24);
}

// The whole LAN-only document of a tun-shape session, with credentials, written out once.
TEST(LanOnlyConfigTest, TunShapeWithCredentialsByteExact) {
    // Of these four outbounds only the trojan one may survive. The direct and dns-out entries must
    // vanish, so that traffic from the LAN has no way out except the proxy.
    const std::string base = running({kTunInbound}, {kTrojanOutbound, kDirect, kBlock, kDnsOut});
    const std::string expected =
        R"({"log":{"loglevel":"none","access":"none","error":"none","dnsLog":false},)"
        R"("inbounds":[{"listen":"192.168.1.20","port":12080,"protocol":"socks","settings":{"udp":false,"auth":"password","accounts":[{"user":"zorv","pass":"s3cr:t!~"}]},"tag":"lan-in","sniffing":{"enabled":false}}],)"
        R"("outbounds":[{"protocol":"blackhole","tag":"block"},{"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"2001:db8::7","port":8443,"password":"tr)"
        "\xc3\xb6"
        R"(jan \"pw\""}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"fingerprint":"firefox","serverName":"t.example.net"}}}],)"
        R"("routing":{"domainStrategy":"AsIs","rules":[)"
        R"({"type":"field","inboundTag":["lan-in"],"ip":["0.0.0.0/8","10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","172.16.0.0/12","192.168.0.0/16","198.18.0.0/15","224.0.0.0/4","240.0.0.0/4","::/128","::1/128","fc00::/7","fe80::/10","ff00::/8","fe80::1c2:3ff:fe4d:5e6f","192.168.1.20"],"outboundTag":"block"},)"
        R"({"type":"field","inboundTag":["lan-in"],"domain":["regexp:(^|\\.)(localhost|local|home\\.arpa|internal|lan)\\.?$","dotless:"],"outboundTag":"block"},)"
        R"({"type":"field","inboundTag":["lan-in"],"network":"tcp","source":["192.168.1.0/24"],"outboundTag":"proxy"},)"
        R"({"type":"field","inboundTag":["lan-in"],"outboundTag":"block"}]}})";
    // A plain string comparison, so key order and the absence of whitespace are part of what is
    // checked.
    EXPECT_EQ(buildLanOnlyConfig(base, homeLan(LanProxyCredentials("s3cr:t!~"))), expected);
}

// Every accepted shape and protocol: the document is the fixed frame around the running
// document's proxy outbound, copied as it stands (key order, escapes, extra keys, decimals).
TEST(LanOnlyConfigTest, EveryShapeCopiesTheProxyOutboundUnchanged) {
    // The part before the proxy outbound. Without credentials the socks settings say noauth and
    // have no accounts key.
    const std::string head =
        R"({"log":{"loglevel":"none","access":"none","error":"none","dnsLog":false},)"
        R"("inbounds":[{"listen":"10.8.0.5","port":12080,"protocol":"socks","settings":{"udp":false,"auth":"noauth"},"tag":"lan-in","sniffing":{"enabled":false}}],)"
        R"("outbounds":[{"protocol":"blackhole","tag":"block"},)";
    const std::string tail =
        R"(],"routing":{"domainStrategy":"AsIs","rules":[)"
        R"({"type":"field","inboundTag":["lan-in"],"ip":["0.0.0.0/8","10.0.0.0/8","100.64.0.0/10","127.0.0.0/8","169.254.0.0/16","172.16.0.0/12","192.168.0.0/16","198.18.0.0/15","224.0.0.0/4","240.0.0.0/4","::/128","::1/128","fc00::/7","fe80::/10","ff00::/8","10.8.0.5"],"outboundTag":"block"},)"
        R"({"type":"field","inboundTag":["lan-in"],"domain":["regexp:(^|\\.)(localhost|local|home\\.arpa|internal|lan)\\.?$","dotless:"],"outboundTag":"block"},)"
        R"({"type":"field","inboundTag":["lan-in"],"network":"tcp","source":["10.8.0.0/16"],"outboundTag":"proxy"},)"
        R"({"type":"field","inboundTag":["lan-in"],"outboundTag":"block"}]}})";
    // Collects what a parse and rewrite could easily alter: tag placed before protocol, a number
    // written 8.0, a key the builder doesn't use, a control character escape and an escaped slash.
    const std::string oddProxy =
        R"({"tag":"proxy","protocol":"vmess","mux":{"enabled":false,"concurrency":8.0},"settings":{"vnext":[]},"note":"\u0001\/"})";
    // Just one thing changes, \/ becoming /, since JSON doesn't require a slash to be escaped. A
    // control character must stay escaped, and 8.0 must not shrink to 8.
    const std::string oddProxyWritten =
        R"({"tag":"proxy","protocol":"vmess","mux":{"enabled":false,"concurrency":8.0},"settings":{"vnext":[]},"note":"\u0001/"})";
    std::string trojanWritten = kTrojanOutbound;
    // Swaps the six characters of the escape for the two bytes of ö. If the constant ever lost its
    // escape, find would return npos and replace would throw, so the test would fail loudly.
    trojanWritten.replace(trojanWritten.find("\\u00f6"), 6, "\xc3\xb6");
    struct Case {
        const char* name;
        std::string base;
        std::string proxy;
    };
    // The proxy outbound is found by its tag, not by its position: one row lists it third, and
    // another puts a bare text and a number before it. A row whose outbound holds an escape
    // expects the rewritten text rather than the constant it was built from.
    const std::vector<Case> cases = {
        {"proxy shape, vless ws tls",
         running({kSocksProxyInbound, kHttpInbound}, {kVlessOutbound, kDirect, kBlock}),
         kVlessOutbound},
        {"proxy shape, http listed first",
         running({kHttpInbound, kSocksProxyInbound}, {kVmessOutbound, kDirect, kBlock}),
         kVmessOutbound},
        {"plain shape, shadowsocks",
         running({kSocksPlainInbound}, {kShadowsocksOutbound, kDirect, kBlock}),
         kShadowsocksOutbound},
        {"socks alone on the proxy port, escape written as UTF-8",
         running({kSocksProxyInbound}, {kTrojanOutbound}), trojanWritten},
        {"tun shape, proxy not first",
         running({kTunInbound}, {kDirect, kBlock, kVlessOutbound, kDnsOut}), kVlessOutbound},
        {"non-object outbounds skipped",
         running({kSocksPlainInbound}, {R"("proxy")", "7", kShadowsocksOutbound}),
         kShadowsocksOutbound},
        {"key order, decimals and escapes kept", running({kSocksPlainInbound}, {oddProxy}),
         oddProxyWritten},
    };
    const LanProxyConfig config("10.8.0.5", {"10.8.0.5"}, std::nullopt, "tun7", "Office", 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Head and tail are the same for every row, so nothing of the running document's shape may
        // leak into the result apart from the proxy outbound.
        EXPECT_EQ(buildLanOnlyConfig(c.base, config), head + c.proxy + tail);
    }
}

// The local-name rule holds single backslashes and means what it says.
TEST(LanOnlyConfigTest, LocalNameRuleMatchesLocalAndSingleLabelSuffixesOnly) {
    // Read through the parser because that removes the JSON layer of escaping. In the document's
    // text the rule has \\. where the router must see \.
    const json::Value document =
        json::parse(buildLanOnlyConfig(running({kSocksPlainInbound}, {kShadowsocksOutbound}),
                                       homeLan(std::nullopt)),
                    1 << 20);
    // The second rule is the one for names, after the address rule. Its first entry is the pattern
    // and its second is "dotless:".
    const std::string rule = document["routing"]["rules"][1]["domain"][0].get<std::string>();
    ASSERT_EQ(rule, "regexp:(^|\\.)(localhost|local|home\\.arpa|internal|lan)\\.?$");
    // The regexp: prefix tells the router how to read the entry and isn't part of the pattern, so
    // it is cut off first.
    const std::regex pattern(rule.substr(std::string("regexp:").size()));
    // regex_search looks anywhere in the name, so the pattern has to anchor itself: a suffix
    // counts at the start or after a dot, and must reach the end with at most one closing dot.
    // "printer.local" matches through its dot and "lan." through the optional last one.
    for (const char* name : {"localhost", "local", "printer.local", "router.lan", "lan.",
                             "home.arpa", "nas.home.arpa.", "svc.internal", "a.b.localhost"}) {
        EXPECT_TRUE(std::regex_search(name, pattern)) << name;
    }
    // Each name misses by one detail. "planlan" and "mylan" have no dot before the suffix,
    // "homearpa" and "home-arpa" show that the dot inside home.arpa is literal,
    // "local.example.com" goes on after the suffix, and "lan.." has one dot too many.
    for (const char* name : {"example.com", "planlan", "homearpa", "home-arpa", "local.example.com",
                             "internal.example", "mylan", "lan.."}) {
        EXPECT_FALSE(std::regex_search(name, pattern)) << name;
    }
}

// --- running documents that are refused ---

TEST(LanOnlyConfigTest, RefusedRunningDocuments) {
    // Has the proxy tag and an object for settings, so the freedom protocol is the one thing that
    // can get it refused.
    const std::string freedomProxy = R"({"protocol":"freedom","tag":"proxy","settings":{}})";
    // A valid outbound list for the inbound rows, so that their refusal can come from the inbounds
    // alone.
    const std::vector<std::string> goodOut = {kVlessOutbound, kDirect, kBlock};
    struct Case {
        const char* name;
        std::string base;
        const char* code;
    };
    // The rows follow the stages of the check: JSON syntax, the types of the root and its two
    // lists, the inbounds, then the proxy outbound. An empty inbounds list counts as a bad
    // document, while an empty outbounds list is reported as a missing proxy. One row breaks both
    // lists and expects the inbound code, which fixes the order of the last two stages.
    const std::vector<Case> cases = {
        {"not JSON", "{\"inbounds\":", json::kMalformed},
        {"empty text", "", json::kMalformed},
        {"trailing text", running({kSocksPlainInbound}, goodOut) + "x", json::kMalformed},
        {"root is a list", "[]", kInvalidLanBaseConfig},
        {"root is a text", R"("config")", kInvalidLanBaseConfig},
        {"no inbounds", R"({"outbounds":[]})", kInvalidLanBaseConfig},
        {"empty inbounds", running({}, goodOut), kInvalidLanBaseConfig},
        {"inbounds an object", R"({"inbounds":{},"outbounds":[]})", kInvalidLanBaseConfig},
        {"no outbounds", "{\"inbounds\":[" + kSocksPlainInbound + "]}", kInvalidLanBaseConfig},
        {"outbounds an object", "{\"inbounds\":[" + kSocksPlainInbound + "],\"outbounds\":{}}",
         kInvalidLanBaseConfig},
        {"tun and socks", running({kTunInbound, kSocksPlainInbound}, goodOut),
         kInvalidLanBaseInbounds},
        {"socks and tun", running({kSocksProxyInbound, kTunInbound}, goodOut),
         kInvalidLanBaseInbounds},
        {"two socks", running({kSocksPlainInbound, kSocksProxyInbound}, goodOut),
         kInvalidLanBaseInbounds},
        {"two http", running({kSocksProxyInbound, kHttpInbound, kHttpInbound}, goodOut),
         kInvalidLanBaseInbounds},
        {"two tun", running({kTunInbound, kTunInbound}, goodOut), kInvalidLanBaseInbounds},
        {"only http", running({kHttpInbound}, goodOut), kInvalidLanBaseInbounds},
        {"socks port as text",
         running({R"({"listen":"127.0.0.1","port":"2080","protocol":"socks","tag":"socks-in"})"},
                 goodOut),
         kInvalidLanBaseInbounds},
        {"socks on another port",
         running({R"({"listen":"127.0.0.1","port":12080,"protocol":"socks","tag":"socks-in"})"},
                 goodOut),
         kInvalidLanBaseInbounds},
        {"socks on every interface",
         running({R"({"listen":"0.0.0.0","port":10801,"protocol":"socks","tag":"socks-in"})"},
                 goodOut),
         kInvalidLanBaseInbounds},
        {"socks without listen",
         running({R"({"port":10801,"protocol":"socks","tag":"socks-in"})"}, goodOut),
         kInvalidLanBaseInbounds},
        {"socks tag with http protocol",
         running({R"({"listen":"127.0.0.1","port":10801,"protocol":"http","tag":"socks-in"})"},
                 goodOut),
         kInvalidLanBaseInbounds},
        {"http on the socks port",
         running({kSocksProxyInbound,
                  R"({"listen":"127.0.0.1","port":2080,"protocol":"http","tag":"http-in"})"},
                 goodOut),
         kInvalidLanBaseInbounds},
        {"tun on a port", running({R"({"port":1,"protocol":"tun","tag":"tun-in"})"}, goodOut),
         kInvalidLanBaseInbounds},
        {"unknown tag",
         running({R"({"listen":"127.0.0.1","port":10801,"protocol":"socks","tag":"lan-in"})"},
                 goodOut),
         kInvalidLanBaseInbounds},
        {"inbound not an object", running({kSocksPlainInbound, "1"}, goodOut),
         kInvalidLanBaseInbounds},
        {"inbounds checked before outbounds", running({kHttpInbound}, {freedomProxy}),
         kInvalidLanBaseInbounds},
        {"freedom proxy of an unknown node",
         running({kSocksPlainInbound}, {freedomProxy, kDirect, kBlock}), kInvalidLanBaseOutbound},
        {"two proxies", running({kSocksPlainInbound}, {kVlessOutbound, kTrojanOutbound}),
         kInvalidLanBaseOutbound},
        {"no proxy", running({kSocksPlainInbound}, {kDirect, kBlock}), kInvalidLanBaseOutbound},
        {"no outbounds at all", running({kSocksPlainInbound}, {}), kInvalidLanBaseOutbound},
        {"protocol in upper case",
         running({kSocksPlainInbound}, {R"({"protocol":"VLESS","tag":"proxy","settings":{}})"}),
         kInvalidLanBaseOutbound},
        {"no protocol", running({kSocksPlainInbound}, {R"({"tag":"proxy","settings":{}})"}),
         kInvalidLanBaseOutbound},
        {"no settings", running({kSocksPlainInbound}, {R"({"protocol":"trojan","tag":"proxy"})"}),
         kInvalidLanBaseOutbound},
        {"settings a list",
         running({kSocksPlainInbound}, {R"({"protocol":"trojan","tag":"proxy","settings":[]})"}),
         kInvalidLanBaseOutbound},
        {"chained through another outbound",
         running(
             {kSocksPlainInbound},
             {R"({"protocol":"vmess","tag":"proxy","settings":{},"proxySettings":{"tag":"direct"}})",
              kDirect}),
         kInvalidLanBaseOutbound},
    };
    // Valid, so any exception below is due to the running document.
    const LanProxyConfig config = homeLan(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The result is dropped because returning at all is already the failure.
            buildLanOnlyConfig(c.base, config);
            ADD_FAILURE() << "accepted";
        } catch (const CodedError& error) {
            EXPECT_EQ(error.code(), c.code);
            // Syntax errors and shape errors share the base CodedError, and the handler catches
            // that so one table can hold both. The cast tells which kind it was.
            const bool formatError = dynamic_cast<const LanProxyFormatError*>(&error) != nullptr;
            // rfind with position 0 can match only at the start, so this asks whether the code
            // begins with "json_". Those codes must not arrive as LanProxyFormatError, and all the
            // others must.
            EXPECT_EQ(formatError, std::string(c.code).rfind("json_", 0) != 0);
        }
    }
}

}  // namespace
}  // namespace zorv::vpn
