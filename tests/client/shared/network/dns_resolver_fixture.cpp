/*
 * Builds the loopback world the resolver tests run in and turns what happens there into text they
 * can compare. settings() maps each resolver address to a loopback server or to a closed port, and
 * makeResolver() joins those settings with an HTTP client that trusts the test CA and with a
 * system resolver. Routes and scripts may be set later, but an address override has to be in place
 * before makeResolver() is called. Records arrive through the callback from recording() and are
 * read back by trail().
 */
#include "tests/client/shared/network/dns_resolver_fixture.h"

#include "platform/http/http_client.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn::test {

ResolverAddress ResolverPeer::address() const {
    return {"127.0.0.1", static_cast<std::uint16_t>(doh.port()), tcp.port()};
}

std::size_t ResolverPeer::contacts() const {
    return doh.requestCount() + static_cast<std::size_t>(tcp.connectionCount());
}

// The data is inserted without escaping, so it must not contain quotes or backslashes. The type is
// not checked against it, which lets tests send text that is no address.
std::string dohAnswer(int type, const std::string& data) {
    return R"({"Status":0,"Answer":[{"name":"node.test.","type":)" + std::to_string(type) +
           R"(,"TTL":60,"data":")" + data + R"("}]})";
}

testing::DnsTcpScript tcpAnswer(int type, const std::string& address) {
    return testing::DnsTcpScript::answer(0, {{type, testing::dnsTestAddressBytes(address)}});
}

ResolverSettings DnsResolverTest::settings() const {
    ResolverSettings settings;
    settings.googleDnsIpv4First = google.address();
    settings.cloudflareDnsIpv4First = cloudflare.address();
    // Read when the settings are built, so a later change does not reach an existing resolver.
    settings.aliDnsIpv4First = aliFirstOverride ? *aliFirstOverride : aliFirst.address();
    settings.aliDnsIpv4Second = aliSecond.address();
    // Parties the resolver does not use: nothing outside this machine may ever be asked.
    const auto port = nowhere_.port();
    const ResolverAddress nowhere{"127.0.0.1", port, port};
    settings.googleDnsIpv4Second = nowhere;
    settings.dnsPodIpv4First = nowhere;
    settings.dnsPodIpv4Second = nowhere;
    settings.dnsPodIpv4Third = nowhere;
    settings.geoProbeName = "probe.example.test";
    return settings;
}

DnsResolver DnsResolverTest::makeResolver(
    std::shared_ptr<async::Clock> clock,
    std::shared_ptr<net::SystemResolver> systemResolver) const {
    auto options = DnsResolver::sharedClientOptions();
    // Without the test CA the client would reject the loopback servers' certificates and each DoH
    // step would fail.
    options.trustedCaFile = testing::testCertificates().caCertPath;
    DnsResolverDependencies dependencies;
    dependencies.settings = settings();
    dependencies.clock = std::move(clock);
    dependencies.httpClient = http::createHttpClient(std::move(options));
    // A null argument selects the scripted fake, which the test can still reach through `system`.
    dependencies.systemResolver = systemResolver ? std::move(systemResolver) : system;
    return DnsResolver(std::move(dependencies));
}

DnsResolveOptions DnsResolverTest::recording(std::optional<std::string> connectionId) {
    DnsResolveOptions options;
    options.connectionId = std::move(connectionId);
    // Captures the fixture, so the options must not outlive it. Both vectors grow together, which
    // keeps recordKinds[i] matched to records[i].
    options.recorder = [this](diagnostics::DiagnosticEvent kind, const json::Value& data) {
        recordKinds.push_back(kind);
        records.push_back(data);
    };
    return options;
}

std::vector<std::string> DnsResolverTest::trail() const {
    std::vector<std::string> out;
    for (const auto& record : records) {
        // A missing key shows up as "?" in the compared line.
        out.push_back(record.value("stage", "?") + " " + record.value("component", "?") + " " +
                      record.value("transport", "?") + " " + record.value("status", "?"));
    }
    return out;
}

}  // namespace zorv::vpn::test
