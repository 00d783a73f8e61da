#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shared/network/dns_resolver.h"
#include "platform/json/json_error.h"
#include "tests/support/dns_tcp_test_server.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_fakes.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn::test {

// Hard limit of every resolution a test drives.
inline constexpr std::chrono::milliseconds kTestLimit{20000};

// One resolver party on loopback: its DoH interface and its DNS-over-TCP server.
struct ResolverPeer {
    testing::HttpsTestServer doh;
    testing::DnsTcpTestServer tcp;

    ResolverAddress address() const;
    // DoH requests plus TCP connections: zero when the party was never contacted.
    std::size_t contacts() const;
};

// A DoH JSON body answering one record.
std::string dohAnswer(int type, const std::string& data);
// A DNS-over-TCP script answering one address record.
testing::DnsTcpScript tcpAnswer(int type, const std::string& address);

// Four resolver parties on loopback (the two of each region) and a scripted system resolver.
// Every DoH path answers 404 and every TCP server closes without answer until a test scripts
// them, so an unscripted step fails.
class DnsResolverTest : public ::testing::Test {
protected:
    ResolverSettings settings() const;
    DnsResolver makeResolver(std::shared_ptr<async::Clock> clock = nullptr,
                             std::shared_ptr<net::SystemResolver> systemResolver = nullptr) const;
    // Options whose recorder keeps every record in `records`.
    DnsResolveOptions recording(std::optional<std::string> connectionId = std::nullopt);

    ResolverPeer& firstParty(GeoRegion region) {
        return region == GeoRegion::china ? aliFirst : google;
    }
    ResolverPeer& secondParty(GeoRegion region) {
        return region == GeoRegion::china ? aliSecond : cloudflare;
    }
    static std::string secondPath(GeoRegion region) {
        return region == GeoRegion::china ? "/resolve" : "/dns-query";
    }
    std::vector<ResolverPeer*> allParties() {
        return {&google, &cloudflare, &aliFirst, &aliSecond};
    }

    // "stage component transport status" of every record, in order.
    std::vector<std::string> trail() const;

    ResolverPeer google;
    ResolverPeer cloudflare;
    ResolverPeer aliFirst;
    ResolverPeer aliSecond;
    std::shared_ptr<testing::FakeSystemResolver> system =
        std::make_shared<testing::FakeSystemResolver>();
    std::vector<json::Value> records;
    std::vector<diagnostics::DiagnosticEvent> recordKinds;
    // Replaces the first regional party's address (e.g. with a port nobody listens on).
    std::optional<ResolverAddress> aliFirstOverride;
    // The port of the parties the resolver must not use.
    testing::ClosedTcpPort nowhere_;
};

}  // namespace zorv::vpn::test
