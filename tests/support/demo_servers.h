#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/account_service/share_links.h"
#include "tools/demo_servers/demo_servers.h"

namespace zorv::testing {

using DemoServer = demo::DemoServer;

// The demo subscription's servers, running for real on loopback (tools/demo_servers), with the
// trojan server's certificate from the test CA. start() listens on the nodes' ports, by default
// the demo subscription's fixed ones: a test that starts them so holds the ctest resource lock
// "demo_server_ports"; startOnFreePorts() needs none. Start it on the test's main
// thread (the servers end with the thread that started them). Link zorv_demo_servers.
//
// A client core reaches the trojan server with TLS verification on when it trusts the test CA:
// v2ray reads extra roots from the file named by SSL_CERT_FILE (caFile()).
class DemoServers {
public:
    struct Options {
        host::account::LoopbackNodes nodes;  // ports, ids and passwords
        std::string workDir;  // configuration files and logs; empty: a private temporary one
    };

    // Fails with demo::DemoServerError when a server does not accept within a few seconds (the
    // message names it and ends with its log) or a port is already taken.
    static std::unique_ptr<DemoServers> start(Options options = {});
    // The same on free loopback ports chosen here, needing no resource lock (the nodes' other
    // values as given). A port is free when chosen, but another program can take it before its
    // server binds it: the servers then start again on fresh ports, up to three times in all.
    static std::unique_ptr<DemoServers> startOnFreePorts(Options options = {});
    ~DemoServers();
    DemoServers(const DemoServers&) = delete;
    DemoServers& operator=(const DemoServers&) = delete;

    // shadowsocks, vmess, vless, trojan: the order of loopbackShareLinks(nodes).
    const std::vector<DemoServer>& servers() const { return set_->servers(); }
    const host::account::LoopbackNodes& nodes() const { return nodes_; }

    // A plain HTTP server on 127.0.0.1 with one known page.
    std::uint16_t pagePort() const { return set_->pagePort(); }
    std::string pageUrl() const { return set_->pageUrl(); }  // "http://127.0.0.1:<port>/zorv-page"
    const std::string& pageBody() const { return set_->pageBody(); }
    // The client's connection checks over HTTPS, with the test CA's server certificate.
    const demo::CheckServer& check() const { return set_->check(); }
    // Their DNS steps over TCP: "localhost" is 127.0.0.1, any other name does not exist.
    const demo::DnsServer& dns() const { return set_->dns(); }

    // The server of `protocol` killed at once (SIGKILL) as a crash would, and started again on
    // its port (see demo::DemoServerSet::kill and restart).
    void killServer(const std::string& protocol) { set_->kill(protocol); }
    void restartServer(const std::string& protocol) { set_->restart(protocol); }

    // The CA of the trojan server's certificate (the test CA).
    const std::string& caFile() const;
    const std::string& workDir() const { return workDir_; }

private:
    DemoServers() = default;

    host::account::LoopbackNodes nodes_;
    std::string workDir_;
    bool ownsWorkDir_ = false;
    std::unique_ptr<demo::DemoServerSet> set_;
};

// "GET <path>" for host:port through a SOCKS5 listener on 127.0.0.1 (no authentication, the
// host sent as a name), read until the far end closes: the raw HTTP response, or a text that
// starts with "socks:" and says which step failed. Each step gives up after 15 s.
std::string fetchThroughSocks5(std::uint16_t socksPort, const std::string& host, std::uint16_t port,
                               const std::string& path);

// The same through an HTTP proxy listener on 127.0.0.1 (the request in absolute form); a text
// that starts with "http proxy:" when it could not be sent.
std::string fetchThroughHttpProxy(std::uint16_t proxyPort, const std::string& host,
                                  std::uint16_t port, const std::string& path);

}  // namespace zorv::testing
