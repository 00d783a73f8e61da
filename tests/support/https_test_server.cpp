/*
 * Runs a scripted HTTP/1.1 server, plain or over TLS, so that client tests use real sockets. An
 * accept thread gives each connection its own thread, which reads a request, records it, looks up
 * the route by path and acts on it until the client, the script or stop() ends the connection.
 * Threads that wait also poll stopFd, so one write in stop() wakes them and they can be joined.
 * The mutex guards the routes and records shared with the test's thread, while the connection
 * counters are atomic. Descriptors and the TLS context are released only after the joins, because
 * the threads use them without a lock.
 */
#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_ca.h"

namespace zorv::testing {

namespace {

// Bounds of what the server reads from a client.
constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;
// A request that announces a longer body gets no answer; its connection is closed.
constexpr std::size_t kMaxRequestBodyBytes = 4 * 1024 * 1024;
// Body bytes per chunk of an endless response; the frame is built once and sent repeatedly.
constexpr std::size_t kEndlessChunkBytes = 16 * 1024;

// Handles ASCII letters only and does not depend on the locale.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A status missing from the table, such as 418, is sent with the word "Status".
const char* reasonPhrase(int status) {
    static const std::map<int, const char*> phrases = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    auto it = phrases.find(status);
    return it == phrases.end() ? "Status" : it->second;
}

// The size is written in hex: "hello" becomes "5\r\nhello\r\n", and 16 bytes are announced as
// "10". Empty data would produce the end marker of a chunked body, so body pieces must not be
// empty.
std::string chunkFrame(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

// Ignores case in the name and returns the first match when a header is repeated.
std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

HttpTestRoute HttpTestRoute::respond(int status, std::string body, HttpTestHeaders headers) {
    HttpTestRoute r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

HttpTestRoute HttpTestRoute::json(int status, std::string json) {
    return respond(status, std::move(json), {{"Content-Type", "application/json"}});
}

HttpTestRoute HttpTestRoute::redirect(int status, std::string location) {
    return respond(status, "moved", {{"Location", std::move(location)}});
}

HttpTestRoute HttpTestRoute::ofAction(Action action) {
    HttpTestRoute r;
    r.action = action;
    return r;
}

// Must stay at one address, since the threads and the TLS server name callback hold a pointer to
// it.
struct HttpsTestServer::Impl {
    Tls tls;
    std::string bindAddress;
    bool ipv6 = false;
    int listenFd = -1;
    // An eventfd that is written once and not read, so it stays readable and wakes each thread
    // that polls it.
    int stopFd = -1;
    // Also not read after the write, so one release holds for later held responses too.
    int releaseFd = -1;
    int port = 0;
    // Null for a plain HTTP server; serve() decides by it whether to do a handshake.
    SSL_CTX* ctx = nullptr;

    std::thread acceptThread;
    // One per accepted connection, touched by the accept thread only until stop. A finished
    // one is joined when the next connection comes, so a server that serves thousands of
    // connections does not keep every ended thread's stack mapped until it stops.
    struct ConnectionThread {
        std::thread thread;
        // Set as the thread's last step, so joining a thread with this flag set does not hold up
        // the accept loop. It is shared because the entry can move within the vector while the
        // thread runs.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<ConnectionThread> connectionThreads;

    // Guards routes, requests and serverNames.
    mutable std::mutex mutex;
    std::map<std::string, HttpTestRoute> routes;
    std::vector<HttpTestRequest> requests;
    std::vector<std::string> serverNames;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> closedConnections{0};

    struct Conn {
        int fd = -1;
        // Null on a plain connection; the read and write helpers choose their path by it.
        SSL* ssl = nullptr;
    };

    // Waits until `fd` has `events` or the server stops; false when stopping.
    bool waitFor(int fd, short events) const {
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        while (true) {
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || (fds[1].revents & POLLIN)) return false;
            // Also reached when the socket reports an error or hang-up; the caller's next read or
            // write then brings that to light.
            return true;
        }
    }

    // Waits `delay`; false when the server stops or the client closes (or sends more) first.
    bool delayAnswer(const Conn& c, std::chrono::milliseconds delay) const {
        pollfd fds[2] = {{stopFd, POLLIN, 0}, {c.fd, POLLIN, 0}};
        // Poll returns 0 only when the whole delay has passed without an event on either
        // descriptor.
        return ::poll(fds, 2, static_cast<int>(delay.count())) == 0;
    }

    // >0 bytes read, 0 end of stream, -1 error or stopping.
    long readSome(Conn& c, char* buf, std::size_t n) const {
        while (true) {
            if (c.ssl) {
                const int r = SSL_read(c.ssl, buf, static_cast<int>(n));
                if (r > 0) return r;
                const int err = SSL_get_error(c.ssl, r);
                // The client closed the TLS stream properly with a close notification.
                if (err == SSL_ERROR_ZERO_RETURN) return 0;
                if (err == SSL_ERROR_WANT_READ) {
                    if (!waitFor(c.fd, POLLIN)) return -1;
                } else if (err == SSL_ERROR_WANT_WRITE) {
                    // TLS may need to send protocol data before it can go on reading.
                    if (!waitFor(c.fd, POLLOUT)) return -1;
                } else {
                    // OpenSSL's error queue belongs to the thread, and a leftover entry would
                    // confuse SSL_get_error after a later call.
                    ERR_clear_error();
                    return -1;
                }
            } else {
                const ssize_t r = ::recv(c.fd, buf, n, 0);
                if (r >= 0) return r;
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
                if (!waitFor(c.fd, POLLIN)) return -1;
            }
        }
    }

    // Returns true only when all bytes were handed over; empty data succeeds without a write.
    bool writeAll(Conn& c, std::string_view data) const {
        while (!data.empty()) {
            if (c.ssl) {
                const int r = SSL_write(c.ssl, data.data(), static_cast<int>(data.size()));
                if (r > 0) {
                    data.remove_prefix(static_cast<std::size_t>(r));
                    continue;
                }
                // After a want-read or want-write result, SSL_write must be repeated with the same
                // bytes. This holds because data is left unchanged until a write succeeds.
                const int err = SSL_get_error(c.ssl, r);
                if (err == SSL_ERROR_WANT_READ) {
                    if (!waitFor(c.fd, POLLIN)) return false;
                } else if (err == SSL_ERROR_WANT_WRITE) {
                    if (!waitFor(c.fd, POLLOUT)) return false;
                } else {
                    ERR_clear_error();
                    return false;
                }
            } else {
                // The flag suppresses SIGPIPE for plain sockets. TLS writes go through OpenSSL and
                // rely on the signal mask set in start().
                const ssize_t r = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (r > 0) {
                    data.remove_prefix(static_cast<std::size_t>(r));
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
                if (!waitFor(c.fd, POLLOUT)) return false;
            }
        }
        return true;
    }

    // False covers both a failed handshake, for instance when the client rejects the certificate,
    // and a server that is stopping.
    bool handshake(Conn& c) const {
        while (true) {
            const int r = SSL_accept(c.ssl);
            if (r == 1) return true;
            const int err = SSL_get_error(c.ssl, r);
            if (err == SSL_ERROR_WANT_READ) {
                if (!waitFor(c.fd, POLLIN)) return false;
            } else if (err == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(c.fd, POLLOUT)) return false;
            } else {
                ERR_clear_error();
                return false;
            }
        }
    }

    // Blocks until the client closes (or sends anything) or the server stops.
    void waitForClientToGo(Conn& c) const {
        char scratch[4096];
        // Bytes that still arrive are read and thrown away; end of stream, an error or a stop ends
        // the loop.
        while (readSome(c, scratch, sizeof scratch) > 0) {
        }
    }

    // True once releaseHeld() was called; false when the client went away or the server stops.
    bool waitForRelease(Conn& c) const {
        pollfd fds[3] = {{releaseFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {c.fd, POLLIN, 0}};
        while (true) {
            const int n = ::poll(fds, 3, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (fds[1].revents) return false;
            // Tested before the client's socket, so a release that coincides with client activity
            // still counts.
            if (fds[0].revents & POLLIN) return true;
            if (fds[2].revents) return false;  // the client closed or cancelled
        }
    }

    // The buffer belongs to the connection and is kept between calls: bytes read past the end of
    // one request are the start of the next. An empty result tells serve() to end the connection.
    std::optional<HttpTestRequest> readRequest(Conn& c, std::string& buffer) const {
        std::size_t end;
        char chunk[8192];
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read of up to 8192 bytes, so the buffer can grow to at most
            // 65536 + 8192 = 73728 bytes here.
            if (buffer.size() > kMaxRequestHeadBytes) return std::nullopt;
            const long n = readSome(c, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
            // HTTP methods in use start with a capital letter, whereas a TLS handshake record
            // starts with byte 22, below 'A' (65).
            if (buffer[0] < 'A' || buffer[0] > 'Z') {
                // Not HTTP (a TLS ClientHello on the plain server): answer like a real server.
                writeAll(
                    c,
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return std::nullopt;
            }
        }
        HttpTestRequest request;
        // A view into buffer, so the whole head must be parsed before the erase below.
        std::string_view head(buffer.data(), end);
        auto lineEnd = head.find("\r\n");
        const std::string_view requestLine = head.substr(0, lineEnd);
        const auto sp1 = requestLine.find(' ');
        // If no space was found, sp1 + 1 wraps to 0 and the search starts over; the check below
        // still rejects the line.
        const auto sp2 = requestLine.find(' ', sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
        request.method = std::string(requestLine.substr(0, sp1));
        // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so the target is the 6 characters
        // "/a?b=1" and the path becomes "/a".
        request.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
        request.path = request.target.substr(0, request.target.find('?'));
        std::string_view rest =
            lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
        while (!rest.empty()) {
            const auto e = rest.find("\r\n");
            const std::string_view line = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            const auto colon = line.find(':');
            // A line without a colon is skipped and does not fail the request.
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
        }
        // Drops the head and the four bytes of the blank line, so the buffer now starts with the
        // body.
        buffer.erase(0, end + 4);
        // Stays 0 without a Content-Length header; the request then has an empty body.
        std::size_t length = 0;
        if (auto cl = request.header("Content-Length")) {
            // Fails for text that does not start with a digit and for a number too large for
            // size_t.
            if (std::from_chars(cl->data(), cl->data() + cl->size(), length).ec != std::errc{})
                return std::nullopt;
        }
        if (length > kMaxRequestBodyBytes) return std::nullopt;
        // Part of the body may have arrived with the head: with a length of 10 and 4 bytes
        // buffered, 6 are still to come.
        while (buffer.size() < length) {
            const long n = readSome(c, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return request;
    }

    // Sends `data` as body bytes (framed when chunked).
    bool sendBody(Conn& c, const HttpTestRoute& route, std::string_view data) const {
        if (!route.chunked) return writeAll(c, data);
        // At least 1, because a step of 0 would never shorten data. With 4, a body of 10 bytes
        // goes out in chunks of 4, 4 and 2.
        const std::size_t step = std::max<std::size_t>(route.chunkBytes, 1);
        while (!data.empty()) {
            const auto piece = data.substr(0, step);
            if (!writeAll(c, chunkFrame(piece))) return false;
            data.remove_prefix(piece.size());
        }
        // The end marker is left to respond(), because a held body passes through here twice.
        return true;
    }

    // Answers one request; true when the connection may carry another.
    bool respond(Conn& c, HttpTestRoute route, const HttpTestRequest& request) const {
        if (route.delayBeforeHeaders.count() > 0 && !delayAnswer(c, route.delayBeforeHeaders))
            return false;
        // An endless body has no length to announce, so it can only be sent chunked.
        if (route.endless) route.chunked = true;
        // HTTP allows no body in these responses; sending one would be read as the start of the
        // next response.
        const bool noBody = request.method == "HEAD" || route.status == 204 || route.status == 304;
        std::string head =
            "HTTP/1.1 " + std::to_string(route.status) + " " + reasonPhrase(route.status) + "\r\n";
        for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
        if (route.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (route.status != 204) {
            // A HEAD request thus gets the length of the body that is left out.
            head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
        }
        head += "\r\n";
        if (!writeAll(c, head)) return false;
        if (noBody) return true;
        if (route.endless) {
            const std::string frame = chunkFrame(std::string(kEndlessChunkBytes, 'z'));
            // Ends when a write fails, that is, when the client has gone or the server stops while
            // the write waits.
            while (writeAll(c, frame)) {
            }
            return false;
        }
        std::string_view body = route.body;
        if (route.holdAfterBodyBytes) {
            // A hold point past the end is cut to the body size, and 0 holds right after the head.
            // For a chunked body the end marker is still outstanding in either case.
            const auto first = body.substr(0, std::min(*route.holdAfterBodyBytes, body.size()));
            if (!sendBody(c, route, first)) return false;
            body.remove_prefix(first.size());
            if (!waitForRelease(c)) return false;
        }
        if (!sendBody(c, route, body)) return false;
        if (route.chunked && !writeAll(c, "0\r\n\r\n")) return false;
        const auto connection = request.header("Connection");
        // HTTP/1.1 connections persist unless the client asks to close.
        return !(connection && sameName(*connection, "close"));
    }

    // Owns fd and closes it on both ways out. The number is stored in each request, so a test can
    // see which requests shared a connection.
    void serve(int fd, int number) {
        Conn c{fd, nullptr};
        // When false, the TLS close notification is left out, so the client sees the stream break
        // off.
        bool graceful = true;
        std::string serverName;
        if (ctx) {
            c.ssl = SSL_new(ctx);
            SSL_set_fd(c.ssl, fd);
            if (!handshake(c)) {
                SSL_free(c.ssl);
                ERR_clear_error();
                ::close(fd);
                // A failed handshake counts as a closed connection too, so the two counters can
                // meet.
                ++closedConnections;
                return;
            }
            if (const char* name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name))
                serverName = name;
        }
        std::string buffer;
        while (true) {
            auto request = readRequest(c, buffer);
            if (!request) break;
            request->serverName = serverName;
            request->connection = number;
            HttpTestRoute route = HttpTestRoute::respond(404, "not found");
            {
                std::lock_guard lock(mutex);
                // Recorded before the answer is sent, so a client that has its response will find
                // the request in requests().
                requests.push_back(*request);
                auto it = routes.find(request->path);
                // Copied under the lock, so setRoute() can replace the route while this answer is
                // still being sent.
                if (it != routes.end()) route = it->second;
            }
            if (route.action == HttpTestRoute::Action::Silent) {
                waitForClientToGo(c);
                break;
            }
            if (route.action == HttpTestRoute::Action::CloseWithoutAnswer) {
                graceful = false;
                break;
            }
            if (route.action == HttpTestRoute::Action::Reset) {
                // Lingering with a time of zero makes close() send a reset instead of an orderly
                // end of stream.
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                graceful = false;
                break;
            }
            if (!respond(c, route, *request)) break;
        }
        if (c.ssl) {
            // Sends the close notification without waiting for the client's own.
            if (graceful) SSL_shutdown(c.ssl);
            // Does not close the socket, since SSL_set_fd leaves the descriptor with the caller.
            SSL_free(c.ssl);
            ERR_clear_error();
        }
        ::close(fd);
        // Counted after the close, so a test that sees the new count knows the descriptor is
        // closed.
        ++closedConnections;
    }

    void joinFinishedConnections() {
        std::erase_if(connectionThreads, [](ConnectionThread& connection) {
            if (!connection.finished->load()) return false;
            connection.thread.join();
            return true;
        });
    }

    void acceptLoop() {
        while (true) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || fds[1].revents) return;
            // Non-blocking, because the read and write helpers must get control back to poll
            // stopFd along with the socket.
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The first connection gets number 1.
            const int number = static_cast<int>(++connections);
            joinFinishedConnections();
            auto finished = std::make_shared<std::atomic<bool>>(false);
            std::thread thread([this, fd, number, finished]() {
                serve(fd, number);
                finished->store(true);
            });
            connectionThreads.push_back(ConnectionThread{std::move(thread), std::move(finished)});
        }
    }

    // Runs on the connection's thread during the handshake, so names are also kept from handshakes
    // that fail later. A client that sends no name is recorded as an empty string.
    static int onServerName(SSL* ssl, int* /*alert*/, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(self->mutex);
        self->serverNames.emplace_back(name ? name : "");
        return SSL_TLSEXT_ERR_OK;
    }

    // May throw halfway; the constructor then calls stop(), which copes with whatever has been set
    // up so far.
    void start() {
        // A colon occurs in IPv6 literals but not in IPv4 ones.
        ipv6 = bindAddress.find(':') != std::string::npos;
        if (tls != Tls::None) {
            const auto& certs = testCertificates();
            ctx = SSL_CTX_new(TLS_server_method());
            const auto& cert =
                tls == Tls::Trusted ? certs.serverCertPath : certs.selfSignedCertPath;
            const auto& key = tls == Tls::Trusted ? certs.serverKeyPath : certs.selfSignedKeyPath;
            if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("test_server_tls_setup_failed");
            }
            // Lets a repeated SSL_write pass the same bytes from another address.
            SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_CTX_set_tlsext_servername_callback(ctx, &Impl::onServerName);
            SSL_CTX_set_tlsext_servername_arg(ctx, this);
        }
        listenFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reports
        // after the bind.
        sockaddr_storage addr{};
        socklen_t len;
        if (ipv6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
            a6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, bindAddress.c_str(), &a6->sin6_addr);
            len = sizeof(sockaddr_in6);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
            a4->sin_family = AF_INET;
            inet_pton(AF_INET, bindAddress.c_str(), &a4->sin_addr);
            len = sizeof(sockaddr_in);
        }
        if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listenFd, 64) != 0) {
            throw std::runtime_error("test_server_listen_failed");
        }
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        // Both must exist before the accept thread starts, as the server's threads poll them.
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        releaseFd = ::eventfd(0, EFD_CLOEXEC);
        // The server threads write to sockets that clients may have closed: they get EPIPE
        // instead of a SIGPIPE that would end the test process. Threads inherit the mask.
        sigset_t pipe;
        sigset_t previous;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &previous);
        // Started last, since the thread reads the other fields without a lock.
        acceptThread = std::thread([this]() { acceptLoop(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void stop() {
        // An eventfd takes an 8-byte value.
        const std::uint64_t one = 1;
        if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
        // Joined before the connection threads, because until it ends it may still add to or erase
        // from their list.
        if (acceptThread.joinable()) acceptThread.join();
        for (auto& connection : connectionThreads) connection.thread.join();
        connectionThreads.clear();
        // Closed only after the joins: a thread still polling a closed number could meet an
        // unrelated descriptor that reuses it.
        for (int* fd : {&listenFd, &stopFd, &releaseFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        if (ctx) SSL_CTX_free(ctx);
        ctx = nullptr;
    }
};

HttpsTestServer::HttpsTestServer(Tls tls, std::string bindAddress)
    : impl_(std::make_unique<Impl>()) {
    impl_->tls = tls;
    impl_->bindAddress = std::move(bindAddress);
    try {
        impl_->start();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the cleanup has to happen
        // here.
        impl_->stop();
        throw;
    }
}

HttpsTestServer::~HttpsTestServer() {
    impl_->stop();
}

int HttpsTestServer::port() const {
    return impl_->port;
}

std::string HttpsTestServer::url(std::string_view path, std::string_view host) const {
    std::string h = host.empty()
                        ? (impl_->ipv6 ? "[" + impl_->bindAddress + "]" : impl_->bindAddress)
                        : std::string(host);
    return std::string(impl_->tls == Tls::None ? "http://" : "https://") + h + ":" +
           std::to_string(impl_->port) + std::string(path);
}

// Matched against the request path without its query, so a key that contains '?' is not found. A
// request already being answered keeps the old route.
void HttpsTestServer::setRoute(std::string path, HttpTestRoute route) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(route);
}

void HttpsTestServer::releaseHeld() {
    const std::uint64_t one = 1;
    (void)!::write(impl_->releaseFd, &one, sizeof one);
}

std::vector<HttpTestRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, because connection threads may append while the test looks at the result.
    return impl_->requests;
}

std::size_t HttpsTestServer::requestCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

// Counts accepted connections, including those whose handshake fails.
std::size_t HttpsTestServer::connectionCount() const {
    return impl_->connections.load();
}

std::size_t HttpsTestServer::closedConnectionCount() const {
    return impl_->closedConnections.load();
}

std::vector<std::string> HttpsTestServer::serverNames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->serverNames;
}

}  // namespace zorv::testing
