#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/shared/network/geo_detector.h"
#include "platform/async/run_task.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::HttpTestRoute;

constexpr std::chrono::milliseconds kTestLimit{20000};

// A DoH JSON answer with one IPv4 address.
const std::string kAddressAnswer =
    R"({"Status":0,"Answer":[{"name":"probe.example.test.","type":1,"TTL":60,"data":"192.0.2.1"}]})";

enum class Reply { address, notFound, silent };

HttpTestRoute routeFor(Reply reply) {
    switch (reply) {
        case Reply::address:
            return HttpTestRoute::json(200, kAddressAnswer);
        case Reply::notFound:
            return HttpTestRoute::respond(404, "");
        case Reply::silent:
            return HttpTestRoute::ofAction(HttpTestRoute::Action::Silent);
    }
    return HttpTestRoute::respond(404, "");
}

struct PeerCase {
    const char* name;
    Reply regional;
    Reply google;
    Reply cloudflare;
    std::optional<GeoRegion> expected;
};

class GeoRegionProbePeers : public ::testing::TestWithParam<PeerCase> {
protected:
    HttpsTestServer ali;
    HttpsTestServer google;
    HttpsTestServer cloudflare;
    testing::ClosedTcpPort nowhere_;
};

// The production probe against DoH servers on loopback: the real HTTP client, TLS with the
// test CA, the resolver's probe request, and the client closed at the end.
TEST_P(GeoRegionProbePeers, DecidesFromRealResolvers) {
    const auto& c = GetParam();
    ali.setRoute("/resolve", routeFor(c.regional));
    google.setRoute("/resolve", routeFor(c.google));
    cloudflare.setRoute("/dns-query", routeFor(c.cloudflare));

    ResolverSettings settings;
    settings.aliDnsIpv4First = {"127.0.0.1", static_cast<std::uint16_t>(ali.port())};
    settings.googleDnsIpv4First = {"127.0.0.1", static_cast<std::uint16_t>(google.port())};
    settings.cloudflareDnsIpv4First = {"127.0.0.1", static_cast<std::uint16_t>(cloudflare.port())};
    // Parties the probe must not use: nothing outside this machine may ever be asked.
    const auto port = nowhere_.port();
    const ResolverAddress nowhere{"127.0.0.1", port, port};
    settings.aliDnsIpv4Second = settings.googleDnsIpv4Second = nowhere;
    settings.dnsPodIpv4First = settings.dnsPodIpv4Second = settings.dnsPodIpv4Third = nowhere;
    settings.geoProbeName = "probe.example.test";
    DnsResolverDependencies deps;
    deps.settings = settings;
    DnsResolver resolver(deps);

    auto clock = async::Clock::system();
    auto options = GeoDetector::probeClientOptions(clock);
    options.trustedCaFile = testing::testCertificates().caCertPath;
    const auto region = async::runTask(
        GeoDetector::probeRegionThrough(clock, resolver, std::move(options)), kTestLimit);

    EXPECT_EQ(region, c.expected);
    // Every resolver is asked at most once. A global answer decides at once and cuts the
    // other probes off, so those may not have reached their server yet; the peers the
    // decision had to hear from were surely asked.
    for (const auto* peer : {&ali, &google, &cloudflare}) {
        EXPECT_LE(peer->requestCount(), 1u);
    }
    if (c.google == Reply::address) {
        EXPECT_EQ(google.requestCount(), 1u);
    }
    if (c.cloudflare == Reply::address) {
        EXPECT_EQ(cloudflare.requestCount(), 1u);
    }
    if (region != GeoRegion::global) {
        EXPECT_EQ(ali.requestCount(), 1u);
        EXPECT_EQ(google.requestCount(), 1u);
        EXPECT_EQ(cloudflare.requestCount(), 1u);
    }
    // A probe still waiting when the decision fell is cut off with the client.
    for (int i = 0; i < 200; ++i) {
        const bool allClosed = ali.closedConnectionCount() == ali.connectionCount() &&
                               google.closedConnectionCount() == google.connectionCount() &&
                               cloudflare.closedConnectionCount() == cloudflare.connectionCount();
        if (allClosed) break;
        async::pumpEvents(20ms);
    }
    EXPECT_EQ(ali.closedConnectionCount(), ali.connectionCount());
    EXPECT_EQ(google.closedConnectionCount(), google.connectionCount());
    EXPECT_EQ(cloudflare.closedConnectionCount(), cloudflare.connectionCount());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeoRegionProbePeers,
    ::testing::Values(PeerCase{"regional_only", Reply::address, Reply::notFound, Reply::notFound,
                               GeoRegion::china},
                      PeerCase{"global_and_regional", Reply::address, Reply::address,
                               Reply::notFound, GeoRegion::global},
                      PeerCase{"global_while_regional_hangs", Reply::silent, Reply::notFound,
                               Reply::address, GeoRegion::global},
                      PeerCase{"nobody", Reply::notFound, Reply::notFound, Reply::notFound,
                               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::vpn
