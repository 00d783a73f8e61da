/*
 * Detaches the calling process from its current network and switches on the loopback interface of
 * the new namespace, which starts out down.
 */
#include "support/network_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::test {

bool enterPrivateNetworkNamespace(std::string* why) {
    const auto fail = [why](const char* step) {
        if (why) *why = std::string(step) + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNET) != 0) return fail("unshare");
    // Opened after unshare(), because a socket stays tied to the namespace it was made in.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // close() may overwrite errno, which fail() still has to report.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok || fail("loopback up");
}

}  // namespace sentrel::test
