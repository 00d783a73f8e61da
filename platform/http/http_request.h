#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/async/clock.h"
#include "platform/http/http_cancel_token.h"
#include "platform/http/http_headers.h"

namespace zorv::http {

// Where to open the connection instead of resolving the URL's host: an IPv4 or IPv6 literal
// (no brackets) and optionally a port (the URL's port when absent). The Host header, the TLS
// server name and the certificate check still use the URL's host name.
struct ConnectTarget {
    std::string address;
    std::optional<int> port;
};

// One HTTP/1.1 request. Unset limits take the client's defaults (HttpClientOptions).
struct HttpRequest {
    std::string method = "GET";  // upper-case token: GET, POST, PUT, DELETE, PATCH, HEAD, ...
    std::string url;             // absolute "http://" or "https://" URL
    HttpHeaders headers;  // sent after the client's default headers, replacing same-named ones
    std::optional<std::string> body;

    std::optional<async::Duration> connectTimeout;  // TCP connect plus TLS handshake
    std::optional<async::Duration> totalTimeout;    // from the start to the last body byte
    std::optional<async::Duration> idleTimeout;     // longest silence once connected
    std::optional<std::size_t> maxBodyBytes;        // body byte cap (also for streamed bodies)

    std::optional<ConnectTarget> connectTo;
    // false: open a fresh connection and close it after this request.
    bool persistentConnection = true;
    // Cancelling it aborts the request with the "cancelled" code.
    std::optional<CancelToken> cancelToken;

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url);

    HttpRequest& setHeader(std::string_view name, std::string value);
    // Compact JSON (keys in their order) with Content-Type "application/json". Throws
    // nlohmann::json::type_error for a text that is not valid UTF-8.
    HttpRequest& setJsonBody(const nlohmann::ordered_json& json);
    HttpRequest& setTextBody(std::string text,
                             std::string contentType = "text/plain; charset=utf-8");
};

}  // namespace zorv::http
