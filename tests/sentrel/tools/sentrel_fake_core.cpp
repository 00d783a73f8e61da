// A stand-in for the VPN core that the process tests start as "<exe> run -c <config>".
//
// The configuration file, when it can be read, holds one directive per line:
//   listen <IPv4 or IPv6 address> <port>   a TCP listener (port 0: any free port)
//   ignore-sigterm                        SIGTERM does not end the process
// Unknown lines are ignored; an unreadable or missing configuration gives a core that only
// waits. When SENTREL_FAKE_CORE_READY_FD names an inherited descriptor, the core writes
// "ready <port>..." (the bound ports in directive order) to it once every listener is up and
// closes it; a listener that cannot be set up ends the process with status 3 before that.
// The core then waits for signals until it is ended.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int listenOn(const std::string& address, int port, std::uint16_t* bound) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    *bound = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) config = argv[i + 1];
    }
    std::vector<int> sockets;
    std::vector<std::uint16_t> ports;
    std::ifstream in(config);
    std::string line;
    while (!config.empty() && std::getline(in, line)) {
        std::istringstream words(line);
        std::string directive;
        words >> directive;
        if (directive == "ignore-sigterm") {
            signal(SIGTERM, SIG_IGN);
        } else if (directive == "listen") {
            std::string address;
            int port = -1;
            words >> address >> port;
            std::uint16_t bound = 0;
            const int fd = port < 0 || port > 65535 ? -1 : listenOn(address, port, &bound);
            if (fd < 0) {
                std::fprintf(stderr, "sentrel_fake_core: cannot listen on %s %d: %s\n",
                             address.c_str(), port, std::strerror(errno));
                return 3;
            }
            sockets.push_back(fd);
            ports.push_back(bound);
        }
    }
    if (const char* readyFd = std::getenv("SENTREL_FAKE_CORE_READY_FD")) {
        const int fd = std::atoi(readyFd);
        std::string message = "ready";
        for (const auto port : ports) message += " " + std::to_string(port);
        message += "\n";
        if (write(fd, message.data(), message.size()) < 0) return 4;
        close(fd);
    }
    while (true) pause();
}
