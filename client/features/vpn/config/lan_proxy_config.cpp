/*
 * Derives from the running core configuration a second one that serves only LAN clients: one SOCKS
 * inbound on the host's address, the running proxy outbound and a set of routing rules.
 * LanProxyCredentials and LanProxyConfig check and normalise the caller's choices in their
 * constructors and throw LanProxyArgumentError, so buildLanOnlyConfig uses them without further
 * tests. That function parses the running document, answers an unexpected shape of its inbounds or
 * proxy outbound with LanProxyFormatError, and then assembles a new document into which the proxy
 * outbound is copied unchanged. The routing rules run from refusals to the one permission and end
 * in a block.
 */
#include "client/features/vpn/config/lan_proxy_config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "client/features/vpn/config/vpn_config_builder.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"
#include "platform/net/ip_address.h"
#include "platform/net/ipv4_mapped.h"

namespace zorv::vpn {

namespace {

using json::Value;

constexpr std::size_t kMaxFieldUnits = 255;
constexpr unsigned char kFirstFieldChar = 33;
constexpr unsigned char kLastFieldChar = 126;

constexpr const char* kLanInboundTag = "lan-in";
constexpr const char* kProxyTag = "proxy";
constexpr const char* kBlockTag = "block";

// Destinations a LAN client must never reach through the tunnel: this-network, private,
// shared (carrier-grade NAT), loopback, link-local, benchmarking, multicast and reserved
// ranges of both families.
constexpr std::array<const char*, 15> kReservedRanges = {
    "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "198.18.0.0/15", "224.0.0.0/4", "240.0.0.0/4",
    "::/128",        "::1/128",        "fc00::/7",      "fe80::/10",   "ff00::/8",
};

// Local and single-label names: localhost, local, home.arpa, internal, lan, or any name under
// them, with an optional final dot.
constexpr const char* kLocalNamesRule =
    R"(regexp:(^|\.)(localhost|local|home\.arpa|internal|lan)\.?$)";
constexpr const char* kDotlessRule = "dotless:";

constexpr std::array<const char*, 4> kTunnellingProtocols = {"vless", "vmess", "shadowsocks",
                                                             "trojan"};

[[noreturn]] void fail(const char* code, const char* message) {
    throw LanProxyArgumentError(code, message);
}

// Length in bytes of the Unicode white space character that starts `text`, or 0. The ASCII
// controls and the blank, and the UTF-8 forms of U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
std::size_t whiteSpaceAt(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (text.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;
    }
    if (text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                          // U+2000.., U+2028/9, U+202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
        if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;  // U+FEFF
    }
    return 0;
}

// Tries the last one, two and three bytes and accepts only a character that fills the suffix
// exactly. For the bytes 78 C2 A0, width 1 sees A0 and finds nothing, and width 2 sees C2 A0 and
// returns 2; for " b", width 2 finds a blank of length 1, which does not count.
std::size_t whiteSpaceBefore(std::string_view text) {
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
        if (whiteSpaceAt(text.substr(text.size() - width)) == width) return width;
    }
    return 0;
}

bool isBlankAfterTrim(std::string_view text) {
    while (const std::size_t n = whiteSpaceAt(text)) text.remove_prefix(n);
    while (const std::size_t n = whiteSpaceBefore(text)) text.remove_suffix(n);
    return text.empty();
}

// An IP literal without a zone; an IPv4-mapped IPv6 address becomes its IPv4 address.
net::IpAddress parseIp(std::string_view text) {
    if (text.find('%') != std::string_view::npos) {
        fail(kLanHostAddressInvalidCode, kLanHostAddressInvalidMessage);
    }
    const std::optional<net::IpAddress> parsed = net::IpAddress::parse(text);
    if (!parsed) fail(kLanHostAddressInvalidCode, kLanHostAddressInvalidMessage);
    return net::withoutIpv4Mapping(*parsed);
}

// The smallest prefix the private range of `address` allows, or nothing outside them.
std::optional<int> privateRangePrefix(const net::IpAddress& address) {
    const auto& b = address.bytes();
    if (b[0] == 10) return 8;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return 12;
    if (b[0] == 192 && b[1] == 168) return 16;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return 10;
    return std::nullopt;
}

std::string subnetText(const net::IpAddress& address, int prefix) {
    const auto& b = address.bytes();
    std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    value &= mask;
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF) + "/" +
           std::to_string(prefix);
}

bool isString(const Value& object, const char* key, std::string_view expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A JSON number equal to `expected` (a text "2080" is not).
bool isNumber(const Value& object, const char* key, int expected) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() && *it == expected;
}

// Accepts three sets, in any order: tun-in alone, socks-in alone, or socks-in with http-in. The
// inbounds only identify the running document; none of them is copied into the new one.
void checkInbounds(const Value& inbounds) {
    bool socks = false;
    bool http = false;
    bool tun = false;
    for (const Value& inbound : inbounds) {
        if (!inbound.is_object()) throw LanProxyFormatError(kInvalidLanBaseInbounds);
        const bool loopback = isString(inbound, "listen", "127.0.0.1");
        // Points at the flag of the recognised inbound and stays null for an unknown one. Both
        // socks ports share a flag, so a document listing socks-in on 10801 and again on 2080 is
        // refused as a duplicate.
        bool* seen = nullptr;
        if (isString(inbound, "tag", "socks-in") && isString(inbound, "protocol", "socks") &&
            loopback && (isNumber(inbound, "port", 10801) || isNumber(inbound, "port", 2080))) {
            seen = &socks;
        } else if (isString(inbound, "tag", "http-in") && isString(inbound, "protocol", "http") &&
                   loopback && isNumber(inbound, "port", 2081)) {
            seen = &http;
        } else if (isString(inbound, "tag", "tun-in") && isString(inbound, "protocol", "tun") &&
                   isNumber(inbound, "port", 0)) {
            seen = &tun;
        }
        if (seen == nullptr || *seen) throw LanProxyFormatError(kInvalidLanBaseInbounds);
        *seen = true;
    }
    const bool tunAlone = tun && !socks && !http;
    if (tun ? !tunAlone : !socks) throw LanProxyFormatError(kInvalidLanBaseInbounds);
}

// Returns a reference into the parsed document, which must outlive its use. Entries that are not
// objects or carry another tag are passed over, but a second outbound tagged proxy fails, because
// nothing here could choose between the two.
const Value& proxyOutbound(const Value& outbounds) {
    const Value* found = nullptr;
    for (const Value& outbound : outbounds) {
        if (!outbound.is_object() || !isString(outbound, "tag", kProxyTag)) continue;
        if (found != nullptr) throw LanProxyFormatError(kInvalidLanBaseOutbound);
        found = &outbound;
    }
    if (found == nullptr) throw LanProxyFormatError(kInvalidLanBaseOutbound);
    const auto protocol = found->find("protocol");
    const bool tunnelling =
        protocol != found->end() && protocol->is_string() &&
        std::find(kTunnellingProtocols.begin(), kTunnellingProtocols.end(),
                  protocol->get_ref<const std::string&>()) != kTunnellingProtocols.end();
    const auto settings = found->find("settings");
    // An outbound with "proxySettings" is chained through another outbound by tag, and the new
    // document carries none but this one and the block.
    if (!tunnelling || settings == found->end() || !settings->is_object() ||
        found->contains("proxySettings")) {
        throw LanProxyFormatError(kInvalidLanBaseOutbound);
    }
    return *found;
}

Value lanInbound(const LanProxyConfig& config) {
    Value settings = Value::object();
    settings["udp"] = false;
    settings["auth"] = config.credentials() ? "password" : "noauth";
    if (config.credentials()) {
        Value account = Value::object();
        account["user"] = config.credentials()->username();
        account["pass"] = config.credentials()->password();
        settings["accounts"] = Value::array({account});
    }
    Value inbound = Value::object();
    inbound["listen"] = config.hostAddress();
    inbound["port"] = kLanProxyPort;
    inbound["protocol"] = "socks";
    inbound["settings"] = std::move(settings);
    inbound["tag"] = kLanInboundTag;
    Value sniffing = Value::object();
    // Without sniffing the rules judge the destination the client asked for, not a name read from
    // its traffic.
    sniffing["enabled"] = false;
    inbound["sniffing"] = std::move(sniffing);
    return inbound;
}

Value lanRule() {
    Value rule = Value::object();
    rule["type"] = "field";
    rule["inboundTag"] = Value::array({kLanInboundTag});
    return rule;
}

Value routing(const LanProxyConfig& config) {
    Value reserved = Value::array();
    for (const char* range : kReservedRanges) reserved.push_back(range);
    // The host's own addresses may be public and so outside the fixed ranges; they are listed one
    // by one to keep LAN clients from asking the tunnel for them.
    for (const std::string& address : config.blockedHostAddresses()) reserved.push_back(address);

    Value blockAddresses = lanRule();
    blockAddresses["ip"] = std::move(reserved);
    blockAddresses["outboundTag"] = kBlockTag;

    Value blockLocalNames = lanRule();
    blockLocalNames["domain"] = Value::array({kLocalNamesRule, kDotlessRule});
    blockLocalNames["outboundTag"] = kBlockTag;

    Value proxySubnet = lanRule();
    proxySubnet["network"] = "tcp";
    proxySubnet["source"] = Value::array({config.sourceSubnet()});
    proxySubnet["outboundTag"] = kProxyTag;

    // Matches whatever is left, UDP and clients outside the subnet included, so it has to stay
    // last.
    Value blockRest = lanRule();
    blockRest["outboundTag"] = kBlockTag;

    Value section = Value::object();
    // AsIs tests a name as a name, without resolving it for the address rule, which is why local
    // names need a rule of their own.
    section["domainStrategy"] = "AsIs";
    section["rules"] = Value::array({std::move(blockAddresses), std::move(blockLocalNames),
                                     std::move(proxySubnet), std::move(blockRest)});
    return section;
}

}  // namespace

LanProxyCredentials::LanProxyCredentials(std::string password)
    : username_(kUsername), password_(std::move(password)) {
    if (!isValidField(username_) || username_.find(':') != std::string::npos ||
        !isValidField(password_)) {
        fail(kLanCredentialsInvalidCode, kLanCredentialsInvalidMessage);
    }
}

bool LanProxyCredentials::isValidField(std::string_view text) {
    // Every code unit of a valid field is ASCII, so bytes and UTF-16 code units count alike;
    // any byte of a multi-byte character fails the range test.
    if (text.empty() || text.size() > kMaxFieldUnits) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= kFirstFieldChar && u <= kLastFieldChar;
    });
}

LanProxyConfig::LanProxyConfig(std::string_view hostAddress,
                               const std::vector<std::string>& hostAddresses,
                               std::optional<LanProxyCredentials> credentials,
                               std::string_view interfaceId, std::string_view interfaceName,
                               int prefix)
    : credentials_(std::move(credentials)) {
    // The identity is only checked, not stored. The checks run in a fixed order, and the first
    // that fails decides the error code the caller sees.
    if (isBlankAfterTrim(interfaceId) || isBlankAfterTrim(interfaceName)) {
        fail(kLanInterfaceIdentityRequiredCode, kLanInterfaceIdentityRequiredMessage);
    }
    const net::IpAddress host = parseIp(hostAddress);
    if (!host.isV4()) fail(kLanInterfaceNotIpv4Code, kLanInterfaceNotIpv4Message);
    const std::optional<int> smallestPrefix = privateRangePrefix(host);
    if (!smallestPrefix) fail(kLanInterfaceNotPrivateCode, kLanInterfaceNotPrivateMessage);
    if (prefix < *smallestPrefix || prefix > 32) {
        fail(kLanInterfacePrefixInvalidCode, kLanInterfacePrefixInvalidMessage);
    }
    if (hostAddresses.empty())
        fail(kLanHostAddressesRequiredCode, kLanHostAddressesRequiredMessage);

    hostAddress_ = host.toString();
    // A host may list tens of thousands of addresses and every refresh validates them again:
    // the first-seen check is a set lookup, never a scan of the list built so far.
    std::unordered_set<std::string> seen;
    seen.reserve(hostAddresses.size() + 1);
    // Keeps the first-seen order. The text is copied into the set before it is moved into the
    // list, so the two steps cannot be swapped.
    auto addOnce = [this, &seen](std::string text) {
        if (seen.insert(text).second) blockedHostAddresses_.push_back(std::move(text));
    };
    for (const std::string& entry : hostAddresses) addOnce(parseIp(entry).toString());
    // Added after the list, so the address the proxy listens on is blocked as a destination even
    // when the host's list leaves it out.
    addOnce(hostAddress_);
    sourceSubnet_ = subnetText(host, prefix);
}

std::string buildLanOnlyConfig(std::string_view runningConfig, const LanProxyConfig& config) {
    const Value root = json::parse(runningConfig, kMaxRunningConfigBytes);
    if (!root.is_object()) throw LanProxyFormatError(kInvalidLanBaseConfig);
    const auto inbounds = root.find("inbounds");
    const auto outbounds = root.find("outbounds");
    if (inbounds == root.end() || !inbounds->is_array() || inbounds->empty() ||
        outbounds == root.end() || !outbounds->is_array()) {
        throw LanProxyFormatError(kInvalidLanBaseConfig);
    }
    checkInbounds(*inbounds);
    const Value& proxy = proxyOutbound(*outbounds);

    Value block = Value::object();
    block["protocol"] = "blackhole";
    block["tag"] = kBlockTag;

    Value document = Value::object();
    document["log"] = coreLogSection();
    document["inbounds"] = Value::array({lanInbound(config)});
    // The block comes first because the core sends traffic that no rule matches to its first
    // outbound.
    document["outbounds"] = Value::array({std::move(block), proxy});
    document["routing"] = routing(config);
    return json::writeCompact(document);
}

}  // namespace zorv::vpn
