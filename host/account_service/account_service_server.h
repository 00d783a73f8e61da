#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zorv::host::account {

class AccountService;
class ServiceCertificates;

// Limits of one connection.
inline constexpr std::chrono::seconds kHandshakeLimit{10};   // TCP accept to TLS ready
inline constexpr std::chrono::seconds kRequestLimit{30};     // wait for one whole request
inline constexpr std::chrono::minutes kSilentHoldLimit{10};  // a deliberately silent socket
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxRequestsPerConnection = 100;

// Switches of one endpoint: how it fails as a whole.
struct EndpointFaults {
    enum class Silence {
        None,
        // Accepts TCP connections and never starts TLS: a client's connect limit runs out.
        BeforeHandshake,
        // Completes TLS, reads the request and never answers: the receive limit runs out.
        AfterRequest,
    };
    Silence silence = Silence::None;
    // Every request answers this status (500-599) with the body "server_error".
    std::optional<int> serverErrorStatus;
};

// One HTTPS endpoint of the account service stand-in: an HTTP/1.1 listener (QTcpServer with
// QSslSocket, keep-alive) on a loopback address, carrying the requests to an AccountService.
// Lives on the thread that creates it, whose Qt event loop must run (runTask in tests,
// QCoreApplication::exec in the demo). Nothing it reads is logged.
class AccountServiceServer {
public:
    // Listens on `bindAddress` (an IP literal) and `port` (0: a free port). Fails with
    // CodedError "account_service_tls_unavailable" (no TLS backend),
    // "account_service_bad_address" or "account_service_listen_failed".
    AccountServiceServer(std::shared_ptr<AccountService> service,
                         const ServiceCertificates& certificates,
                         std::string bindAddress = "127.0.0.1", int port = 0);
    ~AccountServiceServer();
    AccountServiceServer(const AccountServiceServer&) = delete;
    AccountServiceServer& operator=(const AccountServiceServer&) = delete;

    int port() const;
    // "https://127.0.0.1:<port>" or "https://[::1]:<port>".
    std::string baseUrl() const;
    // The same endpoint under the name "localhost" (which the certificate also carries).
    std::string localhostUrl() const;

    // Applies to connections accepted and requests read from now on.
    void setFaults(EndpointFaults faults);
    const EndpointFaults& faults() const;

    // Connections currently open (a client that gave up shows here once its close arrived).
    std::size_t openConnectionCount() const;

    // Stops listening (new connections are refused) and drops every open connection.
    void close();

private:
    class Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace zorv::host::account
