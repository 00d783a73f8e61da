/*
 * Keeps a port or another resource taken, either in this process or in a forked child with another
 * user id, and reports through `ok()` whether that worked.
 */
#include "support/loopback_holders.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sentrel::test {

TcpListener::TcpListener(std::uint16_t port, bool anyAddress) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int on = 1;
    // Lets the bind succeed while old connections at this port are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 4) == 0;
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) close(fd_);
}

AsAnotherUser::AsAnotherUser(uid_t uid, const std::function<bool()>& setUp) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ < 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    if (pid_ == 0) {
        close(ready[0]);
        // The group goes first, because it can no longer be changed once root is given up.
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
        const char status = setUp() ? '1' : '0';
        (void)!write(ready[1], &status, 1);
        pause();
        _exit(0);
    }
    // Without this the read below would block forever if the child ended before it answered.
    close(ready[1]);
    char status = '0';
    ok_ = read(ready[0], &status, 1) == 1 && status == '1';
    close(ready[0]);
}

AsAnotherUser::~AsAnotherUser() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace sentrel::test
