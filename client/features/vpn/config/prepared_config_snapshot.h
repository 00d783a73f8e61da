#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_error.h"

namespace zorv::vpn {

// The value of every field that could not be read from the document.
inline constexpr const char* kConfigFieldUnavailable = "unavailable";

// A read-only summary of the configuration document handed to the native host, for the
// diagnostics recorder: the DNS query strategy, how many DNS servers of each transport the
// document configures, and the proxy outbound's protocol, transport and TLS mode. Every value
// comes from a fixed vocabulary (anything else reads "unavailable"), so no host name, address
// or key of the document reaches a record. It says what was configured, not what the core did.
class PreparedConfigDiagnosticSnapshot {
public:
    // Reads `document` once. A text longer than kMaxPreparedConfigChars, or one whose root is
    // not an object, gives a snapshot with every text "unavailable" and no transport counts;
    // a document that breaks off half-way keeps what was read before. Never throws.
    static PreparedConfigDiagnosticSnapshot fromConfig(std::string_view document,
                                                       std::string connectionId) noexcept;

    const std::string& connectionId() const { return connectionId_; }
    // "use_ipv4", "use_ipv6", "use_ip" or "unavailable".
    const std::string& dnsQueryStrategy() const { return dnsQueryStrategy_; }
    // "vmess", "vless", "trojan", "shadowsocks", "socks" or "unavailable".
    const std::string& protocol() const { return protocol_; }
    // "tcp", "ws", "grpc", "httpupgrade", "xhttp" or "unavailable".
    const std::string& transport() const { return transport_; }
    // "tls", "reality", "none" or "unavailable".
    const std::string& tlsMode() const { return tlsMode_; }
    // One of the coverage classes, from protocol and transport.
    const std::string& coverage() const { return coverage_; }
    // Configured DNS servers per transport class ("system_dns", "doh_https", "doh_http3",
    // "dns_tcp", "dns_quic", "dns_udp", "unavailable"), in the order first seen.
    const std::vector<std::pair<std::string, int>>& dnsTransportCounts() const {
        return dnsTransportCounts_;
    }

    // The query strategy for the session `connectionId` names: the snapshot's own when it is
    // that session's, "unavailable" for any other or none.
    std::string strategyFor(const std::optional<std::string>& connectionId) const;

    // The "vpn.stage" record of the snapshot.
    json::Value data() const;
    // One "dns.resolve" record per entry of dnsTransportCounts, in its order. They carry the
    // connection identifier only when it is 32 lower-case hex digits, like every record of
    // DNS work.
    std::vector<json::Value> dnsTransportEvents() const;

private:
    PreparedConfigDiagnosticSnapshot() = default;

    std::string connectionId_;
    std::string dnsQueryStrategy_ = kConfigFieldUnavailable;
    std::string protocol_ = kConfigFieldUnavailable;
    std::string transport_ = kConfigFieldUnavailable;
    std::string tlsMode_ = kConfigFieldUnavailable;
    std::string coverage_;
    std::vector<std::pair<std::string, int>> dnsTransportCounts_;
};

}  // namespace zorv::vpn
