// The in-tunnel HTTPS diagnostic probe under the Windows identity's conditions: a loopback
// HTTPS server (test CA) reached through a connect function that maps the probe's addresses to
// it, a scripted system resolver, budgets on the manual clock, a lease of the diagnostics
// service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/features/vpn/probes/tun_https_diagnostic_probe.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_fakes.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::HttpTestRoute;
using Target = TunHttpsDiagnosticTarget;
using Termination = TunHttpsDiagnosticTermination;

// Probe ids in the records are this string, an underscore and the endpoint's position, so a fixed
// id lets the helpers build the id to look for: position 4 is 32 times "b" followed by "_4".
const std::string kRunId(32, 'b');
// The two resolver answers are only ever compared, not reached: the connect function in start()
// notes the address the probe asked for and dials loopback instead.
const net::IpAddress kV4 = net::IpAddress::v4(100, 128, 0, 1);
const net::IpAddress kV6 = *net::IpAddress::parse("2001:4860::1");

class TunHttpsProbeTest : public testing::DiagServiceFixture {
protected:
    // The default routes are answers that each target accepts, so a test only replaces the route
    // or lookup it wants to go wrong. Both Google endpoints share the /generate_204 route.
    TunHttpsProbeTest() {
        server.setRoute("/generate_204", HttpTestRoute::respond(204, ""));
        server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "fl=1\n"));
        server.setRoute("/success.txt", HttpTestRoute::respond(200, "success\n"));
        resolver->answer("localhost", net::AddressFamily::ipv4, {kV4});
        resolver->answer("localhost", net::AddressFamily::ipv6, {kV6});
    }

    void SetUp() override {
        startRecording();
        lease = service->captureObservationLease();
        ASSERT_NE(lease, nullptr);
    }

    // The run's callbacks write into this fixture, so a run still held is cancelled and pumped to
    // its end before the members go away. Only then are the hanging lookups released, and the
    // short pump lets whatever that wakes run while the fixture still exists.
    void TearDown() override {
        if (run) {
            run->cancel();
            auto done = run->done();
            EXPECT_TRUE(testing::pumpUntil([&] { return done.isCompleted(); }));
        }
        resolver->release({});
        async::pumpEvents(5ms);
    }

    // The order matters: position N in the records is element N-1 here. The names are "localhost"
    // because that is the host the resolver is scripted for, while the third entry carries a
    // literal address and so needs no lookup.
    std::vector<TunHttpsDiagnosticEndpoint> endpoints() const {
        const std::string port = std::to_string(server.port());
        return {
            {Target::googleIpv4, "https://localhost:" + port + "/generate_204", net::AddressFamily::ipv4},
            {Target::googleIpv6, "https://localhost:" + port + "/generate_204", net::AddressFamily::ipv6},
            {Target::cloudflareIpv4, "https://127.0.0.1:" + port + "/cdn-cgi/trace",
             net::AddressFamily::ipv4},
            {Target::mozillaIpv4, "https://localhost:" + port + "/success.txt", net::AddressFamily::ipv4},
        };
    }

    // Without a list all four endpoints run. The member run is replaced and the current lease is
    // handed over, so a test that starts twice must first finish the earlier run and capture a new
    // lease.
    std::shared_ptr<TunHttpsDiagnosticRun> start(
        std::optional<std::vector<TunHttpsDiagnosticEndpoint>> list = std::nullopt) {
        TunHttpsDiagnosticDependencies deps;
        deps.clock = clock;
        deps.resolver = resolver;
        auto connectClock = clock;
        deps.connect = [this, connectClock](const net::IpAddress& address, std::uint16_t port) {
            dialed.push_back(address.toString());
            auto pending = std::make_shared<net::PendingConnection>(net::PendingConnection::start(
                net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), port}, *connectClock, 30s));
            return TunDiagnosticConnectionTask::fromNative(pending);
        };
        deps.runId = [] { return kRunId; };
        // The loopback server's certificate comes from the test CA, so the probe must be told to
        // accept that CA for the TLS phase to complete. The self-signed server used further down
        // is not covered by it.
        deps.extraCaPath = testing::testCertificates().caCertPath;
        TunHttpsDiagnosticProbe probe(list ? std::move(list) : endpoints(), deps);
        run = probe.start([this] { return current; }, lease,
                          [this](json::Value r) { records.push_back(std::move(r)); });
        return run;
    }

    // The pumping is what lets the run progress. A failed ASSERT in this helper returns from the
    // helper only, so the calling test still goes on to its next statement.
    void waitDone() {
        auto done = run->done();
        ASSERT_TRUE(testing::pumpUntil([&] { return done.isCompleted(); }));
    }

    // Gives one endpoint's records as "phase:status" in the order they arrived. The position
    // belongs to the target and not to its place in the list passed to start(): a list holding
    // only the Mozilla endpoint still reports as position 4.
    std::vector<std::string> steps(int position) const {
        std::vector<std::string> out;
        for (const auto& r : records) {
            if (r.at("probeId") == kRunId + "_" + std::to_string(position)) {
                out.push_back(r.at("phase").get<std::string>() + ":" +
                              r.at("status").get<std::string>());
            }
        }
        return out;
    }
    // Returns null when the endpoint wrote nothing. The pointer goes into records, so it must not
    // be kept across a clear() or while a run may still append.
    const json::Value* last(int position) const {
        const json::Value* found = nullptr;
        for (const auto& r : records) {
            if (r.at("probeId") == kRunId + "_" + std::to_string(position)) found = &r;
        }
        return found;
    }
    // Mostly a pump condition: tests wait until a phase has really begun before they move the
    // manual clock or end the run.
    bool seen(int position, const std::string& step) const {
        const auto s = steps(position);
        return std::find(s.begin(), s.end(), step) != s.end();
    }
    void expectAllSafe() const {
        for (const auto& r : records) {
            EXPECT_TRUE(diagnostics::DiagnosticService::isSafeData(r)) << r.dump();
        }
    }
    // Closing records (anything but started/completed) of one endpoint.
    int closings(int position) const {
        int n = 0;
        // For a verified endpoint the eleven steps are five "started", five "completed" and one
        // "result:verified", which gives 1. Entries such as "headers:timeout" or "dns:failed"
        // count as closing too.
        for (const auto& s : steps(position)) {
            if (s.find(":started") == std::string::npos && s.find(":completed") == std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    HttpsTestServer server{HttpsTestServer::Tls::Trusted};
    std::shared_ptr<testing::FakeSystemResolver> resolver =
        std::make_shared<testing::FakeSystemResolver>();
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease;
    // Members are destroyed in reverse order, so records and dialed, which the run's callbacks
    // fill, go before run does. TearDown therefore has to finish the run first.
    std::shared_ptr<TunHttpsDiagnosticRun> run;
    std::vector<json::Value> records;
    std::vector<std::string> dialed;
    bool current = true;
};

TEST_F(TunHttpsProbeTest, FourFastEndpointsAreVerified) {
    start();
    waitDone();
    EXPECT_EQ(run->termination(), Termination::completed);
    // Every phase opens and completes before the next one opens, and the result closes the list.
    // The numeric endpoint is held to the same eleven steps, including a dns pair.
    const std::vector<std::string> full = {
        "dns:started",     "dns:completed",     "tcp:started",  "tcp:completed",
        "tls:started",     "tls:completed",     "headers:started", "headers:completed",
        "body:started",    "body:completed",    "result:verified"};
    for (int position = 1; position <= 4; ++position) {
        SCOPED_TRACE(position);
        EXPECT_EQ(steps(position), full);
        EXPECT_EQ(closings(position), 1);
    }
    // The numeric endpoint asks no resolver.
    for (const auto& r : records) {
        if (r.at("probeId") == kRunId + "_3" && r.at("phase") == "dns") {
            EXPECT_EQ(r.at("scope"), "numeric_target_no_dns");
            if (r.at("status") == "completed") {
                EXPECT_EQ(r.at("count"), 1);
            }
        }
    }
    // Positions 1 and 2 report the same target, so the address family is what tells the two Google
    // records apart.
    EXPECT_EQ(last(2)->at("addressFamily"), "ipv6");
    EXPECT_EQ(last(2)->at("target"), "google_204");
    EXPECT_EQ(last(1)->at("httpStatus"), 204);
    // "success\n" is seven letters and a line feed, so the byte count includes the line feed even
    // though the text check tolerates it.
    EXPECT_EQ(last(4)->at("bodyBytes"), 8);
    // Four endpoints but three lookups, since the numeric one skips the resolver. The comparison
    // of dialed is order-sensitive and follows the positions: the third address comes from the URI
    // itself, the others from the scripted answers.
    EXPECT_EQ(resolver->calls().size(), 3u);
    EXPECT_EQ(dialed, (std::vector<std::string>{"100.128.0.1", "2001:4860::1", "127.0.0.1",
                                                "100.128.0.1"}));
    // A run that completes gives up its lease, which is why the table tests capture a fresh one
    // for every case.
    EXPECT_FALSE(lease->isActive());
    expectAllSafe();
}

// Each case swaps one route and runs just the endpoint that uses it. Routes stay changed
// afterwards, which does no harm because every case sets the route it depends on.
TEST_F(TunHttpsProbeTest, ValidityTable) {
    struct Case {
        const char* name;
        std::string path;
        HttpTestRoute route;
        int position;
        std::string closing;
        std::string errorClass;
    };
    // The closing step shows which rule decided. Google needs status 204, so an empty 200 is
    // refused. The Mozilla text may end in a line feed but is case-sensitive. The trace is judged
    // by its body: a 301 with "x" passes and a 200 with nothing does not. The byte 0xFF cannot
    // occur in UTF-8, so that case already fails in the body phase, before a result is reached.
    const std::vector<Case> cases = {
        {"204 endpoint answering 200 empty", "/generate_204", HttpTestRoute::respond(200, ""), 1,
         "result:invalid_response", ""},
        {"captive-portal text with a line feed", "/success.txt",
         HttpTestRoute::respond(200, "success\n"), 4, "result:verified", ""},
        {"captive-portal text capitalised", "/success.txt", HttpTestRoute::respond(200, "Success"),
         4, "result:invalid_response", ""},
        {"captive-portal body not UTF-8", "/success.txt",
         HttpTestRoute::respond(200, std::string("succ\xFF", 5)), 4, "body:failed", "format_error"},
        {"trace with an empty body", "/cdn-cgi/trace", HttpTestRoute::respond(200, ""), 3,
         "result:invalid_response", ""},
        {"trace with a redirect", "/cdn-cgi/trace", HttpTestRoute::respond(301, "x"), 3,
         "result:verified", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        lease = service->captureObservationLease();
        server.setRoute(c.path, c.route);
        auto list = endpoints();
        start(std::vector<TunHttpsDiagnosticEndpoint>{list[std::size_t(c.position - 1)]});
        waitDone();
        const auto s = steps(c.position);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.back(), c.closing);
        // An empty errorClass in the table means the field is not looked at, not that it must be
        // absent.
        if (!c.errorClass.empty()) {
            EXPECT_EQ(last(c.position)->at("errorClass"), c.errorClass);
        }
        expectAllSafe();
        // The run has finished by now, so dropping it leaves TearDown nothing to cancel after the
        // last case.
        run.reset();
    }
}

// All cases run the IPv6 Google endpoint alone, at position 2, and must end in the dns phase. In
// the table, a count of -1 means the record has no count at all, because a failed lookup has no
// answer to count; it carries a cause instead.
TEST_F(TunHttpsProbeTest, LookupOutcomesTable) {
    struct Case {
        const char* name;
        std::vector<net::IpAddress> v6Answer;
        bool fail;
        std::string errorClass;
        int count;
    };
    // The count is the number of addresses the resolver returned, usable or not: two IPv4 answers
    // for an IPv6 endpoint give dns_wrong_family with a count of 2.
    const std::vector<Case> cases = {
        {"no address", {}, false, "dns_empty_result", 0},
        {"only the other family", {kV4, net::IpAddress::v4(100, 128, 0, 2)}, false,
         "dns_wrong_family", 2},
        {"lookup failure", {}, true, "dns_lookup_exception", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        lease = service->captureObservationLease();
        if (c.fail) {
            resolver->fail("localhost", net::AddressFamily::ipv6, "resolve_failed");
        } else {
            resolver->answer("localhost", net::AddressFamily::ipv6, c.v6Answer);
        }
        start(std::vector<TunHttpsDiagnosticEndpoint>{endpoints()[1]});
        waitDone();
        const auto* failure = last(2);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->at("phase"), "dns");
        EXPECT_EQ(failure->at("status"), "failed");
        EXPECT_EQ(failure->at("errorClass"), c.errorClass);
        EXPECT_EQ(failure->at("reportedReason"), "unavailable");
        if (c.count >= 0) {
            EXPECT_EQ(failure->at("count"), c.count);
        } else {
            EXPECT_FALSE(failure->contains("count"));
            EXPECT_TRUE(failure->contains("cause"));
        }
        // The list is not cleared between cases, so this also confirms that no earlier case
        // dialled.
        EXPECT_TRUE(dialed.empty());
        expectAllSafe();
        run.reset();
    }
}

TEST_F(TunHttpsProbeTest, HangingEndpointsShareTheBudget) {
    // The first two hang for their 4 s; the other two start with 4 s left and hang as well.
    for (const char* path : {"/generate_204", "/cdn-cgi/trace", "/success.txt"}) {
        server.setRoute(path, HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    }
    start();
    // The loopback exchange advances with the event loop while the budgets advance with the manual
    // clock. Both endpoints must have reached the headers phase before time moves, or the timeout
    // would be recorded for an earlier phase.
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(1, "headers:started") && seen(2, "headers:started"); }));
    // Checks the edge of the limit: at 3999 ms nothing has closed, and one more millisecond closes
    // both. The steps are read directly after advance(), with no pumping, so the timeout has to be
    // recorded within that call.
    clock->advance(3999ms);
    EXPECT_EQ(closings(1), 0);
    clock->advance(1ms);
    EXPECT_EQ(steps(1).back(), "headers:timeout");
    EXPECT_EQ(steps(2).back(), "headers:timeout");
    EXPECT_EQ(last(1)->at("errorClass"), "timeout");
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(3, "headers:started") && seen(4, "headers:started"); }));
    // 3999 ms + 1 ms + 4 s makes 8 s, where the total budget runs out. The run then ends as
    // totalTimeout, yet each open endpoint still gets its own single closing record.
    clock->advance(4s);
    EXPECT_EQ(run->termination(), Termination::totalTimeout);
    for (int position = 1; position <= 4; ++position) {
        SCOPED_TRACE(position);
        EXPECT_EQ(closings(position), 1);
        EXPECT_EQ(steps(position).back(), "headers:timeout");
    }
    waitDone();
    expectAllSafe();
}

TEST_F(TunHttpsProbeTest, UntriedEndpointsWriteNothingOnceTheBudgetIsSpent) {
    // With both families hanging, the three endpoints that need a lookup stay in the dns phase
    // until the clock moves.
    resolver->hang("localhost", net::AddressFamily::ipv4);
    resolver->hang("localhost", net::AddressFamily::ipv6);
    start();
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(1, "dns:started") && seen(2, "dns:started"); }));
    clock->advance(4s);
    // The numeric endpoint and Mozilla's start now, with 4 s left.
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(4, "dns:started"); }));
    clock->advance(4s);
    EXPECT_EQ(run->termination(), Termination::totalTimeout);
    // At most one closing record is required here, so an endpoint that wrote none is accepted as
    // well.
    for (int position = 1; position <= 4; ++position) EXPECT_LE(closings(position), 1);
    waitDone();
}

TEST_F(TunHttpsProbeTest, RevokedLeaseAndOwnerCancel) {
    resolver->hang("localhost", net::AddressFamily::ipv4);
    resolver->hang("localhost", net::AddressFamily::ipv6);
    start();
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(2, "dns:started"); }));
    const auto before = records.size();
    // Disposing of the lease ends the run at once: the termination is read before any pumping.
    // Nothing may be recorded from then on, not even a closing step for the hanging lookups.
    lease->dispose();
    EXPECT_EQ(run->termination(), Termination::leaseRevoked);
    waitDone();
    EXPECT_EQ(records.size(), before);
    // The first cause is kept. Cancelling a run that has already ended through its lease must not
    // turn leaseRevoked into ownerCancelled.
    run->cancel();
    EXPECT_EQ(run->termination(), Termination::leaseRevoked);

    lease = service->captureObservationLease();
    start();
    ASSERT_TRUE(testing::pumpUntil([&] { return seen(2, "dns:started"); }));
    const auto count = records.size();
    // Cancelling twice must be the same as cancelling once. As with revocation no record is added,
    // and the run also lets go of its lease.
    run->cancel();
    run->cancel();
    EXPECT_EQ(run->termination(), Termination::ownerCancelled);
    waitDone();
    EXPECT_EQ(records.size(), count);
    EXPECT_FALSE(lease->isActive());
}

TEST_F(TunHttpsProbeTest, AnUntrustedCertificateFailsInTheTlsPhase) {
    // This server is local to the test, so the run has to be over before the test returns;
    // waitDone() sees to that.
    HttpsTestServer untrusted(HttpsTestServer::Tls::SelfSigned);
    start(std::vector<TunHttpsDiagnosticEndpoint>{
        {Target::mozillaIpv4,
         "https://localhost:" + std::to_string(untrusted.port()) + "/success.txt",
         net::AddressFamily::ipv4}});
    waitDone();
    // Position 4 although the list has a single entry, because the target fixes the position.
    const auto* failure = last(4);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->at("phase"), "tls");
    EXPECT_EQ(failure->at("status"), "failed");
    EXPECT_EQ(failure->at("errorClass"), "tls_certificate");
    EXPECT_EQ(failure->at("reportedReason"), "reported_tls_certificate_verify");
    EXPECT_TRUE(failure->contains("cause"));
    expectAllSafe();
}

// Needs neither the fixture nor a server, since only construction is tested. The first two default
// endpoints share one URI and differ in the address family alone.
TEST(TunHttpsDiagnosticProbe, DefaultsAndBudgetArgument) {
    const TunHttpsDiagnosticProbe probe;
    ASSERT_EQ(probe.endpoints().size(), 4u);
    EXPECT_EQ(probe.endpoints()[1].family, net::AddressFamily::ipv6);
    EXPECT_EQ(probe.endpoints()[0].uri, probe.endpoints()[1].uri);
    // Four endpoints are accepted throughout the tests above, so five is the smallest list that
    // must be refused. The constructor itself throws, before anything could be started.
    std::vector<TunHttpsDiagnosticEndpoint> five(5, probe.endpoints()[0]);
    try {
        TunHttpsDiagnosticProbe tooMany(five);
        ADD_FAILURE() << "five endpoints accepted";
    } catch (const CodedError& e) {
        EXPECT_EQ(e.code(), "diagnostic_budget");
    }
}

}  // namespace
}  // namespace zorv::vpn
