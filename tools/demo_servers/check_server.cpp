/*
 * Answers HTTPS GET requests for two check paths on a loopback listener and counts the check
 * answers sent in full. The constructor loads the TLS context and then starts the accept thread,
 * which gives each connection its own thread. That thread reads one request head, picks the answer
 * by path and marks its connection done. The accept thread joins done threads when a further
 * connection arrives, and the destructor joins the rest. The connection list is guarded by a
 * mutex, while the done flags and the answer count are atomics.
 */
#include "tools/demo_servers/check_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "tools/demo_servers/server_process.h"

namespace zorv::demo {

namespace {

// A request head longer than this is answered at once (with 404): no check sends one.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Limit of each read and write of a connection: a check finishes in far less.
constexpr int kIoLimitSeconds = 5;

constexpr const char* kTraceBody =
    "fl=zorv-demo\nh=127.0.0.1\nip=127.0.0.1\nvisit_scheme=https\nhttp=http/1.1\n"
    "loc=ZZ\nwarp=off\ngateway=off\n";

// Cuts the path out of the request line: "GET /a?x=1 HTTP/1.1" has spaces at 3 and 10, which gives
// "/a?x=1" and then "/a". A method other than GET gives an empty target, and a line without a
// second space is taken to its end.
std::string requestTarget(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t first = line.find(' ');
    if (first == std::string::npos || line.substr(0, first) != "GET") return {};
    const std::size_t second = line.find(' ', first + 1);
    std::string target = line.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::size_t query = target.find('?');
    return target.substr(0, query);
}

// Content-Length counts the body's bytes, so "not found\n" gives 10. An empty body gets no
// Content-Type.
std::string response(int status, const char* reason, const std::string& body) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!body.empty()) text += "Content-Type: text/plain\r\n";
    text += "Content-Length: " + std::to_string(body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    return text;
}

}  // namespace

// Frees the context even when the constructor throws, because ~CheckServer does not run then but
// the members built so far are destroyed.
struct CheckServer::TlsContext {
    SSL_CTX* ctx = nullptr;
    ~TlsContext() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

// The socket stays open until the thread is joined, so that no other socket can take its
// number while the destructor may still shut it down.
struct CheckServer::Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    ~Connection() {
        if (fd >= 0) close(fd);
    }
};

CheckServer::CheckServer(const std::string& certificateFile, const std::string& keyFile)
    : tls_(std::make_unique<TlsContext>()), listener_("check server") {
    // A client that leaves mid-answer must not end the process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_->ctx) != 1) {
        ERR_clear_error();
        throw DemoServerError("check server: the certificate or its key cannot be used");
    }
    // Started last, so the context is complete before a connection thread can read it.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

CheckServer::~CheckServer() {
    listener_.wake();
    // Joined before the list is taken, so no connection can be added after the swap.
    acceptThread_.join();
    std::vector<std::shared_ptr<Connection>> connections;
    {
        const std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // A connection still reading or writing ends at once.
    for (const auto& connection : connections) shutdown(connection->fd, SHUT_RDWR);
    for (const auto& connection : connections) connection->thread.join();
}

// This URL uses a host name, so the client has to resolve it first; the fallback URL uses an
// address and needs no DNS.
std::string CheckServer::primaryUrl() const {
    return std::string("https://") + kCheckDnsName + ":" + std::to_string(listener_.port()) +
           kCheckPrimaryPath;
}

std::string CheckServer::fallbackUrl() const {
    return "https://127.0.0.1:" + std::to_string(listener_.port()) + kCheckFallbackPath;
}

void CheckServer::acceptLoop() {
    while (true) {
        pollfd polled[2] = {{listener_.wakeFd(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        if (poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake descriptor is checked first, so a stop wins over connections that are still
        // waiting.
        if (polled[0].revents != 0) return;
        while (true) {
            const int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            const timeval limit{kIoLimitSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            auto connection = std::make_shared<Connection>();
            connection->fd = fd;
            const std::lock_guard lock(mutex_);
            // Threads of finished connections are joined here, so a long run keeps none.
            std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) {
                // The flag is set by the last statement of serve(), so this join waits only for a
                // thread that is already returning.
                if (!c->done.load()) return false;
                c->thread.join();
                return true;
            });
            // The thread shares ownership of its connection; the list's own reference must last
            // until the join, because destroying a joinable std::thread ends the process.
            connection->thread = std::thread([this, connection] { serve(connection); });
            connections_.push_back(std::move(connection));
        }
    }
}

void CheckServer::serve(const std::shared_ptr<Connection>& connection) {
    SSL* ssl = SSL_new(tls_->ctx);
    if (ssl != nullptr && SSL_set_fd(ssl, connection->fd) == 1 && SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() <= kMaxHeadBytes) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            // Zero or less covers a closed peer, a TLS error and an expired read limit; without a
            // complete head the connection then ends unanswered.
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos || head.size() > kMaxHeadBytes) {
            const std::string target = requestTarget(head);
            std::string answer;
            if (target == kCheckPrimaryPath) {
                answer = response(204, "No Content", {});
            } else if (target == kCheckFallbackPath) {
                answer = response(200, "OK", kTraceBody);
            } else {
                answer = response(404, "Not Found", "not found\n");
            }
            const bool sent = SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) ==
                              static_cast<int>(answer.size());
            // A 404 or an answer that was not fully written does not raise the count.
            if (sent && (target == kCheckPrimaryPath || target == kCheckFallbackPath)) {
                answered_.fetch_add(1);
            }
            SSL_shutdown(ssl);
        }
    }
    // SSL_free leaves the socket open, since SSL_set_fd does not hand over its ownership;
    // ~Connection closes it.
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
    // Ends the connection for the client now, as the descriptor may stay open until a later accept
    // or the destructor.
    shutdown(connection->fd, SHUT_RDWR);
    connection->done.store(true);
}

}  // namespace zorv::demo
