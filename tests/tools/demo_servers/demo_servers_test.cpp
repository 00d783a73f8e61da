// The demo subscription against its running servers: each share link, read by the client's
// own share-link reader and turned into the client's own outbound, carries the page through a
// real v2ray client. A link that does not match its server (method, id, password, TLS, server
// name) or a server the core cannot reach fails here.
#include "tests/support/demo_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>

#include "client/features/subscription/repositories/subscription_repository.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "client/shared/network/geo_region.h"
#include "platform/json/json_write.h"
#include "tests/support/net_test_peers.h"

namespace zorv::testing {
namespace {

using subscription::ProxyProtocol;

// A client core that never listens fails the case instead of hanging it.
constexpr auto kClientStartLimit = std::chrono::seconds(15);

// A v2ray client: a SOCKS listener on `socksPort` and the client's outbound for the node as
// its only way out.
std::string clientDocument(const subscription::ProxyNode& node, std::uint16_t socksPort) {
    const json::Value built = json::Value::parse(
        vpn::VpnConfigBuilder{}.build(node, vpn::GeoRegion::global, vpn::VpnConfigOptions{}));
    json::Value document = json::Value::object();
    document["log"] = {{"loglevel", "warning"}};
    document["inbounds"] = json::Value::array({{{"listen", "127.0.0.1"},
                                                {"port", socksPort},
                                                {"protocol", "socks"},
                                                {"settings", {{"auth", "noauth"}}}}});
    document["outbounds"] = json::Value::array({built.at("outbounds").at(0)});
    return json::writeCompact(document);
}

void writeFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

TEST(DemoServersTest, EveryLinkOfTheDemoSubscriptionCarriesThePage) {
    const struct {
        const char* protocol;
        ProxyProtocol kind;
        bool tls;
    } cases[] = {
        {"shadowsocks", ProxyProtocol::shadowsocks, false},
        {"vmess", ProxyProtocol::vmess, false},
        {"vless", ProxyProtocol::vless, false},
        {"trojan", ProxyProtocol::trojan, true},
    };
    const auto servers = DemoServers::start();
    ASSERT_EQ(servers->servers().size(), std::size(cases));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const DemoServer& server = servers->servers()[i];
        SCOPED_TRACE(c.protocol);
        EXPECT_EQ(server.protocol, c.protocol);

        const subscription::NodeList nodes =
            subscription::SubscriptionRepository::parse(server.shareLink);
        ASSERT_EQ(nodes->size(), 1u) << server.shareLink;
        const subscription::ProxyNode& node = *nodes->front();
        EXPECT_EQ(node.protocol(), c.kind);
        EXPECT_EQ(node.address(), servers->nodes().host);
        EXPECT_EQ(node.port(), server.port);
        EXPECT_EQ(node.tls(), c.tls);

        const std::uint16_t socksPort = unusedTcpPort();
        const std::string base = servers->workDir() + "/client-" + c.protocol;
        writeFile(base + ".json", clientDocument(node, socksPort));
        // The trojan server's certificate is verified against the test CA, checks left on.
        demo::ServerProcess client({demo::kV2ray, "-config", base + ".json"}, base + ".log",
                                   {"SSL_CERT_FILE=" + servers->caFile()});
        demo::waitUntilAccepting(client, "the v2ray client", "127.0.0.1", socksPort,
                                 kClientStartLimit);

        const std::string response =
            fetchThroughSocks5(socksPort, "127.0.0.1", servers->pagePort(), demo::kPagePath);
        EXPECT_EQ(response.rfind("HTTP/1.1 200 ", 0), 0u) << response;
        EXPECT_TRUE(response.ends_with("\r\n\r\n" + servers->pageBody()))
            << response << "\nclient log:\n"
            << client.logTail();
    }
}

}  // namespace
}  // namespace zorv::testing
