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
#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/run_task.h"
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

// The same client with the two listeners of the app's proxy mode (HTTP and SOCKS5).
std::string listenersDocument(const subscription::ProxyNode& node, std::uint16_t httpPort,
                              std::uint16_t socksPort) {
    json::Value document = json::Value::parse(clientDocument(node, socksPort));
    document["inbounds"].push_back(
        {{"listen", "127.0.0.1"}, {"port", httpPort}, {"protocol", "http"}, {"settings", {}}});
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

// The check server answers what the app's probes accept: the connectivity probe's HTTPS
// sequence takes its primary, and its fallback when the primary gives no valid answer.
TEST(DemoServersTest, TheCheckServerGivesTheAnswersTheConnectivityProbeAccepts) {
    const auto servers = DemoServers::startOnFreePorts();
    const demo::CheckServer& check = servers->check();
    const struct {
        const char* name;
        std::string primaryUrl;
        const char* verified;  // the endpoint whose answer proved the path
    } cases[] = {
        {"primary", check.primaryUrl(), "primary"},
        {"fallback after a 404", check.primaryUrl() + "-missing", "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpn::ConnectivityProbeSettings settings;
        settings.useTunDns = false;
        vpn::ConnectivityProbeDependencies dependencies;
        dependencies.endpoints.primaryUrl = c.primaryUrl;
        dependencies.endpoints.fallbackUrl = check.fallbackUrl();
        dependencies.endpoints.trustedCaFile = servers->caFile();
        const vpn::ConnectivityProbe probe(settings, dependencies);
        std::vector<json::Value> records;
        const auto sink = [&records](const json::Value& record) { records.push_back(record); };
        EXPECT_EQ(async::runTask(probe.run(sink, {}, false, 0), kClientStartLimit),
                  vpn::ProbeOutcome::tunnelOk);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().value("status", ""), "verified");
        EXPECT_EQ(records.back().value("stage", ""), std::string("probe_https.") + c.verified);
    }
}

// The proxy listeners' check reaches the check server through a running core and its node,
// and fails once the core is gone: the answer proves the listeners and the core carry HTTPS.
TEST(DemoServersTest, TheListenersCheckPassesThroughARunningCoreAndFailsWithoutIt) {
    const auto servers = DemoServers::startOnFreePorts();
    const demo::CheckServer& check = servers->check();
    const subscription::NodeList nodes =
        subscription::SubscriptionRepository::parse(servers->servers().front().shareLink);
    ASSERT_EQ(nodes->size(), 1u);

    const std::uint16_t httpPort = unusedTcpPort();
    const std::uint16_t socksPort = unusedTcpPort();
    const std::string base = servers->workDir() + "/client-listeners";
    writeFile(base + ".json", listenersDocument(*nodes->front(), httpPort, socksPort));
    auto core = std::make_unique<demo::ServerProcess>(
        std::vector<std::string>{demo::kV2ray, "-config", base + ".json"}, base + ".log",
        std::vector<std::string>{"SSL_CERT_FILE=" + servers->caFile()});
    demo::waitUntilAccepting(*core, "the v2ray client", "127.0.0.1", socksPort, kClientStartLimit);
    demo::waitUntilAccepting(*core, "the v2ray client", "127.0.0.1", httpPort, kClientStartLimit);

    vpn::MacProxyHealthProbeOptions options;
    options.settings.httpListenerPort = httpPort;
    options.settings.socksListenerPort = socksPort;
    options.settings.primaryUrl = check.primaryUrl();
    options.settings.fallbackUrl = check.fallbackUrl();
    options.settings.extraCaPath = servers->caFile();
    const auto runRound = [&options] {
        vpn::MacProxyHealthProbe probe(options);
        const bool healthy = async::runTask(probe.run(), kClientStartLimit);
        return std::make_pair(healthy, probe.lastResult().value());
    };

    const std::size_t answeredBefore = check.checksAnswered();
    const auto [healthy, result] = runRound();
    EXPECT_TRUE(healthy) << "core log:\n" << core->logTail();
    int passed = 0;
    for (const auto& endpoint : result.endpoints) {
        if (endpoint.outcome == vpn::MacProxyProbeOutcome::success) ++passed;
    }
    // Each listener passed, and the check server gave each of those answers.
    EXPECT_GE(passed, 2);
    EXPECT_GE(check.checksAnswered() - answeredBefore, 2u);

    core.reset();
    const std::size_t answeredWithCore = check.checksAnswered();
    const auto [healthyWithout, resultWithout] = runRound();
    EXPECT_FALSE(healthyWithout);
    for (const auto& endpoint : resultWithout.endpoints) {
        EXPECT_NE(endpoint.outcome, vpn::MacProxyProbeOutcome::success) << endpoint.target;
    }
    EXPECT_EQ(check.checksAnswered(), answeredWithCore);
}

// The connectivity probe's proxy-mode path: a DNS question over TCP, through the SOCKS
// listener and the core, to the demo servers' resolver; without the core it fails.
TEST(DemoServersTest, TheDnsCheckPassesThroughARunningCoreAndFailsWithoutIt) {
    const auto servers = DemoServers::startOnFreePorts();
    const subscription::NodeList nodes =
        subscription::SubscriptionRepository::parse(servers->servers().front().shareLink);
    ASSERT_EQ(nodes->size(), 1u);
    const std::uint16_t socksPort = unusedTcpPort();
    const std::string base = servers->workDir() + "/client-dns";
    writeFile(base + ".json", clientDocument(*nodes->front(), socksPort));
    auto core = std::make_unique<demo::ServerProcess>(
        std::vector<std::string>{demo::kV2ray, "-config", base + ".json"}, base + ".log");
    demo::waitUntilAccepting(*core, "the v2ray client", "127.0.0.1", socksPort, kClientStartLimit);

    vpn::ConnectivityProbeSettings settings;
    settings.queryName = demo::kCheckDnsName;
    vpn::ConnectivityProbeDependencies dependencies;
    dependencies.endpoints.socksDnsAddress = "127.0.0.1";
    dependencies.endpoints.socksDnsPort = servers->dns().port();
    const vpn::ConnectivityProbe probe(settings, dependencies);
    const auto check = [&probe, socksPort] {
        std::vector<json::Value> records;
        const auto sink = [&records](const json::Value& record) { records.push_back(record); };
        const vpn::ProbeOutcome outcome = async::runTask(
            probe.run(sink, {}, true, socksPort), kClientStartLimit);
        std::string rcode;
        for (const auto& record : records) {
            if (record.value("status", "") == "response_received") rcode = record.value("cause", "");
        }
        return std::make_pair(outcome, rcode);
    };

    const auto [withCore, rcode] = check();
    EXPECT_EQ(withCore, vpn::ProbeOutcome::tunnelOk) << "core log:\n" << core->logTail();
    EXPECT_EQ(rcode, "dns_rcode_0");

    core.reset();
    const auto [withoutCore, none] = check();
    EXPECT_NE(withoutCore, vpn::ProbeOutcome::tunnelOk);
    EXPECT_EQ(none, "");
}

// What the demo resolver answers: the check's name as 127.0.0.1, nothing else.
TEST(DemoServersTest, TheDemoResolverKnowsOnlyTheChecksName) {
    const auto question = [](const std::string& name, int type) {
        std::string message("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            message.push_back(static_cast<char>(dot - start));
            message.append(name, start, dot - start);
            start = dot + 1;
        }
        message.push_back('\0');
        message.append({'\0', static_cast<char>(type), '\0', '\1'});
        return message;
    };
    const struct {
        const char* name;
        std::string query;
        int rcode;
        int answers;
    } cases[] = {
        {"A of the check's name", question("localhost", 1), 0, 1},
        {"A in capitals", question("LocalHost", 1), 0, 1},
        {"AAAA of the check's name", question("localhost", 28), 0, 0},
        {"another name", question("connectivitycheck.gstatic.com", 1), 3, 0},
        {"cut short", question("localhost", 1).substr(0, 16), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = demo::DnsServer::answer(c.query, demo::kCheckDnsName);
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(reply.substr(0, 2), "\x12\x34");
        EXPECT_NE(static_cast<unsigned char>(reply[2]) & 0x80, 0);  // a response
        EXPECT_EQ(static_cast<unsigned char>(reply[3]) & 0x0F, c.rcode);
        EXPECT_EQ(static_cast<unsigned char>(reply[7]), c.answers);
        if (c.answers == 1) {
            EXPECT_EQ(reply.substr(reply.size() - 4), std::string("\x7f\0\0\1", 4));
        }
    }
}

}  // namespace
}  // namespace zorv::testing
