#include "tools/demo_servers/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "tools/demo_servers/server_process.h"

namespace zorv::demo {
namespace {

// A request head longer than this is answered at once (with 404): nobody sends one here.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The path of a request line's target: "/p" as it stands, "http://host:port/p" without its
// scheme and authority.
std::string targetPath(const std::string& requestHead) {
    const std::size_t lineEnd = requestHead.find("\r\n");
    const std::string line = requestHead.substr(0, lineEnd);
    const std::size_t first = line.find(' ');
    if (first == std::string::npos || line.substr(0, first) != "GET") return {};
    const std::size_t second = line.find(' ', first + 1);
    std::string target = line.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (target.rfind("http://", 0) == 0) {
        const std::size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    return target;
}

}  // namespace

PageServer::PageServer(std::string path, std::string body)
    : path_(std::move(path)), body_(std::move(body)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        if (listenFd_ >= 0) close(listenFd_);
        throw DemoServerError(std::string("page server: ") + std::strerror(error));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
    const char byte = 1;
    (void)!write(wakeFds_[1], &byte, 1);
    thread_.join();
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
}

std::string PageServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_;
}

std::string PageServer::answer(const std::string& requestHead) const {
    const bool found = targetPath(requestHead) == path_;
    const std::string body = found ? body_ : std::string("not found\n");
    return std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One thread multiplexes every connection, so a client that never finishes its request (a
// probe, or a trojan server's fallback) holds up nobody else.
void PageServer::serve() {
    std::map<int, std::string> heads;
    while (true) {
        std::vector<pollfd> polled{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const auto& [fd, head] : heads) polled.push_back({fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (polled[0].revents != 0) break;
        if (polled[1].revents & POLLIN) {
            while (true) {
                const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) break;
                heads[client];
            }
        }
        for (std::size_t i = 2; i < polled.size(); ++i) {
            if (polled[i].revents == 0) continue;
            const int fd = polled[i].fd;
            std::string& head = heads[fd];
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) head.append(buffer, static_cast<std::size_t>(n));
            const bool complete = head.find("\r\n\r\n") != std::string::npos;
            if (complete || head.size() > kMaxHeadBytes) sendAll(fd, answer(head));
            if (complete || head.size() > kMaxHeadBytes || n <= 0) {
                close(fd);
                heads.erase(fd);
            }
        }
    }
    for (const auto& [fd, head] : heads) close(fd);
}

}  // namespace zorv::demo
