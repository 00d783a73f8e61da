/*
 * Checks whether the local HTTP and SOCKS proxies carry traffic, by fetching a primary and a
 * fallback URL over TLS through each. A run joins the round in progress or starts one; the round
 * runs four exchanges side by side, reduces each listener's pair to one verdict and combines the
 * two. Shared request objects tie this together: each holds its phase, its single result and the
 * callbacks that tear its connection down, so a deadline, a cancel or a sibling's success ends an
 * exchange by closing its request. The round stores the last result before its awaiters get the
 * verdict.
 */
#include "client/features/vpn/probes/mac_proxy_health_probe.h"

#include <algorithm>
#include <array>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <QThread>
#include <QUrl>

#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
#include "platform/net/ip_address.h"
#include "platform/net/loop_post.h"
#include "platform/net/pending_connection.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"
#include "platform/net/tls_session.h"
#include "platform/providers/ref.h"

namespace zorv::vpn {

std::string_view wireName(MacProxyListener listener) {
    return listener == MacProxyListener::http ? "http" : "socks";
}

std::string_view wireName(MacProxyProbePhase phase) {
    switch (phase) {
        case MacProxyProbePhase::loopbackConnect:
            return "loopback_connect";
        case MacProxyProbePhase::httpConnect:
            return "http_connect";
        case MacProxyProbePhase::socksAuth:
            return "socks_auth";
        case MacProxyProbePhase::socksConnect:
            return "socks_connect";
        case MacProxyProbePhase::tlsHandshake:
            return "tls_handshake";
        case MacProxyProbePhase::httpHeaders:
            return "http_headers";
        case MacProxyProbePhase::httpBody:
            return "http_body";
        case MacProxyProbePhase::responseValidation:
            return "response_validation";
    }
    // The switch has no default, so a compiler can warn about an enumerator without a name. This
    // return covers a value that matches none of them.
    return "loopback_connect";
}

std::string_view wireName(MacProxyProbeOutcome outcome) {
    switch (outcome) {
        case MacProxyProbeOutcome::success:
            return "success";
        case MacProxyProbeOutcome::failed:
            return "failed";
        case MacProxyProbeOutcome::deadline:
            return "deadline";
        case MacProxyProbeOutcome::cancelled:
            return "cancelled";
    }
    return "cancelled";
}

const MacProxyHealthSettings& MacProxyHealthSettings::builtIn() {
    // Initialised once, on the first call, and kept until the program ends, so callers may hold on
    // to the reference.
    static const MacProxyHealthSettings settings{};
    return settings;
}

namespace {

using Clock = async::Clock;

std::int64_t elapsedMs(const Clock& clock, async::MonoTime since) {
    // The cast drops fractions of a millisecond: 1999.7 ms is reported as 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

// The classified failure of one exchange: fixed codes only.
struct SafeFailure {
    std::string errorClass;
    std::string cause;
    std::optional<int> osError;
    std::optional<std::string> tlsReason;
};

// What OpenSSL reported for a failed handshake, reduced to the closed set of reasons that
// diagnostic records use. Anything else, and any failure that is not a handshake failure, is
// "unavailable".
std::string classifyTlsReason(const net::TlsError& error) {
    // The cast looks at the dynamic type, so a handshake error caught through its base class still
    // passes.
    if (dynamic_cast<const net::TlsHandshakeError*>(&error) == nullptr) return "unavailable";
    const auto& failure = error.failure();
    // A verification failure is settled entirely in this branch. Its default returns too, so such
    // an error does not go on to the alert or library checks below.
    if (error.code() == "tls_certificate_verify_failed") {
        switch (failure.verifyResult) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                return "reported_tls_certificate_verify";
            default:
                return "unavailable";
        }
    }
    if (const auto alert = failure.receivedAlert()) {
        switch (*alert) {
            case SSL_AD_INTERNAL_ERROR:
                return "reported_tls_alert_internal";
            case SSL_AD_HANDSHAKE_FAILURE:
                return "reported_tls_alert_handshake_failure";
            case SSL_AD_PROTOCOL_VERSION:
                return "reported_tls_alert_protocol_version";
            case SSL_AD_UNRECOGNIZED_NAME:
                return "reported_tls_alert_unrecognized_name";
            case SSL_AD_BAD_CERTIFICATE:
                return "reported_tls_alert_bad_certificate";
            case SSL_AD_UNKNOWN_CA:
                return "reported_tls_alert_unknown_ca";
            default:
                return "unavailable";
        }
    }
    // Reason numbers are specific to an OpenSSL library, so SSL_R_ values mean something only once
    // the library is known to be ERR_LIB_SSL.
    if (failure.library == ERR_LIB_SSL) {
        if (failure.reason == SSL_R_WRONG_VERSION_NUMBER) return "reported_tls_wrong_version";
        if (failure.reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            return "reported_tls_unexpected_eof";
        }
    }
    return "unavailable";
}

std::string socketCause(const std::optional<int>& os) {
    if (!os) return "socket_error";
    // Each group lists one error under its macOS, Linux and Winsock numbers, so the result does
    // not depend on the platform. Refused, for example, is 61, 111 or 10061, and all three give
    // "connection_refused".
    switch (*os) {
        case 51:
        case 101:
        case 10051:
            return "network_unreachable";
        case 54:
        case 104:
        case 10054:
            return "connection_reset";
        case 61:
        case 111:
        case 10061:
            return "connection_refused";
        case 65:
        case 113:
        case 10065:
            return "host_unreachable";
        default:
            return "socket_error";
    }
}

// Maps a format error's code to a class and a cause by exact comparison. osError and tlsReason
// stay empty, since the braces fill just the first two members. A code found in none of the lists
// ends as "invalid_http_response", so a new proxy code needs its own entry here to be counted
// under "proxy_handshake".
SafeFailure formatFailure(const std::string& code) {
    static const std::array<const char*, 6> framing = {
        "proxy_health_ambiguous_framing", "proxy_health_content_length",
        "proxy_health_chunk_crlf",        "proxy_health_chunk_size",
        "proxy_health_trailing_data",     "proxy_health_trailers"};
    static const std::array<const char*, 6> limits = {
        "proxy_health_wire_limit", "proxy_health_header_limit", "proxy_health_body_limit",
        "proxy_health_line_limit", "proxy_health_trailer_limit", "proxy_health_request_limit"};
    static const std::array<const char*, 5> malformedProxy = {
        "proxy_handshake_limit", "proxy_handshake_payload", "proxy_connect_payload",
        "proxy_connect_headers", "proxy_socks_address"};
    const auto in = [&](const auto& list) {
        return std::find(list.begin(), list.end(), code) != list.end();
    };
    if (code == "proxy_connect_rejected") return {"proxy_handshake", "connect_rejected"};
    if (code == "proxy_socks_auth") return {"proxy_handshake", "socks_auth_rejected"};
    if (code == "proxy_socks_rejected") return {"proxy_handshake", "socks_connect_rejected"};
    // A target name that the SOCKS request cannot carry is refused before anything is sent.
    if (code == "proxy_socks_host_limit") return {"proxy_handshake", "socks_host_too_long"};
    if (in(malformedProxy)) return {"proxy_handshake", "malformed_proxy_response"};
    if (code == "proxy_health_http_headers") return {"http_response", "invalid_http_headers"};
    if (in(framing)) return {"http_response", "invalid_http_framing"};
    if (in(limits)) return {"http_response", "response_limit"};
    if (code == "proxy_health_incomplete_body") return {"http_response", "incomplete_response"};
    if (code == "proxy_health_unexpected_body") return {"http_response", "unexpected_body"};
    return {"http_response", "invalid_http_response"};
}

// Rethrows the stored exception to sort it by type. The first matching handler wins, and the last
// one takes whatever is left, so no exception leaves this function and no message text from it
// reaches the result.
SafeFailure safeFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const net::TlsError& e) {
        return {"tls", "tls_handshake_failed", e.osError(), classifyTlsReason(e)};
    } catch (const net::SocketError& e) {
        return {"socket", socketCause(e.osError()), e.osError(), std::nullopt};
    } catch (const ProbeProtocolError& e) {
        if (e.code() == "proxy_handshake_eof") return {"proxy_handshake", "proxy_handshake_eof"};
        return {"unexpected", "probe_error"};
    } catch (const ProbeFormatError& e) {
        return formatFailure(e.code());
    } catch (...) {
        return {"unexpected", "probe_error"};
    }
}

// One listener and target of a round. Open until the round, a sibling's success or the
// exchange's own end closes it; its result is recorded exactly once.
struct HealthRequest {
    MacProxyListener listener = MacProxyListener::http;
    std::string uri;
    std::string target;
    std::string host;
    std::uint16_t port = 443;
    bool primary = true;
    std::shared_ptr<Clock> clock;
    async::MonoTime created;
    // Holds the last step reached. It is copied into the result, so a failure names the step it
    // happened in.
    MacProxyProbePhase phase = MacProxyProbePhase::loopbackConnect;
    std::optional<MacProxyEndpointResult> result;
    // First holds the proxy's CONNECT status, if there is one, and is later overwritten by the
    // target's own status. A failure between the two therefore reports what the proxy answered.
    std::optional<int> httpStatus;
    std::optional<std::int64_t> bodyBytes;
    std::vector<std::function<void()>> callbacks;
    // Cleared once by close() and not set again. An exchange has to look at it after each await,
    // because the request may have been closed while it was suspended.
    bool open = true;

    // Registers a teardown step. On a request that is already closed the callback runs at once,
    // since close() has made its pass and would not come back for it. This lets an exchange
    // register a resource without first checking for a race with a cancel.
    void onCancel(std::function<void()> callback) {
        if (open) {
            callbacks.push_back(std::move(callback));
            return;
        }
        try {
            callback();
        } catch (...) {
        }
    }

    void enterPhase(MacProxyProbePhase next) {
        // Frozen once the request is closed or has a result, so late events from a dying
        // connection cannot move the phase on.
        if (open && !result) phase = next;
    }

    void record(MacProxyProbeOutcome outcome, std::optional<std::string> cause,
                std::optional<std::string> errorClass,
                const std::optional<BoundedHttpResponse>& response = std::nullopt,
                std::optional<int> osError = std::nullopt,
                std::optional<std::string> tlsReason = std::nullopt) {
        // The first result stands. After a success, the later close("round_finished") finds it
        // here and changes nothing, so callers can close without asking how the exchange ended.
        if (result) return;
        MacProxyEndpointResult r;
        r.listener = listener;
        r.target = target;
        r.phase = phase;
        r.outcome = outcome;
        r.durationMs = elapsedMs(*clock, created);
        r.errorClass = std::move(errorClass);
        r.cause = std::move(cause);
        if (response) {
            r.httpStatus = response->status;
            r.bodyBytes = response->bodyLength;
        } else {
            // Without a full response, the partial progress gathered by the hooks is reported: a
            // connection lost after 12 body bytes shows the status and bodyBytes 12.
            r.httpStatus = httpStatus;
            r.bodyBytes = bodyBytes;
        }
        r.osError = osError;
        r.tlsReason = std::move(tlsReason);
        result = std::move(r);
    }

    void close(const std::string& cause = "round_finished",
               MacProxyProbeOutcome outcome = MacProxyProbeOutcome::cancelled) {
        if (!open) return;
        // Recorded before the callbacks run. They can resume the exchange, which then fails
        // because of the teardown, and that failure must not replace the real cause.
        record(outcome, cause,
               outcome == MacProxyProbeOutcome::deadline ? std::optional<std::string>("timeout")
                                                         : std::nullopt);
        // Cleared before the callbacks, so a nested close() returns at once and a nested
        // onCancel() runs its callback directly.
        open = false;
        // Moved to a local list because a callback may re-enter this request while the loop walks
        // the list. It also drops the references that the callbacks hold to sockets and streams
        // when this call ends.
        auto list = std::move(callbacks);
        callbacks.clear();
        // Newest first, so a handshake or reader registered on top of the streams is stopped
        // before the streams under it are closed. An exception from one callback does not keep the
        // others from running.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            try {
                (*it)();
            } catch (...) {
            }
        }
    }
};

using RequestPtr = std::shared_ptr<HealthRequest>;

// The connection of one exchange: the loopback socket until TLS takes it over, then the TLS
// session. Released on a later turn of the loop, so that a stream is never destroyed inside
// one of its own event handlers.
struct ExchangeStreams {
    std::unique_ptr<net::TcpSocket> socket;
    std::unique_ptr<net::TlsSession> tls;

    // Can run several times for the same streams: from the request's callback, from the exchange
    // itself and again from the deleter. With neither member set it does nothing.
    void close() {
        try {
            if (tls) {
                tls->close();
            } else if (socket) {
                socket->close();
            }
        } catch (...) {
        }
    }

    // Create the streams through this function. std::make_shared takes no custom deleter, so
    // streams made with it would be destroyed on the spot.
    static std::shared_ptr<ExchangeStreams> make() {
        return std::shared_ptr<ExchangeStreams>(new ExchangeStreams(), [](ExchangeStreams* s) {
            s->close();
            // Inside the event loop the last holder may be a callback of these very streams,
            // so they go on the loop's next pass. Outside any loop (their owner going away at
            // shut-down) none of their callbacks runs, and a posted delete might never run.
            if (QThread::currentThread()->loopLevel() == 0) {
                delete s;
                return;
            }
            net::detail::postToLoop([s]() { delete s; });
        });
    }
};

// Per listener: the two requests and the listener's verdict.
struct ListenerRun {
    std::array<RequestPtr, 2> requests;
    std::array<bool, 2> finished{false, false};
    bool decided = false;
    async::Completer<bool> verdict;
};

}  // namespace

// Held by shared_ptr and passed into the coroutines, so a round can finish and store its result
// after the probe object is gone.
struct MacProxyHealthProbe::State {
    MacProxyHealthProbeOptions options;
    std::shared_ptr<Clock> clock;
    struct Round;
    std::shared_ptr<Round> running;
    std::optional<MacProxyHealthResult> lastResult;
    bool disposed = false;
};

struct MacProxyHealthProbe::State::Round {
    MacProxyHealthProbeOptions options;
    std::shared_ptr<Clock> clock;
    async::Completer<bool> done;
    // Ends the wait for a verdict early. `done`, in contrast, is what callers of run() wait on,
    // and it completes after the results are stored.
    async::Completer<bool> cancellation;
    std::vector<RequestPtr> requests;
    async::MonoTime started;
    async::Timer deadline;

    void cancel(const std::string& cause, MacProxyProbeOutcome outcome) {
        // The requests are closed before the cancellation completes. The other way round, the
        // round could wrap up first and record them as "round_finished" instead of with the cause
        // given here.
        for (auto& request : requests) request->close(cause, outcome);
        cancellation.complete(false);
    }
};

namespace {

using Round = MacProxyHealthProbe::State::Round;
using RoundPtr = std::shared_ptr<Round>;

// A connect, handshake or TLS step may not outlast the round; the round's own deadline closes
// the request first, so this limit only keeps a stray attempt from living on.
async::Duration stepLimit(const Round& round) {
    // With a total of 5 s, for example, a single step gets 6 s.
    return round.options.totalTimeout + std::chrono::seconds{1};
}

void throwIfClosed(const HealthRequest& request) {
    if (!request.open) throw MacProxyProbeCancelled();
}

// Carries one request from the loopback connection to the complete response, and throws on failure
// or when the request is closed. The pointers are taken by value, so the coroutine's frame keeps
// the round and the request alive across awaits. `settings` is a reference into that round and
// relies on it.
QCoro::Task<BoundedHttpResponse> liveExchange(RoundPtr round, RequestPtr request) {
    throwIfClosed(*request);
    const auto& settings = round->options.settings;
    const auto ip = net::IpAddress::parse(settings.listenerAddress);
    if (!ip) throw net::SocketError("invalid_argument");
    const net::SocketAddress listenerAddress{
        *ip, request->listener == MacProxyListener::http ? settings.httpListenerPort
                                                         : settings.socksListenerPort};

    // 1. The loopback connection; cancellable while it is pending.
    auto pending = std::make_shared<net::PendingConnection>(
        net::PendingConnection::start(listenerAddress, *round->clock, stepLimit(*round)));
    request->onCancel([pending]() { pending->cancel(); });
    auto socketTask = pending->socket();
    std::unique_ptr<net::TcpSocket> socket = co_await std::move(socketTask);
    // The connection may have succeeded just as the request was closed. No streams own the socket
    // yet, so it is closed by hand here.
    if (!request->open) {
        socket->close();
        throw MacProxyProbeCancelled();
    }
    auto streams = ExchangeStreams::make();
    streams->socket = std::move(socket);
    // From here on a close of the request reaches the connection in whichever form it has then,
    // plain socket or TLS session, because the callback shares the streams and not the socket.
    request->onCancel([streams]() { streams->close(); });

    // 2. The proxy handshake.
    std::weak_ptr<HealthRequest> weak = request;
    ProxyHandshakeHooks hooks;
    hooks.targetHost = request->host;
    hooks.targetPort = request->port;
    hooks.isOpen = [weak]() {
        auto r = weak.lock();
        return r && r->open;
    };
    hooks.onCancel = [weak](std::function<void()> callback) {
        if (auto r = weak.lock()) {
            r->onCancel(std::move(callback));
        } else {
            callback();
        }
    };
    hooks.connectStatus = [weak](int status) {
        if (auto r = weak.lock()) r->httpStatus = status;
    };
    // SOCKS has two reported phases on one connection. This hook moves from authentication to
    // connect, while the HTTP proxy stays in one phase throughout.
    hooks.socksConnectStarted = [weak]() {
        if (auto r = weak.lock()) r->enterPhase(MacProxyProbePhase::socksConnect);
    };
    request->enterPhase(request->listener == MacProxyListener::http
                            ? MacProxyProbePhase::httpConnect
                            : MacProxyProbePhase::socksAuth);
    const auto handshake = ProxyHandshake::start(
        *streams->socket,
        request->listener == MacProxyListener::http ? ProxyHandshakeKind::httpConnect
                                                    : ProxyHandshakeKind::socks5,
        std::move(hooks));
    auto tunnel = handshake->result();
    co_await tunnel;
    throwIfClosed(*request);

    // 3. TLS through the tunnel, the certificate checked for the target's host.
    request->enterPhase(MacProxyProbePhase::tlsHandshake);
    net::TlsOptions tlsOptions;
    tlsOptions.host = request->host;
    tlsOptions.alpn = "http/1.1";
    tlsOptions.extraCaPem = settings.extraCaPem;
    tlsOptions.extraCaPath = settings.extraCaPath;
    // The extra CA settings are given in addition to the system's trust store.
    tlsOptions.useDefaultTrustStore = true;
    // Moves the socket into the session and leaves streams->socket null, which is why close() asks
    // for the session first. The session is stored before the handshake is awaited, so a close
    // during the handshake finds it.
    streams->tls = std::make_unique<net::TlsSession>(std::move(streams->socket), tlsOptions);
    auto tlsTask = streams->tls->handshake(*round->clock, stepLimit(*round));
    co_await std::move(tlsTask);
    if (!request->open) {
        streams->close();
        throw MacProxyProbeCancelled();
    }

    // 4. One bounded GET.
    request->enterPhase(MacProxyProbePhase::httpHeaders);
    BoundedHttpRequestHooks readerHooks;
    readerHooks.uri = request->uri;
    readerHooks.isActive = [weak]() {
        auto r = weak.lock();
        return r && r->open;
    };
    readerHooks.onCancel = [weak](std::function<void()> callback) {
        if (auto r = weak.lock()) {
            r->onCancel(std::move(callback));
        } else {
            callback();
        }
    };
    readerHooks.statusAccepted = [weak](int status) {
        if (auto r = weak.lock()) r->httpStatus = status;
    };
    readerHooks.headersAccepted = [weak]() {
        if (auto r = weak.lock()) {
            r->enterPhase(MacProxyProbePhase::httpBody);
            // Zero means that headers arrived but no body yet. An empty value means that the
            // exchange did not get as far as the body.
            r->bodyBytes = 0;
        }
    };
    readerHooks.bodyProgress = [weak](std::int64_t bytes) {
        if (auto r = weak.lock()) r->bodyBytes = bytes;
    };
    // The reader and the handshake above are locals of the coroutine, which keeps them in its
    // frame while it waits for their results.
    const auto reader =
        BoundedHttpReader::start(*streams->tls, std::move(readerHooks), healthHttpFlavour());
    auto answer = reader->result();
    BoundedHttpResponse response = co_await answer;
    co_return response;
}

// Returns the cause of a rejection, or nothing if the answer is as expected. The primary target
// must answer 204 with no body, the fallback 200 with some body. Status is checked before length:
// a primary answer of 200 with 15 bytes is "unexpected_http_status", and a fallback answer of 200
// with 0 bytes is "unexpected_body".
std::optional<std::string> validationFailure(const HealthRequest& request,
                                             const BoundedHttpResponse& response) {
    if (response.bodyLength < 0 || response.bodyLength > BoundedHttpLimits::bodyBytes) {
        return "response_limit";
    }
    if (response.status != (request.primary ? 204 : 200)) return "unexpected_http_status";
    if (request.primary ? response.bodyLength != 0 : response.bodyLength == 0) {
        return "unexpected_body";
    }
    return std::nullopt;
}

// Runs one exchange, records its outcome and settles the listener's verdict if this request
// decides it. One success is enough for true; false needs both requests finished.
QCoro::Task<void> runRequest(RoundPtr round, std::shared_ptr<ListenerRun> run, int index) {
    const RequestPtr request = run->requests[static_cast<std::size_t>(index)];
    bool verdict = false;
    std::exception_ptr failure;
    try {
        auto exchange = liveExchange(round, request);
        const BoundedHttpResponse response = co_await std::move(exchange);
        request->enterPhase(MacProxyProbePhase::responseValidation);
        const auto invalid = validationFailure(*request, response);
        // A request closed during the exchange already carries the cause of that close, so a late
        // answer counts neither as success nor as failure.
        if (request->open) {
            if (!invalid) {
                request->record(MacProxyProbeOutcome::success, std::nullopt, std::nullopt,
                                response);
                verdict = true;
            } else {
                request->record(MacProxyProbeOutcome::failed, *invalid,
                                std::string("response_validation"), response);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An exception that follows a close is just the teardown being noticed, and is dropped. While
    // the request is still open, the exception is the real failure and gets classified.
    if (failure && request->open) {
        auto safe = safeFailure(failure);
        request->record(MacProxyProbeOutcome::failed, std::move(safe.cause),
                        std::move(safe.errorClass), std::nullopt, safe.osError,
                        std::move(safe.tlsReason));
    }
    // Runs the teardown callbacks, which closes the connection after a success too. It must follow
    // the records above, or the result would read as cancelled.
    request->close("round_finished");
    run->finished[static_cast<std::size_t>(index)] = true;
    if (!run->decided && (verdict || (run->finished[0] && run->finished[1]))) {
        // Decided before the closes: closing the sibling ends its exchange, whose coroutine
        // resumes inside the close and must not decide again. Closed before the verdict is
        // delivered: the verdict may end the round at once, and the sibling must be recorded
        // as stopped by this success, not by the round.
        run->decided = true;
        // With a false verdict both requests have been closed already, so this loop has an effect
        // only after a success.
        for (auto& r : run->requests) r->close(verdict ? "sibling_succeeded" : "round_finished");
        run->verdict.complete(verdict);
    }
}

RequestPtr makeRequest(const Round& round, MacProxyListener listener, bool primary) {
    auto request = std::make_shared<HealthRequest>();
    const auto& settings = round.options.settings;
    request->listener = listener;
    request->uri = primary ? settings.primaryUrl : settings.fallbackUrl;
    // Decided by comparing URLs, not by the parameter. If both settings hold the same URL, both
    // requests count as primary: each expects 204 and reports the primary target id.
    request->primary = request->uri == settings.primaryUrl;
    request->target = std::string(request->primary ? kMacProxyPrimaryTargetId
                                                   : kMacProxyFallbackTargetId);
    const QUrl url(QString::fromStdString(request->uri));
    // The fully encoded form is plain ASCII, with international names in punycode, which is what
    // goes to the proxy and into the TLS host name.
    request->host = url.host(QUrl::FullyEncoded).toStdString();
    // A URL without an explicit port gives 443.
    request->port = static_cast<std::uint16_t>(url.port(443));
    request->clock = round.clock;
    request->created = round.clock->now();
    return request;
}

async::Future<bool> startListener(const RoundPtr& round, MacProxyListener listener) {
    auto run = std::make_shared<ListenerRun>();
    run->requests[0] = makeRequest(*round, listener, true);
    run->requests[1] = makeRequest(*round, listener, false);
    // Added to the round before the coroutines are spawned, so that a cancel or deadline finds
    // them from the first step. The order here also fixes the order of the reported endpoints:
    // HTTP primary, HTTP fallback, then the same pair for SOCKS.
    round->requests.push_back(run->requests[0]);
    round->requests.push_back(run->requests[1]);
    auto verdict = run->verdict.future();
    async::spawn("mac_proxy_health_probe", runRequest(round, run, 0));
    async::spawn("mac_proxy_health_probe", runRequest(round, run, 1));
    return verdict;
}

QCoro::Task<bool> roundVerdict(RoundPtr round) {
    std::weak_ptr<Round> weak = round;
    // The round owns this timer, so the callback holds the round weakly; a shared pointer would
    // form a cycle.
    round->deadline = round->clock->singleShot(round->options.totalTimeout, [weak]() {
        if (auto r = weak.lock()) r->cancel("round_deadline", MacProxyProbeOutcome::deadline);
    });
    // The first of the combined listener verdicts and the round's cancellation decides.
    async::Completer<bool> first;
    round->cancellation.future().onComplete([first]() mutable { first.complete(false); });
    // If the round was cancelled before it got here, no listener is started and the result has no
    // endpoints.
    if (!first.isCompleted()) {
        const auto http = startListener(round, MacProxyListener::http);
        const auto socks = startListener(round, MacProxyListener::socks);
        const bool requireAll = round->options.requireAllListeners;
        // Attached to both verdicts and evaluated anew at each one. With requireAll, HTTP false
        // and SOCKS pending still waits, so SOCKS can finish with a result of its own; the answer
        // is then false. Without it, HTTP false and SOCKS pending also waits, and SOCKS true then
        // gives true, while a first true decides at once.
        auto combine = [http, socks, requireAll, first]() mutable {
            const bool httpDone = http.isCompleted();
            const bool socksDone = socks.isCompleted();
            const bool httpOk = httpDone && http.get();
            const bool socksOk = socksDone && socks.get();
            if (requireAll) {
                if (httpDone && socksDone) first.complete(httpOk && socksOk);
            } else if (httpOk || socksOk) {
                first.complete(true);
            } else if (httpDone && socksDone) {
                first.complete(false);
            }
        };
        http.onComplete(combine);
        socks.onComplete(combine);
    }
    auto decided = first.future();
    const bool verdict = co_await decided;
    co_return verdict;
}

}  // namespace

namespace {

// Takes a round from start to stored result. An exception on the way counts as a false verdict, so
// the steps after the wait still run and the awaiters still get an answer.
QCoro::Task<void> driveRound(std::shared_ptr<MacProxyHealthProbe::State> state, RoundPtr round) {
    bool verdict = false;
    try {
        auto task = roundVerdict(round);
        verdict = co_await std::move(task);
    } catch (...) {
        verdict = false;
    }
    round->deadline.cancel();
    // Closes whatever is still going, such as the other listener's requests after one success was
    // enough. Each request then has a result, so the list built below covers all that were
    // started.
    for (auto& request : round->requests) request->close("round_finished");
    MacProxyHealthResult result;
    result.durationMs = elapsedMs(*round->clock, round->started);
    for (const auto& request : round->requests) {
        if (request->result) result.endpoints.push_back(*request->result);
    }
    state->lastResult = std::move(result);
    // Cleared before the awaiters are told, so a run() made from then on starts a new round
    // instead of joining this finished one.
    if (state->running == round) state->running.reset();
    // Awaiters hear the verdict on a later turn of the loop, never inside the call (a cancel,
    // a socket event) that decided it.
    net::detail::postToLoop([round, verdict]() { round->done.complete(verdict); });
}

// Calls made during a round share it and its verdict. A new round copies the options and clock,
// and clears the last result so that an old one is not taken for its outcome. On a disposed probe
// the answer is false and the last result is cleared too.
QCoro::Task<bool> runProbe(std::shared_ptr<MacProxyHealthProbe::State> state) {
    if (state->disposed) {
        state->lastResult.reset();
        co_return false;
    }
    auto round = state->running;
    if (!round) {
        state->lastResult.reset();
        round = std::make_shared<Round>();
        round->options = state->options;
        round->clock = state->clock;
        round->started = state->clock->now();
        // Set before the round is spawned, because driveRound() compares against it when it ends
        // and cancel() finds the round through it.
        state->running = round;
        async::spawn("mac_proxy_health_probe", driveRound(state, round));
    }
    auto verdictFuture = round->done.future();
    const bool verdict = co_await verdictFuture;
    co_return verdict;
}

}  // namespace

MacProxyHealthProbe::MacProxyHealthProbe(MacProxyHealthProbeOptions options)
    : state_(std::make_shared<State>()) {
    // The timeout must be above zero and at most the maximum; the maximum itself is accepted.
    if (options.totalTimeout <= async::Duration::zero() ||
        options.totalTimeout > kMacProxyMaxProbeTimeout) {
        throw MacProxyProbeArgumentError("totalTimeout");
    }
    // Read before the options are moved on the next line. Without a clock in the options, the
    // system clock is used.
    state_->clock = options.clock ? options.clock : Clock::system();
    state_->options = std::move(options);
}

MacProxyHealthProbe::~MacProxyHealthProbe() { dispose(); }

QCoro::Task<bool> MacProxyHealthProbe::run() { return runProbe(state_); }

void MacProxyHealthProbe::cancel() {
    // The local copy keeps the round alive through the call, since closing its requests can resume
    // the coroutines that end it and clear `running`.
    if (auto round = state_->running) {
        round->cancel("session_cancelled", MacProxyProbeOutcome::cancelled);
    }
}

void MacProxyHealthProbe::dispose() {
    // Set before the cancel, so that a run() made while the round is being torn down gets false
    // and does not start another one.
    state_->disposed = true;
    cancel();
}

bool MacProxyHealthProbe::requireAllListeners() const {
    return state_->options.requireAllListeners;
}
async::Duration MacProxyHealthProbe::totalTimeout() const { return state_->options.totalTimeout; }
bool MacProxyHealthProbe::isDisposed() const { return state_->disposed; }
bool MacProxyHealthProbe::isRunning() const { return state_->running != nullptr; }
std::optional<MacProxyHealthResult> MacProxyHealthProbe::lastResult() const {
    return state_->lastResult;
}

const providers::Provider<MacProxyHealthSettings> macProxyHealthSettingsProvider{
    "macProxyHealthSettings", [](providers::Ref&) {
        // A copy of the built-in values in which the two URLs and the CA path are replaced. The
        // listener address and ports stay as built in.
        MacProxyHealthSettings settings = MacProxyHealthSettings::builtIn();
        const ConnectivityCheckEndpoints endpoints = ConnectivityCheckEndpoints::inUse();
        settings.primaryUrl = endpoints.primaryUrl;
        settings.fallbackUrl = endpoints.fallbackUrl;
        settings.extraCaPath = endpoints.trustedCaFile;
        return settings;
    }};

const providers::Provider<MacProxyHealthProbeFactory> macProxyHealthProbeFactoryProvider{
    "macProxyHealthProbeFactory", [](providers::Ref& ref) {
        const MacProxyHealthSettings settings = ref.watch(macProxyHealthSettingsProvider);
        // The lambda owns a copy of the settings, so each probe it makes uses the values from when
        // this provider was evaluated. Each call creates a separate probe with its own rounds.
        return MacProxyHealthProbeFactory([settings]() {
            MacProxyHealthProbeOptions options;
            options.settings = settings;
            return std::make_shared<MacProxyHealthProbe>(std::move(options));
        });
    }};

const providers::Provider<MacProxyHealthProbeFactory> macProxyConnectedHealthProbeFactoryProvider{
    "macProxyConnectedHealthProbeFactory", [](providers::Ref& ref) {
        const MacProxyHealthSettings settings = ref.watch(macProxyHealthSettingsProvider);
        return MacProxyHealthProbeFactory([settings]() {
            MacProxyHealthProbeOptions options;
            // One working listener is enough for this variant, so its round can end as soon as the
            // first of them succeeds.
            options.requireAllListeners = false;
            options.totalTimeout = kMacProxyConnectedProbeTimeout;
            options.settings = settings;
            return std::make_shared<MacProxyHealthProbe>(std::move(options));
        });
    }};

}  // namespace zorv::vpn
