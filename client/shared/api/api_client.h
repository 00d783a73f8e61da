#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/shared/network/dns_resolver.h"
#include "client/shared/network/geo_region.h"
#include "client/shared/diagnostics/login_diagnostics.h"
#include "platform/async/clock.h"
#include "platform/http/http_client.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"

namespace zorv::api {

// Limits of every account request.
inline constexpr async::Duration kApiConnectTimeout = std::chrono::seconds{5};
inline constexpr async::Duration kApiReceiveTimeout = std::chrono::seconds{10};

// The endpoints this client is built with (AccountEndpoints::fromEnvironment).
inline constexpr char kDefaultAccountEndpoint[] = "https://api.zorv.example";
inline constexpr char kDefaultAccountEndpointV6[] = "https://api6.zorv.example";

// The account service's fixed endpoints: base URLs "https://" + host (+ ":" + port, which only
// test and development set-ups use) and nothing else.
struct AccountEndpoints {
    // The default base endpoint and always a sign-in candidate.
    std::string defaultV4;
    // The service's second host name, a candidate only on machines with a global IPv6 address;
    // its warm-up asks for AAAA records.
    std::string ipv6;
    // PEM file of extra certificate authorities to trust (development stand-in service only);
    // empty: the system trust store. Verification is never turned off.
    std::string trustedCaFile;

    // The values this client was built with, unless the development settings
    // ZORV_ACCOUNT_ENDPOINT, ZORV_ACCOUNT_ENDPOINT_V6 and ZORV_ACCOUNT_CA_FILE replace them.
    static AccountEndpoints fromEnvironment();
};

// Host of a base URL ("https://api.example:8443" -> "api.example", "https://[::1]:9" -> "::1");
// empty when the text is not an absolute URL.
std::string hostOf(const std::string& url);

// Checks an endpoint that came from the service or from the store before any request (with
// the bearer token or the saved password) goes to it. A text without a scheme gets "https://"
// in front. Accepted: "https://" + host [+ ":" + port], optionally with a trailing "/" (dropped).
// Anything else (plain "http://", other schemes, user info, a path, query or fragment, an empty
// host) gives std::nullopt, and callers treat the endpoint as absent.
std::optional<std::string> normalizeServiceEndpoint(const QString& text);

// What the client is made of. Empty members take the production ones.
struct ApiClientDependencies {
    AccountEndpoints endpoints = AccountEndpoints::fromEnvironment();
    std::shared_ptr<async::Clock> clock;
    // The HTTP transport (default: createHttpClient with the limits above and the extra CA).
    std::shared_ptr<http::HttpClient> http;
    // Resolves a host for the warm-up (default: the shared DnsResolver).
    std::function<QCoro::Task<std::optional<std::string>>(std::string host, vpn::GeoRegion region,
                                                          bool aaaa)>
        resolve;
    // The region for the warm-up: the region detector's cached decision, else its detection
    // (default: GeoDetector::cachedDecision / GeoDetector().detect()).
    std::function<QCoro::Task<vpn::GeoRegion>()> region;
    // The recorder of connection traces (default: the diagnostics service's current recorder,
    // captured when each connection starts).
    std::function<diagnostics::LoginDiagnosticRecorder()> traceRecorder;
};

// A decoded reply of the account service: a JSON value when the reply's content type is JSON
// ("application/json" or "application/...+json") and the body is not empty; the body as it
// came is always in `text`.
struct ApiReply {
    int status = 0;
    std::optional<json::Value> json;
    std::string text;
};

// One request of the account API, relative to the current base endpoint.
struct ApiRequest {
    std::string method = "GET";
    std::string path;  // "/users/login"
    std::optional<nlohmann::ordered_json> body;
    // The trace of a manual login when the request belongs to one (null otherwise).
    diagnostics::LoginTrace trace;
};

// The one HTTP client of the account service. Its base endpoint and bearer token are
// process-wide: every request goes to the current base endpoint and carries the current token
// ("Authorization: Bearer <token>" when the token is set and not empty; never over anything
// but https). Headers "Content-Type" and "Accept" are "application/json"; connect limit 5 s,
// receive limit 10 s; a status outside 200..299 fails the request with an http::HttpError of
// kind BadResponse carrying the response.
//
// Connections go to the address that the resolver warm-up cached for the host when there is
// one (TLS still sends and checks the host name), else to the host name through the system
// resolver. Every new connection is traced as "tcp_connect" (cause "cache_hit" or
// "system_fallback") and "tls_handshake" records of scope "api_socket_unmapped_request".
//
// Runs on the main thread.
class ApiClient {
public:
    explicit ApiClient(ApiClientDependencies dependencies = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    // The shared client, created on first use and never replaced.
    static ApiClient& instance();

    const AccountEndpoints& endpoints() const;
    std::string baseUrl() const;
    void setBaseUrl(std::string url);
    std::optional<QString> token() const;
    void setToken(QString token);
    void clearToken();

    // Sends a request to the current base endpoint. Fails with http::HttpError (BadResponse
    // for a status outside 200..299, with the response, or any transport kind; InvalidRequest
    // before anything is sent when the base endpoint is not https), or json::JsonError for a
    // JSON reply that does not parse ("json_malformed", "json_too_large", "json_too_deep") or a
    // body that is not valid UTF-8 ("json_unrepresentable").
    QCoro::Task<ApiReply> send(ApiRequest request);

    // GET of an absolute https address of another host of the maker (the update manifest):
    // the same transport, "Content-Type"/"Accept" headers, limits, resolved-address cache and
    // connection trace as send(), but never the bearer token, whatever token is set. The body
    // comes back as text, whatever its type. Fails like send(): http::HttpError (BadResponse
    // for a status outside 200..299; InvalidRequest before anything is sent when the address
    // is not https or has no host).
    QCoro::Task<std::string> getWithoutToken(std::string url);

    // True when requests to `host` can use an address this client resolved itself, or need
    // none (an IP literal). Fills the address cache from the resolver with the region's
    // servers (AAAA for the IPv6 endpoint's host).
    QCoro::Task<bool> warmupResolverCache(std::string host);
    // The cached addresses of a host (only the first is used); empty when none.
    std::vector<std::string> cachedAddresses(const std::string& host) const;
    void dropCachedAddress(const std::string& host);

    // Sign-in candidates in order without duplicates: `first` when given and not empty, the
    // default IPv4 endpoint, and the IPv6 endpoint when `hasGlobalIpv6`.
    std::vector<std::string> candidateEndpoints(const std::optional<std::string>& first,
                                                bool hasGlobalIpv6) const;
    // "default_v4", "default_v6" or "assigned" for an endpoint's host.
    std::string targetKindOfHost(const std::string& host) const;
    std::string targetKindOfEndpoint(const std::string& endpoint) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The shared client (ApiClient::instance()); tests override it with their own.
extern const providers::Provider<ApiClient*> apiClientProvider;

}  // namespace zorv::api
