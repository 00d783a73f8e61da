#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::testing {

using HttpTestHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the test server read it.
struct HttpTestRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    HttpTestHeaders headers;
    std::string body;
    std::string serverName;  // SNI of the TLS connection; empty for plain HTTP or no SNI
    int connection = 0;      // 1-based number of the TCP connection that carried it

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// What the server does with a request to one path.
struct HttpTestRoute {
    enum class Action {
        Respond,             // status line, headers, body (shaped by the fields below)
        Silent,              // reads the request and never answers; waits for the client to go
        CloseWithoutAnswer,  // closes the connection right after reading the request
        Reset,               // closes with an RST (the client sees ECONNRESET)
    };
    Action action = Action::Respond;
    int status = 200;
    HttpTestHeaders headers;
    std::string body;
    bool chunked = false;  // Transfer-Encoding: chunked, chunkBytes per chunk
    std::size_t chunkBytes = 1024;
    bool endless = false;  // a chunked body that never ends (until the client goes away)
    // Waits this long before answering (ends early when the client goes away).
    std::chrono::milliseconds delayBeforeHeaders{0};
    // Sends only this many body bytes, then waits for releaseHeld() (or for the client to go).
    std::optional<std::size_t> holdAfterBodyBytes;

    static HttpTestRoute respond(int status, std::string body, HttpTestHeaders headers = {});
    static HttpTestRoute json(int status, std::string json);
    static HttpTestRoute redirect(int status, std::string location);
    static HttpTestRoute ofAction(Action action);
};

// A loopback HTTP/1.1 server on threads of its own, plain or TLS with the certificates of
// test_ca.h. Keeps connections alive unless the client asks otherwise. Paths without a route
// answer 404. Records every request and every TLS server name it is offered.
class HttpsTestServer {
public:
    enum class Tls {
        None,        // plain HTTP
        Trusted,     // certificate signed by the test CA (names localhost, 127.0.0.1, ::1)
        SelfSigned,  // self-signed certificate for the same names, trusted by nobody
    };

    explicit HttpsTestServer(Tls tls = Tls::Trusted, std::string bindAddress = "127.0.0.1");
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const;
    // "https://" (or "http://") + host + ":" + port + path; host defaults to the bind address.
    std::string url(std::string_view path, std::string_view host = {}) const;

    void setRoute(std::string path, HttpTestRoute route);
    // Lets every held body (holdAfterBodyBytes) go on, now and later.
    void releaseHeld();

    std::vector<HttpTestRequest> requests() const;
    std::size_t requestCount() const;
    std::size_t connectionCount() const;
    // TCP connections that have ended (closed by the client, by the route or by the server).
    std::size_t closedConnectionCount() const;
    // Server names of every TLS ClientHello in arrival order ("" when the client sent none),
    // also for handshakes that then failed.
    std::vector<std::string> serverNames() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::testing
