#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace zorv::testing {

// Blocking I/O on one accepted connection (plain TCP, or TLS after a completed handshake),
// handed to a per-connection handler on the connection's own thread.
class TestConnection {
public:
    TestConnection(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

    // Up to maxBytes; empty at the end of the peer's data, on a failure or when the server
    // stops.
    std::string read(std::size_t maxBytes);
    // Exactly `count` bytes, or fewer when the data ends first.
    std::string readExactly(std::size_t count);
    // Reads and drops everything until the peer's data ends.
    void drain();
    // Writes every byte; false on a failure.
    bool write(std::string_view bytes);
    // TLS: sends close_notify; then ends the TCP stream's sending side.
    void shutdownWrite();
    // The server name (SNI) and ALPN protocol of a TLS connection; empty otherwise.
    std::string serverName() const;
    std::string alpnProtocol() const;
    int fd() const { return fd_; }

private:
    int fd_;
    ssl_st* ssl_;
};

struct TestServerOptions {
    enum class Tls {
        none,       // plain TCP
        trusted,    // the certificate signed by the test CA (localhost, 127.0.0.1, ::1)
        untrusted,  // the self-signed certificate, chained to nothing
    };
    Tls tls = Tls::none;
    // Protocols the server accepts through ALPN, in its order of preference; with none it
    // does not answer ALPN.
    std::vector<std::string> alpn;
    // "127.0.0.1" or "::1".
    std::string bindAddress = "127.0.0.1";
};

// A loopback test server on a free port, running on its own threads (one accepting, one per
// connection). Stops and joins everything when destroyed; a blocked handler is woken by
// shutting its socket down.
class TlsTestServer {
public:
    using Handler = std::function<void(TestConnection&)>;

    enum class Behaviour {
        echo,         // (after TLS) sends back everything, until the peer's data ends
        silent,       // accepts, never reads nor answers (no TLS handshake), until the peer leaves
        closeAtOnce,  // closes right after accepting (no TLS handshake)
        sendFixed,    // (after TLS) sends the fixed bytes, ends its side, drains, closes
    };

    TlsTestServer(TestServerOptions options, Behaviour behaviour, std::string fixedBytes = {});
    // Runs `handler` for each connection (after the TLS handshake in TLS modes).
    TlsTestServer(TestServerOptions options, Handler handler);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return options_.bindAddress; }
    int acceptedCount() const { return accepted_.load(); }
    int handshakeCount() const { return handshakes_.load(); }
    // The server names (SNI) of completed TLS handshakes, in order; empty entries for none.
    std::vector<std::string> serverNames() const;

private:
    struct Connection {
        int fd;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void start();
    void acceptLoop();
    void serve(int fd);

    TestServerOptions options_;
    Behaviour behaviour_ = Behaviour::echo;
    std::string fixedBytes_;
    Handler handler_;
    ssl_ctx_st* ctx_ = nullptr;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::set<int> openFds_;
    std::vector<std::string> serverNames_;
};

}  // namespace zorv::testing
