/*
 * Wraps the system calls for one-message-per-packet sockets. connectService() opens the client
 * end, peerCredentials() asks the kernel who is at the other end, and sendPacket() and
 * receivePacket() move one packet per call. Neither blocks in the transfer itself: receivePacket()
 * reports wouldBlock and leaves the waiting to its caller, while sendPacket() waits in poll()
 * until its deadline.
 */
#include "core/transport/xpc/seqpacket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/transport/mac_proxy_helper_wire.h"
#include "core/transport/xpc/message.h"

namespace sentrel::xpc {

std::string defaultServiceSocketPath() {
    return "/run/sentrel/" + std::string(MacProxyHelperProduct::helperBundleName) + ".sock";
}

std::optional<PeerCredentials> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    // The kernel reports pid 0 for a peer that is not visible in this process's pid namespace, and
    // such a pid names no process to look up.
    if (credentials.pid <= 0) return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

Received receivePacket(int fd, std::string& buffer) {
    buffer.resize(kReceiveBufferSize);
    Received result;
    for (;;) {
        // MSG_TRUNC makes recv return the packet's real length even if it did not fit. A packet of
        // 70000 bytes against the buffer of 69632 gives length 70000 and truncated true, so length
        // can exceed what may be read from the buffer.
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n > 0) {
            result.status = ReceiveStatus::packet;
            result.length = static_cast<std::size_t>(n);
            result.truncated = result.length > buffer.size();
            return result;
        }
        // An empty packet would also give 0, but encode() writes at least 20 bytes.
        if (n == 0) {
            result.status = ReceiveStatus::closed;
            return result;
        }
        if (errno == EINTR) continue;
        result.error = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result.status = ReceiveStatus::wouldBlock;
        } else if (errno == ECONNRESET) {
            result.status = ReceiveStatus::closed;
        } else {
            result.status = ReceiveStatus::failed;
        }
        return result;
    }
}

bool sendPacket(int fd, std::string_view packet, double timeoutSeconds) {
    // The deadline is fixed once, so retries do not extend it. A zero or negative timeout still
    // allows a first attempt.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds > 0 ? timeoutSeconds : 0));
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        const ssize_t n = send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == packet.size();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLOUT, 0};
        // The cap keeps the wait within an int; longer timeouts go round the loop again. Apart
        // from a failed poll, its outcome is not examined, because the next send tells whether
        // there is room.
        if (poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) < 0 && errno != EINTR) {
            return false;
        }
    }
}

int connectService(const std::string& path) {
    sockaddr_un address{};
    // Equal length is refused too, since the terminating zero must fit in sun_path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, and the caller needs the reason connect failed.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace sentrel::xpc
