// The proxy-shape document end to end: for each protocol a v2ray server on loopback, the
// document built for a node of that server run by a second v2ray, and a page fetched through
// both of the document's listeners (SOCKS5 and HTTP). The page's host name is known only to the
// server side, so a body that arrives has crossed the tunnel.
#include "client/features/vpn/config/vpn_config_builder.h"
#include "tests/support/net_test_peers.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json_write.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using subscription::ProxyNode;
using subscription::ProxyProtocol;

// The listeners of the proxy-shape document.
constexpr int kSocksPort = 2080;
constexpr int kHttpPort = 2081;
// The page's host: only the server-side core maps it (to 127.0.0.1).
constexpr const char* kPageHost = "e2e.zorv.test";
constexpr const char* kPageBody = "zorv-e2e-ok";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "e2e-secret";
// Upper bounds: a core that never listens, or an exchange that never completes, fails the case.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr int kIoLimitMs = 15000;

using ::zorv::testing::ScopedFd;

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = ::zorv::testing::loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `count` bytes have arrived (0: until the peer closes), or the limit passes.
std::string receive(int fd, std::size_t count = 0) {
    std::string data;
    char buffer[4096];
    while (count == 0 || data.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kIoLimitMs) <= 0) break;
        const std::size_t want =
            count == 0 ? sizeof buffer : std::min(sizeof buffer, count - data.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// A plain HTTP server on 127.0.0.1 that answers every request with the page.
class PageServer {
public:
    PageServer() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = ::zorv::testing::loopbackAddress(0);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ScopedFd client(::accept(listenFd_, nullptr, nullptr));
            if (client.get() < 0) continue;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client.get(), POLLIN, 0};
                if (::poll(&c, 1, kIoLimitMs) <= 0) break;
                const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            sendAll(client.get(), std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                              "Content-Length: ") +
                                      std::to_string(std::string(kPageBody).size()) +
                                      "\r\nConnection: close\r\n\r\n" + kPageBody);
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One v2ray process on a document written into its own directory; stopped on destruction.
class Core {
public:
    Core(const std::string& document, const QProcessEnvironment& environment) {
        path_ = dir_.filePath("config.json");
        QFile file(path_);
        if (file.open(QIODevice::WriteOnly))
            file.write(document.data(), static_cast<qint64>(document.size()));
        file.close();
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("/usr/bin/v2ray", {"-config", path_});
    }
    ~Core() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // True once every port in `ports` accepts a connection while the process still runs.
    bool waitUntilListening(const std::vector<int>& ports) {
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        if (!process_.waitForStarted()) return false;
        for (int port : ports) {
            while (true) {
                if (process_.state() != QProcess::Running) return false;
                const int fd = connectLoopback(port);
                if (fd >= 0) {
                    ::close(fd);
                    break;
                }
                if (std::chrono::steady_clock::now() > deadline) return false;
                process_.waitForFinished(50);
            }
        }
        return true;
    }

    // Everything the core has written so far.
    std::string output() {
        while (process_.waitForReadyRead(100)) {
        }
        output_ += process_.readAll().toStdString();
        return output_;
    }

private:
    QTemporaryDir dir_;
    QString path_;
    QProcess process_;
    std::string output_;
};

// The request for the page, in origin form or (for an HTTP proxy) absolute form.
std::string pageRequest(int pagePort, bool absolute) {
    const std::string host = std::string(kPageHost) + ":" + std::to_string(pagePort);
    return std::string("GET ") + (absolute ? "http://" + host + "/" : "/") +
           " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// The page through the SOCKS5 listener, the host given by name (no authentication offered).
std::string fetchThroughSocks(int pagePort) {
    ScopedFd fd(connectLoopback(kSocksPort));
    if (fd.get() < 0) return "socks: no connection";
    if (!sendAll(fd.get(), std::string("\x05\x01\x00", 3))) return "socks: greeting not sent";
    if (receive(fd.get(), 2) != std::string("\x05\x00", 2)) return "socks: method refused";
    const std::string host = kPageHost;
    std::string connect("\x05\x01\x00\x03", 4);
    connect += static_cast<char>(host.size());
    connect += host;
    connect += static_cast<char>(pagePort >> 8);
    connect += static_cast<char>(pagePort & 0xff);
    if (!sendAll(fd.get(), connect)) return "socks: connect not sent";
    const std::string reply = receive(fd.get(), 10);  // IPv4 bound address in the reply
    if (reply.size() < 2 || reply[1] != 0) return "socks: connect refused";
    if (!sendAll(fd.get(), pageRequest(pagePort, false))) return "socks: request not sent";
    return receive(fd.get());
}

// The page through the HTTP proxy listener.
std::string fetchThroughHttpProxy(int pagePort) {
    ScopedFd fd(connectLoopback(kHttpPort));
    if (fd.get() < 0) return "http proxy: no connection";
    if (!sendAll(fd.get(), pageRequest(pagePort, true))) return "http proxy: request not sent";
    return receive(fd.get());
}

// The copy of a document that Debian's v2ray 4.34 runs: it knows only the "http" and "tls"
// sniffers, so "quic" and "fakedns" leave every inbound's list.
std::string forOldCore(const std::string& document) {
    json::Value value = json::Value::parse(document);
    for (json::Value& inbound : value["inbounds"]) {
        json::Value sniffers = json::Value::array();
        for (const json::Value& sniffer : inbound["sniffing"]["destOverride"]) {
            if (sniffer != "quic" && sniffer != "fakedns") sniffers.push_back(sniffer);
        }
        inbound["sniffing"]["destOverride"] = std::move(sniffers);
    }
    return json::writeCompact(value);
}

struct ProtocolCase {
    const char* name;
    ProxyProtocol protocol;
    bool tls;
    // The server's inbound protocol and settings.
    const char* serverProtocol;
    std::string serverSettings;
};

std::vector<ProtocolCase> protocolCases() {
    const std::string uuid = kUuid;
    const std::string password = kPassword;
    return {
        {"shadowsocks", ProxyProtocol::shadowsocks, false, "shadowsocks",
         R"({"method":"aes-256-gcm","password":")" + password + R"(","network":"tcp"})"},
        {"vmess_tcp", ProxyProtocol::vmess, false, "vmess",
         R"({"clients":[{"id":")" + uuid + R"(","alterId":0}]})"},
        {"vless_tls", ProxyProtocol::vless, true, "vless",
         R"({"clients":[{"id":")" + uuid + R"("}],"decryption":"none"})"},
        {"trojan_tls", ProxyProtocol::trojan, true, "trojan",
         R"({"clients":[{"password":")" + password + R"("}]})"},
    };
}

// The server side: the protocol's inbound, a direct outbound that resolves through the core's
// own DNS, and the page's host mapped to loopback there. IPv4 only: this core's host mapping
// also answers ::1, where the page server does not listen.
std::string serverDocument(const ProtocolCase& c, int port) {
    const testing::TestCertificates& certs = testing::testCertificates();
    std::string stream = R"({"network":"tcp")";
    if (c.tls) {
        stream += R"(,"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                  certs.serverCertPath + R"(","keyFile":")" + certs.serverKeyPath + R"("}]})";
    }
    stream += "}";
    return R"({"log":{"loglevel":"warning"},"dns":{"hosts":{")" + std::string(kPageHost) +
           R"(":"127.0.0.1"}},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":")" + c.serverProtocol + R"(","settings":)" + c.serverSettings +
           R"(,"streamSettings":)" + stream +
           R"(}],"outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}}]})";
}

ProxyNode nodeFor(const ProtocolCase& c, int port) {
    ProxyNode::Fields f;
    f.protocol = c.protocol;
    f.label = c.name;
    f.address = "127.0.0.1";
    f.port = port;
    switch (c.protocol) {
        case ProxyProtocol::shadowsocks:
            f.method = "aes-256-gcm";
            f.password = kPassword;
            break;
        case ProxyProtocol::trojan:
            f.password = kPassword;
            break;
        default:
            f.uuid = kUuid;
            break;
    }
    if (c.tls) {
        f.tls = true;
        f.sni = "localhost";  // a name of the test server certificate
    }
    return ProxyNode(f);
}

QString ruleFilesDir() {
    const char* dir = std::getenv("ZORV_RULE_FILES_DIR");
    return dir ? QString::fromUtf8(dir) : QString();
}

TEST(VpnConfigE2eTest, PageArrivesThroughBothListenersOverEveryProtocol) {
    ASSERT_TRUE(QFile::exists("/usr/bin/v2ray")) << "v2ray is not installed";
    const QString rules = ruleFilesDir();
    ASSERT_FALSE(rules.isEmpty()) << "ZORV_RULE_FILES_DIR is not set";
    ASSERT_TRUE(QFile::exists(rules + "/geoip.dat"));

    PageServer page;
    for (const ProtocolCase& c : protocolCases()) {
        SCOPED_TRACE(c.name);
        const int serverPort = ::zorv::testing::unusedTcpPort();
        ASSERT_NE(serverPort, 0);

        QProcessEnvironment serverEnv = QProcessEnvironment::systemEnvironment();
        Core server(serverDocument(c, serverPort), serverEnv);
        ASSERT_TRUE(server.waitUntilListening({serverPort})) << server.output();

        const std::string document = VpnConfigBuilder{}.build(
            nodeFor(c, serverPort), GeoRegion::global, VpnConfigOptions{.proxyMode = true});
        QProcessEnvironment clientEnv = QProcessEnvironment::systemEnvironment();
        clientEnv.insert("V2RAY_LOCATION_ASSET", rules);
        // The client core trusts the test authority that signed the server's certificate.
        clientEnv.insert("SSL_CERT_FILE",
                         QString::fromStdString(testing::testCertificates().caCertPath));
        Core client(forOldCore(document), clientEnv);
        ASSERT_TRUE(client.waitUntilListening({kSocksPort, kHttpPort})) << client.output();

        const std::string viaSocks = fetchThroughSocks(page.port());
        EXPECT_NE(viaSocks.find("200 OK"), std::string::npos) << viaSocks;
        EXPECT_NE(viaSocks.find(kPageBody), std::string::npos) << viaSocks << "\nclient:\n"
                                                               << client.output() << "\nserver:\n"
                                                               << server.output();

        const std::string viaHttp = fetchThroughHttpProxy(page.port());
        EXPECT_NE(viaHttp.find("200 OK"), std::string::npos) << viaHttp;
        EXPECT_NE(viaHttp.find(kPageBody), std::string::npos) << viaHttp << "\nclient:\n"
                                                              << client.output() << "\nserver:\n"
                                                              << server.output();
    }
}

}  // namespace
}  // namespace zorv::vpn
