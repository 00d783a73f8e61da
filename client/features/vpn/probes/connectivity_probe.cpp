/*
 * Checks whether a VPN session really carries traffic and, when it does not, whether the device
 * has a network at all. runProbe takes one of three paths: a DNS question through the local SOCKS
 * listener, a DNS question straight over TCP, or an HTTPS request with a second one as fallback.
 * Each path begins a named endpoint on the shared ProbeRun and sets its phase before each step, so
 * a failure is recorded under the step it interrupted. Records flow from the endpoint through the
 * run to the caller's sink until the run is closed. A failed path leads to a look at the local
 * interfaces, which separates tunnelDown from noNetwork.
 */
#include "client/features/vpn/probes/connectivity_probe.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "client/shared/network/check_endpoint_override.h"
#include "client/shared/network/resolver_settings.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/providers/vpn_runtime_policy.h"
#include "platform/async/with_timeout.h"
#include "platform/http/http_cancel_token.h"
#include "platform/http/http_client.h"
#include "platform/net/pending_connection.h"
#include "platform/net/socket_error.h"

namespace zorv::vpn {

namespace {

using namespace std::chrono_literals;

// The well-known host of the China region that the regional probe asks for.
constexpr std::string_view kRegionalProbeHost = "www.baidu.com";

// Goes out as the bytes 55 AA and must come back unchanged. A constant is enough because a
// connection carries a single question, so the ID only has to show that the reply belongs to it.
constexpr std::uint16_t kDnsQueryId = 0x55AA;

// Everything one run works with: copies of the probe's values, so that a run does not depend
// on the probe object living on.
struct RunContext {
    // The two limits inside work differently: timeout bounds the whole HTTPS sequence, while
    // dnsTimeout is given afresh to each connect, write and read of the DNS paths.
    ConnectivityProbeSettings settings;
    ConnectivityCheckEndpoints endpoints;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::NetworkInterfaceSource> interfaces;
    // May be empty. It is called for a read that times out on the direct TCP DNS path only;
    // connect and write time-outs, and the SOCKS path, do not reach it.
    std::function<void()> onReadTimeout;
};

class ProbeRun;

// The diagnostics of one endpoint of a run: its records, its phase and whether it is done.
class EndpointDiagnostic {
public:
    EndpointDiagnostic(std::weak_ptr<ProbeRun> run, std::string name, int ordinal,
                       async::MonoTime started)
        : run_(std::move(run)), name_(std::move(name)), ordinal_(ordinal), started_(started) {}

    const std::string& name() const { return name_; }
    const std::string& phase() const { return phase_; }
    bool isDone() const { return done_; }

    // The phase is stored before the record is made, so "open_started" already carries the phase
    // "open". A finished endpoint ignores the call, and its phase stays the one it ended in.
    void setPhase(const std::string& phase) {
        if (done_) return;
        phase_ = phase;
        record(phase + "_started");
    }
    // Sends nothing by itself: the value is kept and appears in the records that follow.
    void setHttpStatus(int status) { httpStatus_ = status; }
    void setBodyBytes(std::int64_t bytes) { bodyBytes_ = bytes; }

    void record(const std::string& status, std::optional<std::string> cause = std::nullopt,
                std::optional<std::string> errorClass = std::nullopt,
                std::optional<int> count = std::nullopt);

    // Records a final status and ends the endpoint.
    void finish(const std::string& status) {
        // The record has to come before done_ is set, since record() drops everything once the
        // endpoint is done. The same order holds in reject() and fail().
        record(status);
        done_ = true;
    }
    void verified() { finish("verified"); }
    void reject(const std::string& cause) {
        record("invalid_response", cause);
        done_ = true;
    }
    void fail(std::exception_ptr error);

private:
    bool isDnsPath() const { return name_ == "socks" || name_ == "tcp_dns"; }

    // Weak because the run owns its endpoints through endpoints_; a strong pointer back would form
    // a cycle and neither would be freed. It also lets an exchange that outlives its run end
    // quietly.
    std::weak_ptr<ProbeRun> run_;
    std::string name_;
    int ordinal_;
    async::MonoTime started_;
    // Holds until the first setPhase(), so the "started" record shows it, and an endpoint that
    // fails before any step gets the status "exchange_failed" unless the error is a time-out.
    std::string phase_ = "exchange";
    bool done_ = false;
    std::optional<int> httpStatus_;
    std::optional<std::int64_t> bodyBytes_;
};

// One call of run: where its records go and whether it may still record.
class ProbeRun : public std::enable_shared_from_this<ProbeRun> {
public:
    ProbeRun(ConnectivityProbe::Emit sink, std::shared_ptr<async::Clock> clock)
        : sink_(std::move(sink)), clock_(std::move(clock)) {}

    bool isActive() const { return active_; }
    async::Clock& clock() const { return *clock_; }

    // Numbers endpoints from 1 in the order they begin, which becomes "attempt" in the records:
    // primary is 1 and fallback 2. The run must be owned by a shared_ptr, or weak_from_this()
    // gives an empty pointer and the endpoint records nothing.
    std::shared_ptr<EndpointDiagnostic> begin(const std::string& name) {
        auto endpoint = std::make_shared<EndpointDiagnostic>(
            weak_from_this(), name, static_cast<int>(endpoints_.size()) + 1, clock_->now());
        endpoints_.push_back(endpoint);
        endpoint->record("started");
        return endpoint;
    }

    // Fails every endpoint that is not done (a "setup" endpoint when none began) and closes.
    void failActive(std::exception_ptr error) {
        if (!active_) return;
        // Reached when the failure came before a path began its endpoint, for example while the
        // HTTP client was being created. Without this entry such a run would end with no record of
        // the cause.
        if (endpoints_.empty()) begin("setup");
        // The loop walks a copy, so it does not depend on endpoints_ staying unchanged while
        // fail() calls out to the sink.
        const auto endpoints = endpoints_;
        for (const auto& endpoint : endpoints) {
            if (!endpoint->isDone()) endpoint->fail(error);
        }
        close();
    }

    // Final: nothing sets active_ back to true. From here on send() and record() do nothing, which
    // silences coroutines that are still winding down.
    void close() { active_ = false; }

    void send(const json::Value& record) {
        if (!active_ || !sink_) return;
        try {
            sink_(record);
        } catch (...) {
            // A failing consumer loses the record, never the check.
        }
    }

private:
    ConnectivityProbe::Emit sink_;
    std::shared_ptr<async::Clock> clock_;
    std::vector<std::shared_ptr<EndpointDiagnostic>> endpoints_;
    bool active_ = true;
};

std::string errorClassOf(const DiagnosticErrorFacts& facts) {
    switch (facts.kind) {
        case DiagnosticErrorKind::timeout:
            return "timeout";
        case DiagnosticErrorKind::socket:
            return "socket_error";
        case DiagnosticErrorKind::tlsCertificate:
            return "tls_certificate";
        case DiagnosticErrorKind::tlsHandshake:
            return "tls_handshake";
        case DiagnosticErrorKind::tls:
            return "tls_error";
        case DiagnosticErrorKind::httpProtocol:
            return "http_error";
        case DiagnosticErrorKind::format:
            return "format_error";
        default:
            return "unknown";
    }
}

// Builds one record and hands it to the run, or drops it when the run is gone or closed or the
// endpoint is done. For the primary endpoint entering "open", the result has stage
// "probe_https.primary", target "google_204", status "open_started" and cause "open", the last one
// taken from the phase because no cause was given.
void EndpointDiagnostic::record(const std::string& status, std::optional<std::string> cause,
                                std::optional<std::string> errorClass, std::optional<int> count) {
    auto run = run_.lock();
    if (!run || !run->isActive() || done_) return;
    const bool dns = isDnsPath();
    std::string target = "setup";
    if (dns) {
        target = "remote_dns";
    } else if (name_ == "primary") {
        target = "google_204";
    } else if (name_ == "fallback") {
        target = "cloudflare_numeric";
    }
    std::string stage = dns ? "probe_" + name_ : "probe_https." + name_;
    // One open() call of the HTTP client covers name lookup, TCP and TLS, so a failure there
    // cannot be pinned to one of them and the phase says so. On the DNS paths "open" is a plain
    // TCP connect and keeps its name. The default cause keeps the raw phase in both cases.
    const std::string phase = (!dns && phase_ == "open") ? "dns_tcp_tls_combined" : phase_;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(run->clock().now() - started_);

    json::Value map = json::Value::object();
    map["stage"] = stage;
    map["source"] = "app_probe";
    map["target"] = target;
    map["phase"] = phase;
    // States how far the evidence reaches: the DNS paths read only a message header, and the HTTPS
    // path judges only the status and the number of body bytes.
    map["scope"] = dns ? "dns_header_roundtrip_only" : "http_status_body_only";
    map["evidence"] = dns ? "protocol_header" : "http_client";
    map["status"] = status;
    map["cause"] = cause.value_or(phase_);
    map["durationMs"] = static_cast<std::int64_t>(elapsed.count());
    map["attempt"] = ordinal_;
    if (count) map["count"] = *count;
    if (errorClass) map["errorClass"] = *errorClass;
    if (httpStatus_ && *httpStatus_ >= 0) map["httpStatus"] = *httpStatus_;
    if (bodyBytes_ && *bodyBytes_ >= 0) map["bodyBytes"] = *bodyBytes_;
    run->send(map);
}

// Turns an exception into the endpoint's last record; a second call does nothing, so the first
// failure stands. A time-out has the status "timeout" with the phase as its cause. A socket error
// with OS code 61 during "open" gives the status "open_failed", the cause "os_error_61" and the
// class "socket_error"; without an OS code the cause stays "open".
void EndpointDiagnostic::fail(std::exception_ptr error) {
    if (done_) return;
    const auto facts = diagnosticErrorFacts(error);
    const std::string status =
        facts.kind == DiagnosticErrorKind::timeout ? std::string("timeout") : phase_ + "_failed";
    std::string cause = phase_;
    const bool carriesCode = facts.kind == DiagnosticErrorKind::socket ||
                             facts.kind == DiagnosticErrorKind::tls ||
                             facts.kind == DiagnosticErrorKind::tlsCertificate ||
                             facts.kind == DiagnosticErrorKind::tlsHandshake;
    if (carriesCode && facts.osCode) cause = "os_error_" + std::to_string(*facts.osCode);
    record(status, cause, errorClassOf(facts));
    done_ = true;
}

// A rejection of a peer's reply: the endpoint records it and the path gives false.
struct Rejection {
    // Becomes the "cause" of a record with the status "invalid_response". The paths must catch
    // this type inside their catch-all, otherwise fail() would treat a bad reply as a transport
    // error.
    std::string cause;
};

// Reads exactly `count` bytes within the read limit. A time-out calls onReadTimeout (when the
// path tracks it) before it fails; the end of the peer's data fails as a closed socket.
QCoro::Task<QByteArray> readBytes(net::RawStream& stream, const RunContext& context,
                                  qsizetype count, bool reportTimeout) {
    try {
        auto bytes =
            co_await stream.readExactly(count, *context.clock, context.settings.dnsTimeout);
        co_return bytes;
    } catch (const async::TimeoutError&) {
        if (reportTimeout && context.onReadTimeout) context.onReadTimeout();
        throw;
    } catch (const net::SocketError& error) {
        // Renames the end of the stream so that a peer hanging up in the middle of a reply is
        // reported like any other closed connection. Other socket errors pass through unchanged.
        if (error.code() == "end_of_stream") throw net::SocketError("closed");
        throw;
    }
}

// Builds an A/IN question with the two-byte length that DNS over TCP puts in front of each
// message. For "a.bc" the name becomes 01 61 02 62 63 00, so the message has 12 + 6 + 4 = 22 bytes
// and the prefix is 00 16. The name needs non-empty labels of at most 63 bytes and no trailing
// dot; nothing here checks that.
QByteArray dnsQuery(const std::string& name) {
    QByteArray message;
    const auto push16 = [&message](int value) {
        message.append(static_cast<char>((value >> 8) & 0xFF));
        message.append(static_cast<char>(value & 0xFF));
    };
    push16(kDnsQueryId);
    push16(0x0100);  // recursion desired
    push16(1);       // one question
    push16(0);
    push16(0);
    push16(0);
    std::size_t start = 0;
    // Each pass writes one label as a length byte and its text. The piece after the last dot has
    // no dot of its own, so the exit test comes after the append and not before it.
    while (true) {
        const auto dot = name.find('.', start);
        const auto piece =
            name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        message.append(static_cast<char>(piece.size() & 0xFF));
        message.append(piece.data(), static_cast<qsizetype>(piece.size()));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    message.append('\0');
    push16(1);  // A
    push16(1);  // IN
    QByteArray framed;
    framed.append(static_cast<char>((message.size() >> 8) & 0xFF));
    framed.append(static_cast<char>(message.size() & 0xFF));
    framed.append(message);
    return framed;
}

// The cast through unsigned char matters where char is signed: the byte 0x81 must read as 129, not
// -127, or the shifts and comparisons of the callers would go wrong.
int byteAt(const QByteArray& bytes, qsizetype index) {
    return static_cast<unsigned char>(bytes.at(index));
}

// Sends the question and reads the answer's header: true for an answer to this question,
// whatever its response code. Throws Rejection for a reply that is no such answer.
QCoro::Task<bool> dnsRoundTrip(net::RawStream& stream, const RunContext& context,
                               std::shared_ptr<EndpointDiagnostic> endpoint, bool reportTimeout) {
    co_await stream.writeAll(dnsQuery(context.settings.queryName), *context.clock,
                             context.settings.dnsTimeout);
    const QByteArray prefix = co_await readBytes(stream, context, 2, reportTimeout);
    const int length = (byteAt(prefix, 0) << 8) | byteAt(prefix, 1);
    // A DNS header has 12 bytes, so a shorter announced length cannot hold one. Checking first
    // avoids waiting for bytes that the peer has said it will not send.
    if (length < 12) throw Rejection{"dns_short_response"};
    // Only the header is read; the question and the answers stay in the stream. That is fine only
    // because the callers do not use the socket again after this exchange.
    const QByteArray header = co_await readBytes(stream, context, 12, reportTimeout);
    const int id = (byteAt(header, 0) << 8) | byteAt(header, 1);
    // The top bit of the third byte marks a response. A peer that merely echoes the question
    // returns the right ID with this bit clear, and this check catches it.
    const bool isResponse = (byteAt(header, 2) & 0x80) != 0;
    if (id != kDnsQueryId) throw Rejection{"dns_transaction_mismatch"};
    if (!isResponse) throw Rejection{"dns_not_response"};
    const int answers = (byteAt(header, 6) << 8) | byteAt(header, 7);
    // The response code is the low four bits of the fourth byte: 0x83 is recorded as
    // "dns_rcode_3". An error code or zero answers still count as success, because the reply alone
    // shows that the path carries traffic both ways.
    endpoint->record("response_received", "dns_rcode_" + std::to_string(byteAt(header, 3) & 0x0F),
                     std::nullopt, answers);
    co_return true;
}

// Accepts IPv4 literals only, so no name lookup happens on the way to a probe target. The port is
// checked before it is narrowed, since 65536 would otherwise wrap to 0. Bad input throws a
// SocketError, which the paths record as a failure of the "open" phase.
net::SocketAddress ipv4Address(const std::string& text, int port) {
    const auto ip = net::IpAddress::parse(text);
    if (!ip || !ip->isV4() || port < 1 || port > 65535) {
        throw net::SocketError("invalid_argument");
    }
    return net::SocketAddress{*ip, static_cast<std::uint16_t>(port)};
}

QCoro::Task<bool> tcpDnsPath(std::shared_ptr<RunContext> context, std::shared_ptr<ProbeRun> run) {
    auto endpoint = run->begin("tcp_dns");
    bool rejected = false;
    std::string rejection;
    try {
        endpoint->setPhase("open");
        const auto to = ipv4Address(context->settings.dnsServer, context->endpoints.dnsPort);
        auto socket = co_await net::connectTcp(to, *context->clock, context->settings.dnsTimeout);
        endpoint->record("open_complete");
        endpoint->setPhase("dns");
        try {
            // The last argument is true only on this path, so a missing DNS reply here also
            // reaches onReadTimeout before the failure is recorded.
            const bool answered = co_await dnsRoundTrip(*socket, *context, endpoint, true);
            if (answered) endpoint->verified();
            co_return answered;
        } catch (const Rejection& r) {
            rejected = true;
            rejection = r.cause;
        }
    } catch (...) {
        endpoint->fail(std::current_exception());
        co_return false;
    }
    // The rejection is carried out of the handlers and recorded here, once the socket's scope has
    // ended. Transport errors have already returned above through fail().
    if (rejected) endpoint->reject(rejection);
    co_return false;
}

QCoro::Task<bool> socksPath(std::shared_ptr<RunContext> context, std::shared_ptr<ProbeRun> run,
                            int socksPort) {
    auto endpoint = run->begin("socks");
    std::optional<std::string> rejection;
    try {
        endpoint->setPhase("open");
        const auto proxy = ipv4Address("127.0.0.1", socksPort);
        // Both addresses are parsed before connecting, so a malformed resolver address fails
        // without touching the listener.
        const auto resolver =
            ipv4Address(context->endpoints.socksDnsAddress, context->endpoints.socksDnsPort);
        auto socket =
            co_await net::connectTcp(proxy, *context->clock, context->settings.dnsTimeout);
        endpoint->record("open_complete");
        try {
            endpoint->setPhase("greeting");
            // Offers SOCKS version 5 with a single method, 0 for no authentication. The explicit
            // length is needed because the text contains a zero byte, which would otherwise end it
            // after two bytes.
            co_await socket->writeAll(QByteArray("\x05\x01\x00", 3), *context->clock,
                                      context->settings.dnsTimeout);
            const QByteArray method = co_await readBytes(*socket, *context, 2, false);
            if (byteAt(method, 0) != 5) throw Rejection{"invalid_version"};
            // A listener that accepts none of the offered methods answers 0xFF, which is recorded
            // as "method_255".
            if (byteAt(method, 1) != 0)
                throw Rejection{"method_" + std::to_string(byteAt(method, 1))};
            endpoint->record("greeting_complete");

            endpoint->setPhase("connect");
            // A CONNECT request (command 1) for an IPv4 address (type 1), followed by four address
            // bytes and the port with its high byte first; port 53 goes out as 00 35.
            QByteArray request("\x05\x01\x00\x01", 4);
            for (int i = 0; i < 4; ++i) request.append(static_cast<char>(resolver.ip.bytes()[i]));
            request.append(static_cast<char>((resolver.port >> 8) & 0xFF));
            request.append(static_cast<char>(resolver.port & 0xFF));
            co_await socket->writeAll(request, *context->clock, context->settings.dnsTimeout);
            const QByteArray reply = co_await readBytes(*socket, *context, 4, false);
            if (byteAt(reply, 0) != 5) throw Rejection{"invalid_version"};
            if (byteAt(reply, 1) != 0) throw Rejection{"reply_" + std::to_string(byteAt(reply, 1))};
            // The reply ends with a bound address whose size depends on its type. The value is of
            // no use here, but it must be read off, or the DNS length would be taken from its
            // leftover bytes. IPv4 takes 4 + 2 = 6 bytes, IPv6 16 + 2 = 18, and a name one length
            // byte n and then n + 2, the 2 being the port.
            const int addressType = byteAt(reply, 3);
            if (addressType == 1) {
                co_await readBytes(*socket, *context, 6, false);
            } else if (addressType == 4) {
                co_await readBytes(*socket, *context, 18, false);
            } else if (addressType == 3) {
                const QByteArray length = co_await readBytes(*socket, *context, 1, false);
                co_await readBytes(*socket, *context, byteAt(length, 0) + 2, false);
            } else {
                throw Rejection{"address_type_" + std::to_string(addressType)};
            }
            endpoint->record("connect_complete");

            endpoint->setPhase("dns");
            const bool answered = co_await dnsRoundTrip(*socket, *context, endpoint, false);
            if (answered) endpoint->verified();
            co_return answered;
        } catch (const Rejection& r) {
            rejection = r.cause;
        }
    } catch (...) {
        endpoint->fail(std::current_exception());
        co_return false;
    }
    if (rejection) endpoint->reject(*rejection);
    co_return false;
}

// One HTTPS exchange: the response head, then the body counted chunk by chunk.
QCoro::Task<ConnectivityHttpsResponse> httpsRoundTrip(std::shared_ptr<http::HttpClient> client,
                                                      std::shared_ptr<EndpointDiagnostic> endpoint,
                                                      std::string url, http::CancelToken cancel) {
    endpoint->setPhase("open");
    auto request = http::HttpRequest::get(std::move(url));
    request.setHeader("cache-control", "no-store");
    request.persistentConnection = false;
    // Above the check's own cap, so that the count below decides.
    request.maxBodyBytes = static_cast<std::size_t>(2 * kConnectivityMaxBodyBytes);
    request.cancelToken = cancel;
    auto stream = co_await client->open(std::move(request));
    endpoint->record("open_complete");

    endpoint->setPhase("headers");
    const int status = stream->head().status;
    endpoint->setHttpStatus(status);
    endpoint->record("headers_complete");

    endpoint->setPhase("body");
    std::int64_t bodyBytes = 0;
    // Setting zero before the first chunk makes an empty body show up as 0 in the records instead
    // of leaving the field out.
    endpoint->setBodyBytes(bodyBytes);
    while (true) {
        auto chunk = co_await stream->next();
        if (!chunk) break;
        bodyBytes += static_cast<std::int64_t>(chunk->size());
        // The count is stored before the limit is tested, so the failure record shows the size
        // that went over. A body of exactly the limit passes; one more byte cancels the stream and
        // fails the endpoint.
        endpoint->setBodyBytes(bodyBytes);
        if (bodyBytes > kConnectivityMaxBodyBytes) {
            stream->cancel();
            throw DiagnosticFormatError("https_probe_body_limit");
        }
    }
    endpoint->record("body_complete");
    ConnectivityHttpsResponse response;
    response.statusCode = status;
    response.bodyBytes = bodyBytes;
    response.redirected = false;  // the client never follows a redirect
    co_return response;
}

// Runs one endpoint of the HTTPS sequence, within its own limit when `limit` is set.
QCoro::Task<ConnectivityHttpsResponse> boundedRoundTrip(
    std::shared_ptr<RunContext> context, std::shared_ptr<http::HttpClient> client,
    std::shared_ptr<EndpointDiagnostic> endpoint, std::string url, bool ownLimit) {
    // The exchange receives its own copy of the token, and cancelling this one in the time-out
    // handler is what stops it. withTimeout alone gives up waiting but leaves the request to be
    // ended here.
    http::CancelToken cancel;
    auto exchange = httpsRoundTrip(std::move(client), std::move(endpoint), std::move(url), cancel);
    if (!ownLimit) {
        auto response = co_await exchange;
        co_return response;
    }
    try {
        auto response = co_await async::withTimeout(*context->clock, kConnectivityEndpointTimeout,
                                                    std::move(exchange));
        co_return response;
    } catch (const async::TimeoutError&) {
        // The abandoned exchange ends at once; its endpoint records nothing more.
        cancel.cancel();
        throw;
    }
}

// Demands exactly 204 with no body, so a login page that answers 200 in place of the real host
// does not pass as a working tunnel.
bool validPrimary(const ConnectivityHttpsResponse& r) {
    return r.statusCode == 204 && r.bodyBytes == 0 && !r.redirected;
}
// Redirect codes count as well, since the response itself is judged and not followed: a 302 with a
// 10-byte body is valid. An empty body is refused even with status 200.
bool validFallback(const ConnectivityHttpsResponse& r) {
    return r.statusCode >= 200 && r.statusCode <= 399 && r.bodyBytes >= 1 &&
           r.bodyBytes <= kConnectivityMaxBodyBytes && !r.redirected;
}

// A response that is not valid is told apart by whether its status alone was right.
void reportResponse(EndpointDiagnostic& endpoint, bool valid, bool statusRight) {
    if (valid) {
        endpoint.finish("verified");
    } else {
        // A wrong status takes precedence: for the primary endpoint, 200 with a body gives
        // "invalid_status", while 204 with 5 bytes gives "invalid_body".
        endpoint.finish(statusRight ? "invalid_body" : "invalid_status");
    }
}

QCoro::Task<bool> httpsSteps(std::shared_ptr<RunContext> context, std::shared_ptr<ProbeRun> run,
                             std::shared_ptr<http::HttpClient> client) {
    // A separate limit per endpoint only helps when the total is longer. If the endpoint limit
    // were 5 s and the total 12 s, a stalled primary would leave 7 s for the fallback. With a
    // total no longer than the endpoint limit, the outer time-out alone applies.
    const bool ownLimit = context->settings.timeout > kConnectivityEndpointTimeout;

    auto primary = run->begin("primary");
    try {
        auto exchange =
            boundedRoundTrip(context, client, primary, context->endpoints.primaryUrl, ownLimit);
        const auto response = co_await exchange;
        const bool valid = validPrimary(response);
        reportResponse(*primary, valid, response.statusCode == 204);
        if (valid) co_return true;
    } catch (...) {
        // A failed primary is recorded and swallowed so that the fallback gets its turn.
        primary->fail(std::current_exception());
    }
    // After an overall time-out the run is already closed, yet this coroutine can still resume
    // when its request is cut off. Returning here keeps it from starting a fallback request for an
    // answer that is no longer awaited.
    if (!run->isActive()) co_return false;

    auto fallback = run->begin("fallback");
    auto exchange =
        boundedRoundTrip(context, client, fallback, context->endpoints.fallbackUrl, ownLimit);
    // Errors are deliberately left uncaught here: they leave for httpsSequence, whose failActive()
    // call records them on this endpoint, the primary being done by then.
    const auto response = co_await exchange;
    const bool valid = validFallback(response);
    reportResponse(*fallback, valid, response.statusCode >= 200 && response.statusCode <= 399);
    co_return valid;
}

QCoro::Task<bool> httpsSequence(std::shared_ptr<RunContext> context,
                                std::shared_ptr<ProbeRun> run) {
    std::shared_ptr<http::HttpClient> client;
    bool reachable = false;
    std::exception_ptr failure;
    try {
        http::HttpClientOptions options;
        options.clock = context->clock;
        options.connectTimeout = kConnectivityEndpointTimeout;
        // The client gets no idle limit; a stalled body is ended by the endpoint limit or by the
        // limit around the whole sequence.
        options.idleTimeout = std::nullopt;
        options.maxBodyBytes = static_cast<std::size_t>(2 * kConnectivityMaxBodyBytes);
        options.trustedCaFile = context->endpoints.trustedCaFile;
        client = http::createHttpClient(std::move(options));
        auto steps = httpsSteps(context, run, client);
        reachable = co_await async::withTimeout(*context->clock, context->settings.timeout,
                                                std::move(steps));
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before the client is closed. Closing breaks requests still in progress, and their
    // errors would otherwise be recorded in place of the time-out that caused them.
    if (failure) run->failActive(failure);
    // The client is null when its creation threw.
    if (client) client->close();
    co_return reachable && !failure;
}

bool localNetworkUsable(const RunContext& context) {
    try {
        return hasUsableLocalNetwork(context.interfaces->list());
    } catch (...) {
        // Without a listing the network cannot be ruled out.
        return true;
    }
}

QCoro::Task<ProbeOutcome> runProbe(std::shared_ptr<RunContext> context,
                                   ConnectivityProbe::Emit sink, bool proxyMode, int socksPort) {
    auto run = std::make_shared<ProbeRun>(std::move(sink), context->clock);
    bool reachable = false;
    try {
        // Proxy mode is tested first and wins over useTunDns; HTTPS is what remains when neither
        // is set.
        if (proxyMode) {
            auto path = socksPath(context, run, socksPort);
            reachable = co_await path;
        } else if (context->settings.useTunDns) {
            auto path = tcpDnsPath(context, run);
            reachable = co_await path;
        } else {
            auto path = httpsSequence(context, run);
            reachable = co_await path;
        }
    } catch (...) {
        run->failActive(std::current_exception());
        reachable = false;
    }
    ProbeOutcome outcome = ProbeOutcome::tunnelOk;
    if (!reachable) {
        // Interfaces are listed only after a failed check, so a passing probe is never overruled
        // by an odd interface list.
        outcome = localNetworkUsable(*context) ? ProbeOutcome::tunnelDown : ProbeOutcome::noNetwork;
    }
    // Closing before returning ensures that no record reaches the sink once the outcome is known.
    run->close();
    co_return outcome;
}

}  // namespace

std::string_view probeOutcomeName(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::tunnelOk:
            return "tunnelOk";
        case ProbeOutcome::tunnelDown:
            return "tunnelDown";
        case ProbeOutcome::noNetwork:
            return "noNetwork";
    }
    // Covers a value outside the enumeration, for example one made by a cast, and reads it as a
    // failure instead of a success.
    return "tunnelDown";
}

std::string probeOutcomeText(ProbeOutcome outcome) {
    return "ProbeOutcome." + std::string(probeOutcomeName(outcome));
}

// Built once on first use and then shared. The fallback URL uses a numeric address, so it can
// succeed even when name resolution is what fails for the primary. Fields not assigned here, such
// as the DNS ports, keep their defaults.
const ConnectivityCheckEndpoints& ConnectivityCheckEndpoints::builtIn() {
    static const ConnectivityCheckEndpoints endpoints = [] {
        ConnectivityCheckEndpoints e;
        e.primaryUrl = "https://" + std::string(kConnectivityCheckHost) + "/generate_204";
        e.fallbackUrl =
            "https://" + ResolverSettings::builtIn().cloudflareDnsIpv4First.ip + "/cdn-cgi/trace";
        e.socksDnsAddress = ResolverSettings::builtIn().googleDnsIpv4First.ip;
        return e;
    }();
    return endpoints;
}

ConnectivityCheckEndpoints ConnectivityCheckEndpoints::inUse() {
    ConnectivityCheckEndpoints endpoints = builtIn();
    if (const auto& override = checkEndpointOverride()) {
        endpoints.primaryUrl = override->primaryUrl;
        endpoints.fallbackUrl = override->fallbackUrl;
        endpoints.trustedCaFile = override->caFile;
        // Address and port are replaced together or not at all. Without a DNS address in the
        // override, the URLs and the CA file change while the DNS target stays built in.
        if (!override->dnsServerAddress.empty()) {
            endpoints.dnsPort = override->dnsServerPort;
            endpoints.socksDnsAddress = override->dnsServerAddress;
            endpoints.socksDnsPort = override->dnsServerPort;
        }
    }
    return endpoints;
}

ConnectivityProbe::ConnectivityProbe(ConnectivityProbeSettings settings,
                                     ConnectivityProbeDependencies dependencies)
    : settings_(std::move(settings)), dependencies_(std::move(dependencies)) {
    // Missing dependencies are filled in here, so the other methods can use the clock and the
    // interface source without null checks.
    if (!dependencies_.clock) dependencies_.clock = async::Clock::system();
    if (!dependencies_.interfaces) dependencies_.interfaces = net::NetworkInterfaceSource::create();
}

// Gives a new probe with another DNS server and question and leaves this one as it was. Time-outs,
// path choice, endpoints and dependencies carry over. The server matters to the direct TCP path
// alone, the question to both DNS paths.
ConnectivityProbe ConnectivityProbe::withTunDnsTarget() const {
    auto settings = settings_;
    settings.dnsServer = ResolverSettings::builtIn().aliDnsIpv4First.ip;
    settings.queryName = std::string(kRegionalProbeHost);
    return ConnectivityProbe(std::move(settings), dependencies_);
}

// An ordinary function that returns a task, not a coroutine: the members are copied before it
// returns, so the probe object may be destroyed while the task is still pending.
QCoro::Task<ProbeOutcome> ConnectivityProbe::run(Emit sink, std::function<void()> onReadTimeout,
                                                 bool proxyMode, int socksPort) const {
    auto context = std::make_shared<RunContext>();
    context->settings = settings_;
    context->endpoints = dependencies_.endpoints;
    context->clock = dependencies_.clock;
    context->interfaces = dependencies_.interfaces;
    context->onReadTimeout = std::move(onReadTimeout);
    return runProbe(std::move(context), std::move(sink), proxyMode, socksPort);
}

bool hasUsableLocalNetwork(const std::vector<net::NetworkInterface>& interfaces) {
    static constexpr std::array<std::string_view, 7> kTunnelPrefixes = {
        "utun", "tun", "tap", "ppp", "ipsec", "wg", "gpd"};
    for (const auto& interface : interfaces) {
        // Lower-casing a copy first makes the prefix test independent of case, so "TUN0" is
        // skipped just like "utun4". Tunnel interfaces must not count, because the VPN's own one
        // would make a disconnected device look online.
        std::string name = interface.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool tunnel =
            std::any_of(kTunnelPrefixes.begin(), kTunnelPrefixes.end(),
                        [&name](std::string_view p) { return name.starts_with(p); });
        if (tunnel) continue;
        for (const auto& address : interface.addresses) {
            if (!address.address.isLoopback() && !address.address.isLinkLocal()) return true;
        }
    }
    return false;
}

const providers::Provider<std::shared_ptr<net::NetworkInterfaceSource>>
    connectivityInterfaceSourceProvider{
        "connectivityInterfaceSource",
        [](providers::Ref&) { return net::NetworkInterfaceSource::create(); }};

const providers::Provider<std::shared_ptr<const ConnectivityProbe>> connectivityProbeProvider{
    "connectivityProbe", [](providers::Ref& ref) {
        // The tun mode takes the TCP DNS path under the Windows, macOS and iOS identities; the
        // Android probe runs through its local SOCKS listener with the HTTPS checks.
        const bool isAndroid = ref.watch(vpnPlatformIsAndroidProvider);
        const bool isWindows = ref.watch(vpnPlatformIsWindowsProvider);
        const bool isMacOS = ref.watch(vpnPlatformIsMacOSProvider);
        const bool isIOS = ref.watch(vpnPlatformIsIOSProvider);
        ConnectivityProbeSettings settings;
        // The Android flag overrides the others should several be set. With no platform flag set
        // at all, the probe uses HTTPS outside proxy mode.
        settings.useTunDns = !isAndroid && (isWindows || isMacOS || isIOS);
        settings.timeout = watchRuntimePolicy(ref).probeTimeout;
        settings.dnsServer = ResolverSettings::builtIn().googleDnsIpv4First.ip;
        settings.queryName = std::string(kConnectivityCheckHost);
        if (const auto& override = checkEndpointOverride()) {
            settings.queryName = override->dnsName;
            // Sets the server address of the direct TCP path; its port comes from inUse() below,
            // which applies the same non-empty test, so the two always match.
            if (!override->dnsServerAddress.empty()) settings.dnsServer = override->dnsServerAddress;
        }
        // Granted per socket step and not per run. The direct path has four steps (connect, write,
        // length, header), so it can take up to 16 s; the SOCKS path with an IPv4 reply has nine,
        // up to 36 s.
        settings.dnsTimeout = std::chrono::seconds{4};
        // The clock is left unset, so the probe's constructor supplies the system clock.
        ConnectivityProbeDependencies dependencies;
        dependencies.endpoints = ConnectivityCheckEndpoints::inUse();
        dependencies.interfaces = ref.read(connectivityInterfaceSourceProvider);
        return std::make_shared<const ConnectivityProbe>(std::move(settings),
                                                         std::move(dependencies));
    }};

}  // namespace zorv::vpn
