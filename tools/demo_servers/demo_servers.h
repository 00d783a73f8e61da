#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/account_service/share_links.h"
#include "tools/demo_servers/check_server.h"
#include "tools/demo_servers/dns_server.h"
#include "tools/demo_servers/page_server.h"
#include "tools/demo_servers/server_process.h"

namespace zorv::demo {

// Where the real servers are installed (Debian's shadowsocks-libev, trojan and v2ray).
inline constexpr const char* kShadowsocksServer = "/usr/bin/ss-server";
inline constexpr const char* kTrojanServer = "/usr/bin/trojan";
inline constexpr const char* kV2ray = "/usr/bin/v2ray";

// The page every demo set serves, and what it says.
inline constexpr const char* kPagePath = "/zorv-page";
inline constexpr const char* kPageBody = "zorv demo page: this text came through the tunnel\n";

// One running server of the demo subscription.
struct DemoServer {
    std::string protocol;  // "shadowsocks", "vmess", "vless" or "trojan"
    std::uint16_t port = 0;
    std::string shareLink;  // the subscription's link to this server
};

struct DemoServerOptions {
    // Addresses, ports and credentials: the account service's demo subscription is made from
    // the same value (loopbackShareLinks), so the two always agree.
    host::account::LoopbackNodes nodes;
    // An existing private directory for the servers' configuration files and logs.
    std::string workDir;
    // The trojan server's certificate (PEM, for nodes.trojanServerName) and its key. The
    // client core verifies it, so its CA must be one the core trusts.
    std::string certificateFile;
    std::string keyFile;
    // How long each server may take to accept its first connection.
    std::chrono::milliseconds startLimit = std::chrono::seconds(10);
};

// The four servers of the demo subscription on loopback, one real server program each
// (ss-server; v2ray for vmess over tcp; v2ray for vless over tcp without TLS; trojan with TLS),
// a plain HTTP page on 127.0.0.1 to fetch through them, and the client's connection checks over
// HTTPS (CheckServer, with the trojan server's certificate) and their DNS steps (DnsServer) for
// a machine that cannot reach the public ones. Destroying the set stops them all.
// The shapes are ones Debian's v2ray 4.34 can reach as a client: no REALITY, flow or grpc.
class DemoServerSet {
public:
    // Fails with DemoServerError when a port is already taken, a program cannot run, or a
    // server does not accept within the start limit (with the end of its log); the servers
    // started so far are stopped.
    static std::unique_ptr<DemoServerSet> start(DemoServerOptions options);
    ~DemoServerSet();
    DemoServerSet(const DemoServerSet&) = delete;
    DemoServerSet& operator=(const DemoServerSet&) = delete;

    // In the order of the subscription's links.
    const std::vector<DemoServer>& servers() const { return servers_; }
    std::uint16_t pagePort() const { return page_->port(); }
    std::string pageUrl() const { return page_->url(); }
    const std::string& pageBody() const { return page_->body(); }
    const CheckServer& check() const { return *check_; }
    const DnsServer& dns() const { return *dns_; }

    // The protocol of the first server whose program has ended, or empty while all run.
    std::string firstEnded();

    // The server of `protocol` dies at once (SIGKILL to its program), as a crashed server does;
    // returns when it is reaped. Fails with DemoServerError for an unknown protocol.
    void kill(const std::string& protocol);
    // Starts the server of `protocol` again on its port with its configuration, when it is not
    // running; returns once it accepts. Fails with DemoServerError as start() does.
    void restart(const std::string& protocol);

private:
    DemoServerSet() = default;
    std::size_t indexOf(const std::string& protocol) const;

    std::unique_ptr<PageServer> page_;
    std::unique_ptr<CheckServer> check_;
    std::unique_ptr<DnsServer> dns_;
    std::vector<DemoServer> servers_;
    // In the order of servers_: the programs, and what started each.
    std::vector<std::unique_ptr<ServerProcess>> processes_;
    std::vector<std::vector<std::string>> arguments_;
    std::vector<std::string> logPaths_;
    std::string host_;
    std::chrono::milliseconds startLimit_{0};
};

}  // namespace zorv::demo
