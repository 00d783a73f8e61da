#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::host::account {

// Bounds of one request read from a connection.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;  // request line and headers
inline constexpr std::size_t kMaxHeaderCount = 64;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// One HTTP/1.1 request as read from the wire.
struct WireRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keepAlive = true;

    // Value of the first header called `name` (ASCII case-insensitive); std::nullopt when
    // absent. Authorization, Content-Type and Expect never come twice (the reader refuses it).
    std::optional<std::string> header(std::string_view name) const;
};

// Why bytes could not be read as a request: the status and fixed body of the reply, after
// which the connection is closed.
struct ReadFailure {
    int status;
    std::string code;
};

// Reads HTTP/1.1 requests from the bytes of one connection, as they arrive. Strict: CRLF line
// ends, one space between the parts of the request line, no folded headers, no transfer
// codings, one Content-Length, Authorization, Content-Type and Expect at most. Failure codes
// (status): "malformed_request" (400), "headers_too_large" (431), "body_too_large" (413),
// "unsupported_transfer_encoding" (501).
class RequestReader {
public:
    // Takes the next bytes of the connection.
    void append(std::string_view bytes);

    // The next complete request, std::nullopt while more bytes are needed, or the failure.
    // After a failure every call gives the same failure.
    std::optional<WireRequest> take();
    const std::optional<ReadFailure>& failure() const { return failure_; }

    // True once, when the head of the pending request asked for "100-continue" and its body
    // has not arrived: the caller then sends an interim 100 reply.
    bool takeContinueRequest();

private:
    void fail(int status, const char* code);
    bool parseHead(std::string_view head);

    std::string buffer_;
    std::optional<WireRequest> pending_;  // head read, body awaited
    std::size_t pendingBodyBytes_ = 0;
    bool continueAsked_ = false;
    std::optional<ReadFailure> failure_;
};

}  // namespace zorv::host::account
