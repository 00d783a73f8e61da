// Proxy health diagnostics: what each check writes, the per-minute limits of healthy and
// degraded checks, the binding per recording generation, the failure context and its size
// bound, stale and missing recordings, dispose, and records that hold closed words only (also
// through the real diagnostics service's gate).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_diagnostics.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_write.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using diagnostics::DiagnosticContextCapture;
using diagnostics::DiagnosticEvent;
using Json = json::Value;
using Listener = MacProxyListener;
using Phase = MacProxyProbePhase;
using Outcome = MacProxyProbeOutcome;

// Two recording generations that differ, each of 32 hex digits like the ids the fixture makes.
// Switching from one to the other stands for a recording that was started anew.
constexpr char kGenerationA[] = "0123456789abcdef0123456789abcdef";
constexpr char kGenerationB[] = "fedcba9876543210fedcba9876543210";
constexpr char kConnectionId[] = "core-instance-7";
// Written unlike the generated ids, so a test can tell the session's operation, which appears in
// the binding, from the operation each check draws for itself.
constexpr char kSessionOperationId[] = "connect-op-3";

// Sets the five facts that each endpoint has. Error class, cause, status, size and OS error stay
// at their defaults until a round fills them in, so a test can also check that absent values are
// left out.
MacProxyEndpointResult endpoint(Listener listener, std::string target, Phase phase, Outcome outcome,
                                std::int64_t durationMs) {
    MacProxyEndpointResult e;
    e.listener = listener;
    e.target = std::move(target);
    e.phase = phase;
    e.outcome = outcome;
    e.durationMs = durationMs;
    return e;
}

// Takes the endpoint by value and returns it, so the calls nest around endpoint() and leave no
// shared object to be changed by accident.
MacProxyEndpointResult withFailure(MacProxyEndpointResult e, std::string errorClass,
                                   std::string cause) {
    e.errorClass = std::move(errorClass);
    e.cause = std::move(cause);
    return e;
}

// A request the round closed: a cause and no error class.
MacProxyEndpointResult closedBy(MacProxyEndpointResult e, std::string cause) {
    e.cause = std::move(cause);
    return e;
}

const std::string kPrimary(kMacProxyPrimaryTargetId);
const std::string kFallback(kMacProxyFallbackTargetId);

// Both listeners pass on their primary; the fallbacks were stopped by their sibling.
MacProxyHealthResult healthyRound() {
    // The endpoints stand in a fixed order: HTTP primary, HTTP fallback, SOCKS primary, SOCKS
    // fallback. degradedRound() replaces entries by index and the tests read records by position,
    // so a change of order here breaks both.
    auto httpOk =
        endpoint(Listener::http, kPrimary, Phase::responseValidation, Outcome::success, 120);
    httpOk.httpStatus = 204;
    httpOk.bodyBytes = 0;
    auto socksOk =
        endpoint(Listener::socks, kPrimary, Phase::responseValidation, Outcome::success, 140);
    socksOk.httpStatus = 204;
    socksOk.bodyBytes = 0;
    return {
        150,
        {httpOk,
         closedBy(endpoint(Listener::http, kFallback, Phase::tlsHandshake, Outcome::cancelled, 121),
                  "sibling_succeeded"),
         socksOk,
         closedBy(endpoint(Listener::socks, kFallback, Phase::httpHeaders, Outcome::cancelled, 141),
                  "sibling_succeeded")}};
}

// Healthy, but the HTTP listener's primary was refused and its fallback had to answer.
MacProxyHealthResult degradedRound() {
    // Starts from the healthy round and replaces entries 0 and 1, so the SOCKS half stays as it
    // was. The round still counts as healthy because each listener has one success; the refused
    // primary makes it degraded.
    auto result = healthyRound();
    auto refused =
        withFailure(endpoint(Listener::http, kPrimary, Phase::loopbackConnect, Outcome::failed, 3),
                    "socket", "connection_refused");
    refused.osError = 111;
    auto fallbackOk =
        endpoint(Listener::http, kFallback, Phase::responseValidation, Outcome::success, 90);
    fallbackOk.httpStatus = 200;
    fallbackOk.bodyBytes = 212;
    result.endpoints[0] = refused;
    result.endpoints[1] = fallbackOk;
    return result;
}

// Every request failed, each differently.
MacProxyHealthResult failedRound() {
    auto deadline =
        withFailure(endpoint(Listener::http, kPrimary, Phase::httpConnect, Outcome::deadline, 8000),
                    "timeout", "round_deadline");
    auto tls =
        withFailure(endpoint(Listener::http, kFallback, Phase::tlsHandshake, Outcome::failed, 40),
                    "tls", "tls_handshake_failed");
    // The OS error is expected in the failure context alone. The endpoint records are compared
    // field by field and must not contain it.
    tls.osError = 104;
    tls.tlsReason = "reported_tls_alert_unknown_ca";
    auto refused =
        withFailure(endpoint(Listener::socks, kPrimary, Phase::loopbackConnect, Outcome::failed, 2),
                    "socket", "connection_refused");
    refused.osError = 111;
    auto rejected =
        withFailure(endpoint(Listener::socks, kFallback, Phase::socksConnect, Outcome::failed, 30),
                    "proxy_handshake", "socks_connect_rejected");
    // The round lasts 8001 ms, just longer than the primary that ran into its 8000 ms deadline, as
    // a round ends after its slowest request.
    return {8001, {deadline, tls, refused, rejected}};
}

// A recording the test switches: captures are bound to the generation and epoch at capture.
struct Recording {
    bool on = true;
    std::string generation = kGenerationA;
    // Raising the epoch makes earlier captures stale while the generation stays the same, which is
    // how the tests play a recording that was cleared midway.
    int epoch = 0;
    bool recorderThrows = false;
    // Off only where the test's own identifiers are too long for the gate.
    bool expectSafeRecords = true;
    std::vector<std::pair<DiagnosticEvent, Json>> records;
};

class MacProxyHealthDiagnosticsTest : public ::testing::Test {
protected:
    // The object it returns refers back to the fixture through newId, so it must not outlive the
    // test. The Recording is shared by value: a test that replaces `recording` has to do so before
    // it calls make(), or the new object would write into the old one.
    std::unique_ptr<MacProxyHealthDiagnostics> make(
        std::string connectionId = kConnectionId,
        std::optional<std::string> operationId = std::string(kSessionOperationId)) {
        MacProxyHealthDiagnosticsOptions options;
        options.operationId = std::move(operationId);
        options.connectionId = std::move(connectionId);
        options.clock = clock;
        // Ids count up from 1 as 32 hex digits, and the buffer of 33 leaves room for the closing
        // zero. A test can therefore foretell them: the first is id(1), the next id(2). A throwing
        // source stands for a system without random numbers.
        options.newId = [this] {
            if (idsFail) throw CodedError("random_unavailable");
            char text[33];
            std::snprintf(text, sizeof text, "%032x", ++ids);
            return std::string(text);
        };
        options.captureContext = [rec = recording]() -> std::optional<DiagnosticContextCapture> {
            if (!rec->on) return std::nullopt;
            const auto generation = rec->generation;
            const auto epoch = rec->epoch;
            DiagnosticContextCapture capture;
            capture.generation = generation;
            // Compares the values copied at capture with those of now. Switching off, a new
            // generation or a raised epoch each turn the answer to false, while a capture taken
            // afterwards is current again.
            capture.currency = [rec, generation, epoch] {
                return rec->on && rec->generation == generation && rec->epoch == epoch;
            };
            // Stores whatever it is given and does not ask whether the capture is still current. A
            // record written through a stale capture would therefore show up in `records`, which
            // is what lets the tests prove that the diagnostics ask first.
            capture.recorder = [rec](DiagnosticEvent event, const Json& data) {
                // The service's own gate: a record it would refuse is a fault here.
                if (rec->expectSafeRecords) {
                    EXPECT_TRUE(diagnostics::isSafeDiagnosticData(data)) << data.dump();
                }
                // Throws after the gate check and before storing, so a broken recorder still has
                // its data checked but leaves no record behind.
                if (rec->recorderThrows) throw CodedError("recorder_broke");
                rec->records.emplace_back(event, data);
            };
            return capture;
        };
        return std::make_unique<MacProxyHealthDiagnostics>(std::move(options));
    }

    // Must keep the same format as newId in make(), since expected records compare the texts
    // directly.
    std::string id(int n) const {
        char text[33];
        std::snprintf(text, sizeof text, "%032x", n);
        return text;
    }

    // "stage/status" of every record so far, then forgets them.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        for (const auto& [event, data] : recording->records) {
            // A missing field gives "?" instead of throwing, so a malformed record shows up as a
            // readable difference in the comparison.
            out.push_back(data.value("stage", "?") + "/" + data.value("status", "?"));
        }
        recording->records.clear();
        return out;
    }

    // Time moves only when a test calls advance(), so the limits of a minute can be checked to the
    // second without waiting.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::shared_ptr<Recording> recording = std::make_shared<Recording>();
    // Shared by all objects that one test makes. The ids of a second object go on where those of
    // the first stopped, unless the test sets the counter back.
    int ids = 0;
    bool idsFail = false;
};

const std::string kProbe = "mac_proxy_probe/";
const std::string kBinding = "mac_proxy_session_binding/bound";

TEST_F(MacProxyHealthDiagnosticsTest, BindsEachRecordingGenerationOnce) {
    auto diag = make();
    diag->begin("startup");
    ASSERT_EQ(recording->records.size(), 1u);
    EXPECT_EQ(recording->records[0].first, DiagnosticEvent::vpnStage);
    // The whole object is compared, so an additional field fails the test just as a missing one
    // does. The connection and the session's operation are named here together, which links the
    // records of later checks to the app's connect attempt.
    EXPECT_EQ(recording->records[0].second, (Json{{"stage", "mac_proxy_session_binding"},
                                                  {"status", "bound"},
                                                  {"source", "ui_layer_proxy_health"},
                                                  {"connectionId", kConnectionId},
                                                  {"operationId", kSessionOperationId},
                                                  {"scope", "native_session_to_app_attempt"}}));
    // Writes the healthy summary that starts the minute. It is thrown away by take(), but its time
    // is what the rest of the test depends on.
    diag->attempt(healthyRound(), 1, true);
    take();

    // The same generation: no second binding, and the healthy summary of 0 s still limits.
    clock->advance(20s);
    diag->begin("periodic");
    diag->attempt(healthyRound(), 1, true);
    EXPECT_EQ(take(), std::vector<std::string>{});

    // A new generation binds again and starts the limits afresh.
    recording->generation = kGenerationB;
    clock->advance(20s);
    // Only 40 s have passed since the first summary, which is less than the minute, so the summary
    // expected below can come from nothing but the limits being reset.
    diag->begin("periodic");
    diag->attempt(healthyRound(), 1, true);
    EXPECT_EQ(take(), (std::vector<std::string>{kBinding, "mac_proxy_health_check/healthy"}));
}

TEST_F(MacProxyHealthDiagnosticsTest, BindingWithoutASessionOperationOmitsIt) {
    auto diag = make(kConnectionId, std::nullopt);
    diag->begin("startup");
    ASSERT_EQ(recording->records.size(), 1u);
    // The field is left out when there is no session operation, not written as null or as an empty
    // text.
    EXPECT_FALSE(recording->records[0].second.contains("operationId"));
}

TEST_F(MacProxyHealthDiagnosticsTest, HealthyPeriodicChecksWriteOneSummaryAMinute) {
    auto diag = make();
    diag->begin("startup");
    take();
    std::vector<std::pair<int, std::int64_t>> summaries;  // (second, suppressedProgress)
    // Checks run at 0, 20, 40, 60 and 80 s. The one at 0 s writes, those at 20 and 40 s are held
    // back, and the one at 60 s writes again and reports 2 suppressed. The check at 80 s falls
    // into the next minute and stays silent.
    for (int second = 0; second <= 80; second += 20) {
        diag->begin("periodic");
        diag->attempt(healthyRound(), 1, true);
        for (const auto& [event, data] : recording->records) {
            EXPECT_EQ(data["stage"], "mac_proxy_health_check") << second;
            EXPECT_EQ(data["status"], "healthy");
            summaries.emplace_back(second, data["suppressedProgress"].get<std::int64_t>());
        }
        recording->records.clear();
        clock->advance(20s);
    }
    EXPECT_EQ(summaries, (std::vector<std::pair<int, std::int64_t>>{{0, 0}, {60, 2}}));
}

TEST_F(MacProxyHealthDiagnosticsTest, DegradedChecksAreLimitedUnlessVerbose) {
    auto diag = make();
    diag->begin("startup");
    take();
    std::vector<std::pair<int, std::int64_t>> summaries;
    std::size_t endpointRecords = 0;
    // The checks at 0 and 60 s write a full set of four endpoint records and a summary; those at
    // 20 and 40 s write nothing. That makes 2 times 4, or 8, endpoint records, and the second
    // summary reports 2 suppressed.
    for (int second = 0; second <= 60; second += 20) {
        diag->begin("periodic");
        diag->attempt(degradedRound(), 1, true);
        for (const auto& [event, data] : recording->records) {
            if (data["stage"] == "mac_proxy_probe") {
                ++endpointRecords;
            } else {
                EXPECT_EQ(data["status"], "degraded");
                summaries.emplace_back(second, data["suppressedProgress"].get<std::int64_t>());
            }
        }
        recording->records.clear();
        clock->advance(20s);
    }
    EXPECT_EQ(summaries, (std::vector<std::pair<int, std::int64_t>>{{0, 0}, {60, 2}}));
    EXPECT_EQ(endpointRecords, 8u);

    // A second attempt is verbose: written although the last degraded set is 20 s old.
    diag->begin("periodic");
    // The clock stands at 80 s here. The six records are the four endpoints, the summary and a
    // verdict, which says "recovered" because the check passed on an attempt after the first.
    diag->attempt(degradedRound(), 2, true);
    const auto written = take();
    EXPECT_EQ(written.size(), 6u);
    EXPECT_EQ(written[4], "mac_proxy_health_check/degraded");
    EXPECT_EQ(written[5], "mac_proxy_health_verdict/recovered");
}

TEST_F(MacProxyHealthDiagnosticsTest, WhatEachCheckWrites) {
    struct Case {
        const char* trigger;
        int attempt;
        bool healthy;
        std::optional<MacProxyHealthResult> result;
        std::vector<std::string> expected;
    };
    auto probes = [](const char* a, const char* b, const char* c, const char* d) {
        return std::vector<std::string>{kProbe + a, kProbe + b, kProbe + c, kProbe + d};
    };
    // Appends to a copy, so the three lists of probe records can serve several cases without
    // growing.
    auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const auto healthyProbes = probes("success", "cancelled", "success", "cancelled");
    const auto failedProbes = probes("deadline", "failed", "failed", "failed");
    const auto degradedProbes = probes("failed", "success", "success", "cancelled");
    // A healthy check gets its endpoint records and a verdict at startup or from the second
    // attempt on; a first periodic one gets the summary alone. Failed and degraded rounds list
    // their endpoints too. No verdict stands behind a failed attempt, since failed() writes that
    // one, and a check without a result has no endpoints to list.
    const std::vector<Case> cases = {
        {"startup", 1, true, healthyRound(),
         plus(healthyProbes,
              {"mac_proxy_health_check/healthy", "mac_proxy_health_verdict/healthy"})},
        {"startup", 2, true, healthyRound(),
         plus(healthyProbes,
              {"mac_proxy_health_check/healthy", "mac_proxy_health_verdict/recovered"})},
        {"periodic", 2, true, healthyRound(),
         plus(healthyProbes,
              {"mac_proxy_health_check/healthy", "mac_proxy_health_verdict/recovered"})},
        {"periodic", 1, true, healthyRound(), {"mac_proxy_health_check/healthy"}},
        {"native_wake", 1, false, failedRound(),
         plus(failedProbes, {"mac_proxy_health_check/failed"})},
        {"startup", 1, false, std::nullopt, {"mac_proxy_health_check/failed"}},
        {"app_resume", 1, true, degradedRound(),
         plus(degradedProbes, {"mac_proxy_health_check/degraded"})},
        {"settings_change", 3, false, failedRound(),
         plus(failedProbes, {"mac_proxy_health_check/failed"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.trigger) + " attempt " + std::to_string(c.attempt));
        // The index of the case, found from its address in the vector, gives each case a
        // generation of its own, from id(1000) to id(1007). Each case thus binds anew and owes
        // nothing to the limits of the one before.
        recording->generation = id(1000 + static_cast<int>(&c - cases.data()));
        auto diag = make();
        diag->begin(c.trigger);
        // Drops the binding, so the records that follow belong to the attempt alone and the
        // expected lists need not mention it.
        take();
        diag->attempt(c.result, c.attempt, c.healthy);
        // Copied before take(), which empties the list; the loop below still needs the full
        // records.
        const auto records = recording->records;
        EXPECT_EQ(take(), c.expected);
        for (const auto& [event, data] : records) {
            EXPECT_EQ(event, DiagnosticEvent::healthSample);
            EXPECT_EQ(data["scope"], c.trigger);
            EXPECT_EQ(data["attempt"], c.attempt);
            EXPECT_EQ(data["mode"], "proxy");
            EXPECT_EQ(data["source"], "ui_layer_proxy_health");
            EXPECT_EQ(data["connectionId"], kConnectionId);
            // One probe id per attempt, shared by all its records; the check's own operation.
            EXPECT_EQ(data["probeId"], records.front().second["probeId"]);
            EXPECT_NE(data["operationId"], kSessionOperationId);
            if (data["stage"] == "mac_proxy_health_check") {
                // A check without a result still writes a summary, with a duration of 0 and the
                // coverage "unavailable", so the reader can tell it from a round whose endpoints
                // were seen to fail.
                EXPECT_EQ(data["durationMs"], c.result ? c.result->durationMs : 0);
                EXPECT_EQ(data["coverage"], c.result ? "observed_endpoints" : "unavailable");
                EXPECT_EQ(data["suppressedProgress"], 0);
            }
        }
    }
}

TEST_F(MacProxyHealthDiagnosticsTest, EndpointRecordsHoldTheProbeFactsInOrder) {
    auto diag = make();
    diag->begin("native_wake");
    take();
    diag->attempt(failedRound(), 1, false);
    ASSERT_EQ(recording->records.size(), 5u);
    // begin() draws id(1) for the check's operation and attempt() draws id(2) for the probe. An
    // extra id drawn anywhere in between would shift these and fail the comparison.
    const Json base = {{"connectionId", kConnectionId},
                       {"operationId", id(1)},
                       {"probeId", id(2)},
                       {"attempt", 1},
                       {"mode", "proxy"},
                       {"source", "ui_layer_proxy_health"},
                       {"scope", "native_wake"}};
    // Lays the endpoint's own fields over the common ones. Since the result is compared as a
    // whole, the expected list must also leave out what the probe did not give, such as the TLS
    // reason of a timeout.
    auto expect = [&](Json fields) {
        Json out = base;
        for (const auto& [k, v] : fields.items()) out[k] = v;
        out["stage"] = "mac_proxy_probe";
        return out;
    };
    EXPECT_EQ(recording->records[0].second, expect(Json{{"component", "http_connect"},
                                                        {"target", "google_204"},
                                                        {"phase", "http_connect"},
                                                        {"status", "deadline"},
                                                        {"durationMs", 8000},
                                                        {"errorClass", "timeout"},
                                                        {"cause", "round_deadline"}}));
    EXPECT_EQ(recording->records[1].second,
              expect(Json{{"component", "http_connect"},
                          {"target", "cloudflare_trace"},
                          {"phase", "tls_handshake"},
                          {"status", "failed"},
                          {"durationMs", 40},
                          {"errorClass", "tls"},
                          {"cause", "tls_handshake_failed"},
                          {"reportedReason", "reported_tls_alert_unknown_ca"}}));
    EXPECT_EQ(recording->records[2].second, expect(Json{{"component", "socks5"},
                                                        {"target", "google_204"},
                                                        {"phase", "loopback_connect"},
                                                        {"status", "failed"},
                                                        {"durationMs", 2},
                                                        {"errorClass", "socket"},
                                                        {"cause", "connection_refused"}}));
    EXPECT_EQ(recording->records[3].second["phase"], "socks_connect");
    EXPECT_EQ(recording->records[3].second["cause"], "socks_connect_rejected");

    // Healthy endpoints carry the answer's status and size.
    auto second = make();
    // Changed before begin(), because the generation is taken at that call. The binding it writes
    // is dropped by take(), so index 1 below is the HTTP fallback, which succeeded with status 200
    // and 212 bytes.
    recording->generation = kGenerationB;
    second->begin("startup");
    take();
    second->attempt(degradedRound(), 1, true);
    const auto& fallback = recording->records[1].second;
    EXPECT_EQ(fallback["status"], "success");
    EXPECT_EQ(fallback["httpStatus"], 200);
    EXPECT_EQ(fallback["bodyBytes"], 212);
}

TEST_F(MacProxyHealthDiagnosticsTest, RecordsHoldNoHostNameOrFreeText) {
    // A result whose texts are not the probe's words (as a broken probe might give): the
    // records keep closed words only.
    auto result = failedRound();
    // Each changed field is of a different kind, so each replacement rule is used at least once.
    // In the records these endpoints stand one place later, because the binding comes first:
    // endpoint 0 is record 1.
    result.endpoints[0].target = "www.example.test";
    result.endpoints[1].errorClass = "getaddrinfo failed for www.example.test";
    result.endpoints[1].cause = "Connection reset by peer";
    result.endpoints[1].tlsReason = "certificate for www.example.test has expired";
    result.endpoints[2].cause = "proxy.internal.test";
    result.endpoints[3].httpStatus = -1;
    result.endpoints[3].bodyBytes = -5;
    auto diag = make();
    diag->begin("startup");
    diag->attempt(result, 1, false);
    // None of these three calls adds a record. The generation is already bound, and unknown words
    // for the trigger of a skipped check or the scope of a verdict lead to no record at all
    // instead of a replaced word.
    diag->begin("not a scope www.example.test");
    diag->skipped("Settings changed by www.example.test");
    diag->failed(2, "gave up on www.example.test");

    std::string all;
    for (const auto& [event, data] : recording->records) all += json::writeCompact(data);
    // Searches the compact text of all the records together, so a leaked word is found in
    // whichever field it ended up.
    for (const char* leaked : {"example.test", "getaddrinfo", "Connection reset", "certificate",
                               "internal", "Settings", "gave up", "not a scope"}) {
        EXPECT_EQ(all.find(leaked), std::string::npos) << leaked;
    }
    ASSERT_EQ(recording->records.size(), 6u);  // binding, 4 endpoints, summary
    EXPECT_EQ(recording->records[1].second["target"], "cloudflare_trace");
    EXPECT_EQ(recording->records[2].second["errorClass"], "unexpected");
    EXPECT_EQ(recording->records[2].second["cause"], "probe_error");
    EXPECT_EQ(recording->records[2].second["reportedReason"], "unavailable");
    EXPECT_EQ(recording->records[3].second["cause"], "probe_error");
    // A negative status or size is dropped, not written as 0, which could be read as a real answer
    // with an empty body.
    EXPECT_FALSE(recording->records[4].second.contains("httpStatus"));
    EXPECT_FALSE(recording->records[4].second.contains("bodyBytes"));
}

TEST_F(MacProxyHealthDiagnosticsTest, FailureContextHoldsTheFailedRoundsOfTheCheck) {
    auto diag = make();
    diag->begin("startup");
    // The ids run on from the check: id(1) is its operation, id(2) the probe of the first attempt
    // and id(3) that of the second.
    diag->attempt(failedRound(), 1, false);
    clock->advance(1s);
    diag->attempt(failedRound(), 2, false);
    diag->attempt(failedRound(), 3, false);  // a third round is not kept

    const auto context = diag->failureContext();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ((*context)["generation"], kGenerationA);
    EXPECT_EQ((*context)["connectionId"], kConnectionId);
    EXPECT_EQ((*context)["operationId"], id(1));
    const auto& rounds = (*context)["rounds"];
    ASSERT_EQ(rounds.size(), 2u);
    // With i at 0 the round must be attempt 1 with probe id(2), and with i at 1 attempt 2 with
    // id(3). The rounds are thus kept in the order in which they ran, and the first two win over
    // the third.
    for (int i = 0; i < 2; ++i) {
        const auto& round = rounds[i];
        EXPECT_EQ(round["probeId"], id(2 + i));
        EXPECT_EQ(round["attempt"], i + 1);
        EXPECT_EQ(round["trigger"], "startup");
        EXPECT_EQ(round["durationMs"], 8001);
        EXPECT_EQ(round["healthy"], false);
        ASSERT_EQ(round["endpoints"].size(), 4u);
        EXPECT_EQ(round["endpoints"][2]["component"], "socks5");
        // Here the OS error is given, unlike in the endpoint records. The timed-out endpoint has
        // none, and its entry omits the field.
        EXPECT_EQ(round["endpoints"][2]["osError"], 111);
        EXPECT_FALSE(round["endpoints"][0].contains("osError"));
    }

    // Called without arguments, the verdict names attempt 2 and the probe of that round, although
    // a third attempt ran. It points to a round that the failure context contains.
    diag->failed();
    const auto& verdict = recording->records.back();
    EXPECT_EQ(verdict.first, DiagnosticEvent::recoveryStage);
    EXPECT_EQ(verdict.second, (Json{{"stage", "mac_proxy_health_verdict"},
                                    {"status", "failed"},
                                    {"cause", "mac_proxy_health_failed"},
                                    {"scope", "requires_manual_retry"},
                                    {"source", "ui_layer_proxy_health"},
                                    {"connectionId", kConnectionId},
                                    {"operationId", id(1)},
                                    {"attempt", 2},
                                    {"probeId", id(3)}}));
    // The arguments replace the attempt and the scope. The default scope asks the user to try
    // again by hand, this one says that recovery goes on by itself.
    diag->failed(1, "automatic_recovery");
    EXPECT_EQ(recording->records.back().second["scope"], "automatic_recovery");
    EXPECT_EQ(recording->records.back().second["attempt"], 1);
}

TEST_F(MacProxyHealthDiagnosticsTest, FailureContextIsWithheldUnlessEveryKeptRoundFailed) {
    struct Case {
        const char* name;
        std::function<void(MacProxyHealthDiagnostics&, Recording&)> steps;
    };
    // Each case breaks one condition: there must be kept rounds, all of them failed and with four
    // endpoints, from the check now running, on a recording that is still the one captured at
    // begin(). The context is then withheld as a whole and never given in part.
    const std::vector<Case> cases = {
        {"no round yet", [](auto& d, auto&) { d.begin("startup"); }},
        {"failed then healthy",
         [](auto& d, auto&) {
             d.begin("startup");
             d.attempt(failedRound(), 1, false);
             d.attempt(healthyRound(), 2, true);
         }},
        {"a round without four endpoints is not kept",
         [](auto& d, auto&) {
             d.begin("startup");
             auto r = failedRound();
             r.endpoints.pop_back();
             d.attempt(r, 1, false);
             d.attempt(std::nullopt, 2, false);
         }},
        {"the recording moved on",
         [](auto& d, auto& rec) {
             d.begin("startup");
             d.attempt(failedRound(), 1, false);
             rec.epoch++;
         }},
        {"the check was cancelled",
         [](auto& d, auto&) {
             d.begin("startup");
             d.attempt(failedRound(), 1, false);
             d.cancelCheck();
         }},
        {"a new check began",
         [](auto& d, auto&) {
             d.begin("periodic");
             d.attempt(failedRound(), 1, false);
             d.begin("periodic");
         }},
        {"disposed",
         [](auto& d, auto&) {
             d.begin("startup");
             d.attempt(failedRound(), 1, false);
             d.dispose();
         }},
        {"recording off",
         [](auto& d, auto& rec) {
             rec.on = false;
             d.begin("startup");
             d.attempt(failedRound(), 1, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Recording for each case, set before make() takes its share of it. Otherwise the
        // raised epoch or the switched-off recording of one case would reach into the next.
        recording = std::make_shared<Recording>();
        auto diag = make();
        c.steps(*diag, *recording);
        EXPECT_FALSE(diag->failureContext().has_value());
    }
}

TEST_F(MacProxyHealthDiagnosticsTest, FailureContextIsBoundedTo16KiBOfJson) {
    recording->expectSafeRecords = false;
    auto contextWith = [&](const std::string& connectionId) {
        // Starting the ids over gives each run the same ones, so two contexts differ in the
        // connection id alone and their sizes can be compared.
        ids = 0;
        auto diag = make(connectionId);
        diag->begin("startup");
        diag->attempt(failedRound(), 1, false);
        diag->attempt(failedRound(), 2, false);
        return diag->failureContext();
    };
    const auto small = contextWith("c");
    ASSERT_TRUE(small.has_value());
    const std::size_t base = json::writeCompact(*small).size();
    ASSERT_LT(base, kMacProxyFailureContextMaxBytes);

    // `base` already counts one character of the connection id, hence the 1 added. If base were
    // 2000 with a limit of 16384, the id would get 14385 characters, 14384 more than before, and
    // the JSON would come to exactly 16384.
    const std::string fits(1 + kMacProxyFailureContextMaxBytes - base, 'c');
    const auto atLimit = contextWith(fits);
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(json::writeCompact(*atLimit).size(), kMacProxyFailureContextMaxBytes);
    // One character above the limit and there is no context at all. It is not shortened, since a
    // cut context could be taken for a complete one.
    EXPECT_FALSE(contextWith(fits + "c").has_value());
}

TEST_F(MacProxyHealthDiagnosticsTest, SkippedChecksNameTheRunningCheckOfTheSameRecording) {
    auto diag = make();
    // No check has begun, so there is no operation to name and the record does without one. It
    // also shows that skipped() takes a capture of its own and does not rely on begin().
    diag->skipped("app_resume");
    ASSERT_EQ(recording->records.size(), 1u);
    EXPECT_EQ(recording->records[0].second, (Json{{"stage", "mac_proxy_health_check"},
                                                  {"status", "skipped_in_flight"},
                                                  {"scope", "app_resume"},
                                                  {"source", "ui_layer_proxy_health"},
                                                  {"connectionId", kConnectionId}}));
    take();

    diag->begin("periodic");
    take();
    // A check is running now, and the record names it by the operation id that begin() drew.
    // Skipping draws no id of its own.
    diag->skipped("settings_change");
    EXPECT_EQ(recording->records.back().second["operationId"], id(1));

    recording->generation = kGenerationB;
    // The running check belongs to the former generation. The record goes to the new recording,
    // but naming an operation that this recording has not seen would lead nowhere, so the field is
    // left out.
    diag->skipped("native_wake");
    EXPECT_FALSE(recording->records.back().second.contains("operationId"));
    take();

    recording->on = false;
    diag->skipped("periodic");
    EXPECT_TRUE(recording->records.empty());
}

TEST_F(MacProxyHealthDiagnosticsTest, NothingIsWrittenWithoutAUsableRecording) {
    struct Case {
        const char* name;
        std::function<void(Recording&)> before;  // before begin
        std::function<void(Recording&)> during;  // between begin and the rest
    };
    // The first case has no recording at begin(), the other two lose theirs afterwards. A check
    // stays tied to the recording it began with: it does not move over to the new generation, even
    // though that one is switched on.
    const std::vector<Case> cases = {
        {"recording off", [](Recording& r) { r.on = false; }, [](Recording&) {}},
        {"recording cleared during the check", [](Recording&) {}, [](Recording& r) { r.epoch++; }},
        {"new generation during the check", [](Recording&) {},
         [](Recording& r) { r.generation = kGenerationB; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording = std::make_shared<Recording>();
        auto diag = make();
        c.before(*recording);
        diag->begin("startup");
        // Removes the binding that begin() wrote in the cases where the recording was still on, so
        // that what is left comes from the calls after the change.
        take();
        c.during(*recording);
        diag->attempt(failedRound(), 1, false);
        diag->attempt(healthyRound(), 2, true);
        // The verdict is silent as well, although it is written by a separate call long after the
        // attempts.
        diag->failed();
        EXPECT_TRUE(take().empty());
    }
}

TEST_F(MacProxyHealthDiagnosticsTest, DisposedDiagnosticsDoNothing) {
    auto diag = make();
    diag->begin("startup");
    diag->attempt(failedRound(), 1, false);
    take();
    diag->dispose();
    // Calls after dispose() are allowed and have no effect, so an owner need not stop its timers
    // first. The failed round from before is forgotten too, and the context is empty.
    diag->begin("periodic");
    diag->attempt(failedRound(), 2, false);
    diag->skipped("app_resume");
    diag->failed();
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(diag->failureContext().has_value());
    EXPECT_TRUE(diag->isDisposed());
}

TEST_F(MacProxyHealthDiagnosticsTest, FailuresOfTheRecordPathStayInside) {
    auto diag = make();
    // Each of the four calls below meets the exception and has to swallow it. The round is kept
    // apart from its records, so the failure context is still there.
    recording->recorderThrows = true;
    diag->begin("startup");
    diag->attempt(failedRound(), 1, false);
    diag->skipped("periodic");
    diag->failed();
    EXPECT_TRUE(diag->failureContext().has_value()) << "the check goes on without its records";

    recording->recorderThrows = false;
    // Without an id the new check has no operation, and nothing of it is recorded or kept. The
    // failed round of the check before does not come back either, because begin() has already put
    // it aside.
    idsFail = true;
    diag->begin("periodic");
    diag->attempt(failedRound(), 1, false);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(diag->failureContext().has_value());
}

// The same records through the real diagnostics service: its gate lets every one of them pass.
class MacProxyHealthDiagnosticsServiceTest : public testing::DiagServiceFixture {};

TEST_F(MacProxyHealthDiagnosticsServiceTest, RecordsReachTheNativeRecorder) {
    startRecording();
    // Starting the recording may send data of its own. Counting what is there now lets the loop
    // below begin with the first record of this test.
    const auto before = sentData().size();
    MacProxyHealthDiagnosticsOptions options;
    options.connectionId = kConnectionId;
    options.operationId = kSessionOperationId;
    options.clock = clock;
    // The service is captured by value, so the diagnostics hold their own share of it. No newId is
    // set here, so this test runs with the default source of ids.
    options.captureContext = [svc = service] { return svc->captureContext(); };
    MacProxyHealthDiagnostics diag(std::move(options));
    diag.begin("startup");
    diag.attempt(failedRound(), 1, false);
    diag.attempt(degradedRound(), 2, true);
    diag.failed(2, "automatic_recovery");
    // The service holds records back for a while before it sends them. Moving the clock by its
    // flush delay brings them out; without this step the list below would be empty.
    clock->advance(diagnostics::DiagnosticService::kFlushDelay);

    std::vector<std::string> stages;
    const auto sent = sentData();
    for (std::size_t i = before; i < sent.size(); ++i) {
        // The service may send records from other sources in the same batch, and they have no
        // place in the expected list.
        if (sent[i].value("source", "") != "ui_layer_proxy_health") continue;
        stages.push_back(sent[i]["stage"].get<std::string>() + "/" +
                         sent[i]["status"].get<std::string>());
    }
    // The order is that of the calls: the binding, the first attempt with its summary, the second
    // attempt with its summary and "recovered", then the verdict of failed(). Attempt 2 is written
    // in full because it is not the first one.
    EXPECT_EQ(stages, (std::vector<std::string>{
                          kBinding, kProbe + "deadline", kProbe + "failed", kProbe + "failed",
                          kProbe + "failed", "mac_proxy_health_check/failed", kProbe + "failed",
                          kProbe + "success", kProbe + "success", kProbe + "cancelled",
                          "mac_proxy_health_check/degraded", "mac_proxy_health_verdict/recovered",
                          "mac_proxy_health_verdict/failed"}));
}

}  // namespace
}  // namespace zorv::vpn
