#pragma once

// One bounded HTTP(S) exchange over a TCP connection that a diagnostic probe opened itself, so
// that the probe knows and controls the exact socket that carries its measurement (its local
// port, its route, when it is closed). HTTPS runs our own TLS session over that socket; the
// response is read by the bounded reader with the "diagnostic_" codes.
//
// Ownership: the probe hands its connected socket over. The transport never closes it on
// success; it registers the closing of the socket (and of the TLS session) with the request,
// and the probe runs those callbacks when it ends or cancels the request. On failure and
// cancellation the reader closes the stream it was reading.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/net/raw_stream.h"

namespace zorv::vpn {

// The request stopped being active before the exchange ended; carries no data.
class DiagnosticHttpsTransportCancelled : public CodedError {
public:
    DiagnosticHttpsTransportCancelled() : CodedError("diagnostic_transport_cancelled") {}
};

struct DiagnosticHttpsTransportResponse {
    int statusCode = 0;  // 200 to 599
    QByteArray body;     // at most 65,536 bytes
};

// What a probe's request offers the transport. Implementations keep their own state; every
// call comes from the event loop.
class DiagnosticHttpsTransportRequest {
public:
    virtual ~DiagnosticHttpsTransportRequest() = default;

    // The target: "https" or "http", host (name or numeric address; also the TLS server name
    // and the Host header), port, path and query.
    virtual std::string uri() const = 0;
    // True while the exchange may go on; once false it stays false.
    virtual bool isActive() const = 0;
    // Runs `callback` once when the request stops being active (at once when it already is
    // not). An implementation keeps a bounded number of callbacks; one over it runs at once
    // (and may make the registration fail with DiagnosticHttpsTransportCancelled).
    virtual void onCancel(std::function<void()> callback) = 0;
    // Progress: status "started" or "completed". The transport reports "tls", "headers" and
    // "body".
    virtual void phase(const std::string& name, const std::string& status) = 0;
};

struct DiagnosticHttpsTransportOptions {
    // Times the TLS handshake's safety limit; the probe's own budgets end the exchange
    // earlier through the request. Defaults to the system clock.
    std::shared_ptr<async::Clock> clock;
    // A handshake still pending after this long fails (the probes' budgets are far shorter).
    async::Duration handshakeLimit = std::chrono::seconds{60};
    // Certificates trusted besides the system's default store (a test authority); empty in
    // production.
    std::string extraCaPem;
    std::string extraCaPath;
};

// Secures `socket` with TLS for the URI's host (ALPN exactly "http/1.1", default trust store,
// no exception for a certificate that fails verification) and runs the bounded exchange over
// it. `subscription` is an existing subscription to the socket's events that a caller who
// already read from the socket hands over: the TLS session takes the socket's events over
// from it, so nothing that waits on the socket is lost; it is cancelled when the request is
// already inactive.
//
// Fails with DiagnosticHttpsTransportCancelled (the request is or becomes inactive), the TLS
// layer's handshake, certificate or socket error, or the reader's "diagnostic_*" format errors
// and socket errors. Reports "tls" started/completed, then the reader's phases.
QCoro::Task<DiagnosticHttpsTransportResponse> exchangeDiagnosticHttpsTransport(
    std::shared_ptr<DiagnosticHttpsTransportRequest> request,
    std::unique_ptr<net::RawStream> socket,
    std::optional<async::Subscription> subscription = std::nullopt,
    DiagnosticHttpsTransportOptions options = {});

// The plain variant: the URI's scheme must be exactly "http", otherwise ProbeFormatError
// "diagnostic_http_scheme" before anything is written.
QCoro::Task<DiagnosticHttpsTransportResponse> exchangeDiagnosticHttpTransport(
    std::shared_ptr<DiagnosticHttpsTransportRequest> request,
    std::unique_ptr<net::RawStream> socket);

// Closes a socket or TLS session, ignoring any failure.
void closeDiagnosticRawSocket(net::RawStream* stream) noexcept;

}  // namespace zorv::vpn
