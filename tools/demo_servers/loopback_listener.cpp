/*
 * Provides a loopback TCP listener and a single-threaded poll loop that serves its connections.
 * The loop watches the wake pipe, the listening socket and the clients together, and passes each
 * client's accumulated bytes to a callback that decides when to close. Another thread ends the
 * loop through wake(), and must wait for it to return before destroying the listener.
 */
#include "tools/demo_servers/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "tools/demo_servers/server_process.h"

namespace zorv::demo {

LoopbackListener::LoopbackListener(const std::string& what) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is zero, so bind lets the system choose a free one and getsockname
    // reads it back. The pipe comes last, so on failure only the socket needs closing; the
    // destructor does not run when a constructor throws.
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        if (listenFd_ >= 0) close(listenFd_);
        throw DemoServerError(what + ": " + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
}

// The byte is not read back, so the pipe stays readable and a wake() that comes before the loop
// starts still ends it.
void LoopbackListener::wake() const {
    const char byte = 1;
    (void)!write(wakeFds_[1], &byte, 1);
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole process.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void serveMultiplexed(const LoopbackListener& listener,
                      const std::function<bool(int fd, std::string& data)>& onData) {
    std::map<int, std::string> pending;
    while (true) {
        // Rebuilt each round because clients come and go: entry 0 is the wake pipe, entry 1 the
        // listener, and clients start at 2.
        std::vector<pollfd> polled{{listener.wakeFd(), POLLIN, 0}, {listener.fd(), POLLIN, 0}};
        for (const auto& [fd, data] : pending) polled.push_back({fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polled[0].revents != 0) break;
        if (polled[1].revents & POLLIN) {
            // Takes the whole queue of waiting clients. The loop ends because the listener is
            // non-blocking and accept4 fails once the queue is empty.
            while (true) {
                const int client = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) break;
                // Creates an empty entry; the client is first polled in the next round.
                pending[client];
            }
        }
        // Walks `polled` and not `pending`, which shrinks inside the loop. Accepting happens
        // before these closes, so a descriptor number freed here cannot be reused by a new client
        // within the same round.
        for (std::size_t i = 2; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            const int fd = polled[i].fd;
            std::string& data = pending[fd];
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) data.append(buffer, static_cast<std::size_t>(n));
            if (onData(fd, data) || n <= 0) {
                close(fd);
                pending.erase(fd);
            }
        }
    }
    for (const auto& [fd, data] : pending) close(fd);
}

}  // namespace zorv::demo
