#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/shared/network/dns_resolver.h"
#include "client/shared/network/geo_region.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "platform/async/clock.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// Largest configuration document read by the pre-resolver and the prepared-configuration
// snapshot. The builder's documents are a few kilobytes.
inline constexpr std::size_t kMaxPreparedConfigChars = 1'048'576;

// One host lookup of one address family: host, region and the options of the asking session
// (its recorder, connection identifier and currency test) -> an address text, or nothing.
using ConfigHostLookup = std::function<QCoro::Task<std::optional<std::string>>(
    std::string host, GeoRegion region, DnsResolveOptions options)>;

// What a pre-resolver is built from. Empty members take the production ones.
struct ConfigPreResolverDependencies {
    // IPv4 lookup (default: DnsResolver::shared().resolve).
    ConfigHostLookup resolveA;
    // IPv6 lookup, asked only when the IPv4 lookup gave no usable address (default:
    // DnsResolver::shared().resolveAaaa).
    ConfigHostLookup resolveAaaa;
    // The recorder used when the caller gives none; may throw, which leaves reports unsent
    // (default: the diagnostics service's captured recorder).
    std::function<diagnostics::DiagnosticRecorder()> fallbackRecorder;
    // Times each lookup for its report (system clock when null).
    std::shared_ptr<async::Clock> clock;
};

// Replaces the server host names of a core configuration document by addresses before the
// document reaches the native host, so the core never depends on the system resolver while
// the tunnel is being set up.
//
// Every server under an outbound's "settings" ("vnext", else "servers") is visited in order:
// an IP literal is left as it is; a host name is looked up (IPv4, then IPv6 when that gives
// nothing) and, when the answer parses as a usable IP literal, written in its place. The host
// name then still has to reach the TLS handshake: an empty TLS or REALITY server name of that
// outbound is filled with it. A host that cannot be resolved stays in the document.
//
// Every step is reported as a "dns.resolve" record. While the caller's currency test answers
// anything but true the reports are dropped; the resolution itself goes on.
//
// A cheap handle: copies share their dependencies, and a running resolve keeps them alive.
class ConfigPreResolver {
public:
    explicit ConfigPreResolver(ConfigPreResolverDependencies dependencies = {});

    // The document with its server addresses resolved: the input text itself when nothing
    // was rewritten, otherwise the compact re-encoding (every object keeps its key order).
    // A lookup failure is never an error. Fails with json::JsonError when the text is not
    // JSON (json_malformed, json_too_large, json_too_deep) or when a value on the walk is of
    // another JSON kind than expected (json_wrong_type): the root, "outbounds", an outbound,
    // its "settings", a server list, a server or an address.
    QCoro::Task<std::string> resolve(std::string document, GeoRegion region,
                                     DnsResolveOptions options = {}) const;

    // The first server address of the proxy outbound (tag "proxy"): the first outbound whose
    // "vnext" (or, without "vnext", "servers") is a non-empty list whose first server has a
    // non-empty address. Nothing when there is none or the text is not readable. Never throws.
    static std::optional<std::string> extractServerIp(std::string_view document) noexcept;

    // Fills the "serverName" of the outbound's "tlsSettings" (security "tls") or
    // "realitySettings" (security "reality") with `host` when it is absent or empty; a server
    // name already there stays. Any other security, or no "streamSettings", changes nothing.
    static void setServerName(json::Value& outbound, const std::string& host);

    struct Environment;

private:
    std::shared_ptr<const Environment> env_;
};

}  // namespace zorv::vpn
