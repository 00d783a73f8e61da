/*
 * Serves loopback connections for tests, plain or over TLS, with either a fixed behaviour or a
 * handler given by the test. Both constructors go through start(), which loads the certificate,
 * binds the socket and starts the accept thread last. An accepted connection gets its own thread
 * in serve(), which does the handshake if a TLS context exists and then works through a
 * TestConnection. mutex_ guards the open sockets and the recorded server names, which these
 * threads share. To stop, the destructor ends the accept thread, shuts the open sockets down to
 * wake blocked threads, and then joins them.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "test_ca.h"

namespace zorv::testing {

namespace {

constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr int kListenBacklog = 64;

// The client's list is a run of length-prefixed names: for 2 "h2" 8 "http/1.1" the scan visits i =
// 0 and i = 3 and ends at 12. The outer loop walks the server's list, so the server's order
// decides, not the client's. The chosen name points into the client's buffer and is not copied.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* arg) {
    const auto* preferred = static_cast<const std::vector<std::string>*>(arg);
    for (const auto& protocol : *preferred) {
        for (unsigned int i = 0; i < inLength;) {
            const unsigned int length = in[i];
            // An entry that claims more bytes than are left ends the scan, so memcmp stays inside
            // the list.
            if (i + 1 + length > inLength) break;
            if (length == protocol.size() &&
                std::memcmp(in + i + 1, protocol.data(), length) == 0) {
                *out = in + i + 1;
                *outLength = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + length;
        }
    }
    // With no common protocol the handshake still goes on, just without an ALPN answer.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// One call gives at most 16384 bytes, however large maxBytes is, so a caller that needs a full
// amount has to loop as readExactly() does.
std::string TestConnection::read(std::size_t maxBytes) {
    std::string buffer(std::min(maxBytes, kChunkBytes), '\0');
    int n;
    if (ssl_) {
        n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
        // OpenSSL's error queue belongs to the thread; an entry left behind could be taken for the
        // result of a later call.
        if (n <= 0) ERR_clear_error();
    } else {
        do {
            n = static_cast<int>(::recv(fd_, buffer.data(), buffer.size(), 0));
        } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return {};
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string TestConnection::readExactly(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        // Asks only for what is still missing, so bytes after the counted ones stay unread. A
        // count of 40000 takes at least three reads, of up to 16384, 16384 and 7232 bytes.
        std::string chunk = read(count - out.size());
        if (chunk.empty()) break;
        out += chunk;
    }
    return out;
}

void TestConnection::drain() {
    while (!read(kChunkBytes).empty()) {
    }
}

bool TestConnection::write(std::string_view bytes) {
    std::size_t offset = 0;
    // A send may take only part of the data, so the offset moves by what was really sent. Empty
    // input writes nothing and counts as success.
    while (offset < bytes.size()) {
        int n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data() + offset, static_cast<int>(bytes.size() - offset));
            if (n <= 0) ERR_clear_error();
        } else {
            do {
                n = static_cast<int>(
                    ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL));
            } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

void TestConnection::shutdownWrite() {
    if (ssl_) {
        // Called once, this sends close_notify without waiting for the peer's, so the peer's
        // remaining data can still be read afterwards.
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
}

std::string TestConnection::serverName() const {
    if (!ssl_) return {};
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
}

std::string TestConnection::alpnProtocol() const {
    if (!ssl_) return {};
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    // The selected name has no terminating NUL, so its length must go along with it.
    return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

TlsTestServer::TlsTestServer(TestServerOptions options, Behaviour behaviour, std::string fixedBytes)
    : options_(std::move(options)), behaviour_(behaviour), fixedBytes_(std::move(fixedBytes)) {
    start();
}

TlsTestServer::TlsTestServer(TestServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    start();
}

void TlsTestServer::start() {
    // OpenSSL writes to sockets with write(2): a peer that left would raise SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls != TestServerOptions::Tls::none) {
        const auto& certs = testCertificates();
        const bool trusted = options_.tls == TestServerOptions::Tls::trusted;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ ||
            SSL_CTX_use_certificate_chain_file(
                ctx_, (trusted ? certs.serverCertPath : certs.selfSignedCertPath).c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(
                ctx_, (trusted ? certs.serverKeyPath : certs.selfSignedKeyPath).c_str(),
                SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("tls_test_server_certificate");
        }
        // The callback keeps a pointer to options_.alpn, so that vector has to stay in place and
        // unchanged while the context is in use.
        if (!options_.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx_, selectAlpn, &options_.alpn);
    }

    const bool v6 = options_.bindAddress.find(':') != std::string::npos;
    // Zeroed storage leaves the port at 0, which makes bind() pick a free one.
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
        sin6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, options_.bindAddress.c_str(), &sin6->sin6_addr) != 1)
            throw std::runtime_error("tls_test_server_address");
        length = sizeof(sockaddr_in6);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
        sin->sin_family = AF_INET;
        if (inet_pton(AF_INET, options_.bindAddress.c_str(), &sin->sin_addr) != 1)
            throw std::runtime_error("tls_test_server_address");
        length = sizeof(sockaddr_in);
    }
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname() overwrites the storage with the bound address; the port chosen by the system
    // is read from there below.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(listenFd_, kListenBacklog) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw std::runtime_error("tls_test_server_listen");
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because acceptLoop() reads both descriptors and the TLS context without a
    // lock.
    acceptThread_ = std::thread([this]() { acceptLoop(); });
}

TlsTestServer::~TlsTestServer() {
    stopping_ = true;
    const std::uint64_t one = 1;
    // poll() in acceptLoop() has no timeout, so the flag alone would not wake it.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        // serve() removes a descriptor from the set and closes it under this same lock, so a
        // number found here is still open and not yet reused for something else.
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since an ending connection needs mutex_ to release its socket. The
    // accept thread is gone by now, so the list no longer changes.
    for (auto& connection : connections_) {
        if (connection->thread.joinable()) connection->thread.join();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
    if (ctx_) SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsTestServer::serverNames() const {
    std::lock_guard lock(mutex_);
    return serverNames_;
}

void TlsTestServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0 || stopping_) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Registered before its thread starts, so the destructor can shut it down however early it
        // comes.
        openFds_.insert(fd);
        // Ended connections are joined as new ones come, so a server that serves thousands
        // of connections does not keep every ended thread's stack until it stops.
        std::erase_if(connections_, [](const std::unique_ptr<Connection>& ended) {
            // The flag is set after serve() has returned and so after its last use of mutex_;
            // joining while holding the lock therefore cannot deadlock.
            if (!ended->finished) return false;
            ended->thread.join();
            return true;
        });
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        // The thread uses a raw pointer: the Connection lives on the heap, so growth of the vector
        // does not move it, and it is destroyed only after a join.
        connection->thread = std::thread([this, raw]() {
            serve(raw->fd);
            raw->finished = true;
        });
        connections_.push_back(std::move(connection));
    }
}

void TlsTestServer::serve(int fd) {
    auto release = [this, fd]() {
        std::lock_guard lock(mutex_);
        openFds_.erase(fd);
        ::close(fd);
    };
    if (!handler_ && behaviour_ == Behaviour::closeAtOnce) {
        release();
        return;
    }
    if (!handler_ && behaviour_ == Behaviour::silent) {
        // Neither reads nor writes (so the client's writes back up) until the peer leaves or
        // the server stops.
        pollfd watch{fd, POLLRDHUP, 0};
        // Besides the peer's own close, the destructor's shutdown() of this socket ends the wait.
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        release();
        return;
    }
    SSL* ssl = nullptr;
    // Without a context ssl stays null, and TestConnection then uses the plain socket calls.
    if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            // Freeing the SSL object does not close a descriptor given by SSL_set_fd(), so
            // release() is still needed.
            SSL_free(ssl);
            release();
            return;
        }
        ++handshakes_;
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mutex_);
        serverNames_.push_back(name ? name : "");
    }
    TestConnection connection(fd, ssl);
    try {
        if (handler_) {
            handler_(connection);
        } else if (behaviour_ == Behaviour::echo) {
            for (;;) {
                std::string chunk = connection.read(kChunkBytes);
                if (chunk.empty() || !connection.write(chunk)) break;
            }
            connection.shutdownWrite();
        } else if (behaviour_ == Behaviour::sendFixed) {
            connection.write(fixedBytes_);
            connection.shutdownWrite();
            // Closing a socket with unread input can reset the connection and cost the peer the
            // bytes just sent, so the input is read to its end first.
            connection.drain();
        }
    } catch (...) {
        // A failing handler only ends its connection.
    }
    if (ssl) SSL_free(ssl);
    release();
}

}  // namespace zorv::testing
