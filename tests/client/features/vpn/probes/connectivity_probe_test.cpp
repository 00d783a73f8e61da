// The connectivity probe against loopback peers: a DNS-over-TCP resolver (scripted and raw), a
// real SOCKS5 proxy (microsocks) and a scripted one, HTTPS endpoints with the test CA, a closed
// port, and interface listings that do or do not show a usable network.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/vpn/probes/connectivity_probe.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "tests/client/features/vpn/probes/mac_proxy_health_probe_peers.h"
#include "tests/support/dns_tcp_test_server.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_fakes.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"
#include "tests/support/tls_test_server.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::DnsTcpScript;
using testing::DnsTcpTestServer;
using testing::HttpsTestServer;
using testing::HttpTestRoute;
using testing::TestConnection;
using testing::TlsTestServer;

// Limit in real time for a whole run. It is longer than the 8 s budget that makeProbe gives by
// default, so a probe that keeps to its own budget ends first.
constexpr std::chrono::milliseconds kLimit{20000};
// The first TCP DNS test spells out the bytes of this name, so the two have to change together.
constexpr const char* kQueryName = "probe.example.test";

// Interfaces made here are up and running, so the verdict cases differ only in name and address.
// Each text must be a valid address, since the parse result is dereferenced directly.
net::NetworkInterface iface(std::string name, std::vector<std::string> addresses) {
    net::NetworkInterface result;
    result.name = std::move(name);
    result.up = true;
    result.running = true;
    for (const auto& text : addresses) {
        result.addresses.push_back({*net::IpAddress::parse(text), 24});
    }
    return result;
}

std::vector<std::string> statusesOf(const std::vector<json::Value>& records) {
    std::vector<std::string> statuses;
    for (const auto& r : records) statuses.push_back(r.at("status").get<std::string>());
    return statuses;
}

// Every record is made of fixed keys with closed values, counts and durations: no address,
// port, host name or query name of any peer appears in it.
void expectNoPeerDetails(const std::vector<json::Value>& records,
                         const std::vector<std::string>& forbidden) {
    // The whole record is searched as text, keys and nested values included, so a detail in a
    // field added later is found too.
    for (const auto& r : records) {
        const std::string text = r.dump();
        for (const auto& word : forbidden) {
            EXPECT_EQ(text.find(word), std::string::npos) << text;
        }
    }
}

// Tests change clock, interfaces or endpoints first and call makeProbe afterwards, because
// makeProbe copies what it finds into the probe's dependencies. The run then fills records through
// sink() and counts read timeouts. run() blocks until the verdict; start() returns a future, for
// tests that have to move a manual clock while the probe waits. Cases looped inside one test share
// the fixture and clear records themselves.
class ConnectivityProbeTest : public ::testing::Test {
protected:
    ConnectivityProbeTest() : interfaces(std::make_shared<testing::FakeInterfaceSource>()) {
        interfaces->setInterfaces({iface("lo", {"127.0.0.1"}), iface("en0", {"192.168.1.20"})});
        endpoints = ConnectivityCheckEndpoints::builtIn();
        // Makes the certificate of the loopback HTTPS server acceptable to the probe.
        endpoints.trustedCaFile = testing::testCertificates().caCertPath;
    }

    ConnectivityProbe makeProbe(bool useTunDns, std::uint16_t dnsPort,
                                async::Duration timeout = 8s) {
        // Only four settings are given here; dnsTimeout keeps its default.
        ConnectivityProbeSettings settings;
        settings.useTunDns = useTunDns;
        settings.timeout = timeout;
        settings.dnsServer = "127.0.0.1";
        settings.queryName = kQueryName;
        ConnectivityProbeDependencies deps;
        deps.endpoints = endpoints;
        deps.endpoints.dnsPort = dnsPort;
        deps.clock = clock;
        deps.interfaces = interfaces;
        return ConnectivityProbe(settings, deps);
    }

    // The callback holds the fixture's address, so a run must not outlive the test object.
    ConnectivityProbe::Emit sink() {
        return [this](const json::Value& record) { records.push_back(record); };
    }

    ProbeOutcome run(const ConnectivityProbe& probe, bool proxyMode = false, int socksPort = 0) {
        return async::runTask(probe.run(
                                  sink(), [this] { ++readTimeouts; }, proxyMode, socksPort),
                              kLimit);
    }

    // Starts a run whose end the test waits for after moving its manual clock.
    async::Future<ProbeOutcome> start(const ConnectivityProbe& probe) {
        async::Completer<ProbeOutcome> done;
        // The task is kept in the fixture so that it is still there while the test pumps events
        // after this call has returned.
        forwarding_.push_back(async::forwardTo(probe.run(
                                                   sink(), [this] { ++readTimeouts; }, false, 0),
                                               done));
        return done.future();
    }

    std::vector<std::string> statuses() const { return statusesOf(records); }
    // Valid only once a run has recorded something; back() on an empty vector is undefined.
    const json::Value& last() const { return records.back(); }

    std::shared_ptr<testing::FakeInterfaceSource> interfaces;
    std::shared_ptr<async::Clock> clock = async::Clock::system();
    ConnectivityCheckEndpoints endpoints;
    std::vector<json::Value> records;
    int readTimeouts = 0;

private:
    // Declared last and so destroyed first, while the records and the counter that the callbacks
    // write to still exist.
    std::vector<QCoro::Task<void>> forwarding_;
};

// --- TCP DNS path --------------------------------------------------------------------------

TEST_F(ConnectivityProbeTest, TcpDnsAnswerProvesTheTunnelWhateverItsResponseCode) {
    DnsTcpTestServer dns;
    dns.setScript(DnsTcpScript::answer(3));  // name error: the round trip still counts

    EXPECT_EQ(run(makeProbe(true, dns.port())), ProbeOutcome::tunnelOk);

    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"started", "open_started", "open_complete", "dns_started",
                                        "response_received", "verified"}));
    // Index 4 is response_received in the list above. The response code goes into cause and the
    // number of answers into count.
    const auto& answer = records[4];
    EXPECT_EQ(answer.at("cause"), "dns_rcode_3");
    EXPECT_EQ(answer.at("count"), 0);
    // The keys are compared as a list in stored order, so an added, dropped or moved key fails the
    // test.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"stage", "source", "target", "phase", "scope", "evidence",
                                        "status", "cause", "durationMs", "attempt", "count"}));
    EXPECT_EQ(answer.at("stage"), "probe_tcp_dns");
    EXPECT_EQ(answer.at("target"), "remote_dns");
    EXPECT_EQ(answer.at("scope"), "dns_header_roundtrip_only");
    EXPECT_EQ(answer.at("evidence"), "protocol_header");
    EXPECT_EQ(answer.at("attempt"), 1);

    // The question: identifier 0x55AA, recursion desired, one A/IN question for the name.
    ASSERT_EQ(dns.queries().size(), 1u);
    // The explicit lengths 12 and 5 keep the zero bytes in the literals. The last five bytes are
    // the end of the name, type 1 and class 1. The text is split before example because its first
    // letter would otherwise be read as part of the hexadecimal escape.
    const std::string expected =
        std::string("\x55\xAA\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + "\x05probe\x07" +
        "example\x04test" + std::string("\x00\x00\x01\x00\x01", 5);
    EXPECT_EQ(dns.queries()[0], expected);
    expectNoPeerDetails(records,
                        {"127.0.0.1", "probe.example", "example.test", std::to_string(dns.port())});
}

TEST_F(ConnectivityProbeTest, AFailingSinkLosesRecordsNotTheVerdict) {
    DnsTcpTestServer dns;
    dns.setScript(DnsTcpScript::answer(0));
    const auto probe = makeProbe(true, dns.port());
    // The count shows that the sink was really called; without it the test would also pass if the
    // probe recorded nothing.
    int calls = 0;
    const auto outcome = async::runTask(probe.run(
                                            [&calls](const json::Value&) {
                                                ++calls;
                                                throw std::runtime_error("sink");
                                            },
                                            nullptr, false, 0),
                                        kLimit);
    EXPECT_EQ(outcome, ProbeOutcome::tunnelOk);
    EXPECT_GT(calls, 0);
}

// A resolver that answers with raw bytes after reading the question.
std::unique_ptr<TlsTestServer> rawResolver(std::string reply) {
    // The handler keeps its own copy of the reply. It reads the two-byte length and then the whole
    // question before it answers, since closing a socket with unread input can reset the
    // connection and lose the reply.
    return std::make_unique<TlsTestServer>(
        testing::TestServerOptions{}, [reply](TestConnection& connection) {
            const std::string prefix = connection.readExactly(2);
            if (prefix.size() < 2) return;
            const auto length = (static_cast<unsigned char>(prefix[0]) << 8) |
                                static_cast<unsigned char>(prefix[1]);
            connection.readExactly(length);
            connection.write(reply);
            connection.drain();
        });
}

TEST_F(ConnectivityProbeTest, TcpDnsRepliesThatAreNoAnswerAreRejected) {
    // Ten zero bytes, of which the cases take eight: with two bytes of identifier and two of flags
    // they make the 12-byte header that the prefix 00 0C announces.
    const std::string header12 = std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    struct Case {
        const char* name;
        std::string reply;
        const char* cause;
    };
    // Each reply breaks one rule: a length of 11 is one byte short of a header, 0x55AB differs
    // from the 0x55AA of the question, and the flags 0x0100 lack the response bit.
    const std::vector<Case> cases = {
        {"length 11", std::string("\x00\x0B", 2) + std::string(11, '\0'), "dns_short_response"},
        {"other identifier", std::string("\x00\x0C\x55\xAB\x81\x80", 6) + header12.substr(0, 8),
         "dns_transaction_mismatch"},
        {"a query, not an answer",
         std::string("\x00\x0C\x55\xAA\x01\x00", 6) + header12.substr(0, 8), "dns_not_response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        auto resolver = rawResolver(c.reply);
        EXPECT_EQ(run(makeProbe(true, resolver->port())), ProbeOutcome::tunnelDown);
        EXPECT_EQ(last().at("status"), "invalid_response");
        EXPECT_EQ(last().at("cause"), c.cause);
        EXPECT_EQ(last().at("phase"), "dns");
        // A reply that arrived and was refused has a cause but no errorClass, unlike a closed
        // socket or a timeout.
        EXPECT_FALSE(last().contains("errorClass"));
    }
}

TEST_F(ConnectivityProbeTest, TcpDnsResolverThatClosesEarlyFailsAsAClosedSocket) {
    DnsTcpTestServer dns;
    dns.setScript(DnsTcpScript::ofAction(DnsTcpScript::Action::CloseWithoutAnswer));

    EXPECT_EQ(run(makeProbe(true, dns.port())), ProbeOutcome::tunnelDown);

    EXPECT_EQ(last().at("status"), "dns_failed");
    EXPECT_EQ(last().at("cause"), "dns");
    EXPECT_EQ(last().at("errorClass"), "socket_error");
    // A connection closed by the resolver does not trigger the read-timeout callback; silence
    // does, as the next test shows.
    EXPECT_EQ(readTimeouts, 0);
}

TEST_F(ConnectivityProbeTest, TcpDnsSilentResolverTimesOutAfterReportingTheReadTimeout) {
    auto manual = std::make_shared<async::ManualClock>();
    clock = manual;
    DnsTcpTestServer dns;
    dns.setScript(DnsTcpScript::ofAction(DnsTcpScript::Action::Silent));
    auto outcome = start(makeProbe(true, dns.port()));
    // The clock may move only after the question has arrived and dns_started is recorded. Earlier,
    // the time could pass before the probe is waiting for the answer.
    ASSERT_TRUE(testing::pumpUntil([&] { return dns.queryCount() == 1; }));
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return !records.empty() && records.back().at("status") == "dns_started"; }));

    // Four seconds are half of the 8 s budget, so what expires here is the limit of the DNS step
    // and not that of the run.
    manual->advance(4s);
    ASSERT_TRUE(testing::pumpUntil([&] { return outcome.isCompleted(); }));

    EXPECT_EQ(outcome.get(), ProbeOutcome::tunnelDown);
    EXPECT_EQ(readTimeouts, 1);
    EXPECT_EQ(last().at("status"), "timeout");
    EXPECT_EQ(last().at("phase"), "dns");
    EXPECT_EQ(last().at("errorClass"), "timeout");
}

// --- Verdicts after a failed path: dead tunnel or no network --------------------------------

TEST_F(ConnectivityProbeTest, RefusedResolverGivesTheVerdictOfTheLocalNetwork) {
    const testing::ClosedTcpPort closed;
    const std::uint16_t closedPort = closed.port();
    struct Case {
        const char* name;
        std::vector<net::NetworkInterface> interfaces;
        // An unreadable listing is not proof of a missing network, so that case expects
        // tunnelDown, while an empty listing gives noNetwork.
        bool listingFails;
        ProbeOutcome outcome;
    };
    const std::vector<Case> cases = {
        {"a LAN address",
         {iface("lo", {"127.0.0.1"}), iface("en0", {"192.168.1.20"})},
         false,
         ProbeOutcome::tunnelDown},
        {"only loopback, tunnels and link-local",
         {iface("lo", {"127.0.0.1", "::1"}), iface("utun3", {"10.8.0.2"}),
          iface("WG0", {"10.9.0.2"}), iface("en0", {"169.254.10.1", "fe80::1"})},
         false,
         ProbeOutcome::noNetwork},
        {"no interface at all", {}, false, ProbeOutcome::noNetwork},
        {"listing fails", {}, true, ProbeOutcome::tunnelDown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        interfaces = std::make_shared<testing::FakeInterfaceSource>(c.interfaces);
        if (c.listingFails) interfaces->failWith(EPERM);

        EXPECT_EQ(run(makeProbe(true, closedPort)), c.outcome);

        EXPECT_EQ(statuses(), (std::vector<std::string>{"started", "open_started", "open_failed"}));
        // 111 is ECONNREFUSED on Linux; the number differs on other systems.
        EXPECT_EQ(last().at("cause"), "os_error_111");
        EXPECT_EQ(last().at("errorClass"), "socket_error");
    }
}

TEST(ConnectivityProbeNetwork, TunnelInterfacesAndNonRoutableAddressesDoNotCount) {
    struct Case {
        net::NetworkInterface interface;
        bool usable;
    };
    const std::vector<Case> cases = {
        {iface("en0", {"192.168.1.20"}), true},
        {iface("eth0", {"fe80::1", "2001:db8::5"}), true},
        {iface("en0", {"169.254.3.3", "fe80::2"}), false},
        {iface("lo", {"127.0.0.1", "::1"}), false},
        {iface("utun3", {"10.0.0.2"}), false},
        {iface("WG0", {"10.0.0.2"}), false},
        {iface("Tap1", {"10.0.0.2"}), false},
        {iface("ppp0", {"10.0.0.2"}), false},
        {iface("ipsec0", {"10.0.0.2"}), false},
        {iface("gpd0", {"10.0.0.2"}), false},
        {iface("tun0", {"10.0.0.2"}), false},
        {iface("en1", {}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interface.name);
        EXPECT_EQ(hasUsableLocalNetwork({c.interface}), c.usable);
    }
    EXPECT_FALSE(hasUsableLocalNetwork({}));
    EXPECT_EQ(probeOutcomeText(ProbeOutcome::noNetwork), "ProbeOutcome.noNetwork");
}

// --- SOCKS path -----------------------------------------------------------------------------

TEST_F(ConnectivityProbeTest, SocksPathAsksTheResolverThroughTheProxy) {
    DnsTcpTestServer dns;
    // One record of type 1, which the probe reports as a count of 1.
    dns.setScript(DnsTcpScript::answer(0, {{1, testing::dnsTestAddressBytes("192.0.2.1")}}));
    testing::Microsocks proxy;
    ASSERT_TRUE(proxy.ready()) << "microsocks did not listen";
    endpoints.socksDnsAddress = "127.0.0.1";
    endpoints.socksDnsPort = dns.port();
    // The TCP DNS path's resolver is closed: only the proxy's way reaches the resolver.
    const testing::ClosedTcpPort closed;
    const auto probe = makeProbe(true, closed.port());

    // Proxy mode takes precedence: useTunDns is true as well, yet the run goes through the proxy.
    EXPECT_EQ(run(probe, true, proxy.port()), ProbeOutcome::tunnelOk);

    EXPECT_EQ(statuses(), (std::vector<std::string>{
                              "started", "open_started", "open_complete", "greeting_started",
                              "greeting_complete", "connect_started", "connect_complete",
                              "dns_started", "response_received", "verified"}));
    // Index 8 is response_received. The four steps for greeting and connect put it four places
    // later than on the direct path.
    EXPECT_EQ(records[8].at("count"), 1);
    EXPECT_EQ(records[8].at("stage"), "probe_socks");
    EXPECT_EQ(dns.queryCount(), 1u);
    expectNoPeerDetails(records, {"127.0.0.1", std::to_string(proxy.port()), "example.test"});
}

TEST_F(ConnectivityProbeTest, SocksPathAgainstAClosedProxyPort) {
    const testing::ClosedTcpPort closed;
    // The connection to the proxy itself is refused, so the run ends in the SOCKS stage before a
    // greeting is sent, and port 53 plays no part.
    EXPECT_EQ(run(makeProbe(true, 53), true, closed.port()), ProbeOutcome::tunnelDown);
    EXPECT_EQ(last().at("stage"), "probe_socks");
    EXPECT_EQ(last().at("status"), "open_failed");
    EXPECT_EQ(last().at("cause"), "os_error_111");
}

// A SOCKS5 proxy that answers as scripted and then plays a resolver that answers rcode 0.
std::unique_ptr<TlsTestServer> scriptedProxy(std::string greetingReply, std::string connectReply) {
    return std::make_unique<TlsTestServer>(
        testing::TestServerOptions{}, [greetingReply, connectReply](TestConnection& connection) {
            // The greeting is 3 bytes: version, number of methods and one method.
            if (connection.readExactly(3).size() < 3) return;
            connection.write(greetingReply);
            // The request is 10 bytes: 4 fixed, 4 of an IPv4 address and 2 of port. If the probe
            // gives up after the greeting, the short read ends the handler.
            if (connection.readExactly(10).size() < 10) return;
            connection.write(connectReply);
            const std::string prefix = connection.readExactly(2);
            if (prefix.size() < 2) return;
            const auto length = (static_cast<unsigned char>(prefix[0]) << 8) |
                                static_cast<unsigned char>(prefix[1]);
            const std::string query = connection.readExactly(length);
            // The reply is built from the query received, so its identifier matches; the frame
            // adds the length prefix.
            connection.write(testing::dnsTestFrame(testing::dnsTestReply(query, 0, {})));
            connection.drain();
        });
}

TEST_F(ConnectivityProbeTest, SocksRepliesAreCheckedStepByStep) {
    const std::string granted("\x05\x00", 2);
    const std::string boundV4("\x05\x00\x00\x01\x7F\x00\x00\x01\x04\x38", 10);
    struct Case {
        const char* name;
        std::string greeting;
        std::string connect;
        ProbeOutcome outcome;
        const char* lastStatus;
        const char* cause;
    };
    // The reply to the connect request has no fixed length: 4 + 1 + 10 + 2 = 17 bytes for the
    // ten-letter name and 4 + 16 + 2 = 22 for IPv6. The probe has to consume exactly that much,
    // because a byte left over would be taken as part of the length prefix of the DNS answer. The
    // numbers in the causes come from the reply: 0xFF gives method_255.
    const std::vector<Case> cases = {
        {"no acceptable method", std::string("\x05\xFF", 2), boundV4, ProbeOutcome::tunnelDown,
         "invalid_response", "method_255"},
        {"not SOCKS5", std::string("\x04\x00", 2), boundV4, ProbeOutcome::tunnelDown,
         "invalid_response", "invalid_version"},
        {"connection refused by the proxy's peer", granted,
         std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), ProbeOutcome::tunnelDown,
         "invalid_response", "reply_5"},
        {"unknown address type", granted, std::string("\x05\x00\x00\x07", 4),
         ProbeOutcome::tunnelDown, "invalid_response", "address_type_7"},
        {"bound to a 10-byte name", granted,
         std::string("\x05\x00\x00\x03\x0A", 5) + "abcdefghij" + std::string("\x00\x35", 2),
         ProbeOutcome::tunnelOk, "verified", "dns"},
        {"bound to an IPv6 address", granted,
         std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x00\x35", 2),
         ProbeOutcome::tunnelOk, "verified", "dns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        auto proxy = scriptedProxy(c.greeting, c.connect);
        EXPECT_EQ(run(makeProbe(true, 53), true, proxy->port()), c.outcome);
        EXPECT_EQ(last().at("status"), c.lastStatus);
        EXPECT_EQ(last().at("cause"), c.cause);
    }
}

// --- HTTPS sequence -------------------------------------------------------------------------

TEST_F(ConnectivityProbeTest, HttpsSequenceAcceptsOnlyTheExpectedAnswers) {
    struct Case {
        const char* name;
        HttpTestRoute primary;
        HttpTestRoute fallback;
        ProbeOutcome outcome;
        std::vector<std::string> primaryEnd;   // the primary's final status (and errorClass)
        std::vector<std::string> fallbackEnd;  // empty: the fallback never ran
    };
    // The primary passes with 204 and fails with 200, 404 or 500. For the fallback the body
    // matters: 200 and 301 both pass with one, an empty body fails, 65536 bytes pass and 65537
    // fail.
    const std::vector<Case> cases = {
        {"primary 204",
         HttpTestRoute::respond(204, ""),
         HttpTestRoute::respond(200, "ok"),
         ProbeOutcome::tunnelOk,
         {"verified"},
         {}},
        {"primary 200, fallback trace",
         HttpTestRoute::respond(200, "hello"),
         HttpTestRoute::respond(200, "fl=1\nip=x\n"),
         ProbeOutcome::tunnelOk,
         {"invalid_status"},
         {"verified"}},
        {"fallback redirect with a body counts",
         HttpTestRoute::respond(500, ""),
         HttpTestRoute::respond(301, "moved", {{"Location", "/elsewhere"}}),
         ProbeOutcome::tunnelOk,
         {"invalid_status"},
         {"verified"}},
        {"fallback without a body",
         HttpTestRoute::respond(404, ""),
         HttpTestRoute::respond(200, ""),
         ProbeOutcome::tunnelDown,
         {"invalid_status"},
         {"invalid_body"}},
        {"fallback body over the cap",
         HttpTestRoute::respond(404, ""),
         HttpTestRoute::respond(200, std::string(65537, 'x')),
         ProbeOutcome::tunnelDown,
         {"invalid_status"},
         {"body_failed", "format_error"}},
        {"fallback body at the cap",
         HttpTestRoute::respond(404, ""),
         HttpTestRoute::respond(200, std::string(65536, 'x')),
         ProbeOutcome::tunnelOk,
         {"invalid_status"},
         {"verified"}},
        {"primary closes, fallback fine",
         HttpTestRoute::ofAction(HttpTestRoute::Action::CloseWithoutAnswer),
         HttpTestRoute::respond(200, "ok"),
         ProbeOutcome::tunnelOk,
         {"open_failed", "socket_error"},
         {"verified"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        // A new server for each case keeps its requests apart from those of earlier cases, and its
        // URLs have to be set before makeProbe copies the endpoints.
        HttpsTestServer server;
        server.setRoute("/generate_204", c.primary);
        server.setRoute("/cdn-cgi/trace", c.fallback);
        endpoints.primaryUrl = server.url("/generate_204");
        endpoints.fallbackUrl = server.url("/cdn-cgi/trace");

        EXPECT_EQ(run(makeProbe(false, 53)), c.outcome);

        std::vector<json::Value> primary;
        std::vector<json::Value> fallback;
        // Everything not marked as primary goes into fallback, so an empty fallback also proves
        // that no other stage was recorded.
        for (const auto& r : records) {
            (r.at("stage") == "probe_https.primary" ? primary : fallback).push_back(r);
        }
        ASSERT_FALSE(primary.empty());
        EXPECT_EQ(primary.back().at("status"), c.primaryEnd[0]);
        if (c.primaryEnd.size() > 1) {
            EXPECT_EQ(primary.back().at("errorClass"), c.primaryEnd[1]);
        }
        // The target is a fixed label, not taken from the URL, which points at loopback here.
        EXPECT_EQ(primary.front().at("target"), "google_204");
        if (c.fallbackEnd.empty()) {
            EXPECT_TRUE(fallback.empty());
            EXPECT_EQ(statusesOf(primary),
                      (std::vector<std::string>{"started", "open_started", "open_complete",
                                                "headers_started", "headers_complete",
                                                "body_started", "body_complete", "verified"}));
            // Index 2 is open_complete. Name lookup, TCP and TLS are reported as one phase.
            EXPECT_EQ(primary[2].at("phase"), "dns_tcp_tls_combined");
            EXPECT_EQ(primary.back().at("httpStatus"), 204);
            EXPECT_EQ(primary.back().at("bodyBytes"), 0);
        } else {
            ASSERT_FALSE(fallback.empty());
            EXPECT_EQ(fallback.front().at("target"), "cloudflare_numeric");
            EXPECT_EQ(fallback.front().at("attempt"), 2);
            EXPECT_EQ(fallback.back().at("status"), c.fallbackEnd[0]);
            if (c.fallbackEnd.size() > 1) {
                EXPECT_EQ(fallback.back().at("errorClass"), c.fallbackEnd[1]);
            }
        }
        for (const auto& request : server.requests()) {
            // A missing header becomes an empty string and fails the check. no-store asks caches
            // not to keep the exchange, and it is required of the primary and the fallback alike.
            EXPECT_EQ(request.header("cache-control").value_or(""), "no-store");
        }
        expectNoPeerDetails(records, {"127.0.0.1", "localhost", std::to_string(server.port())});
    }
}

TEST_F(ConnectivityProbeTest, HttpsSequenceRefusesAnUntrustedCertificate) {
    // Both routes would answer correctly, so the certificate alone can cause the failure.
    HttpsTestServer server(HttpsTestServer::Tls::SelfSigned);
    server.setRoute("/generate_204", HttpTestRoute::respond(204, ""));
    server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "ok"));
    endpoints.primaryUrl = server.url("/generate_204");
    endpoints.fallbackUrl = server.url("/cdn-cgi/trace");

    EXPECT_EQ(run(makeProbe(false, 53)), ProbeOutcome::tunnelDown);

    // The handshake is refused before a request is sent, so the server counts none.
    EXPECT_EQ(server.requestCount(), 0u);
    ASSERT_GE(records.size(), 2u);
    for (const auto& r : records) {
        if (r.at("status") == "open_failed") {
            EXPECT_EQ(r.at("errorClass"), "tls_handshake");
        }
    }
    // A TLS failure of the primary does not end the sequence; the fallback is still tried and
    // fails the same way.
    EXPECT_EQ(last().at("stage"), "probe_https.fallback");
    EXPECT_EQ(last().at("status"), "open_failed");
}

TEST_F(ConnectivityProbeTest, HangingPrimaryWithinALongBudgetLeavesTimeForTheFallback) {
    auto manual = std::make_shared<async::ManualClock>();
    clock = manual;
    HttpsTestServer server;
    server.setRoute("/generate_204", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "ok"));
    endpoints.primaryUrl = server.url("/generate_204");
    endpoints.fallbackUrl = server.url("/cdn-cgi/trace");

    auto outcome = start(makeProbe(false, 53, 8s));
    // Waits for the primary's request, so that the clock moves while the probe waits for the
    // answer and not while it connects.
    ASSERT_TRUE(testing::pumpUntil([&] { return server.requestCount() == 1; }));
    // After 4 s the primary is given up with 4 s of the 8 s budget left, and the fallback answers
    // without the clock moving again.
    manual->advance(4s);
    ASSERT_TRUE(testing::pumpUntil([&] { return outcome.isCompleted(); }));

    EXPECT_EQ(outcome.get(), ProbeOutcome::tunnelOk);
    std::vector<std::string> ends;
    for (const auto& r : records) {
        const auto status = r.at("status").get<std::string>();
        if (status == "timeout" || status == "verified") {
            ends.push_back(r.at("stage").get<std::string>() + ":" + status);
        }
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"probe_https.primary:timeout",
                                              "probe_https.fallback:verified"}));
}

TEST_F(ConnectivityProbeTest, HangingPrimaryWithinAShortBudgetConsumesIt) {
    auto manual = std::make_shared<async::ManualClock>();
    clock = manual;
    HttpsTestServer server;
    server.setRoute("/generate_204", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "ok"));
    endpoints.primaryUrl = server.url("/generate_204");
    endpoints.fallbackUrl = server.url("/cdn-cgi/trace");

    auto outcome = start(makeProbe(false, 53, 4s));
    ASSERT_TRUE(testing::pumpUntil([&] { return server.requestCount() == 1; }));
    // The same 4 s are the whole budget here. The fallback route would answer, so tunnelDown shows
    // that no time was left to ask it.
    manual->advance(4s);
    ASSERT_TRUE(testing::pumpUntil([&] { return outcome.isCompleted(); }));

    EXPECT_EQ(outcome.get(), ProbeOutcome::tunnelDown);
    EXPECT_EQ(last().at("stage"), "probe_https.primary");
    EXPECT_EQ(last().at("status"), "timeout");
    EXPECT_EQ(last().at("errorClass"), "timeout");
    // Nothing is recorded after the verdict, and the fallback was never asked.
    const auto count = records.size();
    // The condition is never met, so this pumps events for the full 200 ms and gives late work the
    // time to show itself.
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(records.size(), count);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ConnectivityProbeTest, RegionalCopyKeepsEverythingButResolverAndName) {
    const auto probe = makeProbe(true, 53, 4s);
    // Returns a changed copy; the original keeps its own resolver and name, and no run is started.
    const auto regional = probe.withTunDnsTarget();
    EXPECT_NE(regional.settings().dnsServer, probe.settings().dnsServer);
    EXPECT_NE(regional.settings().queryName, probe.settings().queryName);
    EXPECT_EQ(regional.settings().useTunDns, probe.settings().useTunDns);
    EXPECT_EQ(regional.settings().timeout, probe.settings().timeout);
    EXPECT_EQ(regional.settings().dnsTimeout, probe.settings().dnsTimeout);
}

}  // namespace
}  // namespace zorv::vpn
