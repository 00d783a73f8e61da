#pragma once

#include <optional>
#include <string_view>

#include "platform/async/coded_error.h"
#include "platform/http/http_response.h"

namespace zorv::http {

// The kind of a failed request. Each kind has one fixed snake_case code (httpErrorCode), which
// is also the message of the HttpError that carries it.
enum class HttpErrorKind {
    ConnectTimeout,  // "connect_timeout": no connection (TCP and TLS) within the connect limit
    ReceiveTimeout,  // "receive_timeout": the total or idle limit passed after connecting
    BadCertificate,  // "bad_certificate": the server certificate failed verification or the host
                     // name check
    TlsError,  // "tls_error": the TLS handshake failed for another reason (alert, wrong protocol)
    BadResponse,      // "bad_response": a status outside 200-299, raised by ensureSuccess()
    Cancelled,        // "cancelled": cancel token, stream cancel, or the client was closed
    ConnectionError,  // "connection_error": refused, reset, closed early, name not resolved
    ProtocolError,    // "protocol_error": the server's bytes are not a valid HTTP/1.1 response
    BodyTooLarge,     // "body_too_large": the body went over the request's byte cap
    InvalidRequest,   // "invalid_request": a malformed URL, method, header or connect target
    ClientClosed,     // "client_closed": the request was made after close()
    Unknown,          // "unknown_error": anything else
};

std::string_view httpErrorCode(HttpErrorKind kind);

// What is known about a failed request besides its kind. No free text of the server, of the
// TLS library or of the operating system is kept.
struct HttpErrorDetails {
    // errno of the failing socket call when there was one (111 for a refused connection), else 0.
    int osErrno = 0;
    // Reason number of the TLS library's error (OpenSSL's ERR_GET_REASON, e.g.
    // SSL_R_WRONG_VERSION_NUMBER) when the TLS layer reported one, else 0.
    int tlsReason = 0;
    // For BadCertificate: the certificate check's result (OpenSSL's X509_V_ERR_* number) when
    // the TLS library reported one.
    std::optional<long> verifyResult;
    HttpTiming timing;
    // For BadResponse: the response, its body cut to kMaxErrorBodyBytes.
    std::optional<HttpResponse> response;
};

class HttpError : public CodedError {
public:
    // Bytes of a response body kept in a BadResponse error.
    static constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

    explicit HttpError(HttpErrorKind kind, HttpErrorDetails details = {});

    HttpErrorKind kind() const { return kind_; }
    int osErrno() const { return details_.osErrno; }
    int tlsReason() const { return details_.tlsReason; }
    std::optional<long> verifyResult() const { return details_.verifyResult; }
    const HttpTiming& timing() const { return details_.timing; }
    const std::optional<HttpResponse>& response() const { return details_.response; }
    std::optional<int> status() const;

private:
    HttpErrorKind kind_;
    HttpErrorDetails details_;
};

// Passes a 2xx response through; any other status throws HttpError(BadResponse) carrying the
// status, headers and (bounded) body, for callers that treat non-2xx as failures.
HttpResponse ensureSuccess(HttpResponse response);

}  // namespace zorv::http
