#include "http_test_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zorv::testing {

namespace {

// How long the filler connections may take to land in the accept queue.
constexpr int kFillWaitMs = 2000;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int boundSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("test_port_bind_failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int refusedLoopbackPort() {
    int port = 0;
    ::close(boundSocket(port));
    return port;
}

SaturatedListener::SaturatedListener() {
    listenFd_ = boundSocket(port_);
    // A backlog of 0 leaves room for one queued connection.
    if (::listen(listenFd_, 0) != 0) throw std::runtime_error("test_port_listen_failed");
    const sockaddr_in addr = loopback(port_);
    for (int& fd : fillers_) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    // The first filler is queued once it reports connected; the second is left pending.
    pollfd first{fillers_[0], POLLOUT, 0};
    if (::poll(&first, 1, kFillWaitMs) != 1) throw std::runtime_error("test_port_fill_failed");
}

SaturatedListener::~SaturatedListener() {
    for (int fd : fillers_) {
        if (fd >= 0) ::close(fd);
    }
    if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace zorv::testing
