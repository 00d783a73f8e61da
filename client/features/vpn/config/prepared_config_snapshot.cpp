/*
 * Reduces a prepared configuration document to a few fixed words for diagnostics records.
 * fromConfig parses the text once, passes each field through a vocabulary check and stores the
 * result; strategyFor, data and dnsTransportEvents then only read what it stored. Text outside a
 * vocabulary is replaced by kConfigFieldUnavailable, so a new protocol or transport stays
 * invisible here until it is added to the arrays below. The connection identifier is the one free
 * text kept, and it comes from the caller, not from the document.
 */
#include "client/features/vpn/config/prepared_config_snapshot.h"

#include <algorithm>
#include <array>

#include "client/features/vpn/config/config_pre_resolver.h"
#include "client/shared/network/dns_resolver.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/net/ip_address.h"

namespace zorv::vpn {

namespace {

using json::member;
using json::Value;

// substr cuts the length to what `text` holds, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The value itself when it is a text of `vocabulary`, else "unavailable".
template <std::size_t N>
std::string oneOf(const Value* value, const std::array<std::string_view, N>& vocabulary) {
    // A null pointer means an absent member, which lets callers pass the result of member() on
    // without checking it. get_ref is reached only for a string.
    if (value == nullptr || !value->is_string()) return kConfigFieldUnavailable;
    const std::string& text = value->get_ref<const std::string&>();
    // The match is exact and case-sensitive: "ws" is returned as it is, while "WS" reads
    // "unavailable".
    return std::find(vocabulary.begin(), vocabulary.end(), text) != vocabulary.end()
               ? text
               : std::string(kConfigFieldUnavailable);
}

std::string queryStrategy(const Value* value) {
    if (value == nullptr || !value->is_string()) return kConfigFieldUnavailable;
    const std::string& text = value->get_ref<const std::string&>();
    if (text == "UseIPv4") return "use_ipv4";
    if (text == "UseIPv6") return "use_ipv6";
    if (text == "UseIP") return "use_ip";
    return kConfigFieldUnavailable;
}

// The transport class of one entry of "dns.servers": a text, or an object's "address".
std::string dnsTransport(const Value& entry) {
    // A text entry is its own address. An object without "address" gives null here and is counted
    // as "unavailable" rather than skipped, so the counts add up to the number of configured
    // servers.
    const Value* address = entry.is_object() ? member(entry, "address") : &entry;
    if (address == nullptr || !address->is_string()) return kConfigFieldUnavailable;
    const std::string& text = address->get_ref<const std::string&>();
    if (text == "localhost") return "system_dns";
    if (startsWith(text, "https://")) return "doh_https";
    if (startsWith(text, "h3://")) return "doh_http3";
    if (startsWith(text, "tcp://")) return "dns_tcp";
    if (startsWith(text, "quic://")) return "dns_quic";
    // Tried last, for texts without a known scheme: a bare IP literal means plain DNS over UDP, a
    // bare host name stays "unavailable".
    if (net::IpAddress::parse(text)) return "dns_udp";
    return kConfigFieldUnavailable;
}

void count(std::vector<std::pair<std::string, int>>& counts, std::string transport) {
    const auto it = std::find_if(counts.begin(), counts.end(),
                                 [&](const auto& entry) { return entry.first == transport; });
    if (it != counts.end()) {
        ++it->second;
    } else {
        counts.emplace_back(std::move(transport), 1);
    }
}

// Only vmess and vless over ws or tcp have a class of their own. Every other pair, such as trojan
// over ws or two "unavailable" fields, falls through to the partial class.
std::string coverageOf(const std::string& protocol, const std::string& transport) {
    if (protocol == "vmess" && transport == "ws") return "vmess_ws_hooks_expected_runtime_unconfirmed";
    if (protocol == "vmess" && transport == "tcp") return "vmess_tcp_hooks_expected_runtime_unconfirmed";
    if (protocol == "vless" && transport == "tcp") return "vless_tcp_hooks_expected_runtime_unconfirmed";
    if (protocol == "vless" && transport == "ws") return "vless_ws_hooks_expected_runtime_unconfirmed";
    return "partial_hooks_expected_runtime_unconfirmed";
}

constexpr std::array<std::string_view, 5> kProtocols = {"vmess", "vless", "trojan", "shadowsocks",
                                                        "socks"};
constexpr std::array<std::string_view, 5> kTransports = {"tcp", "ws", "grpc", "httpupgrade",
                                                         "xhttp"};
constexpr std::array<std::string_view, 3> kTlsModes = {"tls", "reality", "none"};

}  // namespace

PreparedConfigDiagnosticSnapshot PreparedConfigDiagnosticSnapshot::fromConfig(
    std::string_view document, std::string connectionId) noexcept {
    PreparedConfigDiagnosticSnapshot snapshot;
    // Stored before the parsing starts, so a snapshot of an unreadable document still belongs to
    // its session and strategyFor can recognise it.
    snapshot.connectionId_ = std::move(connectionId);
    try {
        // An oversized text is skipped without an exception, and the fields keep their
        // "unavailable" defaults.
        if (document.size() <= kMaxPreparedConfigChars) {
            const Value root = json::parse(document, kMaxPreparedConfigChars);
            if (root.is_object()) {
                // DNS is read before the outbounds, so a failure further down leaves the strategy
                // and the counts in place.
                if (const Value* dns = member(root, "dns"); dns != nullptr && dns->is_object()) {
                    snapshot.dnsQueryStrategy_ = queryStrategy(member(*dns, "queryStrategy"));
                    if (const Value* servers = member(*dns, "servers");
                        servers != nullptr && servers->is_array()) {
                        for (const Value& entry : *servers) {
                            count(snapshot.dnsTransportCounts_, dnsTransport(entry));
                        }
                    }
                }

                // Points into `root`, so it must not be used beyond the block that owns the parsed
                // document.
                const Value* proxy = nullptr;
                int proxies = 0;
                if (const Value* outbounds = member(root, "outbounds");
                    outbounds != nullptr && outbounds->is_array()) {
                    for (const Value& outbound : *outbounds) {
                        const Value* tag = member(outbound, "tag");
                        if (tag != nullptr && *tag == "proxy") {
                            proxy = &outbound;
                            ++proxies;
                        }
                    }
                }
                // The tags are counted instead of stopping at the first: with two "proxy"
                // outbounds it would be unclear which one to describe, and with none the pointer
                // is still null. Both cases leave protocol, transport and TLS mode "unavailable".
                if (proxies == 1) {
                    snapshot.protocol_ = oneOf(member(*proxy, "protocol"), kProtocols);
                    if (const Value* stream = member(*proxy, "streamSettings");
                        stream != nullptr && stream->is_object()) {
                        snapshot.transport_ = oneOf(member(*stream, "network"), kTransports);
                        // "none" is reported only when the document says so; a stream without
                        // "security" reads "unavailable".
                        snapshot.tlsMode_ = oneOf(member(*stream, "security"), kTlsModes);
                    }
                }
            }
        }
    } catch (...) {
        // What was read before stays; the fields still unread keep "unavailable", and so does
        // the TLS mode, which is read last.
        snapshot.tlsMode_ = kConfigFieldUnavailable;
    }
    // Kept apart from the block above so that the class is derived from whatever protocol and
    // transport were read, even after a failure there.
    try {
        snapshot.coverage_ = coverageOf(snapshot.protocol_, snapshot.transport_);
    } catch (...) {
    }
    return snapshot;
}

std::string PreparedConfigDiagnosticSnapshot::strategyFor(
    const std::optional<std::string>& connectionId) const {
    if (connectionId && *connectionId == connectionId_) return dnsQueryStrategy_;
    return kConfigFieldUnavailable;
}

json::Value PreparedConfigDiagnosticSnapshot::data() const {
    return Value{{"stage", "diagnostic.config_policy"},
                 {"status", "observed"},
                 {"source", "app_prepared_config"},
                 {"scope", "config_policy_not_socket_route_proof"},
                 {"evidence", "prepared_config_readonly"},
                 {"mapping", kConfigFieldUnavailable},
                 {"connectionId", connectionId_},
                 {"dnsQueryStrategy", dnsQueryStrategy_},
                 {"protocol", protocol_},
                 {"transport", transport_},
                 {"tlsMode", tlsMode_},
                 {"coverage", coverage_}};
}

std::vector<json::Value> PreparedConfigDiagnosticSnapshot::dnsTransportEvents() const {
    std::vector<Value> events;
    events.reserve(dnsTransportCounts_.size());
    // Decided once, since the events share one identifier. When it is not recordable the key is
    // left out altogether, not filled with "unavailable".
    const bool withConnectionId = isRecordableConnectionId(connectionId_);
    for (const auto& [transport, number] : dnsTransportCounts_) {
        Value event{{"stage", "diagnostic.dns_upstreams"},
                    {"status", "observed"},
                    {"source", "app_prepared_config"},
                    {"scope", "configured_upstream_not_runtime_query"},
                    {"evidence", "prepared_config_readonly"}};
        if (withConnectionId) event["connectionId"] = connectionId_;
        event["dnsQueryStrategy"] = dnsQueryStrategy_;
        event["transport"] = transport;
        event["count"] = number;
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace zorv::vpn
