#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/shared/network/dns_wire.h"
#include "client/shared/network/geo_region.h"
#include "client/shared/network/resolver_settings.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "platform/async/clock.h"
#include "platform/http/http_client.h"
#include "platform/net/ip_address.h"
#include "platform/net/system_resolver.h"

namespace zorv::vpn {

namespace detail {
struct DnsResolverState;
}

// Limit of each step of a resolution: of every wait inside a step (a DoH step waits up to
// three times: for the request, the response head and the body; a TCP step twice: to connect
// and for the exchange; the system lookup once).
inline constexpr async::Duration kDnsStepTimeoutA = std::chrono::milliseconds{1500};
inline constexpr async::Duration kDnsStepTimeoutAaaa = std::chrono::seconds{2};
// The shared DoH client: connection limit, and how long an unused kept connection stays open.
inline constexpr async::Duration kDohConnectTimeout = std::chrono::seconds{2};
inline constexpr std::chrono::seconds kDohKeptConnectionIdle{15};
// Largest DoH JSON body read; a public resolver's answer for one name is far smaller.
inline constexpr std::size_t kMaxDohBodyBytes = 64 * 1024;
// Records one resolution may send (it sends at most 11: five steps of two and a summary).
inline constexpr int kMaxDnsRecordsPerResolution = 12;

// Codes of failed DoH steps besides those of the HTTP client and of dns_wire.h.
inline constexpr const char* kDohHttpStatus = "doh_http_status";       // status other than 200
inline constexpr const char* kDohStatus = "doh_status";                // "Status" not 0 or 3
inline constexpr const char* kDohBodyTooLarge = "doh_body_too_large";  // over kMaxDohBodyBytes
inline constexpr const char* kDohAnswerNotAddress = "doh_answer_not_address";
inline constexpr const char* kDnsNoAddress = "dns_no_address";  // the system gave no address
inline constexpr const char* kDnsServerInvalid = "dns_server_invalid";  // a setting is no IP

// Who asks, for the "dns.resolve" records of a resolution. Every field may be absent: without
// a recorder nothing is recorded; a connection identifier that is not 32 lower-case hex digits
// is left out of the records; while `isCurrent` answers anything but true, records are dropped
// (the resolution itself goes on).
struct DnsResolveOptions {
    std::optional<std::string> connectionId;
    std::function<bool()> isCurrent;
    diagnostics::DiagnosticRecorder recorder;
};

// What a resolver is built from. Null members take the production ones: the system clock,
// the operating system's resolver, and a DoH client made at first use (sharedClientOptions).
struct DnsResolverDependencies {
    ResolverSettings settings = ResolverSettings::builtIn();
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<http::HttpClient> httpClient;
    std::shared_ptr<net::SystemResolver> systemResolver;
};

// Resolves a server host name to one address: the region's public DNS-over-HTTPS resolvers
// (JSON interface) first, then the same parties over DNS on TCP, then the operating system's
// resolver. An answer that the name has no record of the asked type ends the resolution at
// once. Each endpoint is asked at most once per resolution; nothing is retried.
//
// A resolver is a cheap handle: copies share one DoH client, and running resolutions keep
// what they use alive, so a caller may stop waiting (a deadline around the task) and drop the
// resolver; the abandoned work still ends within its step limits and releases its sockets.
// Everything runs on the event loop of the thread that made it. No call throws.
class DnsResolver {
public:
    explicit DnsResolver(DnsResolverDependencies dependencies = {});

    // The process-wide resolver with the built-in settings (created at first use, kept for
    // the life of the process).
    static DnsResolver& shared();

    // Options of the DoH client a resolver makes for itself: connection limit 2 s, kept
    // connections closed after 15 s unused, no proxy.
    static http::HttpClientOptions sharedClientOptions();

    // Completes with an IPv4 address text (type A, 1500 ms per step), or nothing when every
    // step failed or a resolver answered that the name has no IPv4 address. Never fails.
    QCoro::Task<std::optional<std::string>> resolve(std::string host, GeoRegion region,
                                                    DnsResolveOptions options = {}) const;
    // The same for an IPv6 address (type AAAA, 2 s per step), in its standard text form.
    QCoro::Task<std::optional<std::string>> resolveAaaa(std::string host, GeoRegion region,
                                                        DnsResolveOptions options = {}) const;

    // One DoH A query for the probe name through `client` on a fresh connection, also bounded
    // as a whole by `timeout`. True only when it resolves to an IPv4 address; false on
    // anything else. Never fails.
    QCoro::Task<bool> probeGeoDoh(std::string dohUrl, std::shared_ptr<http::HttpClient> client,
                                  async::Duration timeout) const;

    // Single steps (also used by the resolution). Neither throws: a failure is a failed
    // result whose `failure` names it.
    //
    // GET endpointUrl?name=<host>&type=<type> with Accept "application/dns-json" through
    // `client` (the shared client when null). The host name is checked (isValidDnsName) and
    // percent-encoded. Each wait (request, head, body) is bounded by `stepTimeout`; the body
    // by kMaxDohBodyBytes. An answer's address must be a literal of the asked family.
    QCoro::Task<DnsStepResult> queryDoh(std::string host, std::string endpointUrl, int type,
                                        async::Duration stepTimeout,
                                        std::shared_ptr<http::HttpClient> client = nullptr,
                                        bool persistentConnection = true) const;
    // One query over TCP to `server` with two-byte length framing; the connect and the
    // exchange are each bounded by `stepTimeout`. The socket is closed in every case.
    QCoro::Task<DnsStepResult> queryPlainDns(std::string host, net::SocketAddress server, int type,
                                             async::Duration stepTimeout) const;

    const ResolverSettings& settings() const;

private:
    std::shared_ptr<detail::DnsResolverState> state_;
};

// Whether `id` may travel in a record as a connection identifier: exactly 32 characters of
// 0-9 and a-f.
bool isRecordableConnectionId(std::string_view id);

}  // namespace zorv::vpn
