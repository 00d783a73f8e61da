#pragma once

namespace zorv::testing {

// A TCP port on 127.0.0.1 where nothing listens (bound once to pick it, then released), so a
// connection to it is refused.
int refusedLoopbackPort();

// A listener on 127.0.0.1 whose accept queue is already full and that never accepts: the kernel
// drops further SYNs, so a new connection attempt stays pending until the client gives up. Lets
// a test reach a connect time-out on loopback.
class SaturatedListener {
public:
    SaturatedListener();
    ~SaturatedListener();
    SaturatedListener(const SaturatedListener&) = delete;
    SaturatedListener& operator=(const SaturatedListener&) = delete;

    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int fillers_[2] = {-1, -1};
    int port_ = 0;
};

}  // namespace zorv::testing
