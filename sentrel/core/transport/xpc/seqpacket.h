#pragma once
// The socket side of the helper's local service: a Unix domain socket of type SOCK_SEQPACKET,
// one message per packet, in a root-owned directory.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::xpc {

// "/run/sentrel/<service name>.sock".
std::string defaultServiceSocketPath();

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials the kernel recorded for the other end when it connected.
std::optional<PeerCredentials> peerCredentials(int fd);

enum class ReceiveStatus { packet, wouldBlock, closed, failed };

struct Received {
    ReceiveStatus status = ReceiveStatus::failed;
    std::size_t length = 0;   // the packet's real length, also when it did not fit
    bool truncated = false;   // only the first buffer.size() bytes were kept
    int error = 0;            // errno of a failed receive
};

// Takes one packet without waiting into `buffer` (resized to kReceiveBufferSize). End of file
// and a reset connection are both `closed`.
Received receivePacket(int fd, std::string& buffer);

// Sends one packet, waiting at most `timeoutSeconds` for room; false when it could not be sent.
bool sendPacket(int fd, std::string_view packet, double timeoutSeconds);

// A connected client socket (close-on-exec), or -1 with errno set.
int connectService(const std::string& path);

}  // namespace sentrel::xpc
