#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "tools/demo_servers/loopback_listener.h"

namespace zorv::demo {

// A DNS server over TCP on 127.0.0.1 (a free port) for the DNS steps of the client's connection
// checks: it answers an A question for `name` with 127.0.0.1, another question for `name` with
// no records, a question for any other name with "no such name" (NXDOMAIN) and a message it
// cannot read with "format error". Several questions may follow on one connection. Runs on a
// thread of its own, which the destructor stops and joins.
class DnsServer {
public:
    explicit DnsServer(std::string name);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "127.0.0.1:<port>".
    std::string address() const;

    // The answer to one DNS message (without the TCP length prefix).
    static std::string answer(const std::string& query, const std::string& name);

private:
    void serve();

    std::string name_;
    LoopbackListener listener_;
    std::thread thread_;
};

}  // namespace zorv::demo
