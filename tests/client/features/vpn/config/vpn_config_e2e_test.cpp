// The proxy-shape document end to end: for each protocol a v2ray server on loopback, the
// document built for a node of that server run by a second v2ray, and a page fetched through
// both of the document's listeners (SOCKS5 and HTTP). The page's host name is known only to the
// server side, so a body that arrives has crossed the tunnel.
#include "client/features/vpn/config/vpn_config_builder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json_write.h"
#include "tests/support/demo_servers.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"
#include "tools/demo_servers/page_server.h"
#include "tools/demo_servers/server_process.h"

namespace zorv::vpn {
namespace {

using subscription::ProxyNode;
using subscription::ProxyProtocol;

// The listeners of the proxy-shape document.
constexpr std::uint16_t kSocksPort = 2080;
constexpr std::uint16_t kHttpPort = 2081;
// The page's host: only the server-side core maps it (to 127.0.0.1).
constexpr const char* kPageHost = "e2e.zorv.test";
constexpr const char* kPageBody = "zorv-e2e-ok";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPassword = "e2e-secret";
constexpr const char* kPagePath = "/e2e";
// Upper bound: a core that never listens fails the case.
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr int kStartAttempts = 3;

// One v2ray process on a document written into `dir`; stopped on destruction.
class Core {
public:
    Core(const std::string& dir, const std::string& name, const std::string& document,
         std::vector<std::string> environment) {
        const std::string config = dir + "/" + name + ".json";
        if (FILE* file = std::fopen(config.c_str(), "w")) {
            std::fwrite(document.data(), 1, document.size(), file);
            std::fclose(file);
        }
        process_ = std::make_unique<demo::ServerProcess>(
            std::vector<std::string>{demo::kV2ray, "-config", config}, dir + "/" + name + ".log",
            std::move(environment));
    }

    // Empty once every port in `ports` accepts a connection while the core runs, else why not.
    std::string waitUntilListening(const std::vector<std::uint16_t>& ports) {
        try {
            for (const std::uint16_t port : ports)
                demo::waitUntilAccepting(*process_, "v2ray", "127.0.0.1", port, kStartLimit);
        } catch (const demo::DemoServerError& e) {
            return e.what();
        }
        return {};
    }

    std::string output() const { return process_->logTail(8192); }

private:
    std::unique_ptr<demo::ServerProcess> process_;
};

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

    const demo::PageServer page(kPagePath, kPageBody);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string scratch = dir.path().toStdString();
    for (const ProtocolCase& c : protocolCases()) {
        SCOPED_TRACE(c.name);
        // A free port can be taken by another program before the server binds it: the
        // server then ends at once and starts again on a fresh port.
        std::uint16_t serverPort = 0;
        std::unique_ptr<Core> server;
        std::string serverStart = "not started";
        for (int attempt = 0; attempt < kStartAttempts && !serverStart.empty(); ++attempt) {
            serverPort = ::zorv::testing::unusedTcpPort();
            ASSERT_NE(serverPort, 0);
            server.reset();
            server = std::make_unique<Core>(scratch, std::string("server-") + c.name,
                                            serverDocument(c, serverPort),
                                            std::vector<std::string>{});
            serverStart = server->waitUntilListening({serverPort});
        }
        ASSERT_EQ(serverStart, "");

        const std::string document = VpnConfigBuilder{}.build(
            nodeFor(c, serverPort), GeoRegion::global, VpnConfigOptions{.proxyMode = true});
        // The client core trusts the test authority that signed the server's certificate.
        Core client(scratch, std::string("client-") + c.name, forOldCore(document),
                    {"V2RAY_LOCATION_ASSET=" + rules.toStdString(),
                     "SSL_CERT_FILE=" + testing::testCertificates().caCertPath});
        const std::string clientStart = client.waitUntilListening({kSocksPort, kHttpPort});
        ASSERT_EQ(clientStart, "");

        const std::string viaSocks =
            testing::fetchThroughSocks5(kSocksPort, kPageHost, page.port(), kPagePath);
        EXPECT_NE(viaSocks.find("200 OK"), std::string::npos) << viaSocks;
        EXPECT_NE(viaSocks.find(kPageBody), std::string::npos) << viaSocks << "\nclient:\n"
                                                               << client.output() << "\nserver:\n"
                                                               << server->output();

        const std::string viaHttp =
            testing::fetchThroughHttpProxy(kHttpPort, kPageHost, page.port(), kPagePath);
        EXPECT_NE(viaHttp.find("200 OK"), std::string::npos) << viaHttp;
        EXPECT_NE(viaHttp.find(kPageBody), std::string::npos) << viaHttp << "\nclient:\n"
                                                              << client.output() << "\nserver:\n"
                                                              << server->output();
    }
}

}  // namespace
}  // namespace zorv::vpn
