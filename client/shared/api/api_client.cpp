/*
 * Sends HTTPS requests to the account service and other hosts, connecting through a previously
 * resolved address when one is cached, and records how each new connection went. A request is
 * checked and built first, then goes through one shared exchange step that applies the cached
 * address, awaits the transport, writes the trace and turns a bad status into an error. Coroutines
 * hold the shared state themselves, so they outlive the client object. The address cache is filled
 * only by an explicit warm-up; without one, requests use the system's name lookup. Trying another
 * endpoint after a failure is left to the caller, who gets the candidates in order.
 */
#include "client/shared/api/api_client.h"

#include <arpa/inet.h>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include "client/shared/network/geo_detector.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/json/json_parse.h"

namespace zorv::api {

namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kSocketTraceScope = "api_socket_unmapped_request";
constexpr std::string_view kJsonMediaType = "application/json";
constexpr int kMaxPort = 65535;

// The callback takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Cache keys and host comparisons: host names are case-insensitive, IPv6 literals may come
// with or without brackets.
std::string hostKey(std::string_view host) {
    // "[::1]" becomes "::1", so both spellings share one cache entry. The size check keeps a lone
    // "[" from being cut.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return lowerAscii(host);
}

// Expects a host without brackets, as hostKey returns it: inet_pton rejects "[::1]" and the
// literal would pass for a name.
bool isIpLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool isJsonContentType(const std::optional<std::string>& contentType) {
    if (!contentType) return false;
    std::string_view media(*contentType);
    // Parameters are cut off first, so "application/json; charset=utf-8" still matches. Without a
    // semicolon, find returns npos and substr keeps the whole text.
    media = media.substr(0, media.find(';'));
    while (!media.empty() && std::isspace(static_cast<unsigned char>(media.back())))
        media.remove_suffix(1);
    while (!media.empty() && std::isspace(static_cast<unsigned char>(media.front())))
        media.remove_prefix(1);
    const std::string lower = lowerAscii(media);
    return lower == kJsonMediaType ||
           (lower.starts_with("application/") && lower.ends_with("+json"));
}

// Requests append their path directly, so the path brings its own leading slash. Only one slash is
// dropped here.
std::string withoutTrailingSlash(std::string url) {
    if (url.ends_with('/')) url.pop_back();
    return url;
}

// The production region: the detector's decision of this process when there is one.
QCoro::Task<vpn::GeoRegion> productionRegion() {
    if (const auto decision = vpn::GeoDetector::cachedDecision()) co_return decision->region;
    vpn::GeoDetector detector;
    const vpn::GeoRegion region = co_await detector.detect();
    co_return region;
}

// The host is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the lookup suspends.
QCoro::Task<std::optional<std::string>> productionResolve(std::string host, vpn::GeoRegion region,
                                                          bool aaaa) {
    const vpn::DnsResolver& resolver = vpn::DnsResolver::shared();
    std::optional<std::string> address;
    if (aaaa) {
        address = co_await resolver.resolveAaaa(std::move(host), region);
    } else {
        address = co_await resolver.resolve(std::move(host), region);
    }
    co_return address;
}

diagnostics::LoginDiagnosticRecorder productionRecorder() {
    return diagnostics::DiagnosticService::instance().captureRecorder();
}

// A colon occurs only in IPv6 notation. An empty address gives an empty family, which the trace
// then leaves out.
std::string familyOf(const std::string& address) {
    if (address.empty()) return {};
    return address.find(':') != std::string::npos ? "ipv6" : "ipv4";
}

// What the transport tells about the connection of one request, replayed as the connection
// trace after the fact: the transport has no hook that runs while a connection is being made.
struct ConnectionFacts {
    std::string targetKind;
    bool https = false;
    bool cacheUsed = false;
    http::HttpTiming timing;
    async::Duration elapsed{};   // start of the request to its end
    std::exception_ptr failure;  // the request's failure, when it failed
};

// Replays up to two phases, TCP and then TLS. A request that fails after both, for example while
// waiting for the body, still shows both as complete, because its failure does not concern the
// connection.
void traceConnection(const diagnostics::LoginDiagnosticRecorder& recorder,
                     const ConnectionFacts& facts) {
    const http::HttpTiming& timing = facts.timing;
    // A kept connection was traced when it was opened.
    if (timing.reusedConnection) return;
    // With neither a connection nor a failure reported there is nothing to tell.
    if (!timing.tcpConnected && !facts.failure) return;

    // The trace's stopwatch runs on the transport's measured times, so each phase shows its
    // own duration although the records are written when the request has ended.
    auto stopwatch = std::make_shared<async::ManualClock>();
    diagnostics::AuthLoginDiagnostics trace(recorder, kSocketTraceScope, stopwatch);
    trace.endpoint(0, facts.targetKind);
    trace.begin("tcp_connect");
    if (!timing.tcpConnected) {
        // The connection never came up, so the whole request time counts as the TCP phase.
        stopwatch->advance(facts.elapsed);
        trace.failure(facts.failure);
        return;
    }
    const async::Duration tcpTime = std::max<async::Duration>(timing.tcpConnectTime, {});
    stopwatch->advance(tcpTime);
    if (const std::string family = familyOf(timing.primaryIp); !family.empty()) {
        trace.recordSocketFamily(family);
    }
    trace.complete(facts.cacheUsed ? "cache_hit" : "system_fallback");
    if (!facts.https) return;

    trace.begin("tls_handshake");
    if (timing.tlsConnected) {
        // tlsConnectTime counts from the same start as the TCP time, so the difference is the
        // handshake alone: 40 ms and 100 ms give phases of 40 and 60. The clamp keeps the
        // stopwatch from running backwards.
        stopwatch->advance(std::max<async::Duration>(timing.tlsConnectTime - tcpTime, {}));
        trace.complete();
        return;
    }
    stopwatch->advance(std::max<async::Duration>(facts.elapsed - tcpTime, {}));
    trace.failure(facts.failure);
}

// The raw body is kept in text whatever its type; json is filled only for a non-empty body with a
// JSON content type.
ApiReply decodeReply(const http::HttpResponse& response) {
    ApiReply reply;
    reply.status = response.status;
    reply.text = response.body;
    // An empty body (a bare 200 or 204) carries no value even when labelled JSON.
    if (isJsonContentType(response.header("Content-Type")) && !response.body.empty()) {
        reply.json = json::parse(response.body, http::kDefaultMaxBodyBytes);
    }
    return reply;
}

}  // namespace

AccountEndpoints AccountEndpoints::fromEnvironment() {
    // A development setting that is not a well-formed https endpoint is kept as written, so
    // that requests fail on it clearly instead of silently going to the built-in service.
    const auto endpointSetting = [](const char* name, const char* builtIn) {
        // Trimming comes before the test, so a value of blanks counts as unset and selects the
        // built-in endpoint.
        const QString value = qEnvironmentVariable(name).trimmed();
        if (value.isEmpty()) return std::string(builtIn);
        return normalizeServiceEndpoint(value).value_or(value.toStdString());
    };
    AccountEndpoints endpoints;
    endpoints.defaultV4 = endpointSetting("ZORV_ACCOUNT_ENDPOINT", kDefaultAccountEndpoint);
    endpoints.ipv6 = endpointSetting("ZORV_ACCOUNT_ENDPOINT_V6", kDefaultAccountEndpointV6);
    endpoints.trustedCaFile = qEnvironmentVariable("ZORV_ACCOUNT_CA_FILE").toStdString();
    return endpoints;
}

// Returns an empty string for a malformed or scheme-less URL, which callers must take as "no
// host".
std::string hostOf(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative()) return {};
    return parsed.host().toStdString();
}

// Reduces user input to scheme, lower-case host and optional port: "Api.Test:0443/" comes back as
// https with host api.test and port 443. Anything beyond that gives nullopt and is never partly
// accepted.
std::optional<std::string> normalizeServiceEndpoint(const QString& text) {
    std::string value = text.trimmed().toStdString();
    if (value.empty()) return std::nullopt;
    const auto schemeEnd = value.find("://");
    if (schemeEnd == std::string::npos) {
        value.insert(0, kHttpsPrefix);
    } else if (lowerAscii(value.substr(0, schemeEnd)) != "https") {
        return std::nullopt;
    }
    // Searched again because schemeEnd is npos when the prefix was just inserted. Only one
    // trailing slash is removed; a second one fails the host or port checks below.
    std::string_view authority = std::string_view(value).substr(value.find("://") + 3);
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.empty()) return std::nullopt;

    std::string_view host;
    std::string_view portText;
    bool bracketed = false;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty()) return std::nullopt;
        }
        in6_addr v6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
        bracketed = true;
    } else {
        // An IPv6 literal without brackets is refused here: "fd00::1" splits into host "fd00" and
        // port ":1", which is not a number.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
        // Also refuses user info ("@"), a path, query or fragment, and a second colon.
        if (host.empty() || !std::all_of(host.begin(), host.end(), isHostNameChar) ||
            host.front() == '.' || host.front() == '-') {
            return std::nullopt;
        }
    }
    std::string result(kHttpsPrefix);
    result += bracketed ? "[" + lowerAscii(host) + "]" : lowerAscii(host);
    if (!portText.empty()) {
        int port = 0;
        // The whole text must be consumed, so "443x" fails, as do 0 and 70000. Leading zeros pass
        // within five characters: "00443" becomes 443, while "000443" is refused.
        const auto [end, ec] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc{} || end != portText.data() + portText.size() || port < 1 ||
            port > kMaxPort || portText.size() > 5) {
            return std::nullopt;
        }
        result += ":" + std::to_string(port);
    }
    return result;
}

// Shared between the client and its running coroutines. The members carry no lock, so calls and
// resumptions belong on one thread.
struct ApiClient::State {
    AccountEndpoints endpoints;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<http::HttpClient> http;
    std::function<QCoro::Task<std::optional<std::string>>(std::string, vpn::GeoRegion, bool)>
        resolve;
    std::function<QCoro::Task<vpn::GeoRegion>()> region;
    std::function<diagnostics::LoginDiagnosticRecorder()> traceRecorder;

    std::string baseUrl;
    std::optional<QString> token;
    // Keyed by hostKey. Entries have no expiry: one stays until dropCachedAddress removes it.
    std::map<std::string, std::vector<std::string>> addressCache;

    // Cache keys of the two configured endpoints, fixed at construction. They decide the trace's
    // target kind and which record type a warm-up asks for.
    std::string v4Host;
    std::string v6Host;

    // Sends a prepared request to `host` (its cache key), through the cached address when there
    // is one, and traces its connection. Completes with a response of status 200..299.
    static QCoro::Task<http::HttpResponse> exchange(std::shared_ptr<State> state,
                                                    http::HttpRequest request, std::string host,
                                                    std::string targetKind);

    // The first cached address of a host name; never for an IP literal.
    std::optional<std::string> cachedAddress(const std::string& host) const {
        if (isIpLiteral(host)) return std::nullopt;
        const auto it = addressCache.find(host);
        if (it == addressCache.end() || it->second.empty()) return std::nullopt;
        return it->second.front();
    }

    diagnostics::LoginDiagnosticRecorder captureRecorder() const {
        try {
            return traceRecorder ? traceRecorder() : diagnostics::LoginDiagnosticRecorder{};
        } catch (...) {
            return {};  // no recording to write into: the connection is not traced
        }
    }
};

ApiClient::ApiClient(ApiClientDependencies dependencies) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.endpoints = std::move(dependencies.endpoints);
    // The endpoints and the clock are set before the transport, whose options read both. An
    // injected transport gets none of these options, but each request sets its own timeouts.
    s.clock = dependencies.clock ? std::move(dependencies.clock) : async::Clock::system();
    if (dependencies.http) {
        s.http = std::move(dependencies.http);
    } else {
        http::HttpClientOptions options;
        options.clock = s.clock;
        options.connectTimeout = kApiConnectTimeout;
        options.idleTimeout = kApiReceiveTimeout;
        options.trustedCaFile = s.endpoints.trustedCaFile;
        s.http = http::createHttpClient(std::move(options));
    }
    s.resolve = dependencies.resolve ? std::move(dependencies.resolve) : productionResolve;
    s.region = dependencies.region ? std::move(dependencies.region) : productionRegion;
    s.traceRecorder =
        dependencies.traceRecorder ? std::move(dependencies.traceRecorder) : productionRecorder;
    s.baseUrl = s.endpoints.defaultV4;
    s.v4Host = hostKey(hostOf(s.endpoints.defaultV4));
    s.v6Host = hostKey(hostOf(s.endpoints.ipv6));
}

ApiClient::~ApiClient() = default;

ApiClient& ApiClient::instance() {
    // Never destroyed: requests may still be under way when the process ends.
    static ApiClient* const client = new ApiClient();
    return *client;
}

const AccountEndpoints& ApiClient::endpoints() const {
    return state_->endpoints;
}

std::string ApiClient::baseUrl() const {
    return state_->baseUrl;
}

// Stored unchecked; send refuses a base that is not https. A request already started keeps the old
// base and token, since both are read before its first suspension.
void ApiClient::setBaseUrl(std::string url) {
    state_->baseUrl = std::move(url);
}

std::optional<QString> ApiClient::token() const {
    return state_->token;
}

void ApiClient::setToken(QString token) {
    state_->token = std::move(token);
}

void ApiClient::clearToken() {
    state_->token.reset();
}

QCoro::Task<http::HttpResponse> ApiClient::State::exchange(std::shared_ptr<State> state,
                                                          http::HttpRequest request,
                                                          std::string host,
                                                          std::string targetKind) {
    const std::optional<std::string> cached = state->cachedAddress(host);
    // Only the connection target changes; the request's URL keeps the host name.
    if (cached) request.connectTo = http::ConnectTarget{*cached, std::nullopt};

    ConnectionFacts facts;
    facts.targetKind = std::move(targetKind);
    facts.https = true;
    facts.cacheUsed = cached.has_value();
    const diagnostics::LoginDiagnosticRecorder recorder = state->captureRecorder();
    const async::MonoTime started = state->clock->now();

    std::optional<http::HttpResponse> response;
    try {
        response = co_await state->http->send(std::move(request));
    } catch (const http::HttpError& error) {
        facts.failure = std::current_exception();
        facts.timing = error.timing();
    }
    facts.elapsed = state->clock->now() - started;
    if (response) facts.timing = response->timing;
    traceConnection(recorder, facts);
    if (facts.failure) std::rethrow_exception(facts.failure);
    // Checked last, so a 404 is traced as a working connection and only then becomes an error.
    co_return http::ensureSuccess(std::move(*response));
}

// Throws InvalidRequest for an unusable base before anything is sent, and an HttpError for a
// failed transfer or a status outside 200..299. An empty token counts as none.
QCoro::Task<ApiReply> ApiClient::send(ApiRequest request) {
    const std::shared_ptr<State> state = state_;  // the client may go while the request runs

    // The bearer token and passwords travel in requests: never over anything but https.
    const std::string base = withoutTrailingSlash(state->baseUrl);
    const std::string host = hostKey(hostOf(base));
    if (!lowerAscii(base).starts_with(kHttpsPrefix) || host.empty()) {
        throw http::HttpError(http::HttpErrorKind::InvalidRequest);
    }

    http::HttpRequest httpRequest;
    httpRequest.method = request.method;
    httpRequest.url = base + request.path;
    httpRequest.connectTimeout = kApiConnectTimeout;
    httpRequest.idleTimeout = kApiReceiveTimeout;
    httpRequest.setHeader("Content-Type", std::string(kJsonMediaType));
    httpRequest.setHeader("Accept", std::string(kJsonMediaType));
    if (state->token && !state->token->isEmpty()) {
        httpRequest.setHeader("Authorization", "Bearer " + state->token->toStdString());
    }
    if (request.body) {
        try {
            httpRequest.setJsonBody(*request.body);
        } catch (const nlohmann::json::exception&) {
            throw json::JsonError(json::kUnrepresentable);  // text that is not UTF-8
        }
    }
    // targetKindOfHost is the last use of the client itself and runs before the first suspension;
    // after it, only locals and the shared state are touched.
    auto exchanged = State::exchange(state, std::move(httpRequest), host, targetKindOfHost(host));
    const http::HttpResponse response = co_await std::move(exchanged);
    ApiReply reply = decodeReply(response);
    co_return reply;
}

// Takes a full URL and ignores the base URL. The address cache still applies when the host was
// warmed up.
QCoro::Task<std::string> ApiClient::getWithoutToken(std::string url) {
    const std::shared_ptr<State> state = state_;
    const std::string host = hostKey(hostOf(url));
    if (!lowerAscii(url).starts_with(kHttpsPrefix) || host.empty()) {
        throw http::HttpError(http::HttpErrorKind::InvalidRequest);
    }
    http::HttpRequest httpRequest;
    httpRequest.method = "GET";
    httpRequest.url = std::move(url);
    httpRequest.connectTimeout = kApiConnectTimeout;
    httpRequest.idleTimeout = kApiReceiveTimeout;
    httpRequest.setHeader("Content-Type", std::string(kJsonMediaType));
    httpRequest.setHeader("Accept", std::string(kJsonMediaType));
    // No Authorization header: the account's token belongs to the account service alone.
    auto exchanged = State::exchange(state, std::move(httpRequest), host, targetKindOfHost(host));
    http::HttpResponse response = co_await std::move(exchanged);
    co_return std::move(response.body);
}

// True means a connection needs no further lookup: the host is an IP literal, was cached already
// or has just been resolved. A failed lookup stores nothing, so a later call tries again.
QCoro::Task<bool> ApiClient::warmupResolverCache(std::string host) {
    const std::shared_ptr<State> state = state_;
    const std::string key = hostKey(host);
    if (key.empty()) co_return false;
    if (isIpLiteral(key)) co_return true;
    if (state->cachedAddress(key)) co_return true;

    QCoro::Task<vpn::GeoRegion> regionTask = state->region();
    const vpn::GeoRegion region = co_await std::move(regionTask);
    // Only the configured IPv6 endpoint's host is looked up by AAAA record; other names use the
    // plain resolve.
    const bool aaaa = !state->v6Host.empty() && key == state->v6Host;
    QCoro::Task<std::optional<std::string>> resolveTask = state->resolve(key, region, aaaa);
    const std::optional<std::string> address = co_await std::move(resolveTask);
    if (!address || address->empty()) co_return false;
    state->addressCache[key] = {*address};
    co_return true;
}

std::vector<std::string> ApiClient::cachedAddresses(const std::string& host) const {
    const auto it = state_->addressCache.find(hostKey(host));
    if (it == state_->addressCache.end()) return {};
    return it->second;
}

// Later requests to the host fall back to the system lookup until it is warmed up again. An
// unknown host is ignored.
void ApiClient::dropCachedAddress(const std::string& host) {
    state_->addressCache.erase(hostKey(host));
}

// Order is preference: the given endpoint, then the default, then IPv6 if reachable. If first
// equals the default, the result is just the default and IPv6. The comparison is by exact text, so
// a trailing slash makes an endpoint count as different.
std::vector<std::string> ApiClient::candidateEndpoints(const std::optional<std::string>& first,
                                                       bool hasGlobalIpv6) const {
    std::vector<std::string> candidates;
    const auto add = [&candidates](const std::string& endpoint) {
        if (endpoint.empty()) return;
        if (std::find(candidates.begin(), candidates.end(), endpoint) != candidates.end()) return;
        candidates.push_back(endpoint);
    };
    if (first) add(*first);
    add(state_->endpoints.defaultV4);
    if (hasGlobalIpv6) add(state_->endpoints.ipv6);
    return candidates;
}

// Accepts a raw host or a cache key, since hostKey leaves a key unchanged. If both endpoints share
// a host, it is reported as default_v6.
std::string ApiClient::targetKindOfHost(const std::string& host) const {
    const std::string key = hostKey(host);
    if (!key.empty() && key == state_->v6Host) return "default_v6";
    if (!key.empty() && key == state_->v4Host) return "default_v4";
    return "assigned";
}

std::string ApiClient::targetKindOfEndpoint(const std::string& endpoint) const {
    return targetKindOfHost(hostOf(endpoint));
}

// Hands out the process-wide client as a plain pointer; receivers must not delete it.
const providers::Provider<ApiClient*> apiClientProvider{
    "apiClient", [](providers::Ref&) { return &ApiClient::instance(); }};

}  // namespace zorv::api
