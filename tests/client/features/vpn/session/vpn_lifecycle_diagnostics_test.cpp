/*
 * Drives the VPN lifecycle diagnostics through a fake recorder and compares the JSON records and
 * native contexts that come out. A `Harness` hands the diagnostics two callbacks, one giving a
 * capture of the active `Recording` and one giving counted identifiers, so a test steers them by
 * flipping flags or swapping the recording between calls. The usual path is `beginConnection`,
 * `bindStatus`, `decide` to open an incident, then `recovery` and `finish`, with `observe` and
 * `captureIncident` giving snapshots that may be passed back later. Expected strings depend on
 * call order, because identifiers are numbered as they are made and an incident outlives some
 * calls but not others.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/features/vpn/session/vpn_lifecycle_diagnostics.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "client/shared/diagnostics/diagnostic_event.h"

namespace zorv::vpn {
namespace {

using diagnostics::DiagnosticContextCapture;
using diagnostics::DiagnosticEvent;

struct Record {
    DiagnosticEvent kind;
    // Keys must come out in the order they were written: the tests compare whole `dump()` strings,
    // and "source", "stage", "status", "connectionId" is not alphabetical order.
    json::Value data;
};

// One recording: its captures write into `records` while `current` holds.
struct Recording {
    std::string generation;
    // Read through the capture's callback at the time of asking, so clearing it also ends captures
    // that were handed out earlier.
    bool current = true;
    bool failing = false;  // the recorder raises
    std::vector<Record> records;

    // The callbacks hold `this`, so a recording must stay in place and outlive the captures made
    // from it. The generation is taken when the capture is made.
    DiagnosticContextCapture capture() {
        return {generation,
                [this](DiagnosticEvent kind, const json::Value& data) {
                    // Raised before the push, so a failing recording keeps an empty list and a
                    // test can tell a swallowed error from a written record.
                    if (failing) throw std::runtime_error("recorder down");
                    records.push_back({kind, data});
                },
                [this] { return current; }};
    }
};

// The diagnostics under test, fed by whichever recording is active (none: recording off) and
// a counter for identifiers.
struct Harness {
    Recording first{"gen-1"};
    // Points into the harness itself, and the callbacks below hold `this`; a copied or moved
    // harness would still refer to the old one.
    Recording* active = &first;
    int ids = 0;
    bool idsFail = false;
    // Declared last, so the recording, the pointer and the counter its callbacks read are
    // initialised before it is built.
    VpnLifecycleDiagnostics diag{[this]() -> std::optional<DiagnosticContextCapture> {
                                     if (!active) return std::nullopt;
                                     return active->capture();
                                 },
                                 [this]() -> std::string {
                                     if (idsFail) throw std::runtime_error("no entropy");
                                     // Incremented before use: the first identifier is "id1". A
                                     // failing call raises earlier and uses up no number, and
                                     // connection names passed in by a test such as "c1" use none
                                     // either.
                                     return "id" + std::to_string(++ids);
                                 }};
};

// "stage/status" of each record, in order.
std::vector<std::string> stages(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const Record& r : records) {
        // `at` raises on a missing key, so a record without a stage or a status fails the test
        // instead of giving a partial entry.
        out.push_back(r.data.at("stage").get<std::string>() + "/" +
                      r.data.at("status").get<std::string>());
    }
    return out;
}

std::string field(const Record& r, const char* key) {
    // The value is dumped, not unwrapped, so a string comes back with its quotes, as in R"("c1")".
    // An absent key gives a bare "-", which no dumped string can equal.
    return r.data.contains(key) ? r.data.at(key).dump() : "-";
}

// ------------------------------------------------------------------------------------ silence

TEST(VpnLifecycleDiagnostics, WithoutACaptureNothingIsRecordedOrMapped) {
    Harness h;
    h.active = nullptr;
    EXPECT_FALSE(h.diag.observe());
    EXPECT_FALSE(h.diag.connectionId()) << "no identifier is made while recording is off";

    h.diag.beginConnection("c1", "tun", false);
    h.diag.bindStatus("connected", "tun", "s1");
    h.diag.decide("explicit_stop");
    h.diag.recovery("scheduled", 1, 500);
    h.diag.finish("stopped", "explicit_stop");
    EXPECT_FALSE(h.diag.nativeContext("explicit_stop", true));
    EXPECT_FALSE(h.diag.nativeContext("explicit_stop"));
    EXPECT_FALSE(h.diag.captureIncident());
    EXPECT_TRUE(h.first.records.empty());
}

TEST(VpnLifecycleDiagnostics, FailuresOfCaptureRecorderOrIdentifiersNeverEscape) {
    Harness h;
    // The capture itself is still handed out and current; it is the write that raises, so this
    // covers errors from inside the recorder callback.
    h.first.failing = true;
    EXPECT_NO_THROW({
        h.diag.beginConnection("c1", "tun", false);
        h.diag.decide("explicit_stop");
        h.diag.finish("stopped", "explicit_stop");
    });
    EXPECT_TRUE(h.first.records.empty());

    // Without a way to make identifiers there is no connection and so no incident.
    Harness noIds;
    noIds.idsFail = true;
    EXPECT_FALSE(noIds.diag.observe());
    noIds.diag.beginConnection("c1", "tun", false);
    noIds.diag.decide("explicit_stop");
    EXPECT_FALSE(noIds.diag.captureIncident());
    // The attempt is recorded because its name "c1" was supplied by the caller. The decision
    // leaves no record, since opening its incident needs a generated identifier.
    EXPECT_EQ(stages(noIds.first.records),
              std::vector<std::string>{"session_binding/ui_layer_attempt"});

    // Here the capture source itself raises, before there is a recording to ask; both calls must
    // answer with an empty result.
    VpnLifecycleDiagnostics throwing(
        []() -> std::optional<DiagnosticContextCapture> {
            throw std::runtime_error("service gone");
        },
        [] { return std::string("id"); });
    EXPECT_FALSE(throwing.observe());
    EXPECT_FALSE(throwing.nativeContext("cancel", true));
}

// ---------------------------------------------------------------------------------- the record

TEST(VpnLifecycleDiagnostics, RecordWritesItsKeysInOrderAndPrefersTheObservationsIncident) {
    Recording rec{"gen-1"};
    VpnLifecycleObservation obs{.capture = rec.capture(),
                                .connectionId = "c1",
                                .streamId = "s1",
                                .mode = "tun",
                                .operationId = std::nullopt,
                                .cause = std::nullopt};
    // The extras carry a competing operation and cause, to show when the observation's own values
    // win. "free text" is not a known cause, while "health_failed" is one, so the two fields show
    // both outcomes of the filtering.
    const VpnLifecycleObservation::Extras all{.attempt = 2,
                                              .cause = "free text",
                                              .coreOperationId = "core",
                                              .count = 3,
                                              .operationId = "op-arg",
                                              .remainingMs = 1500,
                                              .reportedReason = "health_failed"};
    // The observation has no operation or cause of its own yet, so the extras fill in: "op-arg" is
    // written as it is, and "free text" becomes "unknown".
    obs.record("recovery_decision", "scheduled", all);
    // From here the same extras lose to the observation's own operation and cause.
    obs.operationId = "op-own";
    obs.cause = "node_switch";
    obs.streamId.reset();
    obs.record("native_status", "connected", all);
    // Without extras the optional keys are left out of the record altogether, not written as null.
    obs.record("native_status", "bare");
    // Ends the capture the observation already holds, so the "late" call adds nothing and three of
    // the four calls leave a record.
    rec.current = false;
    obs.record("native_status", "late", all);

    ASSERT_EQ(rec.records.size(), 3u);
    // The event kind follows the stage: "recovery_decision" goes out as a recovery event,
    // "native_status" as a VPN event.
    EXPECT_EQ(rec.records[0].kind, DiagnosticEvent::recoveryStage);
    EXPECT_EQ(rec.records[0].data.dump(),
              R"({"source":"app_lifecycle","stage":"recovery_decision","status":"scheduled",)"
              R"("connectionId":"c1","mode":"tun","streamId":"s1","operationId":"op-arg",)"
              R"("cause":"unknown","reportedReason":"health_failed","attempt":2,"count":3,)"
              R"("remainingMs":1500,"coreOperationId":"core"})");
    EXPECT_EQ(rec.records[1].kind, DiagnosticEvent::vpnStage);
    EXPECT_EQ(field(rec.records[1], "operationId"), R"("op-own")");
    EXPECT_EQ(field(rec.records[1], "cause"), R"("node_switch")");
    EXPECT_EQ(field(rec.records[1], "streamId"), "-");
    EXPECT_EQ(rec.records[2].data.dump(),
              R"({"source":"app_lifecycle","stage":"native_status","status":"bare",)"
              R"("connectionId":"c1","mode":"tun","operationId":"op-own","cause":"node_switch"})");
}

TEST(VpnLifecycleDiagnostics, SafeCauseKeepsKnownCausesOnly) {
    for (const char* known : {"health_failed", "native_error", "cancel", "app_quit", "unknown"}) {
        EXPECT_EQ(VpnLifecycleDiagnostics::safeCause(known), known);
    }
    // Matching is exact: a capital letter, a trailing space, an empty text or a longer message all
    // fall back to "unknown", which keeps free text out of the records.
    for (const char* other : {"", "Health_failed", "health_failed ", "timeout: 30s"}) {
        EXPECT_EQ(VpnLifecycleDiagnostics::safeCause(other), "unknown") << other;
    }
}

// ------------------------------------------------------------------------------- connections

TEST(VpnLifecycleDiagnostics, ObserveMakesAConnectionIdentifierOnceAndCarriesTheState) {
    Harness h;
    const auto first = h.diag.observe();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->connectionId, "id1");
    EXPECT_EQ(first->mode, "unknown");
    EXPECT_FALSE(first->operationId);
    // A second identifier would read "id2"; the same "id1" shows that the first call stored what
    // it made.
    EXPECT_EQ(h.diag.observe()->connectionId, "id1");

    h.diag.beginConnection("c1", "socks", false);
    EXPECT_EQ(h.diag.observe()->mode, "unknown") << "an unknown mode is not taken";
    h.diag.bindStatus("connecting", "proxy", "s1");
    const auto bound = h.diag.observe();
    // The caller's name replaces the generated "id1" once a connection begins.
    EXPECT_EQ(bound->connectionId, "c1");
    EXPECT_EQ(bound->mode, "proxy");
    EXPECT_EQ(bound->streamId, "s1");
    h.diag.bindStatus("connected", "weird", std::nullopt);
    EXPECT_EQ(h.diag.observe()->mode, "proxy") << "an unknown mode keeps the last";
    EXPECT_EQ(h.diag.observe()->streamId, "s1") << "an absent stream keeps the bound one";
}

TEST(VpnLifecycleDiagnostics, AnAutomaticAttemptKeepsTheIncidentAnExplicitOneSupersedesIt) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    // Opens the incident and takes "id1", the first number from the counter, since "c1" came from
    // the caller.
    h.diag.decide("health_failed");
    // The last argument marks the attempt as automatic, which keeps the incident open across the
    // change from "c1" to "c2".
    h.diag.beginConnection("c2", "tun", true);
    ASSERT_TRUE(h.diag.captureIncident());
    h.diag.beginConnection("c3", "proxy", false);
    EXPECT_FALSE(h.diag.captureIncident());

    const auto& r = h.first.records;
    // The order matters: the old incident is closed as superseded before the explicit attempt "c3"
    // writes its binding, so that binding carries no operation.
    EXPECT_EQ(stages(r), (std::vector<std::string>{
                             "session_binding/ui_layer_attempt", "disconnect_decision/accepted",
                             "session_binding/ui_layer_attempt", "recovery_result/superseded",
                             "session_binding/ui_layer_attempt"}));
    EXPECT_EQ(r[0].data.dump(),
              R"({"source":"app_lifecycle","stage":"session_binding","status":"ui_layer_attempt",)"
              R"("connectionId":"c1","mode":"tun"})");
    // The reconnect is stamped with the incident it recovers from and links to its predecessor.
    EXPECT_EQ(r[2].data.dump(),
              R"({"source":"app_lifecycle","stage":"session_binding","status":"ui_layer_attempt",)"
              R"("connectionId":"c2","mode":"tun","operationId":"id1","cause":"health_failed",)"
              R"("coreOperationId":"c1"})");
    // The incident's records stay with the connection that opened it.
    EXPECT_EQ(r[3].kind, DiagnosticEvent::recoveryStage);
    // Names "c1" although "c2" was the current connection when the incident closed: the result
    // uses the connection the incident was opened under.
    EXPECT_EQ(r[3].data.dump(),
              R"({"source":"app_lifecycle","stage":"recovery_result","status":"superseded",)"
              R"("connectionId":"c1","mode":"tun","operationId":"id1","cause":"health_failed",)"
              R"("reportedReason":"explicit_connection"})");
    EXPECT_EQ(field(r[4], "operationId"), "-");
    // The link to the preceding connection does not depend on an incident; "c3" points to "c2"
    // even though its operation is absent.
    EXPECT_EQ(field(r[4], "coreOperationId"), R"("c2")");
}

TEST(VpnLifecycleDiagnostics, NativeStatusIsRecordedOnChangeOrNewStreamOnly) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    // Drops the record of the attempt itself, so the first step is compared with its own output
    // alone.
    h.first.records.clear();
    struct Step {
        const char* state;
        std::optional<std::string> stream;
        std::vector<std::string> expected;
    };
    // Both the state and the stream count as news. "connecting" is written again when "s1" first
    // appears and "connected" again when "s2" replaces it, each after a binding record. The last
    // row names no stream, which keeps "s2" and so changes nothing.
    const std::vector<Step> steps{
        {"connecting", std::nullopt, {"native_status/connecting"}},
        {"connecting", std::nullopt, {}},
        {"connecting", "s1", {"session_binding/native_session", "native_status/connecting"}},
        {"connecting", "s1", {}},
        {"connected", "s1", {"native_status/connected"}},
        {"connected", "s2", {"session_binding/native_session", "native_status/connected"}},
        {"connected", std::nullopt, {}},
    };
    for (const Step& step : steps) {
        h.diag.bindStatus(step.state, "tun", step.stream);
        EXPECT_EQ(stages(h.first.records), step.expected)
            << step.state << " " << step.stream.value_or("-");
        h.first.records.clear();
    }

    // A new attempt forgets the last state; inside an incident each status carries it.
    h.diag.decide("native_error");
    // Automatic, so the incident "id1" opened by the decision above is still there to be stamped
    // on the next status.
    h.diag.beginConnection("c2", "tun", true);
    h.first.records.clear();
    // The same state as the last one of the old connection, yet it is recorded, because the
    // attempt reset what it is compared with. The absent mode keeps "tun", and "s2" is gone, so
    // the record has no stream.
    h.diag.bindStatus("connected", std::nullopt, std::nullopt);
    ASSERT_EQ(h.first.records.size(), 1u);
    EXPECT_EQ(h.first.records[0].data.dump(),
              R"({"source":"app_lifecycle","stage":"native_status","status":"connected",)"
              R"("connectionId":"c2","mode":"tun","operationId":"id1","cause":"native_error"})");
}

// --------------------------------------------------------------------------------- incidents

TEST(VpnLifecycleDiagnostics, AnIncidentKeepsItsFirstCauseUntilItsResult) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    h.diag.bindStatus("connected", "tun", "s1");
    h.first.records.clear();

    h.diag.finish("stopped", "explicit_stop");
    EXPECT_TRUE(h.first.records.empty()) << "no incident, no result";

    h.diag.decide("explicit_stop");
    // Taken while "id1" is open and passed back after the incident has closed.
    const auto held = h.diag.captureIncident();
    // Recorded inside the open incident: the operation and cause stay those of the first decision,
    // and the new cause goes into `reportedReason`.
    h.diag.decide("health_failed");
    h.diag.decide("some error text");
    h.diag.finish("stopped", "explicit_stop");
    // The first call closed the incident, so this one writes nothing; the six calls from the first
    // decision on leave five records.
    h.diag.finish("stopped", "explicit_stop");
    // An observation held from the closed incident opens a new one under the new identity.
    h.diag.decide("some error text", held);

    const auto& r = h.first.records;
    EXPECT_EQ(stages(r), (std::vector<std::string>{
                             "disconnect_decision/accepted", "disconnect_decision/accepted",
                             "disconnect_decision/accepted", "recovery_result/stopped",
                             "disconnect_decision/accepted"}));
    EXPECT_EQ(r[0].kind, DiagnosticEvent::vpnStage);
    EXPECT_EQ(r[0].data.dump(),
              R"({"source":"app_lifecycle","stage":"disconnect_decision","status":"accepted",)"
              R"("connectionId":"c1","mode":"tun","streamId":"s1","operationId":"id1",)"
              R"("cause":"explicit_stop","reportedReason":"explicit_stop"})");
    for (int i : {1, 2, 3}) {
        EXPECT_EQ(field(r[i], "operationId"), R"("id1")") << i;
        EXPECT_EQ(field(r[i], "cause"), R"("explicit_stop")") << i;
    }
    EXPECT_EQ(field(r[1], "reportedReason"), R"("health_failed")");
    EXPECT_EQ(field(r[2], "reportedReason"), R"("unknown")");
    EXPECT_EQ(r[3].kind, DiagnosticEvent::recoveryStage);
    // The held observation's "id1" and "explicit_stop" are not revived: the new incident draws the
    // next number and takes its cause from the text passed in, which maps to "unknown".
    EXPECT_EQ(field(r[4], "operationId"), R"("id2")");
    EXPECT_EQ(field(r[4], "cause"), R"("unknown")");
}

TEST(VpnLifecycleDiagnostics, DecisionsAboutAnotherConnectionOrAStaleCaptureAreIgnored) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    // A snapshot naming "c1", which is out of date as soon as "c2" begins.
    const auto old = h.diag.observe();
    h.diag.beginConnection("c2", "tun", false);
    h.first.records.clear();

    // The capture in `old` is still current, so it is the differing connection that makes the
    // decision count for nothing.
    h.diag.decide("health_failed", old);
    EXPECT_TRUE(h.first.records.empty());
    EXPECT_FALSE(h.diag.captureIncident());

    Recording ended{"gen-0", false};
    // A copy of the present state with its capture swapped for an ended one: the connection still
    // matches "c2", so the ended capture alone must cause the refusal.
    VpnLifecycleObservation stale = *h.diag.observe();
    stale.capture = ended.capture();
    h.diag.decide("health_failed", stale);
    EXPECT_TRUE(h.first.records.empty());
    EXPECT_FALSE(h.diag.captureIncident());
}

TEST(VpnLifecycleDiagnostics, AnIncidentWhoseRecordingEndedCountsAsClosed) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    h.diag.decide("health_failed");
    ASSERT_TRUE(h.diag.captureIncident());

    // Ends the recording the incident belongs to, then the swap below offers a new one. The
    // connection "c1" stays, but the incident must not leak into the new recording.
    h.first.current = false;
    Recording second{"gen-2"};
    h.active = &second;
    EXPECT_FALSE(h.diag.captureIncident());
    EXPECT_FALSE(h.diag.observe()->operationId);

    // Still recorded without an open incident, just without an operation or cause.
    h.diag.recovery("scheduled", 1, 1000);
    h.diag.decide("native_error");
    const auto incident = h.diag.captureIncident();
    ASSERT_TRUE(incident);
    // "id1" went to the incident of the ended recording and is not reused.
    EXPECT_EQ(incident->operationId, "id2");
    EXPECT_EQ(incident->cause, "native_error");
    EXPECT_EQ(incident->capture.generation, "gen-2");

    // No superseded or other result for the old incident shows up here; it closes silently with
    // its recording.
    EXPECT_EQ(stages(second.records), (std::vector<std::string>{"recovery_decision/scheduled",
                                                                "disconnect_decision/accepted"}));
    EXPECT_EQ(field(second.records[0], "operationId"), "-");
    EXPECT_EQ(field(second.records[0], "cause"), "-");
    EXPECT_EQ(field(second.records[1], "operationId"), R"("id2")");
    EXPECT_EQ(field(second.records[1], "cause"), R"("native_error")");
}

TEST(VpnLifecycleDiagnostics, RecoveryStepsFollowTheIncidentOrAGivenObservation) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    h.diag.decide("health_failed");
    // Keeps the identity of "c1" and "id1" for the late call further down, after the connection
    // has changed and the incident has its result.
    const auto incident = h.diag.captureIncident();
    h.diag.beginConnection("c2", "tun", true);
    h.first.records.clear();

    // Written under "c1", the connection of the incident, although "c2" is current. The cause
    // stays "health_failed" and "native_error" goes into `reportedReason`.
    h.diag.recovery("scheduled", 1, 2000, std::nullopt, "native_error");
    // An empty observation drops the step; it does not fall back to the current connection, which
    // is why "ignored" is missing from the expected list.
    h.diag.recoveryFrom(std::nullopt, "ignored", 9);
    // A given observation speaks for itself: it names the current "c2" and still carries the open
    // incident "id1", unlike the plain call above, which names "c1".
    h.diag.recoveryFrom(h.diag.observe(), "attempting", 2);
    h.diag.finish("recovered", "connected");
    h.diag.recoveryFrom(incident, "late", 3);
    // With the incident closed, the plain call falls back to the current connection "c2" and has
    // no operation.
    h.diag.recovery("fresh", 4);

    const auto& r = h.first.records;
    EXPECT_EQ(stages(r),
              (std::vector<std::string>{"recovery_decision/scheduled",
                                        "recovery_decision/attempting", "recovery_result/recovered",
                                        "recovery_decision/late", "recovery_decision/fresh"}));
    EXPECT_EQ(r[0].kind, DiagnosticEvent::recoveryStage);
    EXPECT_EQ(r[0].data.dump(),
              R"({"source":"app_lifecycle","stage":"recovery_decision","status":"scheduled",)"
              R"("connectionId":"c1","mode":"tun","operationId":"id1","cause":"health_failed",)"
              R"("reportedReason":"native_error","attempt":1,"remainingMs":2000})");
    EXPECT_EQ(field(r[1], "connectionId"), R"("c2")");
    EXPECT_EQ(field(r[1], "operationId"), R"("id1")");
    // A captured incident still speaks for its incident after the result.
    EXPECT_EQ(field(r[3], "operationId"), R"("id1")");
    EXPECT_EQ(field(r[3], "cause"), R"("health_failed")");
    EXPECT_EQ(field(r[4], "connectionId"), R"("c2")");
    EXPECT_EQ(field(r[4], "operationId"), "-");
}

// ----------------------------------------------------------------------------- native context

TEST(VpnLifecycleDiagnostics, NativeContextNamesTheConnectionAndOnlyADisconnectTheStream) {
    Harness h;
    h.diag.beginConnection("c1", "tun", false);
    h.diag.bindStatus("connected", "tun", "s1");
    h.first.records.clear();

    // `true` leaves the stream out even though "s1" is bound. An unknown cause becomes "unknown"
    // here too, and without an incident there is no operation key.
    EXPECT_EQ(h.diag.nativeContext("bogus", true)->dump(),
              R"({"version":1,"generation":"gen-1","connectionId":"c1","source":"ui_layer",)"
              R"("cause":"unknown"})");
    EXPECT_EQ(h.diag.nativeContext("explicit_stop")->dump(),
              R"({"version":1,"generation":"gen-1","connectionId":"c1","source":"ui_layer",)"
              R"("cause":"explicit_stop","streamId":"s1"})");

    h.diag.decide("health_failed");
    // The open incident decides the cause: "health_failed" is sent in place of the "cleanup"
    // passed in, together with the operation "id1".
    EXPECT_EQ(h.diag.nativeContext("cleanup")->dump(),
              R"({"version":1,"generation":"gen-1","connectionId":"c1","source":"ui_layer",)"
              R"("cause":"health_failed","operationId":"id1","streamId":"s1"})");
    EXPECT_FALSE(h.diag.nativeContext("cleanup", true)->contains("streamId"));
    // The single record is that of the decision above; the four contexts built since the list was
    // cleared add none.
    EXPECT_EQ(h.first.records.size(), 1u) << "building a context records nothing";

    // The connection and the incident are still known, but a context names a recording's
    // generation, so none is given once that recording has ended.
    h.first.current = false;
    EXPECT_FALSE(h.diag.nativeContext("cleanup"));
}

}  // namespace
}  // namespace zorv::vpn
