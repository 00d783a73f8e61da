#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/http/http_error.h"
#include "platform/http/http_request.h"
#include "platform/http/http_response.h"

namespace zorv::http {

// Defaults of a client; every request may override the limits.
inline constexpr async::Duration kDefaultConnectTimeout = std::chrono::seconds{10};
inline constexpr async::Duration kDefaultIdleTimeout = std::chrono::seconds{30};
inline constexpr std::size_t kDefaultMaxBodyBytes = 8 * 1024 * 1024;

struct HttpClientOptions {
    // Clock of the total and idle limits (the system clock when null). The connect limit is
    // always real time, since the connection is made by the operating system.
    std::shared_ptr<async::Clock> clock;
    async::Duration connectTimeout = kDefaultConnectTimeout;
    std::optional<async::Duration> totalTimeout;
    std::optional<async::Duration> idleTimeout = kDefaultIdleTimeout;
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Sent with every request (a request's own header of the same name wins).
    HttpHeaders defaultHeaders;
    // How long a kept connection may sit unused and still be reused (curl's default when unset).
    std::optional<std::chrono::seconds> keptConnectionMaxIdle;
    // PEM file of the certificate authorities to trust instead of the system store (tests use
    // a private CA). Empty: the system trust store. Verification is always on.
    std::string trustedCaFile;
};

// The body of a response that is read as it arrives.
class HttpResponseStream {
public:
    virtual ~HttpResponseStream() = default;

    virtual const HttpResponseHead& head() const = 0;
    // Completes with the bytes received since the last call (never empty), or std::nullopt at
    // the end of the body. Fails with the request's HttpError: "body_too_large" once the
    // request's byte cap is passed, "receive_timeout", "connection_error", "cancelled" after
    // cancel() (bytes not yet read are dropped). One call at a time.
    virtual QCoro::Task<std::optional<std::string>> next() = 0;
    // Aborts the transfer. Destroying the stream before the end of the body does the same.
    virtual void cancel() = 0;
};

// The HTTP/1.1 client of the app. No proxy is ever used (proxy environment variables are
// ignored), redirects are not followed, TLS verification is always on. Runs on the event loop;
// no call blocks.
//
// Failures are HttpError (a CodedError whose code says the kind, see HttpErrorKind).
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Completes with the whole response, whatever its status (see ensureSuccess). Fails with
    // connect_timeout, receive_timeout, bad_certificate, tls_error, connection_error (with
    // osErrno), protocol_error, body_too_large, cancelled, invalid_request, client_closed.
    virtual QCoro::Task<HttpResponse> send(HttpRequest request) = 0;

    // Completes when the response head has arrived; the body is then read from the stream.
    // Fails like send() up to the head.
    virtual QCoro::Task<std::shared_ptr<HttpResponseStream>> open(HttpRequest request) = 0;

    // Aborts every request in flight at once ("cancelled") and drops kept connections. Later
    // requests fail with "client_closed". Destroying the client does the same.
    virtual void close() = 0;
};

// The production client (libcurl driven by the Qt event loop).
std::shared_ptr<HttpClient> createHttpClient(HttpClientOptions options = {});

}  // namespace zorv::http
