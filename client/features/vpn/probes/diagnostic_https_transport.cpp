#include "client/features/vpn/probes/diagnostic_https_transport.h"

#include <QThread>
#include <QUrl>

#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "platform/net/loop_post.h"
#include "platform/net/tls_session.h"

namespace zorv::vpn {

namespace {

// The sockets of one exchange: the probe's TCP socket until the TLS session takes it over,
// then the session (which owns the socket under it). Kept alive by the closing callbacks the
// request holds, and released on a later turn of the loop so that a stream is never destroyed
// inside one of its own event handlers.
struct TransportStreams {
    std::unique_ptr<net::RawStream> socket;
    std::unique_ptr<net::TlsSession> tls;
    std::shared_ptr<async::Clock> clock;

    // Closing the session also closes the socket it owns.
    void closeSocket() noexcept {
        closeDiagnosticRawSocket(tls ? static_cast<net::RawStream*>(tls.get()) : socket.get());
    }
    void closeTls() noexcept { closeDiagnosticRawSocket(tls.get()); }

    static std::shared_ptr<TransportStreams> make() {
        return std::shared_ptr<TransportStreams>(new TransportStreams(), [](TransportStreams* s) {
            s->closeSocket();
            // Outside any loop (shut-down) none of their callbacks runs again, and a posted
            // delete might never run.
            if (QThread::currentThread()->loopLevel() == 0) {
                delete s;
                return;
            }
            net::detail::postToLoop([s]() { delete s; });
        });
    }
};

using RequestPtr = std::shared_ptr<DiagnosticHttpsTransportRequest>;

BoundedHttpFlavour diagnosticHttpFlavour() {
    return BoundedHttpFlavour{
        "diagnostic_", true,
        []() { return std::make_exception_ptr(DiagnosticHttpsTransportCancelled()); }};
}

std::string schemeOf(const std::string& uri) {
    const auto colon = uri.find(':');
    return colon == std::string::npos ? std::string() : uri.substr(0, colon);
}

// The diagnostic reader over `stream` (kept alive by the caller until the result is in).
QCoro::Task<DiagnosticHttpsTransportResponse> readDiagnosticResponse(RequestPtr request,
                                                                     net::RawStream& stream) {
    std::weak_ptr<DiagnosticHttpsTransportRequest> weak = request;
    BoundedHttpRequestHooks hooks;
    hooks.uri = request->uri();
    hooks.isActive = [weak]() {
        auto r = weak.lock();
        return r && r->isActive();
    };
    hooks.onCancel = [weak](std::function<void()> callback) {
        if (auto r = weak.lock()) {
            r->onCancel(std::move(callback));
        } else {
            callback();
        }
    };
    hooks.headersStarted = [weak]() {
        if (auto r = weak.lock()) r->phase("headers", "started");
    };
    hooks.headersAccepted = [weak]() {
        if (auto r = weak.lock()) {
            r->phase("headers", "completed");
            r->phase("body", "started");
        }
    };
    hooks.bodyCompleted = [weak]() {
        if (auto r = weak.lock()) r->phase("body", "completed");
    };
    const auto reader = BoundedHttpReader::start(stream, std::move(hooks), diagnosticHttpFlavour());
    auto result = reader->result();
    BoundedHttpResponse response = co_await result;
    co_return DiagnosticHttpsTransportResponse{response.status, std::move(response.body)};
}

}  // namespace

void closeDiagnosticRawSocket(net::RawStream* stream) noexcept {
    if (!stream) return;
    try {
        stream->close();
    } catch (...) {
    }
}

QCoro::Task<DiagnosticHttpsTransportResponse> exchangeDiagnosticHttpsTransport(
    RequestPtr request, std::unique_ptr<net::RawStream> socket,
    std::optional<async::Subscription> subscription, DiagnosticHttpsTransportOptions options) {
    auto streams = TransportStreams::make();
    streams->socket = std::move(socket);
    streams->clock = options.clock ? options.clock : async::Clock::system();
    request->onCancel([streams]() { streams->closeSocket(); });
    if (!request->isActive()) {
        if (subscription) subscription->cancel();
        throw DiagnosticHttpsTransportCancelled();
    }
    request->phase("tls", "started");
    if (!request->isActive()) throw DiagnosticHttpsTransportCancelled();

    const QUrl url(QString::fromStdString(request->uri()));
    net::TlsOptions tlsOptions;
    tlsOptions.host = url.host(QUrl::FullyEncoded).toStdString();
    tlsOptions.alpn = "http/1.1";
    tlsOptions.extraCaPem = options.extraCaPem;
    tlsOptions.extraCaPath = options.extraCaPath;
    tlsOptions.useDefaultTrustStore = true;
    // The session subscribes to the socket itself, which silences the handed-over
    // subscription without dropping anything that waits on the socket.
    streams->tls = std::make_unique<net::TlsSession>(std::move(streams->socket), tlsOptions);
    if (subscription) subscription->cancel();
    auto handshake = streams->tls->handshake(*streams->clock, options.handshakeLimit);
    co_await std::move(handshake);
    // A session that arrives for a request that ended meanwhile is not used.
    if (!request->isActive()) streams->closeTls();
    request->onCancel([streams]() { streams->closeTls(); });
    if (!request->isActive()) throw DiagnosticHttpsTransportCancelled();

    request->phase("tls", "completed");
    auto exchange = readDiagnosticResponse(request, *streams->tls);
    DiagnosticHttpsTransportResponse response = co_await std::move(exchange);
    co_return response;
}

QCoro::Task<DiagnosticHttpsTransportResponse> exchangeDiagnosticHttpTransport(
    RequestPtr request, std::unique_ptr<net::RawStream> socket) {
    auto streams = TransportStreams::make();
    streams->socket = std::move(socket);
    request->onCancel([streams]() { streams->closeSocket(); });
    if (!request->isActive()) throw DiagnosticHttpsTransportCancelled();
    if (schemeOf(request->uri()) != "http") throw ProbeFormatError("diagnostic_http_scheme");
    auto exchange = readDiagnosticResponse(request, *streams->socket);
    DiagnosticHttpsTransportResponse response = co_await std::move(exchange);
    co_return response;
}

}  // namespace zorv::vpn
