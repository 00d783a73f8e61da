/*
 * Starts the demo servers in a work directory with certificates from the test CA, and fetches
 * pages through a SOCKS5 or HTTP proxy listener over plain sockets. startOnFreePorts() picks ports
 * and repeats start(); the resulting object owns the server set and, if it made one, the
 * directory. Both fetch functions connect on loopback, send with sendAll(), read with receive()
 * and report a failed step as text instead of throwing.
 */
#include "tests/support/demo_servers.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::testing {
namespace {

// An upper bound for each step of an exchange, so that a peer that never answers fails the
// test instead of hanging it.
constexpr int kStepLimitMs = 15000;

// send() may take only part of the data, so this repeats from the first unsent byte. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Exactly `count` bytes (0: everything until the peer closes), fewer when the data ends first.
std::string receive(int fd, std::size_t count) {
    std::string data;
    char buffer[4096];
    while (count == 0 || data.size() < count) {
        pollfd p{fd, POLLIN, 0};
        // A timeout, an error and a close all end the loop alike; the caller can tell only by
        // getting fewer bytes than it asked for.
        if (::poll(&p, 1, kStepLimitMs) <= 0) break;
        // Asks for no more than is missing, so bytes of the next part stay in the socket: with a
        // count of 5000, a full first read of 4096 leaves 904 to ask for.
        const std::size_t want =
            count == 0 ? sizeof buffer : std::min(sizeof buffer, count - data.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// With "Connection: close" the server ends the connection after its response, which is how
// receive() with count 0 finds the end.
std::string pageRequest(const std::string& target, const std::string& authority) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
}

}  // namespace

std::unique_ptr<DemoServers> DemoServers::start(Options options) {
    std::unique_ptr<DemoServers> servers(new DemoServers());
    servers->nodes_ = options.nodes;
    servers->workDir_ = options.workDir;
    if (servers->workDir_.empty()) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/zorv-demo-XXXXXX";
        // mkdtemp() replaces the X characters in place, so the pattern holds the real path
        // afterwards.
        if (!mkdtemp(pattern.data())) throw demo::DemoServerError("cannot make a work directory");
        servers->workDir_ = pattern;
        // Set before the servers start, so a failed start also removes the directory as `servers`
        // unwinds. A directory given by the caller is left in place.
        servers->ownsWorkDir_ = true;
    }
    const TestCertificates& certificates = testCertificates();
    demo::DemoServerOptions demoOptions;
    demoOptions.nodes = options.nodes;
    demoOptions.workDir = servers->workDir_;
    demoOptions.certificateFile = certificates.serverCertPath;
    demoOptions.keyFile = certificates.serverKeyPath;
    servers->set_ = demo::DemoServerSet::start(std::move(demoOptions));
    return servers;
}

std::unique_ptr<DemoServers> DemoServers::startOnFreePorts(Options options) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        options.nodes.shadowsocksPort = unusedTcpPort();
        options.nodes.vmessPort = unusedTcpPort();
        options.nodes.vlessPort = unusedTcpPort();
        options.nodes.trojanPort = unusedTcpPort();
        try {
            return start(options);
        } catch (const demo::DemoServerError&) {
            // A server that found its port taken ends at once; what it started is stopped.
            if (attempt == kAttempts) throw;
        }
    }
}

DemoServers::~DemoServers() {
    // The servers end first, since their configuration files and logs lie in the directory removed
    // next.
    set_.reset();
    if (ownsWorkDir_) {
        std::error_code ignored;
        std::filesystem::remove_all(workDir_, ignored);
    }
}

const std::string& DemoServers::caFile() const {
    return testCertificates().caCertPath;
}

std::string fetchThroughSocks5(std::uint16_t socksPort, const std::string& host, std::uint16_t port,
                               const std::string& path) {
    if (host.empty() || host.size() > 255) return "socks: host name too long";
    ScopedFd fd(connectLoopback(socksPort));
    if (fd.get() < 0) return "socks: no connection";
    // Version 5, one method offered, method 0 (no authentication). The explicit length keeps the
    // zero byte, at which a plain C string would end.
    if (!sendAll(fd.get(), std::string("\x05\x01\x00", 3))) return "socks: greeting not sent";
    if (receive(fd.get(), 2) != std::string("\x05\x00", 2)) return "socks: method refused";
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    // High byte first: port 8080 is 0x1f90, sent as 0x1f and then 0x90.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (!sendAll(fd.get(), request)) return "socks: connect not sent";
    // The reply's head, then its bound address (IPv4, IPv6 or a name) and port.
    const std::string reply = receive(fd.get(), 4);
    if (reply.size() < 4 || reply[1] != 0) return "socks: connect refused";
    // Two bytes for the port plus the address: 6 for IPv4, 18 for IPv6. A name brings its own
    // length byte, so a name of 9 gives 11. All of it must be read here, or it would appear in
    // front of the HTTP response.
    std::size_t rest = 2 + (reply[3] == 0x01 ? 4 : reply[3] == 0x04 ? 16 : 0);
    if (reply[3] == 0x03) {
        const std::string length = receive(fd.get(), 1);
        if (length.empty()) return "socks: reply cut short";
        rest += static_cast<unsigned char>(length[0]);
    }
    if (receive(fd.get(), rest).size() != rest) return "socks: reply cut short";
    const std::string get = pageRequest(path, host + ":" + std::to_string(port));
    if (!sendAll(fd.get(), get)) return "socks: request not sent";
    return receive(fd.get(), 0);
}

std::string fetchThroughHttpProxy(std::uint16_t proxyPort, const std::string& host,
                                  std::uint16_t port, const std::string& path) {
    ScopedFd fd(connectLoopback(proxyPort));
    if (fd.get() < 0) return "http proxy: no connection";
    const std::string authority = host + ":" + std::to_string(port);
    if (!sendAll(fd.get(), pageRequest("http://" + authority + path, authority)))
        return "http proxy: request not sent";
    return receive(fd.get(), 0);
}

}  // namespace zorv::testing
