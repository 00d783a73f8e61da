/*
 * Serves one fixed text page over HTTP on the loopback address. The constructor starts a thread
 * running serve(), which gathers request heads through serveMultiplexed and passes a finished one
 * to answer(); that compares the target with path_ and builds the whole response. The destructor
 * wakes the listener and then joins, so the thread is gone before the members it reads are
 * destroyed.
 */
#include "tools/demo_servers/page_server.h"

#include <cstddef>
#include <utility>

namespace zorv::demo {
namespace {

// A request head longer than this is answered at once (with 404): nobody sends one here.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// The path of a request line's target: "/p" as it stands, "http://host:port/p" without its
// scheme and authority.
std::string targetPath(const std::string& requestHead) {
    const std::size_t lineEnd = requestHead.find("\r\n");
    const std::string line = requestHead.substr(0, lineEnd);
    const std::size_t first = line.find(' ');
    // Any method but GET gives an empty target, which equals no non-empty path_.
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
    : path_(std::move(path)), body_(std::move(body)), listener_("page server") {
    thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
    listener_.wake();
    thread_.join();
}

std::string PageServer::url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path_;
}

std::string PageServer::answer(const std::string& requestHead) const {
    const bool found = targetPath(requestHead) == path_;
    const std::string body = found ? body_ : std::string("not found\n");
    return std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void PageServer::serve() {
    serveMultiplexed(listener_, [this](int fd, std::string& head) {
        const bool complete = head.find("\r\n\r\n") != std::string::npos;
        if (complete || head.size() > kMaxHeadBytes) {
            sendAll(fd, answer(head));
            return true;
        }
        return false;
    });
}

}  // namespace zorv::demo
