#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <netinet/in.h>

namespace zorv::testing {

// Owns a socket descriptor and closes it when it goes away.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// 127.0.0.1:`port` as a socket address.
sockaddr_in loopbackAddress(int port);

// A loopback TCP port that was free a moment ago (bound, then released), for a server that binds
// it next. `address` is "127.0.0.1" or "::1". A port that must refuse connections is a
// ClosedTcpPort: a released one can be taken meanwhile by a test running beside this one.
std::uint16_t unusedTcpPort(const std::string& address = "127.0.0.1");

// A loopback TCP port that refuses connections for as long as this object lives: a socket holds
// it bound and never listens, so no other program can take it. `address` is "127.0.0.1" or
// "::1".
class ClosedTcpPort {
public:
    explicit ClosedTcpPort(const std::string& address = "127.0.0.1");
    std::uint16_t port() const { return port_; }

private:
    ScopedFd socket_;
    std::uint16_t port_ = 0;
};

// A listener whose accept queue is full and never drained: further connection attempts to it
// stay pending (the system drops their SYNs), which makes a connect that neither succeeds nor
// fails, on loopback.
class StalledListener {
public:
    explicit StalledListener(const std::string& address = "127.0.0.1");
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listenFd_ = -1;
    int fillerFd_ = -1;
    std::uint16_t port_ = 0;
};

// Runs the event loop until `done` holds or `limit` of real time passed; returns `done()`.
// A bounded wait for a condition, not a timing check.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Number of descriptors this process has open (entries of /proc/self/fd).
int openDescriptorCount();

}  // namespace zorv::testing
