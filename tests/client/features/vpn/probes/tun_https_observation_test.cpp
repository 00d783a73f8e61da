// The in-tunnel HTTPS observation against loopback HTTPS endpoints (test CA), a closed port and
// an untrusted certificate, with a recording lease; budgets on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/vpn/probes/tun_https_observation.h"
#include "client/features/vpn/providers/vpn_runtime_policy.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/providers/provider_container.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::HttpTestRoute;

// A lease that keeps what it is given; revoke() ends it as the diagnostics service would.
class RecordingLease final : public diagnostics::TunDiagnosticObservationLease {
public:
    bool isActive() const override { return active; }
    // The failure switch is tested first, so it throws even on a revoked lease. Data offered to a
    // revoked lease is dropped without an error.
    void record(const json::Value& data) override {
        if (failRecords) throw std::runtime_error("recorder_failed");
        if (active) records.push_back(data);
    }
    // On a lease that has already ended the callback runs inside this call and the returned
    // function does nothing. Otherwise the returned function removes the registration; calling it
    // twice is harmless, but it refers to the lease and must not be called after the lease is
    // gone.
    std::function<void()> listenRevocation(
        std::function<void(const std::string&)> onRevoked) override {
        if (!active) {
            onRevoked("lease_revoked");
            return [] {};
        }
        // Ids are not reused, so a late call of an old removal function cannot take out somebody
        // else's listener.
        const int id = nextId++;
        listeners[id] = std::move(onRevoked);
        return [this, id] { listeners.erase(id); };
    }
    void dispose() override { revoke(); }

    void revoke() {
        if (!active) return;
        // Cleared before the callbacks run, so a callback that disposes of the lease again returns
        // at once and one that tries to record is ignored.
        active = false;
        // The callbacks are moved to a local map because one of them may call its removal
        // function, which erases from listeners; erasing from the map being walked could break the
        // loop. The clear() that follows is needed because a moved-from map is not guaranteed to
        // be empty.
        auto list = std::move(listeners);
        listeners.clear();
        for (auto& [id, callback] : list) callback("lease_revoked");
    }

    bool active = true;
    bool failRecords = false;
    std::vector<json::Value> records;
    std::map<int, std::function<void(const std::string&)>> listeners;
    int nextId = 0;
};

// "target:status:cause" of every record, the compact form the cases compare.
std::vector<std::string> summary(const std::vector<json::Value>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) {
        lines.push_back(r.at("target").get<std::string>() + ":" +
                        r.at("status").get<std::string>() + ":" + r.at("cause").get<std::string>());
    }
    return lines;
}

// Returns the first match, or null, which the tests use to show that something was not recorded.
// The pointer is good only while the vector is left unchanged.
const json::Value* findRecord(const std::vector<json::Value>& records, const std::string& target,
                              const std::string& status) {
    for (const auto& r : records) {
        if (r.at("target") == target && r.at("status") == status) return &r;
    }
    return nullptr;
}

class TunHttpsObservationTest : public ::testing::Test {
protected:
    TunHttpsObservationTest() {
        server.setRoute("/generate_204", HttpTestRoute::respond(204, ""));
        server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "fl=1\n"));
        // Starts from the built-in endpoints and redirects both URLs to the loopback server,
        // adding the CA file that its certificate is checked against.
        endpoints = ConnectivityCheckEndpoints::builtIn();
        endpoints.primaryUrl = server.url("/generate_204");
        endpoints.fallbackUrl = server.url("/cdn-cgi/trace");
        endpoints.trustedCaFile = testing::testCertificates().caCertPath;
    }

    // The budget covers the whole sequence, while the 4 s are the limit of a single endpoint. The
    // clock, endpoints and lease are taken from the fixture at this moment, so a test must replace
    // them before calling start(). By contrast, current is read anew whenever the run asks. The
    // observation object ends with this function; the returned run carries on without it.
    std::shared_ptr<TunHttpsObservationRun> start(async::Duration budget = 8s) {
        TunHttpsObservationDependencies deps;
        deps.endpoints = endpoints;
        deps.clock = clock;
        TunHttpsObservation observation(budget, 4s, deps);
        return observation.start([this] { return current; }, lease);
    }

    void waitDone(const std::shared_ptr<TunHttpsObservationRun>& run) {
        auto done = run->done();
        ASSERT_TRUE(testing::pumpUntil([&] { return done.isCompleted(); }));
    }

    std::vector<std::string> lines() const { return summary(lease->records); }

    HttpsTestServer server;
    ConnectivityCheckEndpoints endpoints;
    // Real time by default. Tests about timeouts put a manual clock here before they call start().
    std::shared_ptr<async::Clock> clock = async::Clock::system();
    std::shared_ptr<RecordingLease> lease = std::make_shared<RecordingLease>();
    bool current = true;
};

TEST_F(TunHttpsObservationTest, PrimaryAnswerIsRecordedStepByStepAndSkipsTheFallback) {
    auto run = start();
    waitDone(run);

    // Three client steps, each with a started and a completed record, sit between the opening of
    // the exchange and its result. The fallback still leaves a record, saying why it was skipped.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "google_204:started:independent_https_exchange",
                           "google_204:started:http_client_get_url",
                           "google_204:completed:http_client_get_url",
                           "google_204:started:http_client_request_close",
                           "google_204:completed:http_client_request_close",
                           "google_204:started:http_client_response_stream",
                           "google_204:completed:http_client_response_stream",
                           "google_204:verified:http_exchange_complete",
                           "cloudflare_numeric:skipped:primary_succeeded",
                       }));
    // Index 7 is the eighth of the nine lines above, the verified one.
    const auto& verified = lease->records[7];
    std::vector<std::string> keys;
    for (const auto& [key, value] : verified.items()) keys.push_back(key);
    // Comparing the whole key list fixes both the set of fields and their order, so a field added
    // to the record fails here until the list is extended.
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "source", "scope", "target", "phase",
                                              "evidence", "status", "cause", "httpStatus",
                                              "bodyBytes", "durationMs"}));
    EXPECT_EQ(verified.at("stage"), "diagnostic_tun_https");
    EXPECT_EQ(verified.at("source"), "app_observer");
    EXPECT_EQ(verified.at("scope"), "diagnostic_only");
    EXPECT_EQ(verified.at("phase"), "result");
    EXPECT_EQ(verified.at("evidence"), "http_client_api_boundary");
    EXPECT_EQ(verified.at("httpStatus"), 204);
    EXPECT_EQ(verified.at("bodyBytes"), 0);
    EXPECT_EQ(lease->records[0].at("phase"), "exchange");
    EXPECT_EQ(lease->records.back().at("phase"), "sequence");
    EXPECT_EQ(lease->records.back().at("evidence"), "observation_sequence");
    // The server's own count backs up the skipped record: only the primary request arrived.
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].header("cache-control").value_or(""), "no-store");
    // A finished run must have removed its revocation listener.
    EXPECT_TRUE(lease->listeners.empty());
}

TEST_F(TunHttpsObservationTest, FailuresAreClassifiedWithoutHostNamesOrFreeText) {
    const testing::ClosedTcpPort closed;
    const std::uint16_t closedPort = closed.port();
    HttpsTestServer untrusted(HttpsTestServer::Tls::SelfSigned);
    untrusted.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "fl=1\n"));
    // The two endings are compared differently: primaryEnd only as a prefix, because a failed
    // primary may add an error class after its cause, and fallbackEnd in full.
    struct Case {
        const char* name;
        HttpTestRoute primary;
        std::string fallbackUrl;  // empty: the test server's trace route
        HttpTestRoute fallback;
        std::string primaryEnd;   // "status:cause"
        std::string fallbackEnd;  // "status:cause", or "status:cause:errorClass[:reportedReason]"
    };
    // In all cases but the last the primary answers with something other than an empty 204, which
    // is a response mismatch and not an exchange failure; either way the fallback is tried. The
    // oversized body has 65537 bytes, one more than 64 KiB, and ends as a format_error.
    const std::vector<Case> cases = {
        {"primary 200 with a body", HttpTestRoute::respond(200, "hello"), "",
         HttpTestRoute::respond(200, "fl=1\n"), "invalid_response:response_mismatch",
         "verified:http_exchange_complete"},
        {"fallback redirect with a body is valid", HttpTestRoute::respond(500, ""), "",
         HttpTestRoute::respond(301, "moved", {{"Location", "/x"}}),
         "invalid_response:response_mismatch", "verified:http_exchange_complete"},
        {"fallback body over the cap", HttpTestRoute::respond(404, ""), "",
         HttpTestRoute::respond(200, std::string(65537, 'x')), "invalid_response:response_mismatch",
         "failed:exchange_failed:format_error"},
        {"fallback on a closed port", HttpTestRoute::respond(404, ""),
         "https://127.0.0.1:" + std::to_string(closedPort) + "/cdn-cgi/trace",
         HttpTestRoute::respond(200, "x"), "invalid_response:response_mismatch",
         "failed:io_socket_os_code_pos_111:socket_error"},
        {"fallback with an untrusted certificate", HttpTestRoute::respond(404, ""),
         untrusted.url("/cdn-cgi/trace"), HttpTestRoute::respond(200, "x"),
         "invalid_response:response_mismatch",
         "failed:io_tls_code_unavailable:tls_handshake:reported_tls_certificate_verify"},
        {"primary closes without answer",
         HttpTestRoute::ofAction(HttpTestRoute::Action::CloseWithoutAnswer), "",
         HttpTestRoute::respond(200, "fl=1\n"), "failed:io_socket_os_code_unavailable",
         "verified:http_exchange_complete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new lease for each case keeps the records of earlier runs out of the comparison, and a
        // run that has ended may have disposed of the old one.
        lease = std::make_shared<RecordingLease>();
        server.setRoute("/generate_204", c.primary);
        server.setRoute("/cdn-cgi/trace", c.fallback);
        endpoints.fallbackUrl =
            c.fallbackUrl.empty() ? server.url("/cdn-cgi/trace") : c.fallbackUrl;

        auto run = start();
        waitDone(run);

        const auto& records = lease->records;
        std::string primaryEnd;
        std::string fallbackEnd;
        for (const auto& r : records) {
            const auto status = r.at("status").get<std::string>();
            // Only closing records are of interest, and a later one for the same endpoint
            // overwrites an earlier one.
            if (status == "started" || status == "completed") continue;
            // Builds, for example, "failed" + "io_tls_code_unavailable" + "tls_handshake" +
            // "reported_tls_certificate_verify", joined by colons; the last two parts appear only
            // if the record has those fields.
            std::string line = status + ":" + r.at("cause").get<std::string>();
            if (r.contains("errorClass")) line += ":" + r.at("errorClass").get<std::string>();
            if (r.contains("reportedReason")) {
                line += ":" + r.at("reportedReason").get<std::string>();
            }
            (r.at("target") == "google_204" ? primaryEnd : fallbackEnd) = line;
        }
        // substr() stops at the end of a shorter string, so an ending that is missing or too short
        // fails the comparison and does not throw.
        EXPECT_EQ(primaryEnd.substr(0, c.primaryEnd.size()), c.primaryEnd);
        EXPECT_EQ(fallbackEnd, c.fallbackEnd);
        for (const auto& r : records) {
            const std::string text = r.dump();
            // These words occur in the URLs and paths in use, so finding one in a record would
            // mean that part of an address had leaked into it.
            for (const std::string word : {"127.0.0.1", "localhost", "generate_204", "trace"}) {
                EXPECT_EQ(text.find(word), std::string::npos) << text;
            }
            // A failed record that carries an error class must name the phase where the exchange
            // broke; "result" is kept for judging a complete answer.
            if (r.contains("errorClass") && r.at("status") == "failed") {
                EXPECT_NE(r.at("phase"), "result");
            }
        }
    }
}

TEST_F(TunHttpsObservationTest, HangingPrimaryUnderAShortBudgetNeverTriesTheFallback) {
    auto manual = std::make_shared<async::ManualClock>();
    clock = manual;
    server.setRoute("/generate_204", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    // The budget equals the 4 s endpoint limit, so when the primary runs out of time nothing is
    // left for the fallback.
    auto run = start(4s);
    // Waiting for the request to reach the server makes sure the run is hanging on the answer
    // before the clock is moved.
    ASSERT_TRUE(testing::pumpUntil([&] { return server.requestCount() == 1; }));

    manual->advance(4s);
    waitDone(run);

    const auto all = lines();
    // Guards the end() - 2 below, which needs at least two lines. Only the tail is compared: the
    // fallback is skipped first, then the sequence as a whole is closed.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"cloudflare_numeric:skipped:sequence_timeout",
                                        "sequence:cancelled:sequence_timeout"}));
    EXPECT_EQ(lease->records.back().at("errorClass"), "timeout");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TunHttpsObservationTest, HangingPrimaryUnderALongBudgetLeavesTheRestToTheFallback) {
    auto manual = std::make_shared<async::ManualClock>();
    clock = manual;
    server.setRoute("/generate_204", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    auto run = start(8s);
    ASSERT_TRUE(testing::pumpUntil([&] { return server.requestCount() == 1; }));

    // Uses 4 s of the 8 s. The primary hits its own limit while the sequence still has 4 s, enough
    // for the fallback, whose route answers at once without the clock moving again.
    manual->advance(4s);
    waitDone(run);

    const auto* timedOut = findRecord(lease->records, "google_204", "failed");
    ASSERT_NE(timedOut, nullptr);
    EXPECT_EQ(timedOut->at("cause"), "endpoint_timeout");
    EXPECT_EQ(timedOut->at("errorClass"), "timeout");
    // The server did receive the request, but with no answer the run had not got past opening the
    // exchange, so the failure is filed under that phase.
    EXPECT_EQ(timedOut->at("phase"), "open");
    EXPECT_NE(findRecord(lease->records, "cloudflare_numeric", "verified"), nullptr);
    EXPECT_EQ(findRecord(lease->records, "sequence", "cancelled"), nullptr);
}

TEST_F(TunHttpsObservationTest, CancellationIsRecordedOnceWithAKnownReason) {
    server.setRoute("/generate_204", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    auto run = start();
    ASSERT_TRUE(testing::pumpUntil([&] { return server.requestCount() == 1; }));

    // Neither argument shows up in the records: the run writes the fixed cause owner_cancelled,
    // and the second call changes nothing.
    run->cancel("lease_unavailable");
    run->cancel("session_changed");
    waitDone(run);

    EXPECT_EQ(lines().back(), "sequence:cancelled:owner_cancelled");
    // A cancellation is not an error, so unlike the sequence timeout it has no error class. Nor is
    // the interrupted primary reported as failed, or the fallback begun.
    EXPECT_FALSE(lease->records.back().contains("errorClass"));
    EXPECT_EQ(findRecord(lease->records, "google_204", "failed"), nullptr);
    EXPECT_EQ(findRecord(lease->records, "cloudflare_numeric", "started"), nullptr);
}

TEST_F(TunHttpsObservationTest, RevokedLeaseOrStaleSessionStopsTheRunSilently) {
    server.setRoute("/generate_204", HttpTestRoute::ofAction(HttpTestRoute::Action::Silent));
    auto run = start();
    ASSERT_TRUE(testing::pumpUntil([&] { return server.requestCount() == 1; }));
    const auto before = lease->records.size();
    // Unlike a cancellation by the owner, a revoked lease leaves no closing record.
    lease->revoke();
    waitDone(run);
    EXPECT_EQ(lease->records.size(), before);
    EXPECT_EQ(server.requestCount(), 1u);

    // A session that is no longer current: nothing is even started.
    lease = std::make_shared<RecordingLease>();
    // Set before start(), so the run finds the session stale at the outset. It still has to
    // complete its done() future and leave no listener behind.
    current = false;
    auto stale = start();
    waitDone(stale);
    EXPECT_TRUE(lease->records.empty());
    EXPECT_TRUE(lease->listeners.empty());
}

TEST_F(TunHttpsObservationTest, AFailingLeaseLosesRecordsButTheRunEnds) {
    // Each record() call now throws. The exception must not reach the exchange: the primary
    // request is still made, its success still spares the fallback, and the run completes.
    lease->failRecords = true;
    auto run = start();
    waitDone(run);
    EXPECT_EQ(server.requestCount(), 1u);
}

// A runtime policy that arrives when the test says so, and one that fails to load.
async::Completer<VpnRuntimePolicy> lateRuntimePolicy;
// Suspends until the test completes the shared completer. That can happen only once, so a second
// test would need a completer of its own.
QCoro::Task<VpnRuntimePolicy> awaitLatePolicy(providers::Ref) {
    co_return co_await lateRuntimePolicy.future();
}
QCoro::Task<VpnRuntimePolicy> failPolicy(providers::Ref) {
    // Thrown inside a coroutine, the error is kept in the task and surfaces when it is awaited.
    // The co_return after it is not reached, but it is what makes this function a coroutine;
    // without it the exception would leave the call itself.
    throw CodedError("policy_unavailable");
    co_return VpnRuntimePolicy::standard();
}

// The probe and the observation take their budget from the runtime policy: the loaded policy's
// 8 s, or 4 s while none is loaded (still loading, or failed), up to the moment one arrives.
TEST(VpnProbeProviders, BudgetsFollowTheRuntimePolicy) {
    {
        // Each block has its own container, so no loaded policy or built provider carries over to
        // the next. Here nothing is overridden, and the 8 s are there on the first read.
        providers::ProviderContainer container;
        const auto probe = container.read(connectivityProbeProvider);
        EXPECT_TRUE(probe->settings().useTunDns);
        EXPECT_EQ(probe->settings().timeout, 8s);
        EXPECT_EQ(probe->settings().dnsTimeout, 4s);
        EXPECT_EQ(probe->settings().queryName, std::string(kConnectivityCheckHost));
        EXPECT_EQ(container.read(tunHttpsObservationProvider)->budget(), 8s);
        EXPECT_EQ(container.read(tunHttpsObservationProvider)->endpointLimit(), 4s);
    }
    {
        providers::ProviderContainer container({vpnRuntimePolicyProvider.overrideWith(failPolicy)});
        EXPECT_EQ(container.read(connectivityProbeProvider)->settings().timeout, 4s);
        EXPECT_EQ(container.read(tunHttpsObservationProvider)->budget(), 4s);
    }
    {
        providers::ProviderContainer container(
            {vpnRuntimePolicyProvider.overrideWith(awaitLatePolicy)});
        // Reading both providers while the policy is pending matters: it builds them with the 4 s
        // value, so the later reads show that they are rebuilt and not merely built late.
        EXPECT_EQ(container.read(connectivityProbeProvider)->settings().timeout, 4s);
        EXPECT_EQ(container.read(tunHttpsObservationProvider)->budget(), 4s);
        // Completing the policy takes effect without pumping the event loop; the very next reads
        // in the same container already give 8 s.
        lateRuntimePolicy.complete(VpnRuntimePolicy::standard());
        EXPECT_EQ(container.read(connectivityProbeProvider)->settings().timeout, 8s);
        EXPECT_EQ(container.read(tunHttpsObservationProvider)->budget(), 8s);
    }
}

}  // namespace
}  // namespace zorv::vpn
