/*
 * Real loopback sockets give client code predictable peers: a port that refuses connections and
 * one where connecting stalls. Both start from boundSocket(), which lets the kernel choose the
 * port that boundPort() then reads back. Failed socket setup throws std::runtime_error instead of
 * leaving a half-built peer. Separate helpers run the Qt event loop until a condition holds and
 * count open descriptors.
 */
#include "net_test_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstring>
#include <stdexcept>

namespace zorv::testing {

ScopedFd::~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

namespace {

socklen_t loopbackAddress(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.find(':') != std::string::npos) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) != 1)
            throw std::runtime_error("net_test_address");
        return sizeof(sockaddr_in6);
    }
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1)
        throw std::runtime_error("net_test_address");
    return sizeof(sockaddr_in);
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        throw std::runtime_error("net_test_getsockname");
    return ntohs(storage.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

int boundSocket(const std::string& address) {
    sockaddr_storage storage;
    const socklen_t length = loopbackAddress(address, 0, storage);
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        throw std::runtime_error("net_test_bind");
    return fd;
}

}  // namespace

// Nothing reserves the port after the return; ClosedTcpPort keeps its socket bound instead.
std::uint16_t unusedTcpPort(const std::string& address) {
    const int fd = boundSocket(address);
    const std::uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

// Bound without listen(), the socket holds the port while connections to it are refused. port_ is
// read from socket_, so the class must declare socket_ first.
ClosedTcpPort::ClosedTcpPort(const std::string& address)
    : socket_(boundSocket(address)), port_(boundPort(socket_.get())) {}

StalledListener::StalledListener(const std::string& address) {
    listenFd_ = boundSocket(address);
    // A backlog of 0 admits one queued connection; nothing ever accepts it.
    if (::listen(listenFd_, 0) != 0) throw std::runtime_error("net_test_listen");
    port_ = boundPort(listenFd_);
    sockaddr_storage storage;
    const socklen_t length = loopbackAddress(address, port_, storage);
    // The filler takes the single queue place. The kernel finishes its handshake without accept(),
    // so this connect returns, while later attempts find the queue full and stall.
    fillerFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fillerFd_ < 0 || ::connect(fillerFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        throw std::runtime_error("net_test_fill_queue");
}

StalledListener::~StalledListener() {
    ::close(fillerFd_);
    ::close(listenFd_);
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit.count());
    // Checking done() before the deadline means it runs even with a zero limit, and a condition
    // met by the last events still counts.
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

int openDescriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Skips the . and .. entries. With descriptors 0, 1 and 2 open, the stream adds a fourth,
        // so 4 entries give 3.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory stream's own descriptor
}

}  // namespace zorv::testing
