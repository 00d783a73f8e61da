#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/demo_servers/loopback_listener.h"

namespace zorv::demo {

// Paths and answers of the connection checks, as the public check endpoints give them.
inline constexpr const char* kCheckPrimaryPath = "/generate_204";
inline constexpr const char* kCheckFallbackPath = "/cdn-cgi/trace";
// The name the DNS steps of the checks ask for when pointed here.
inline constexpr const char* kCheckDnsName = "localhost";

// An HTTPS/1.1 server on 127.0.0.1 (a free port) that answers the client's connection checks
// as the public endpoints do: "GET /generate_204" gives 204 with no body, "GET /cdn-cgi/trace"
// 200 with a short "key=value" text, anything else 404. Every answer closes the connection.
// Its certificate must be valid for "localhost" and 127.0.0.1 (ServiceCertificates makes such
// one). Each connection has a thread of its own, limited to a few seconds; the destructor ends
// them all.
class CheckServer {
public:
    // Fails with DemoServerError when the certificate, the key or the listener is unusable.
    CheckServer(const std::string& certificateFile, const std::string& keyFile);
    ~CheckServer();
    CheckServer(const CheckServer&) = delete;
    CheckServer& operator=(const CheckServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "https://localhost:<port>/generate_204": by name, as the public primary is.
    std::string primaryUrl() const;
    // "https://127.0.0.1:<port>/cdn-cgi/trace": by address, as the public fallback is.
    std::string fallbackUrl() const;
    // Checks answered with 204 or 200 so far.
    std::size_t checksAnswered() const { return answered_.load(); }

private:
    struct Connection;
    void acceptLoop();
    void serve(const std::shared_ptr<Connection>& connection);

    struct TlsContext;
    std::unique_ptr<TlsContext> tls_;
    LoopbackListener listener_;
    std::atomic<std::size_t> answered_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::thread acceptThread_;
};

}  // namespace zorv::demo
