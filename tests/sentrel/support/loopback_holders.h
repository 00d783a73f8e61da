#pragma once
// What the helper's end-to-end tests hold while a helper runs: TCP listeners at the fixed
// loopback ports, and things held by a forked child that runs as another user.

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace sentrel::test {

// A TCP listener on 127.0.0.1 (or 0.0.0.0) at a fixed port, owned by this process.
class TcpListener {
public:
    explicit TcpListener(std::uint16_t port, bool anyAddress = false);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// A forked child that drops to `uid` (user and group), runs `setUp` and then waits until this
// object is destroyed, which kills it. `setUp` says whether it succeeded; what it must keep
// alive it allocates for good (the child never returns from it).
class AsAnotherUser {
public:
    AsAnotherUser(uid_t uid, const std::function<bool()>& setUp);
    ~AsAnotherUser();
    AsAnotherUser(const AsAnotherUser&) = delete;
    AsAnotherUser& operator=(const AsAnotherUser&) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace sentrel::test
