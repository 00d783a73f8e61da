// Step limits on a manual clock, the "dns.resolve" records of a resolution, and the region
// probe.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "tests/client/shared/network/dns_resolver_fixture.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn::test {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using net::AddressFamily;
using testing::DnsTcpScript;
using testing::HttpTestRoute;

// --- Step limits -----------------------------------------------------------------------------

enum class Stall { doh, tcp, system };

struct LimitCase {
    const char* name;
    int type;
    Stall stall;
    // The time the stalled step may take before it counts as failed; the test probes one
    // millisecond before it and then exactly at it.
    std::chrono::milliseconds limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class StepLimits : public DnsResolverTest, public ::testing::WithParamInterface<LimitCase> {};

// Makes one step hang, waits until its request has arrived, and then moves a manual clock to just
// before and exactly onto the limit. Real time serves only to let events run, so the limits are
// checked to the millisecond without waiting for them.
TEST_P(StepLimits, AStalledStepGivesUpAtItsLimitAndTheChainGoesOn) {
    const auto& c = GetParam();
    const bool aaaa = c.type == kDnsTypeAaaa;
    const std::string next = aaaa ? "2001:db8::5" : "203.0.113.5";
    // Steps ahead of the stalled one need no script: the fixture's 404 and closed-connection
    // defaults make them fail at once. The step after it gets a good answer, except for the system
    // step, which is the last.
    switch (c.stall) {
        case Stall::doh:
            aliFirst.doh.setRoute("/resolve",
                                  HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
            aliSecond.doh.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(c.type, next)));
            break;
        case Stall::tcp:
            aliFirst.tcp.setScript(DnsTcpScript::ofAction(DnsTcpScript::Action::Silent));
            aliSecond.tcp.setScript(tcpAnswer(c.type, next));
            break;
        case Stall::system:
            // The hang is registered per family, so it has to match the one the question type
            // leads to, or the lookup would not stall.
            system->hang("node.test", aaaa ? AddressFamily::ipv6 : AddressFamily::ipv4);
            break;
    }
    // The clock may move only after this is true. By then the earlier steps have finished without
    // any time passing, so the advances count towards the stalled step alone.
    const auto stalledStepAsked = [&] {
        switch (c.stall) {
            case Stall::doh:
                return aliFirst.doh.requestCount() == 1;
            case Stall::tcp:
                return aliFirst.tcp.queryCount() == 1;
            case Stall::system:
                return system->calls().size() == 1;
        }
        return false;
    };
    // For TCP this looks at connections and not queries, so even connecting to the second party
    // too early is caught. The system step has no successor, hence false.
    const auto nextStepAsked = [&] {
        switch (c.stall) {
            case Stall::doh:
                return aliSecond.doh.requestCount() > 0;
            case Stall::tcp:
                return aliSecond.tcp.connectionCount() > 0;
            case Stall::system:
                return false;
        }
        return false;
    };
    auto clock = std::make_shared<async::ManualClock>();
    const DnsResolver resolver = makeResolver(clock);
    // The resolution is started without waiting for it, since runTask would block while the clock
    // stands still. Its result arrives in this completer, which the test can poll between
    // advances.
    async::Completer<std::optional<std::string>> done;
    auto forwarding =
        async::forwardTo(aaaa ? resolver.resolveAaaa("node.test", GeoRegion::china, recording())
                              : resolver.resolve("node.test", GeoRegion::china, recording()),
                         done);

    ASSERT_TRUE(testing::pumpUntil(stalledStepAsked, kTestLimit));
    // For an A lookup this is 1499 of 1500 ms, and for AAAA 1999 of 2000: the step must still be
    // pending.
    clock->advance(c.limit - 1ms);
    async::pumpEvents(50ms);  // room for anything that would wrongly go on now
    EXPECT_FALSE(done.isCompleted());
    EXPECT_FALSE(nextStepAsked());

    // Brings the total to exactly the limit, so the step has to give up when the limit is reached
    // and not a tick later.
    clock->advance(1ms);
    ASSERT_TRUE(testing::pumpUntil([&] { return done.isCompleted(); }, kTestLimit));
    const auto result = done.future().get();
    // After a stalled system step nothing is left to ask, so the resolution ends without an
    // address; otherwise the second party's answer is returned.
    EXPECT_EQ(result, c.stall == Stall::system ? std::nullopt : std::optional<std::string>(next));
    // The stalled step is recorded as failed after exactly its limit (the manual clock moved
    // only by the advances above).
    const int stalledStep = c.stall == Stall::doh ? 0 : c.stall == Stall::tcp ? 2 : 4;
    // Indexed by step number; the blanks at 1 and 3 only fill the positions of steps that are not
    // stalled here.
    const std::string component =
        std::vector<std::string>{"doh_primary", "", "tcp_primary", "", "system"}[stalledStep];
    // Without this flag the loop would pass silently if no failed record for the stalled component
    // had been written.
    bool found = false;
    for (const auto& record : records) {
        if (record.value("stage", "") == "dns_fallback" &&
            record.value("component", "") == component && record.value("status", "") == "failed") {
            found = true;
            EXPECT_EQ(record["durationMs"], c.limit.count());
        }
    }
    EXPECT_TRUE(found);
    system->release({});  // ends a lookup that is still hanging
}

// The limit follows the question type and not the transport: 1500 ms for A and 2000 ms for AAAA on
// all three kinds of step.
INSTANTIATE_TEST_SUITE_P(Cases, StepLimits,
                         ::testing::Values(LimitCase{"DohA", kDnsTypeA, Stall::doh, 1500ms},
                                           LimitCase{"DohAaaa", kDnsTypeAaaa, Stall::doh, 2000ms},
                                           LimitCase{"TcpA", kDnsTypeA, Stall::tcp, 1500ms},
                                           LimitCase{"TcpAaaa", kDnsTypeAaaa, Stall::tcp, 2000ms},
                                           LimitCase{"SystemA", kDnsTypeA, Stall::system, 1500ms},
                                           LimitCase{"SystemAaaa", kDnsTypeAaaa, Stall::system,
                                                     2000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Records ---------------------------------------------------------------------------------

const std::string kConnectionId = "0123456789abcdef0123456789abcdef";

// Compares whole records, key order included, for a resolution that the first step answers.
TEST_F(DnsResolverTest, RecordsCarryTheirKeysInOrder) {
    aliFirst.doh.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(28, "2001:db8::1")));
    // This clock is never advanced, which is what makes the durationMs of 0 expected below exact.
    auto clock = std::make_shared<async::ManualClock>();

    const auto result = runTask(
        makeResolver(clock).resolveAaaa("node.test", GeoRegion::china, recording(kConnectionId)),
        kTestLimit);

    EXPECT_EQ(result, "2001:db8::1");
    // Keys are added in the order the resolver has to write them, because the comparison is on
    // dumped text. Moving a line here changes what the test demands.
    const auto record = [](const char* stage, const char* status) {
        json::Value data = json::Value::object();
        data["stage"] = stage;
        data["component"] = "doh_primary";
        data["transport"] = "doh_https";
        data["status"] = status;
        data["source"] = "app_dns";
        data["target"] = "configured_node";
        data["scope"] = "preconnect_resolution_layer_result";
        data["evidence"] = "resolver_api_result";
        // Follows from the call to resolveAaaa().
        data["addressFamily"] = "ipv6";
        data["durationMs"] = 0;
        data["connectionId"] = kConnectionId;
        return data;
    };
    // The first step answers, so there are just three records, and they differ only in stage and
    // status.
    const std::vector<json::Value> expected = {record("dns_fallback", "started"),
                                               record("dns_fallback", "resolved"),
                                               record("dns_fallback.summary", "resolved")};
    // Has to stop the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // dump() keeps the key order, so this also checks the order of the keys.
        EXPECT_EQ(records[i].dump(), expected[i].dump());
        EXPECT_EQ(recordKinds[i], diagnostics::DiagnosticEvent::dnsResolve);
    }
}

struct ConnectionIdCase {
    const char* name;
    std::optional<std::string> id;
    // Whether the id should appear in the records. A false here does not mean an error: the
    // resolution still has to succeed.
    bool kept;
};

void PrintTo(const ConnectionIdCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordConnectionId : public DnsResolverTest,
                           public ::testing::WithParamInterface<ConnectionIdCase> {};

// An id in any other form is left out of the records, but it neither fails the resolution nor
// suppresses the records themselves.
TEST_P(RecordConnectionId, TravelsOnlyAsThirtyTwoLowerCaseHexDigits) {
    const auto& c = GetParam();
    aliFirst.doh.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(1, "192.0.2.1")));

    const auto result =
        runTask(makeResolver().resolve("node.test", GeoRegion::china, recording(c.id)), kTestLimit);

    EXPECT_EQ(result, "192.0.2.1");
    // started, resolved and the summary of a first step that answers.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
        if (c.kept) {
            // back() is the last member of the record, so this also pins connectionId to the end,
            // after all fixed keys.
            EXPECT_EQ(record.back(), *c.id);
            EXPECT_EQ(record["connectionId"], *c.id);
        } else {
            // The key is missing altogether, not present with an empty or null value.
            EXPECT_FALSE(record.contains("connectionId"));
        }
    }
}

// The length is tested on both sides of 32: substr(1) leaves 31 digits and the appended "0" makes
// 33. The NotHex case has the right length and differs from the good id only in its last
// character, g.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordConnectionId,
    ::testing::Values(ConnectionIdCase{"LowerCaseHex", kConnectionId, true},
                      ConnectionIdCase{"Absent", std::nullopt, false},
                      ConnectionIdCase{"Empty", std::string(), false},
                      ConnectionIdCase{"UpperCaseHex", "0123456789ABCDEF0123456789ABCDEF", false},
                      ConnectionIdCase{"ThirtyOneDigits", kConnectionId.substr(1), false},
                      ConnectionIdCase{"ThirtyThreeDigits", kConnectionId + "0", false},
                      ConnectionIdCase{"NotHex", "0123456789abcdef0123456789abcdeg", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RecordingCase {
    const char* name;
    // A factory and not the predicate itself, so state such as the call counter below is created
    // anew for each test that runs.
    std::function<std::function<bool()>()> makeIsCurrent;  // nullptr: no currency test
    bool recorderThrows;
    // The statuses expected in `records`, in order; the last entry is the summary's if that one
    // was kept.
    std::vector<std::string> statusesKept;
};

void PrintTo(const RecordingCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordingFailures : public DnsResolverTest,
                          public ::testing::WithParamInterface<RecordingCase> {};

// The address must come back whatever the recorder or the currency test does; only the list of
// kept records may differ between cases.
TEST_P(RecordingFailures, NeverDisturbTheResolution) {
    const auto& c = GetParam();
    aliFirst.doh.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(1, "192.0.2.1")));
    DnsResolveOptions options = recording();
    if (c.makeIsCurrent) options.isCurrent = c.makeIsCurrent();
    if (c.recorderThrows) {
        // The capture copies the old recorder before the assignment replaces it, so inner is the
        // one that stores records and does not call itself. Storing first and throwing afterwards
        // makes each call visible even though it fails.
        options.recorder = [inner = options.recorder](diagnostics::DiagnosticEvent kind,
                                                      const json::Value& data) {
            inner(kind, data);
            throw std::runtime_error("recorder_failed");
        };
    }

    const auto result =
        runTask(makeResolver().resolve("node.test", GeoRegion::china, options), kTestLimit);

    EXPECT_EQ(result, "192.0.2.1");
    std::vector<std::string> kept;
    for (const auto& record : records) kept.push_back(record.value("status", ""));
    EXPECT_EQ(kept, c.statusesKept);
}

// The test for currency is made afresh for each record: with the counter, calls 1 and 2 return
// false and drop started and resolved, and call 3 returns true and keeps the summary. A test that
// throws counts as not current. A recorder that throws is still called for the later records, so
// all three statuses are there.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingFailures,
    ::testing::Values(
        RecordingCase{
            "NotCurrent", [] { return std::function<bool()>([] { return false; }); }, false, {}},
        RecordingCase{"CurrencyTestThrows",
                      [] {
                          return std::function<bool()>(
                              []() -> bool { throw std::runtime_error("gone"); });
                      },
                      false,
                      {}},
        RecordingCase{"CurrentAgainAfterTwoRecords",
                      [] {
                          auto calls = std::make_shared<int>(0);
                          return std::function<bool()>([calls] { return ++*calls > 2; });
                      },
                      false,
                      {"resolved"}},
        RecordingCase{"RecorderThrows", nullptr, true, {"started", "resolved", "resolved"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Region probe ----------------------------------------------------------------------------

struct ProbeCase {
    const char* name;
    std::optional<HttpTestRoute> route;  // nothing: a port nobody listens on
    bool expected;
    // Generous for cases in which the server replies at once; the Silent case shortens it to 300
    // ms because it has to run into the limit in real time.
    std::chrono::milliseconds timeout = 5000ms;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

// The probe takes its client from the caller, so this one needs the test CA of its own; otherwise
// the certificate would be refused and each probe would answer no.
std::shared_ptr<http::HttpClient> probeClient() {
    http::HttpClientOptions options;
    options.connectTimeout = 2s;
    options.trustedCaFile = testing::testCertificates().caCertPath;
    return http::createHttpClient(options);
}

class GeoProbe : public DnsResolverTest, public ::testing::WithParamInterface<ProbeCase> {};

// Runs the probe against a server of its own, apart from the region parties, and expects yes for a
// usable A record and no for anything else, failures included.
TEST_P(GeoProbe, SaysYesOnlyForAnIpv4Answer) {
    const auto& c = GetParam();
    testing::HttpsTestServer server;
    const testing::ClosedTcpPort closed;
    // Starts out pointing at the closed port, which serves the case without a route; the other
    // cases replace it with the server's address.
    std::string url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/resolve";
    if (c.route) {
        server.setRoute("/resolve", *c.route);
        url = server.url("/resolve");
    }
    auto client = probeClient();

    const bool answer = runTask(makeResolver().probeGeoDoh(url, client, c.timeout), kTestLimit);

    EXPECT_EQ(answer, c.expected);
    if (c.route) {
        ASSERT_EQ(server.requestCount(), 1u);
        // The name comes from geoProbeName in the fixture's settings, and the probe adds the query
        // to the address it is given.
        EXPECT_EQ(server.requests()[0].target, "/resolve?name=probe.example.test&type=1");
    }
    // The client belongs to the test, and the probe leaves it open, as the next test shows by
    // using one client twice.
    client->close();
}

// One bool covers different causes: a name error, a CNAME alone, text that is no address, a 503, a
// timeout and a refused connection all give false, and none of them may surface as an exception.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeoProbe,
    ::testing::Values(
        ProbeCase{"Ipv4Answer", HttpTestRoute::json(200, dohAnswer(1, "192.0.2.1")), true},
        ProbeCase{"NameError", HttpTestRoute::json(200, R"({"Status":3})"), false},
        ProbeCase{"OnlyCname",
                  HttpTestRoute::json(200, R"({"Status":0,"Answer":[{"type":5,"data":"c."}]})"),
                  false},
        ProbeCase{"NotAnAddress", HttpTestRoute::json(200, dohAnswer(1, "evil.test")), false},
        ProbeCase{"ServiceUnavailable", HttpTestRoute::respond(503, ""), false},
        ProbeCase{"Silent", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent), false, 300ms},
        ProbeCase{"NobodyListening", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two probes share one client, which could otherwise keep the first connection open and reuse it.
TEST_F(DnsResolverTest, GeoProbeOpensAFreshConnectionEachTime) {
    testing::HttpsTestServer server;
    server.setRoute("/resolve", HttpTestRoute::json(200, dohAnswer(1, "192.0.2.1")));
    auto client = probeClient();
    const DnsResolver resolver = makeResolver();

    EXPECT_TRUE(runTask(resolver.probeGeoDoh(server.url("/resolve"), client, 5s), kTestLimit));
    EXPECT_TRUE(runTask(resolver.probeGeoDoh(server.url("/resolve"), client, 5s), kTestLimit));

    // One connection per probe: a count of 1 would mean that the second request had travelled over
    // the first one's connection.
    EXPECT_EQ(server.connectionCount(), 2u);
    client->close();
}

}  // namespace
}  // namespace zorv::vpn::test
