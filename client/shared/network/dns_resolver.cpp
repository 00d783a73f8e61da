/*
 * Resolves a host name to one address by asking a fixed chain of resolvers in turn: two over
 * HTTPS, two over TCP, then the system's. An address or an authoritative "there is none" ends the
 * chain, while a failure leads to the next step. The query functions return timeouts, network
 * errors and malformed replies as failed results, so that the chain can go on. The public methods
 * hand a shared state to free coroutines, which keep it alive themselves and share its HTTP
 * client. Records of the progress are sent alongside and do not change the outcome.
 */
#include "client/shared/network/dns_resolver.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "client/shared/diagnostics/diagnostic_event.h"
#include "platform/async/coded_error.h"
#include "platform/async/with_timeout.h"
#include "platform/http/http_error.h"
#include "platform/http/http_request.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/net/pending_connection.h"
#include "platform/net/raw_stream.h"
#include "platform/net/tcp_socket.h"

namespace zorv::vpn {

namespace {

// The end of the server's data before the announced reply length was complete.
constexpr const char* kDnsReplyIncomplete = "dns_reply_incomplete";
// Largest integer a record's "durationMs" may carry (2^53 - 1: exact in every JSON reader).
constexpr std::int64_t kMaxRecordedMs = 9007199254740991;
constexpr std::size_t kConnectionIdLength = 32;
// DoH "Status" values: success, and "no such name".
constexpr std::int64_t kDohStatusOk = 0;
constexpr std::int64_t kDohStatusNameError = 3;
// Takes the place of a missing "Status". It is neither 0 nor 3, so such a body counts as a
// failure.
constexpr std::int64_t kDohStatusAbsent = -1;
constexpr int kHttpOk = 200;

enum class StepKind { doh, tcp, system };

// One step of a resolution and the names it carries in records.
struct Step {
    StepKind kind;
    const char* component;
    const char* transport;
    std::string url;          // doh
    ResolverAddress address;  // doh, tcp
};

// The steps of one resolution, in order, for the region's resolver parties.
std::vector<Step> chainFor(const ResolverSettings& settings, GeoRegion region) {
    const bool china = region == GeoRegion::china;
    const ResolverAddress& first = china ? settings.aliDnsIpv4First : settings.googleDnsIpv4First;
    const ResolverAddress& second =
        china ? settings.aliDnsIpv4Second : settings.cloudflareDnsIpv4First;
    // Outside the China region the second resolver is asked under a different path from the first.
    const std::string_view secondPath = china ? kDohResolvePath : kDohDnsQueryPath;
    std::vector<Step> steps;
    steps.push_back(
        {StepKind::doh, "doh_primary", "doh_https", dohUrl(first, kDohResolvePath), first});
    steps.push_back(
        {StepKind::doh, "doh_secondary", "doh_https", dohUrl(second, secondPath), second});
    steps.push_back({StepKind::tcp, "tcp_primary", "dns_tcp", {}, first});
    steps.push_back({StepKind::tcp, "tcp_secondary", "dns_tcp", {}, second});
    // The TCP steps reuse the two addresses of the HTTPS steps, so this last step is the one that
    // does not depend on them.
    steps.push_back({StepKind::system, "system", "system_dns", {}, {}});
    return steps;
}

// The failure code itself is left out: whatever went wrong, the record says "failed".
const char* statusOf(const DnsStepResult& result) {
    if (result.isResolved()) return "resolved";
    if (result.isAuthoritativeEmpty()) return "authoritative_empty";
    return "failed";
}

// Whole milliseconds, rounded towards zero: 1,999 microseconds give 1, and a negative span gives
// 0.
std::int64_t recordedMs(async::Duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return std::clamp<std::int64_t>(ms, 0, kMaxRecordedMs);
}

// The "dns.resolve" records of one resolution. Recording never disturbs the resolution: every
// failure in here is swallowed.
class ResolutionObservation {
public:
    ResolutionObservation(std::shared_ptr<async::Clock> clock, DnsResolveOptions options, int type)
        : clock_(std::move(clock)),
          recorder_(std::move(options.recorder)),
          isCurrent_(std::move(options.isCurrent)),
          family_(type == kDnsTypeAaaa ? "ipv6" : "ipv4"),
          start_(clock_->now()) {
        // An id of another form is left out, and the records are still sent without it.
        if (options.connectionId && isRecordableConnectionId(*options.connectionId)) {
            connectionId_ = std::move(options.connectionId);
        }
    }

    void step(const Step& step, const char* status, async::Duration elapsed) {
        send("dns_fallback", step, status, elapsed);
    }
    // Names the step that ended the chain, with the time since this object was built, so the
    // duration covers all steps that ran.
    void finish(const Step& step, const char* status) {
        send("dns_fallback.summary", step, status, clock_->now() - start_);
    }

private:
    void send(const char* stage, const Step& step, const char* status, async::Duration elapsed) {
        // The cap counts starts, results and the summary together. A chain in which all five steps
        // fail asks for 5 * 2 + 1 = 11 records.
        if (!recorder_ || sent_ >= kMaxDnsRecordsPerResolution) return;
        try {
            // Asked again for each record, so a resolution that stops being current midway falls
            // silent while its lookup continues.
            if (isCurrent_ && !isCurrent_()) return;
            json::Value data = json::Value::object();
            data["stage"] = stage;
            data["component"] = step.component;
            data["transport"] = step.transport;
            data["status"] = status;
            data["source"] = "app_dns";
            data["target"] = "configured_node";
            data["scope"] = "preconnect_resolution_layer_result";
            data["evidence"] = "resolver_api_result";
            data["addressFamily"] = family_;
            data["durationMs"] = recordedMs(elapsed);
            if (connectionId_) data["connectionId"] = *connectionId_;
            // Counted before the call, so a recorder that throws still uses up one of the
            // permitted records.
            ++sent_;
            recorder_(diagnostics::DiagnosticEvent::dnsResolve, data);
        } catch (...) {
        }
    }

    std::shared_ptr<async::Clock> clock_;
    diagnostics::DiagnosticRecorder recorder_;
    std::function<bool()> isCurrent_;
    std::optional<std::string> connectionId_;
    const char* family_;
    async::MonoTime start_;
    int sent_ = 0;
};

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be signed. Without the cast, a byte such as 0xE9 could give a negative
        // index into kHex instead of "%E9".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// The number may be stored in any of three forms, so 28 and 28.0 both match type 28, while the
// string "28" does not. Unsigned values are compared as unsigned, so a very large one cannot wrap
// round to a match.
bool equalsType(const json::Value& value, int type) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() == static_cast<std::uint64_t>(type);
    if (value.is_number_integer()) return value.get<std::int64_t>() == type;
    if (value.is_number_float()) return value.get<double>() == static_cast<double>(type);
    return false;
}

// The address of a DoH answer, in its standard form, when `data` is a literal of the asked
// family (an IPv6 literal with a scope is no public address); nothing otherwise.
std::optional<std::string> addressOfType(const std::string& data, int type) {
    const auto address = net::IpAddress::parse(data);
    if (!address || address->scopeId() != 0) return std::nullopt;
    const bool wantV6 = type == kDnsTypeAaaa;
    if (address->isV6() != wantV6) return std::nullopt;
    return address->toString();
}

// Reads a DoH JSON body. Throws JsonError for a body that is not a JSON object or holds a
// value of the wrong kind where one is read.
DnsStepResult interpretDohBody(const std::string& body, int type) {
    const json::Value document = json::parse(body, kMaxDohBodyBytes);
    const json::Value& object = json::asObject(document);
    const std::int64_t status = json::optionalInt(object, "Status").value_or(kDohStatusAbsent);
    // "No such name" is an answer about the name and ends the chain. Another non-zero status, such
    // as 2, speaks of the resolver's trouble, so the next one is asked.
    if (status == kDohStatusNameError) return DnsStepResult::authoritativeEmpty();
    if (status != kDohStatusOk) return DnsStepResult::failed(kDohStatus);
    const json::Value* answers = json::optionalArray(object, "Answer");
    // Success without answers means that the name has no record of this type, which is final as
    // well.
    if (!answers || answers->empty()) return DnsStepResult::authoritativeEmpty();
    bool sawUnusable = false;
    for (const json::Value& entry : *answers) {
        if (!entry.is_object()) continue;
        const auto typeValue = entry.find("type");
        // Records of other types are passed over without counting as damage: an alias record (type
        // 5) often precedes the address. If nothing else follows, the result is authoritative
        // empty.
        if (typeValue == entry.end() || !equalsType(*typeValue, type)) continue;
        const auto dataValue = entry.find("data");
        if (dataValue == entry.end() || !dataValue->is_string()) continue;
        const auto& data = dataValue->get_ref<const std::string&>();
        if (data.empty()) continue;
        if (auto address = addressOfType(data, type)) {
            // The first usable address wins, even when an unusable record came before it.
            return DnsStepResult::resolved(std::move(*address));
        }
        // A record of the asked type that is no address of it: the answer is malformed,
        // which says nothing about the name, so the next resolver is asked.
        sawUnusable = true;
    }
    return sawUnusable ? DnsStepResult::failed(kDohAnswerNotAddress)
                       : DnsStepResult::authoritativeEmpty();
}

// Reads a whole response body, refusing more than kMaxDohBodyBytes.
QCoro::Task<std::string> readBody(std::shared_ptr<http::HttpResponseStream> stream) {
    std::string body;
    for (;;) {
        std::optional<std::string> chunk;
        try {
            std::optional<std::string> next = co_await stream->next();
            chunk = std::move(next);
        } catch (const http::HttpError& error) {
            // The client applies the same limit through request.maxBodyBytes. Translating its
            // error gives one code, whichever of the two checks notices first.
            if (error.kind() == http::HttpErrorKind::BodyTooLarge) {
                throw CodedError(kDohBodyTooLarge);
            }
            throw;
        }
        // The end is a missing chunk, not an empty one, so an empty chunk just continues the loop.
        if (!chunk) break;
        // The body is never longer than the limit here, so the subtraction cannot wrap, whereas
        // adding the sizes first could overflow.
        if (chunk->size() > kMaxDohBodyBytes - body.size()) throw CodedError(kDohBodyTooLarge);
        body += *chunk;
    }
    co_return body;
}

// Asks one HTTPS resolver. The timeout applies to opening the response and again to reading its
// body, so a step given 3 seconds may take nearly 6. The parameters are values because the
// coroutine may outlive the caller's arguments.
QCoro::Task<DnsStepResult> queryDohStep(std::shared_ptr<async::Clock> clock, std::string host,
                                        std::string endpointUrl, int type,
                                        async::Duration stepTimeout,
                                        std::shared_ptr<http::HttpClient> client,
                                        bool persistentConnection) {
    // An invalid name is a failure, not an empty answer, so within a chain the later steps still
    // get their turn.
    if (!isValidDnsName(host)) co_return DnsStepResult::failed(kDnsInvalidName);
    http::HttpRequest request = http::HttpRequest::get(
        endpointUrl + "?name=" + percentEncode(host) + "&type=" + std::to_string(type));
    request.setHeader("Accept", "application/dns-json");
    request.persistentConnection = persistentConnection;
    request.maxBodyBytes = kMaxDohBodyBytes;
    // Cancelled when a wait gives up, so that no abandoned transfer stays behind.
    http::CancelToken cancel;
    // The request is moved into the client below, so this function keeps a token of its own to
    // cancel with.
    request.cancelToken = cancel;

    std::shared_ptr<http::HttpResponseStream> stream;
    std::string failure;
    try {
        QCoro::Task<std::shared_ptr<http::HttpResponseStream>> opening =
            client->open(std::move(request));
        std::shared_ptr<http::HttpResponseStream> opened =
            co_await async::withTimeout(*clock, stepTimeout, std::move(opening));
        stream = std::move(opened);
    } catch (...) {
        failure = errorCode(std::current_exception());
    }
    if (!stream) {
        cancel.cancel();
        co_return DnsStepResult::failed(failure);
    }

    // The body is read also after a status other than 200 (and then dropped), so that a kept
    // connection stays usable.
    const int status = stream->head().status;
    // Optional, so that an empty body that was read in full stays distinct from a failed read.
    std::optional<std::string> body;
    try {
        // The reader holds its own share of the stream, which therefore stays alive if the wait
        // ends before the reading does.
        QCoro::Task<std::string> reading = readBody(stream);
        std::string read = co_await async::withTimeout(*clock, stepTimeout, std::move(reading));
        body = std::move(read);
    } catch (...) {
        failure = errorCode(std::current_exception());
    }
    if (!body) stream->cancel();
    // Tested before the body, so a bad status is reported as such even when reading the body
    // failed too.
    if (status != kHttpOk) co_return DnsStepResult::failed(kDohHttpStatus);
    if (!body) co_return DnsStepResult::failed(failure);
    try {
        co_return interpretDohBody(*body, type);
    } catch (...) {
        co_return DnsStepResult::failed(errorCode(std::current_exception()));
    }
}

// Writes the framed query and collects the reply until its announced length is complete.
QCoro::Task<DnsStepResult> exchangeOverTcp(std::shared_ptr<net::TcpSocket> socket, QByteArray frame,
                                           int type) {
    QCoro::Task<void> writing = socket->writeAll(std::move(frame));
    co_await std::move(writing);
    // Bounded: the announced length is at most 65,535 bytes, and reading stops once it is in.
    QByteArray buffer;
    for (;;) {
        QByteArray chunk = co_await socket->readSome(net::kMaxReadChunkBytes);
        // The peer closed before the reply was whole. What has arrived is discarded, not parsed as
        // a shorter reply.
        if (chunk.isEmpty()) co_return DnsStepResult::failed(kDnsReplyIncomplete);
        buffer.append(chunk);
        // TCP may split the data anywhere, even between the two length bytes.
        if (buffer.size() < 2) continue;
        // The length comes high byte first: 0x01 0x2C announces 300 bytes, so reading goes on
        // until the buffer holds 302. The unsigned casts keep a byte such as 0xFF from being
        // extended to a negative number.
        const qsizetype announced =
            (static_cast<qsizetype>(static_cast<std::uint8_t>(buffer[0])) << 8) |
            static_cast<std::uint8_t>(buffer[1]);
        if (buffer.size() >= announced + 2) {
            // The slice leaves out the length bytes and anything received beyond the reply.
            co_return parseDnsReply(QByteArrayView(buffer).sliced(2, announced), type);
        }
    }
}

// Asks one resolver over a fresh TCP connection. Connecting and exchanging each get the full
// timeout, so the step may last up to twice that long.
QCoro::Task<DnsStepResult> queryTcpStep(std::shared_ptr<async::Clock> clock, std::string host,
                                        net::SocketAddress server, int type,
                                        async::Duration stepTimeout) {
    QByteArray frame;
    try {
        // Built before connecting, so a name that cannot be encoded costs no connection.
        frame = frameDnsMessage(buildDnsQuery(host, type));
    } catch (...) {
        co_return DnsStepResult::failed(errorCode(std::current_exception()));
    }

    std::shared_ptr<net::TcpSocket> socket;
    std::string failure;
    try {
        QCoro::Task<std::unique_ptr<net::TcpSocket>> connecting =
            net::connectTcp(server, *clock, stepTimeout);
        std::unique_ptr<net::TcpSocket> connected = co_await std::move(connecting);
        // Shared ownership is needed from here: the exchange keeps its own reference and may still
        // be reading when the wait below gives up.
        socket = std::move(connected);
    } catch (...) {
        failure = errorCode(std::current_exception());
    }
    if (!socket) co_return DnsStepResult::failed(failure);

    DnsStepResult result;
    try {
        QCoro::Task<DnsStepResult> exchanging = exchangeOverTcp(socket, std::move(frame), type);
        DnsStepResult answered =
            co_await async::withTimeout(*clock, stepTimeout, std::move(exchanging));
        result = std::move(answered);
    } catch (...) {
        result = DnsStepResult::failed(errorCode(std::current_exception()));
    }
    // An exchange that timed out still holds the socket; closing ends its waiting read.
    socket->close();
    co_return result;
}

QCoro::Task<DnsStepResult> querySystemStep(std::shared_ptr<async::Clock> clock,
                                           std::shared_ptr<net::SystemResolver> resolver,
                                           std::string host, int type,
                                           async::Duration stepTimeout) {
    // Any type other than AAAA is looked up as IPv4.
    const auto family = type == kDnsTypeAaaa ? net::AddressFamily::ipv6 : net::AddressFamily::ipv4;
    try {
        QCoro::Task<std::vector<net::IpAddress>> lookup = resolver->lookup(std::move(host), family);
        std::vector<net::IpAddress> addresses =
            co_await async::withTimeout(*clock, stepTimeout, std::move(lookup));
        for (const auto& address : addresses) {
            // The family is checked again on each result, so an IPv6 address cannot be returned
            // for an IPv4 question or the reverse.
            if (address.family() == family) co_return DnsStepResult::resolved(address.toString());
        }
        // A list without a matching address is reported as a failure rather than as an
        // authoritative empty answer.
        co_return DnsStepResult::failed(kDnsNoAddress);
    } catch (...) {
        co_return DnsStepResult::failed(errorCode(std::current_exception()));
    }
}

}  // namespace

namespace detail {

// Held jointly by the resolver and its running coroutines, so a lookup in progress can finish
// after the resolver object is gone.
struct DnsResolverState {
    ResolverSettings settings;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<http::HttpClient> httpClient;  // made at first use when none was given
    std::shared_ptr<net::SystemResolver> systemResolver;

    // Creates the client once and returns the same one afterwards, so that later steps can reuse
    // its kept connections. There is no lock, so calls must not overlap on different threads.
    std::shared_ptr<http::HttpClient> client() {
        if (!httpClient) {
            auto options = DnsResolver::sharedClientOptions();
            // The client then measures its own limits by the same clock as the step timeouts.
            options.clock = clock;
            httpClient = http::createHttpClient(std::move(options));
        }
        return httpClient;
    }
};

}  // namespace detail

namespace {

using detail::DnsResolverState;

QCoro::Task<DnsStepResult> runStep(std::shared_ptr<DnsResolverState> state, Step step,
                                   std::string host, int type, async::Duration stepTimeout);

// Runs the chain for one record type. The caller gets no value both when the name has no such
// address and when all steps failed; the summary record tells the two apart.
QCoro::Task<std::optional<std::string>> resolveType(std::shared_ptr<DnsResolverState> state,
                                                    std::string host, GeoRegion region, int type,
                                                    async::Duration stepTimeout,
                                                    DnsResolveOptions options) {
    ResolutionObservation observation(state->clock, std::move(options), type);
    const std::vector<Step> steps = chainFor(state->settings, region);
    for (const Step& step : steps) {
        const async::MonoTime stepStart = state->clock->now();
        // Sent before the step runs, so a step that is still waiting already shows in the records.
        observation.step(step, "started", async::Duration::zero());
        // The host is copied, not moved, because the next step needs it again.
        QCoro::Task<DnsStepResult> running = runStep(state, step, host, type, stepTimeout);
        DnsStepResult result = co_await std::move(running);
        observation.step(step, statusOf(result), state->clock->now() - stepStart);
        if (result.isResolved()) {
            observation.finish(step, "resolved");
            co_return result.ip;
        }
        if (result.isAuthoritativeEmpty()) {
            observation.finish(step, "authoritative_empty");
            co_return std::nullopt;
        }
    }
    // Reached when no step gave a final answer. The chain always holds five steps, so back() is
    // valid.
    observation.finish(steps.back(), "failed");
    co_return std::nullopt;
}

// Passes one step to the query function for its kind. The step is taken by value, so its URL and
// address live as long as this coroutine.
QCoro::Task<DnsStepResult> runStep(std::shared_ptr<DnsResolverState> state, Step step,
                                   std::string host, int type, async::Duration stepTimeout) {
    switch (step.kind) {
        case StepKind::doh: {
            // The final argument asks for a persistent connection, which lets a later lookup skip
            // the connection set-up; the geo probe passes false.
            DnsStepResult result = co_await queryDohStep(state->clock, std::move(host), step.url,
                                                         type, stepTimeout, state->client(), true);
            co_return result;
        }
        case StepKind::tcp: {
            const auto ip = net::IpAddress::parse(step.address.ip);
            // The configured address is text. One that cannot be parsed fails this step alone, and
            // the chain goes on.
            if (!ip) co_return DnsStepResult::failed(kDnsServerInvalid);
            const net::SocketAddress server{*ip, step.address.dnsTcpPort};
            DnsStepResult result =
                co_await queryTcpStep(state->clock, std::move(host), server, type, stepTimeout);
            co_return result;
        }
        case StepKind::system: {
            DnsStepResult result = co_await querySystemStep(state->clock, state->systemResolver,
                                                            std::move(host), type, stepTimeout);
            co_return result;
        }
    }
    // The cases above cover the listed kinds. This return is for a value outside them, since a
    // coroutine with a result must not run off its end.
    co_return DnsStepResult::failed(kDnsServerInvalid);
}

// Tells whether an HTTPS resolver answers the configured probe name with an IPv4 address. Errors,
// timeouts and empty answers all give false, so the caller does not learn which of them occurred.
QCoro::Task<bool> probeGeoDohRun(std::shared_ptr<DnsResolverState> state, std::string dohUrl,
                                 std::shared_ptr<http::HttpClient> client,
                                 async::Duration timeout) {
    if (!client) co_return false;
    try {
        QCoro::Task<DnsStepResult> query =
            queryDohStep(state->clock, state->settings.geoProbeName, std::move(dohUrl), kDnsTypeA,
                         timeout, std::move(client), false);
        // This outer limit covers the whole query. The inner one restarts for the body, so without
        // it a probe given 2 seconds could take nearly 4.
        DnsStepResult result =
            co_await async::withTimeout(*state->clock, timeout, std::move(query));
        if (!result.ip) co_return false;
        const auto address = net::IpAddress::parse(*result.ip);
        co_return address.has_value() && address->isV4();
    } catch (...) {
        co_return false;
    }
}

}  // namespace

// A missing clock or system resolver is replaced at once. A missing HTTP client stays null until a
// step first needs it.
DnsResolver::DnsResolver(DnsResolverDependencies dependencies)
    : state_(std::make_shared<DnsResolverState>()) {
    state_->settings = std::move(dependencies.settings);
    state_->clock = dependencies.clock ? std::move(dependencies.clock) : async::Clock::system();
    state_->httpClient = std::move(dependencies.httpClient);
    state_->systemResolver = dependencies.systemResolver ? std::move(dependencies.systemResolver)
                                                         : net::SystemResolver::create();
}

DnsResolver& DnsResolver::shared() {
    // Never destroyed: its HTTP client must not be torn down after the event loop is gone
    // when the process exits.
    static auto* resolver = new DnsResolver();
    return *resolver;
}

// The clock is left at its default here, and client() sets it afterwards.
http::HttpClientOptions DnsResolver::sharedClientOptions() {
    http::HttpClientOptions options;
    options.connectTimeout = kDohConnectTimeout;
    options.keptConnectionMaxIdle = kDohKeptConnectionIdle;
    options.maxBodyBytes = kMaxDohBodyBytes;
    return options;
}

// Not a coroutine itself: it passes a share of the state to resolveType, so the returned task does
// not depend on this object staying alive.
QCoro::Task<std::optional<std::string>> DnsResolver::resolve(std::string host, GeoRegion region,
                                                             DnsResolveOptions options) const {
    return resolveType(state_, std::move(host), region, kDnsTypeA, kDnsStepTimeoutA,
                       std::move(options));
}

// Asks for IPv6 alone, with a step timeout of its own. An empty outcome does not fall back to an
// IPv4 lookup.
QCoro::Task<std::optional<std::string>> DnsResolver::resolveAaaa(std::string host, GeoRegion region,
                                                                 DnsResolveOptions options) const {
    return resolveType(state_, std::move(host), region, kDnsTypeAaaa, kDnsStepTimeoutAaaa,
                       std::move(options));
}

// The caller must bring a client: null gives false here and is not replaced by the shared one.
QCoro::Task<bool> DnsResolver::probeGeoDoh(std::string dohUrl,
                                           std::shared_ptr<http::HttpClient> client,
                                           async::Duration timeout) const {
    return probeGeoDohRun(state_, std::move(dohUrl), std::move(client), timeout);
}

QCoro::Task<DnsStepResult> DnsResolver::queryDoh(std::string host, std::string endpointUrl,
                                                 int type, async::Duration stepTimeout,
                                                 std::shared_ptr<http::HttpClient> client,
                                                 bool persistentConnection) const {
    // Here null means the shared client, unlike in probeGeoDoh.
    if (!client) client = state_->client();
    return queryDohStep(state_->clock, std::move(host), std::move(endpointUrl), type, stepTimeout,
                        std::move(client), persistentConnection);
}

// A single TCP query outside the chain: it sends no records, and a failure is returned with its
// code instead of leading to another resolver.
QCoro::Task<DnsStepResult> DnsResolver::queryPlainDns(std::string host, net::SocketAddress server,
                                                      int type, async::Duration stepTimeout) const {
    return queryTcpStep(state_->clock, std::move(host), server, type, stepTimeout);
}

// The reference points into the shared state, so it must not be kept longer than the resolver.
const ResolverSettings& DnsResolver::settings() const {
    return state_->settings;
}

// Accepts exactly 32 lowercase hexadecimal digits. Uppercase letters or hyphens make an id
// unrecordable, which keeps free text out of that field.
bool isRecordableConnectionId(std::string_view id) {
    if (id.size() != kConnectionIdLength) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace zorv::vpn
