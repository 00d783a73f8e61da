// The in-tunnel DNS and HTTPS comparison probe under the Windows identity's conditions: real
// loopback peers (an HTTPS and a plain HTTP server, a DNS-over-TCP resolver, scripted raw
// resolvers) reached through a connect function that maps the probe's public addresses to
// them; a scripted system resolver; budgets on the manual clock; a lease of the diagnostics
// service.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/features/vpn/probes/tun_diagnostic_matrix_socket_observer.h"
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"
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
using testing::DnsTestRecord;
using testing::HttpsTestServer;
using testing::HttpTestRoute;
using Status = TunDnsHttpsComparisonRowStatus;
using Termination = TunDnsHttpsComparisonTermination;

const net::IpAddress kEndpointAddress = net::IpAddress::v4(100, 128, 0, 1);
const net::IpAddress kResolver = net::IpAddress::v4(100, 128, 0, 53);
// A row's records carry this text plus "_c" and the row's number from 1, so row 2 is found under
// 32 letters followed by "_c2".
const std::string kRunId(32, 'a');

// Holds back the one-shot timers of one delay (they never fire), so that a step can outlast
// its own limit while the total limit runs.
class HoldingClock final : public async::Clock {
public:
    explicit HoldingClock(std::shared_ptr<async::ManualClock> inner) : inner_(std::move(inner)) {}
    async::MonoTime now() const override { return inner_->now(); }
    async::WallTime wallNow() const override { return inner_->wallNow(); }
    async::Timer singleShot(async::Duration delay, std::function<void()> callback) override {
        // The match is on the exact delay, and the returned default timer is armed on no clock.
        // Other delays go to the manual clock, as do periodic timers, so polling continues while
        // one limit is held.
        if (delay == held) return async::Timer();
        return inner_->singleShot(delay, std::move(callback));
    }
    async::Timer periodic(async::Duration interval, std::function<void()> callback) override {
        return inner_->periodic(interval, std::move(callback));
    }
    // Set this before the run starts, since the delay is compared when a timer is asked for. While
    // it is still zero, a one-shot timer of zero delay is the one held back.
    async::Duration held{};

private:
    std::shared_ptr<async::ManualClock> inner_;
};

class ComparisonProbeTest : public testing::DiagServiceFixture {
protected:
    ComparisonProbeTest() {
        https.setRoute("/success.txt", HttpTestRoute::respond(200, "success\n"));
        http.setRoute("/connecttest.txt", HttpTestRoute::respond(200, "Microsoft Connect Test"));
        // Record type 1 is A, and the address equals the one the system resolver gives, so both
        // ways of resolving lead to the same test servers.
        dns.setScript(DnsTcpScript::answer(
            0, {DnsTestRecord{1, testing::dnsTestAddressBytes("100.128.0.1")}}));
        resolver->answer("localhost", net::AddressFamily::ipv4, {kEndpointAddress});
        // Tests that need a misbehaving resolver replace this port with that of a raw server
        // before they call start().
        resolverPort = dns.port();
    }

    void SetUp() override {
        startRecording();
        lease = service->captureObservationLease();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // lease without checking it.
        ASSERT_NE(lease, nullptr);
    }

    // The run holds callbacks that point into the fixture, so it is cancelled and awaited while
    // the members still exist. Lookups left hanging are then released with an empty answer, and a
    // short pump lets what they resume run out.
    void TearDown() override {
        if (run) {
            run->cancel();
            auto done = run->done();
            EXPECT_TRUE(testing::pumpUntil([&] { return done.isCompleted(); }));
        }
        resolver->release({});
        async::pumpEvents(5ms);
    }

    TunDnsHttpsComparisonDependencies dependencies() {
        TunDnsHttpsComparisonDependencies deps;
        // Two endpoints and two ways of resolving give four rows: 1 and 2 ask the HTTPS server, 3
        // and 4 the plain one, and the odd rows use the system resolver. rows() counts from 0, so
        // rows()[1] is the row with the suffix "_c2".
        deps.endpoints = std::vector<TunDnsHttpsComparisonEndpoint>{
            {TunDiagnosticMatrixTarget::mozillaHttps,
             "https://localhost:" + std::to_string(https.port()) + "/success.txt"},
            {TunDiagnosticMatrixTarget::microsoftHttp,
             "http://localhost:" + std::to_string(http.port()) + "/connecttest.txt"}};
        // The probe and its connections share one clock, so a test that sets a special clock must
        // do so before start().
        deps.clock = probeClock ? probeClock : clock;
        deps.resolver = resolver;
        auto connectClock = deps.clock;
        deps.connect = [this, connectClock](const net::IpAddress& address, std::uint16_t port) {
            // The address is noted as the probe asked for it, before the mapping, so the tests can
            // check the intended target and not the loopback port.
            dialed.push_back(address.toString() + ":" + std::to_string(port));
            std::uint16_t to = closed_.port();
            if (address == kResolver && port == 53) to = resolverPort;
            if (address == kEndpointAddress) to = port;
            auto pending = std::make_shared<net::PendingConnection>(net::PendingConnection::start(
                net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), to}, *connectClock, 30s));
            return TunDiagnosticConnectionTask::fromNative(pending);
        };
        deps.dnsId = [] { return std::uint16_t{0x4242}; };
        deps.runId = [] { return kRunId; };
        // The HTTPS test server's certificate is issued by a test authority, so the probe is given
        // that authority's file to verify it.
        deps.extraCaPath = testing::testCertificates().caCertPath;
        return deps;
    }

    // With systemHttpsOnly the run has a single row, HTTPS through the system resolver. Leaving
    // out the connected callback is what makes a row report "path_registration:unavailable".
    std::shared_ptr<TunDnsHttpsComparisonRun> start(bool systemHttpsOnly = false,
                                                     TunDiagnosticSocketClosed closed = {},
                                                     TunDiagnosticSocketConnected connected = {}) {
        TunDnsHttpsComparisonProbe probe(kResolver, systemHttpsOnly, dependencies());
        // Records arrive through this callback and are kept in the order in which the rows, some
        // running side by side, wrote them; steps() and last() sort out one row.
        run = probe.start([this] { return current; }, lease,
                          [this](json::Value record) { records.push_back(std::move(record)); },
                          std::move(closed), std::move(connected));
        return run;
    }

    void waitDone() {
        auto done = run->done();
        ASSERT_TRUE(testing::pumpUntil([&] { return done.isCompleted(); }));
    }

    // "phase:status" of one row's records, in order.
    std::vector<std::string> steps(int index) const {
        std::vector<std::string> out;
        // The whole identifier is compared, so a row's number cannot match as the beginning of a
        // longer one.
        const std::string id = kRunId + "_c" + std::to_string(index);
        for (const auto& r : records) {
            if (r.at("probeId") == id) {
                out.push_back(r.at("phase").get<std::string>() + ":" +
                              r.at("status").get<std::string>());
            }
        }
        return out;
    }

    // Returns the row's newest record, or null if it has none. The pointer leads into the records
    // vector, so it is valid until a record is added or the vector is cleared.
    const json::Value* last(int index) const {
        const json::Value* found = nullptr;
        for (const auto& r : records) {
            if (r.at("probeId") == kRunId + "_c" + std::to_string(index)) found = &r;
        }
        return found;
    }

    // Made for polling in pumpUntil(): it becomes true once the step has been recorded and stays
    // true, even if the row has moved on by the time it is asked.
    bool seen(int index, const std::string& step) const {
        const auto s = steps(index);
        return std::find(s.begin(), s.end(), step) != s.end();
    }

    void expectAllSafe() const {
        for (const auto& r : records) {
            EXPECT_TRUE(diagnostics::DiagnosticService::isSafeData(r)) << r.dump();
        }
    }

    // Read from the run and not from the records, so it also covers rows that ended without
    // writing anything.
    std::vector<Status> statuses() const {
        std::vector<Status> out;
        for (const auto& row : run->rows()) out.push_back(row.status);
        return out;
    }

    HttpsTestServer https{HttpsTestServer::Tls::Trusted};
    HttpsTestServer http{HttpsTestServer::Tls::None};
    DnsTcpTestServer dns;
    std::uint16_t resolverPort = 0;
    // Where every other address is dialed: a port that refuses.
    testing::ClosedTcpPort closed_;
    std::shared_ptr<testing::FakeSystemResolver> resolver =
        std::make_shared<testing::FakeSystemResolver>();
    std::shared_ptr<async::Clock> probeClock;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease;
    std::shared_ptr<TunDnsHttpsComparisonRun> run;
    std::vector<json::Value> records;
    std::vector<std::string> dialed;
    // Read by the owner check handed to the probe; clearing it makes the running probe's owner
    // stale.
    bool current = true;
};

TEST_F(ComparisonProbeTest, FourRowsVerifiedStepByStep) {
    start();
    waitDone();

    EXPECT_EQ(run->termination(), Termination::completed);
    EXPECT_EQ(statuses(), std::vector<Status>(4, Status::verified));
    EXPECT_EQ(steps(1), (std::vector<std::string>{
                            "result:started", "dns:started", "dns:completed", "tcp:started",
                            "tcp:completed", "path_registration:unavailable", "tls:started",
                            "tls:completed", "headers:started", "headers:completed",
                            "body:started", "body:completed", "result:protocol_verified"}));
    // The explicit lookup has the same outer steps as the system one, with the TCP connection, the
    // query and the response recorded between dns:started and dns:completed. From tcp:started on,
    // both rows agree.
    EXPECT_EQ(steps(2), (std::vector<std::string>{
                            "result:started", "dns:started", "dns_tcp:started",
                            "dns_socket_create:started", "dns_socket_connect:started",
                            "dns_tcp:completed", "dns_query:started", "dns_query:completed",
                            "dns_response:completed", "dns:completed", "tcp:started",
                            "tcp:completed", "path_registration:unavailable", "tls:started",
                            "tls:completed", "headers:started", "headers:completed",
                            "body:started", "body:completed", "result:protocol_verified"}));
    EXPECT_EQ(last(3)->at("component"), "http_plain");
    EXPECT_EQ(last(3)->at("target"), "microsoft_connecttest");
    EXPECT_EQ(last(4)->at("scope"), "explicit_tcp_dns");
    EXPECT_EQ(last(1)->at("cause"), "fixed_content_received");
    EXPECT_EQ(last(1)->at("httpStatus"), 200);
    // "success\n" is seven letters and a line break, so 8 bytes; the break counts here although
    // the content check ignores it.
    EXPECT_EQ(last(1)->at("bodyBytes"), 8);
    // The explicit query: our identifier, the endpoint's host, A/IN.
    ASSERT_EQ(dns.queryCount(), 2u);
    EXPECT_EQ(dns.queries()[0],
              comparisonDnsQuestion("localhost", 0x4242).toStdString());
    // Rows 2 and 4 each open their own connection to the resolver, which fits the two queries
    // counted above.
    EXPECT_EQ(std::count(dialed.begin(), dialed.end(), "100.128.0.53:53"), 2);
    // The run gives up its lease when it ends, so a test that starts another run must capture a
    // new one first.
    EXPECT_FALSE(lease->isActive());
    expectAllSafe();
}

TEST_F(ComparisonProbeTest, ConfigurationAndPublicAddresses) {
    EXPECT_EQ(TunDnsHttpsComparisonProbe().endpoints().size(), 2u);
    EXPECT_EQ(TunDnsHttpsComparisonProbe().resolutions().size(), 2u);
    // Asking for system HTTPS alone leaves one endpoint and one way of resolving, so one row
    // instead of the four that two by two give.
    const TunDnsHttpsComparisonProbe systemOnly(std::nullopt, true);
    ASSERT_EQ(systemOnly.endpoints().size(), 1u);
    EXPECT_EQ(systemOnly.endpoints()[0].target, TunDiagnosticMatrixTarget::mozillaHttps);
    EXPECT_EQ(systemOnly.resolutions(),
              std::vector<TunDnsHttpsComparisonResolution>{TunDnsHttpsComparisonResolution::system});

    struct Case {
        const char* address;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", false},     {"192.168.1.1", false},  {"100.64.0.1", false},
        {"198.19.0.1", false},   {"127.0.0.1", false},    {"169.254.1.1", false},
        {"172.16.0.1", false},   {"0.1.2.3", false},      {"224.0.0.1", false},
        {"192.0.0.9", false},    {"192.0.2.1", false},    {"198.51.100.7", false},
        {"203.0.113.200", false}, {"2001:db8::1", false},  {"100.128.0.1", true},
        {"172.32.0.1", true},    {"192.0.1.1", true},     {"198.51.101.1", true},
        {"203.0.114.1", true},   {"9.9.9.9", true},
    };
    for (const auto& c : cases) {
        const auto address = *net::IpAddress::parse(c.address);
        EXPECT_EQ(TunDnsHttpsComparisonProbe::isPublic(address), c.accepted) << c.address;
        bool constructed = true;
        try {
            // The constructor must agree with isPublic(): a refused resolver address makes it
            // throw comparison_configuration. An exception of another type is not caught here and
            // fails the test.
            TunDnsHttpsComparisonProbe probe(address);
        } catch (const CodedError& e) {
            EXPECT_EQ(e.code(), "comparison_configuration");
            constructed = false;
        }
        EXPECT_EQ(constructed, c.accepted) << c.address;
    }

    auto badEndpoints = [](std::vector<TunDnsHttpsComparisonEndpoint> endpoints, bool only) {
        TunDnsHttpsComparisonDependencies deps;
        deps.endpoints = std::move(endpoints);
        try {
            // No resolver address is given, so the endpoints are what can make this throw. The
            // helper returns true for the configuration error alone; a different code or no
            // exception gives false.
            TunDnsHttpsComparisonProbe probe(std::nullopt, only, deps);
        } catch (const CodedError& e) {
            return e.code() == "comparison_configuration";
        }
        return false;
    };
    using T = TunDiagnosticMatrixTarget;
    // Each line breaks one rule: the same target twice, a target outside the comparison, a scheme
    // that is not HTTP, user information in the URL, plain HTTP when system HTTPS alone is asked
    // for, and an empty list.
    EXPECT_TRUE(badEndpoints({{T::mozillaHttps, "https://a.test/"}, {T::mozillaHttps, "https://b.test/"}}, false));
    EXPECT_TRUE(badEndpoints({{T::googleIpv4, "https://a.test/"}}, false));
    EXPECT_TRUE(badEndpoints({{T::mozillaHttps, "ftp://a.test/"}}, false));
    EXPECT_TRUE(badEndpoints({{T::mozillaHttps, "https://user@a.test/"}}, false));
    EXPECT_TRUE(badEndpoints({{T::microsoftHttp, "http://a.test/"}}, true));
    EXPECT_TRUE(badEndpoints({}, false));
}

TEST_F(ComparisonProbeTest, ResolutionFailuresAreRecordedInTheirPhase) {
    struct Case {
        const char* name;
        std::string resolverBytes;  // sent by a raw resolver after the query ("" closes)
        std::string errorClass;
    };
    // The length is passed because the text holds zero bytes, which would otherwise end it early.
    // The flags 0x8183 mark a response with RD, RA and RCODE 3, and the counts announce one
    // question and no records.
    const std::string header = std::string("\x42\x42\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    // Cutting the 12-byte header leaves the question: 11 bytes for "localhost" with its length
    // byte and end byte, plus 2 for the type and 2 for the class, 15 in all.
    const std::string question = comparisonDnsQuestion("localhost", 0x4242).toStdString().substr(12);
    const std::string nameError = header + question;
    // A DNS message over TCP follows a two-byte length. 0x000b announces 11 bytes, less than a
    // header; 0x4001 announces 16385 and nothing follows; the third case closes after half a
    // length. The last one is well formed, with length 27, and fails through its RCODE.
    const std::vector<Case> cases = {
        {"frame of 11", std::string("\x00\x0b", 2) + std::string(11, '\0'), "dns_or_protocol_format"},
        {"frame of 16385", std::string("\x40\x01", 2), "dns_or_protocol_format"},
        {"close before a frame", std::string("\x00", 1), "dns_or_protocol_format"},
        {"name error", std::string(1, char(0)) + char(nameError.size()) + nameError,
         "dns_or_protocol_format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        run.reset();
        lease = service->captureObservationLease();
        testing::TlsTestServer raw(testing::TestServerOptions{},
                                   [bytes = c.resolverBytes](testing::TestConnection& conn) {
                                       // The query is a two-byte length and 27 bytes, a 12-byte
                                       // header with the 15-byte question. Reading it whole before
                                       // answering lets the probe get past its query step.
                                       conn.readExactly(2 + 27);
                                       conn.write(bytes);
                                       // Ending the write side tells the probe that nothing more
                                       // will come, and drain() keeps reading so that the
                                       // connection is not torn down under the answer.
                                       conn.shutdownWrite();
                                       conn.drain();
                                   });
        resolverPort = raw.port();
        start();
        waitDone();
        EXPECT_EQ(run->rows()[1].status, Status::dnsFailed);
        const auto* failure = last(2);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->at("status"), "failed");
        EXPECT_EQ(failure->at("errorClass"), c.errorClass);
        EXPECT_FALSE(failure->contains("cause"));
        EXPECT_EQ(failure->at("component"), "dns_tcp");
        // Row 1 resolves through the system and must succeed although the explicit resolver fails
        // beside it.
        EXPECT_EQ(run->rows()[0].status, Status::verified);
        expectAllSafe();
    }
    // The last run is already done; letting go of it here leaves TearDown nothing to cancel.
    run.reset();
}

TEST_F(ComparisonProbeTest, OnlyPrivateAddressesFailTheRowInItsDnsPhase) {
    // One private and one documentation address, both refused by isPublic(). The lookup itself
    // succeeds, so the row records dns:completed with a count of 0 and then dns:failed, and no
    // connection is tried.
    resolver->answer("localhost", net::AddressFamily::ipv4,
                     {net::IpAddress::v4(10, 0, 0, 1), net::IpAddress::v4(192, 0, 2, 1)});
    start(true);
    waitDone();
    EXPECT_EQ(statuses(), std::vector<Status>{Status::dnsFailed});
    EXPECT_EQ(steps(1), (std::vector<std::string>{"result:started", "dns:started",
                                                  "dns:completed", "dns:failed"}));
    EXPECT_EQ(records[2].at("count"), 0);
    EXPECT_EQ(last(1)->at("errorClass"), "dns_no_usable_ipv4");
    EXPECT_EQ(last(1)->at("evidence"), "system_resolver_future");
    EXPECT_TRUE(dialed.empty());
    expectAllSafe();
}

TEST_F(ComparisonProbeTest, StepLimitsOnTheManualClock) {
    // Mozilla: the system lookup hangs, the resolver never answers. Microsoft: the endpoint
    // accepts and stays silent.
    resolver->hang("localhost", net::AddressFamily::ipv4);
    dns.setScript(DnsTcpScript::ofAction(DnsTcpScript::Action::Silent));
    http.setRoute("/connecttest.txt", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    start();
    // Waits until row 2 has sent its query, so that its time-out is recorded in the dns_query
    // phase, while row 1 is still in the plain dns phase.
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(2, "dns_query:completed"); }));
    // One millisecond before the 4 s limit for resolving, none of the four rows may have ended.
    clock->advance(3999ms);
    EXPECT_EQ(statuses(), std::vector<Status>(4, Status::pending));
    clock->advance(1ms);
    EXPECT_EQ(run->rows()[0].status, Status::dnsTimedOut);
    EXPECT_EQ(run->rows()[1].status, Status::dnsTimedOut);
    EXPECT_EQ(last(1)->at("phase"), "dns");
    EXPECT_EQ(last(1)->at("status"), "timeout");
    EXPECT_EQ(last(1)->at("errorClass"), "timeout");
    EXPECT_EQ(last(2)->at("phase"), "dns_query");

    // Rows 3 and 4 now run: both resolve (system answer given now) and hang in the exchange.
    resolver->release({kEndpointAddress});
    resolver->answer("localhost", net::AddressFamily::ipv4, {kEndpointAddress});
    dns.setScript(DnsTcpScript::answer(
        0, {DnsTestRecord{1, testing::dnsTestAddressBytes("100.128.0.1")}}));
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return seen(3, "headers:started") && seen(4, "headers:started"); }));
    // Enough to pass the limit of the exchange, which starts anew for these rows. Both have sent
    // their request and wait for headers, so that is the phase the time-out names.
    clock->advance(6s);
    EXPECT_EQ(run->rows()[2].status, Status::exchangeTimedOut);
    EXPECT_EQ(run->rows()[3].status, Status::exchangeTimedOut);
    EXPECT_EQ(last(3)->at("phase"), "headers");
    EXPECT_EQ(last(3)->at("errorClass"), "timeout");
    waitDone();
    EXPECT_EQ(run->termination(), Termination::completed);
    expectAllSafe();
}

TEST_F(ComparisonProbeTest, VerdictTable) {
    struct Case {
        const char* name;
        HttpTestRoute route;
        Status status;
        std::string last;
    };
    // White space around the content is ignored but its case is not. An unexpected status is an
    // invalid response, while a body of 65537 bytes, one over the limit, fails the exchange in its
    // headers phase and gets no verdict on its content.
    const std::vector<Case> cases = {
        {"spaces and a line break", HttpTestRoute::respond(200, "  success \r\n"), Status::verified,
         "result:protocol_verified"},
        {"capital letter", HttpTestRoute::respond(200, "Success"), Status::invalidResponse,
         "result:invalid_response"},
        {"no content", HttpTestRoute::respond(204, ""), Status::invalidResponse,
         "result:invalid_response"},
        {"body over 65536", HttpTestRoute::respond(200, std::string(65537, 's')),
         Status::exchangeFailed, "headers:failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        lease = service->captureObservationLease();
        https.setRoute("/success.txt", c.route);
        start(true);
        waitDone();
        EXPECT_EQ(statuses(), std::vector<Status>{c.status});
        const auto s = steps(1);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), c.last);
        // A failed exchange names an error class, while a response that was judged gives its HTTP
        // status, also when the verdict is against it. The std::string makes the name comparison
        // look at the text and not at pointers.
        if (c.status == Status::exchangeFailed) {
            EXPECT_EQ(last(1)->at("errorClass"), "dns_or_protocol_format");
        } else {
            EXPECT_EQ(last(1)->at("httpStatus"), c.name == std::string("no content") ? 204 : 200);
        }
        expectAllSafe();
        run.reset();
    }
}

TEST_F(ComparisonProbeTest, RevokedLeaseEndsTheRunAndClosesItsSockets) {
    std::atomic<int> resolverClosed{0};
    testing::TlsTestServer raw(testing::TestServerOptions{}, [&](testing::TestConnection& conn) {
        conn.drain();
        // Reached when drain() returns, which the test takes as the probe having closed its
        // connection to the resolver.
        ++resolverClosed;
    });
    resolverPort = raw.port();
    resolver->hang("localhost", net::AddressFamily::ipv4);
    start();
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(2, "dns_query:completed"); }));
    const auto before = records.size();
    // Disposing of the lease ends the run inside this call, including rows 3 and 4, which have not
    // started. No record is written for it, as the unchanged size shows below.
    lease->dispose();
    EXPECT_EQ(run->termination(), Termination::leaseRevoked);
    EXPECT_EQ(statuses(), std::vector<Status>(4, Status::leaseRevoked));
    waitDone();
    EXPECT_TRUE(testing::pumpUntil([&] { return resolverClosed.load() == 1; }));
    EXPECT_EQ(records.size(), before);
    // The first cause of the end stays: a cancel after the revocation must not turn it into
    // ownerCancelled.
    run->cancel();
    EXPECT_EQ(run->termination(), Termination::leaseRevoked);
}

TEST_F(ComparisonProbeTest, OwnerCancelAndStaleOwner) {
    resolver->hang("localhost", net::AddressFamily::ipv4);
    dns.setScript(DnsTcpScript::ofAction(DnsTcpScript::Action::Silent));
    start();
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(2, "dns_query:completed"); }));
    const auto before = records.size();
    run->cancel();
    // A repeated cancel has to be harmless, since TearDown calls it once more on the finished run.
    run->cancel();
    EXPECT_EQ(run->termination(), Termination::ownerCancelled);
    waitDone();
    EXPECT_EQ(records.size(), before);
    EXPECT_EQ(statuses(), std::vector<Status>(4, Status::ownerCancelled));
    EXPECT_FALSE(lease->isActive());

    // The session stops being current: the next poll ends the run.
    lease = service->captureObservationLease();
    records.clear();
    start();
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(2, "dns_query:completed"); }));
    current = false;
    // The owner check is polled on the clock, and a poll falls within these 50 ms, far below the 4
    // s limit of the lookup.
    clock->advance(50ms);
    EXPECT_EQ(run->termination(), Termination::staleOwner);
    waitDone();
    run->cancel();
    EXPECT_EQ(run->termination(), Termination::staleOwner);
}

TEST_F(ComparisonProbeTest, TotalLimitClosesTheRowStillResolving) {
    auto holding = std::make_shared<HoldingClock>(clock);
    // The lookup's own limit would end the row after 4 s. With that timer held back, the row is
    // still resolving when the total limit of 40 s arrives.
    holding->held = TunDnsHttpsComparisonProbe::kDnsTimeout;
    probeClock = holding;
    resolver->hang("localhost", net::AddressFamily::ipv4);
    start(true);
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(1, "dns:started"); }));
    clock->advance(39999ms);
    EXPECT_EQ(run->termination(), Termination::running);
    clock->advance(1ms);
    EXPECT_EQ(run->termination(), Termination::totalTimeout);
    EXPECT_EQ(statuses(), std::vector<Status>{Status::totalTimeout});
    // The record names the phase that was cut off, dns:timeout, while the row's status says that
    // the total limit was the reason.
    EXPECT_EQ(steps(1), (std::vector<std::string>{"result:started", "dns:started", "dns:timeout"}));
    EXPECT_EQ(last(1)->at("errorClass"), "timeout");
    waitDone();
}

TEST_F(ComparisonProbeTest, SocketsAreReportedToTheObserver) {
    std::vector<TunDiagnosticMatrixSocketObservation> observed;
    std::vector<std::string> released;
    // The parameters are taken by value, so they live in the coroutine's own frame. Both callbacks
    // finish without suspending, so the vectors they refer to are filled by the time they return.
    start(
        true,
        [&](std::string id) -> QCoro::Task<void> {
            released.push_back(id);
            co_return;
        },
        [&](TunDiagnosticMatrixSocketObservation o) -> QCoro::Task<void> {
            observed.push_back(o);
            co_return;
        });
    waitDone();
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].probeId, kRunId + "_c1");
    EXPECT_EQ(observed[0].target, TunDiagnosticMatrixTarget::mozillaHttps);
    // The observation describes the socket as it is really connected, so it shows the loopback
    // address and not the public one the probe asked for.
    EXPECT_EQ(observed[0].remoteAddress, "127.0.0.1");
    EXPECT_EQ(observed[0].remotePort, https.port());
    EXPECT_GT(observed[0].localPort, 0);
    EXPECT_FALSE(observed[0].isActive());  // the row has ended
    // The close is reported once, under the same identifier as the connection, which lets an
    // observer pair the two.
    EXPECT_EQ(released, std::vector<std::string>{kRunId + "_c1"});
    EXPECT_FALSE(seen(1, "path_registration:unavailable"));
    EXPECT_EQ(statuses(), std::vector<Status>{Status::verified});
}

}  // namespace
}  // namespace zorv::vpn
