#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http/http_headers.h"

namespace zorv::http {

// Facts about the connection that carried a request, for diagnostics (which phase failed, which
// address was used). Durations count from the start of the request.
struct HttpTiming {
    // A TCP connection to primaryIp was up (also when the TLS handshake then failed).
    bool tcpConnected = false;
    // The TLS handshake finished (always false for plain HTTP).
    bool tlsConnected = false;
    // When they were reached, if the transport measured it (zero for a reused connection and
    // for a connection whose TLS handshake failed).
    std::chrono::microseconds tcpConnectTime{0};
    std::chrono::microseconds tlsConnectTime{0};
    // Address and port the request actually talked to (empty / 0 when no connection was made).
    std::string primaryIp;
    int primaryPort = 0;
    int localPort = 0;
    // The request went over a connection kept from an earlier request.
    bool reusedConnection = false;
};

// Status line and header block of the final response (interim 1xx responses are skipped).
struct HttpResponseHead {
    int status = 0;
    HttpHeaders headers;
    HttpTiming timing;

    std::optional<std::string> header(std::string_view name) const {
        return findHeader(headers, name);
    }
    bool isSuccess() const { return status >= 200 && status <= 299; }
    bool isRedirect() const { return status >= 300 && status <= 399; }
};

// A whole response. Redirects are never followed, so a 3xx is a response like any other.
struct HttpResponse : HttpResponseHead {
    std::string body;
};

}  // namespace zorv::http
