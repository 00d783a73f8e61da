#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "tools/demo_servers/loopback_listener.h"

namespace zorv::demo {

// A plain HTTP/1.1 server on 127.0.0.1 (a free port) with one known page: "GET <path>" (origin
// or absolute form) answers 200 with the body, any other target 404. Every answer closes the
// connection. Runs on a thread of its own, which the destructor stops and joins.
class PageServer {
public:
    PageServer(std::string path, std::string body);
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    const std::string& path() const { return path_; }
    const std::string& body() const { return body_; }
    // "http://127.0.0.1:<port><path>".
    std::string url() const;

private:
    void serve();
    std::string answer(const std::string& requestHead) const;

    std::string path_;
    std::string body_;
    LoopbackListener listener_;
    std::thread thread_;
};

}  // namespace zorv::demo
