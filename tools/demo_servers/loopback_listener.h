#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zorv::demo {

// A TCP listener on 127.0.0.1 (a free port, non-blocking) with a wake pipe that tells the
// thread serving it to end. Fails with DemoServerError naming `what` when either cannot be made.
class LoopbackListener {
public:
    explicit LoopbackListener(const std::string& what);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return listenFd_; }
    // Readable once wake() was called.
    int wakeFd() const { return wakeFds_[0]; }
    std::uint16_t port() const { return port_; }
    void wake() const;

private:
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

// Sends all of `data`; gives up quietly when the peer has gone.
void sendAll(int fd, const std::string& data);

// Serves every connection of `listener` on the calling thread until it is woken, so a client
// that never finishes its request holds up nobody else. Each read is appended to that
// connection's data and `onData` called with it; the connection is closed when `onData` says
// so or the peer ends it.
void serveMultiplexed(const LoopbackListener& listener,
                      const std::function<bool(int fd, std::string& data)>& onData);

}  // namespace zorv::demo
