// The matrix socket observer with a scripted native probe lease on the manual clock: what each
// answer becomes in its record, the 250 ms limit, activity checks, and the no-lease case.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/features/vpn/probes/tun_diagnostic_matrix_socket_observer.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::kTaskLimit;

// Answers each question from a script, at once or when released.
class ScriptedProbeLease final : public WindowsDiagnosticProbeLease {
public:
    bool isCurrent() const override { return current; }
    // The call is logged before the answer is chosen, so `calls` also shows questions that are
    // still held. The text includes every argument, which lets a test compare order and values in
    // one step.
    QCoro::Task<WindowsDiagnosticProbeResult> registerProbeSocket(
        std::string localAddress, std::int64_t localPort, std::string probeId,
        std::string remoteAddress, std::int64_t remotePort, std::string target) override {
        calls.push_back("register " + localAddress + ":" + std::to_string(localPort) + " " +
                        probeId + " " + remoteAddress + ":" + std::to_string(remotePort) + " " +
                        target);
        return answer(registration);
    }
    QCoro::Task<WindowsDiagnosticProbeResult> getDiagnosticRoute(std::string numericAddress,
                                                                 std::string probeId,
                                                                 std::string target) override {
        calls.push_back("route " + numericAddress + " " + probeId + " " + target);
        return answer(route);
    }
    // Has a fixed answer instead of a scripted one, but still passes through answer(), so `hold`
    // delays a release as well.
    QCoro::Task<WindowsDiagnosticProbeResult> releaseProbeSocket(std::string probeId) override {
        calls.push_back("release " + probeId);
        return answer(WindowsDiagnosticProbeResult{"observed", "unknown", "probe_released", "ipv4"});
    }

    void releaseHeld() {
        // The list is moved out before anything is completed: completing an answer may resume a
        // waiting coroutine that asks again and appends to `held`, which would invalidate this
        // loop. Questions added that way wait for the next call.
        auto list = std::move(held);
        held.clear();
        for (auto& [completer, result] : list) completer.complete(result);
    }

    // Whether the native lease is still valid. It is separate from the fixture's `current`, which
    // stands for the session.
    bool current = true;
    bool hold = false;
    // Field order matters for reading the expectations: a route record takes its cause from the
    // second value ("tun"), a registration record from the third ("unique_tuple_matched").
    WindowsDiagnosticProbeResult route{"observed", "tun", "route_query_succeeded", "ipv4"};
    WindowsDiagnosticProbeResult registration{"matched", "unknown", "unique_tuple_matched",
                                              "ipv4"};
    std::vector<std::string> calls;
    // Each entry keeps the answer as it was scripted when the question was asked, so changing
    // `route` or `registration` later does not alter a held question.
    std::vector<std::pair<async::Completer<WindowsDiagnosticProbeResult>,
                          WindowsDiagnosticProbeResult>>
        held;

private:
    // The completer stored in `held` and the local one stand for the same future, so the returned
    // task ends when releaseHeld() completes the stored copy. Without `hold` the future is already
    // complete when the task is made.
    QCoro::Task<WindowsDiagnosticProbeResult> answer(WindowsDiagnosticProbeResult result) {
        async::Completer<WindowsDiagnosticProbeResult> done;
        if (hold) {
            held.emplace_back(done, result);
        } else {
            done.complete(result);
        }
        return async::toTask(done.future());
    }
};

class ObserverTest : public testing::DiagServiceFixture {
protected:
    void SetUp() override {
        // Recording starts before the lease is captured, and the assertion ends the set-up at once
        // if there is none, because the observers in these tests are built on it.
        startRecording();
        lease = service->captureObservationLease();
        ASSERT_NE(lease, nullptr);
    }
    void TearDown() override {
        // A test may end with questions still held; completing them lets the coroutines waiting on
        // them finish before the fixture goes away. The null check covers a test that dropped the
        // lease.
        if (probeLease) probeLease->releaseHeld();
    }

    // The callbacks read the fixture's members when they run, so a test can flip `current` after
    // the observer was built. Passing false hands over a null probe lease while the fixture keeps
    // its own, whose `calls` can then prove that it was not used.
    std::shared_ptr<TunDiagnosticMatrixSocketObserver> observer(bool withProbeLease = true) {
        return std::make_shared<TunDiagnosticMatrixSocketObserver>(
            lease, [this] { return current; },
            [this](json::Value r) { records.push_back(std::move(r)); },
            withProbeLease ? probeLease : nullptr, clock);
    }

    TunDiagnosticMatrixSocketObservation observation(std::string probeId = "run_c1") {
        TunDiagnosticMatrixSocketObservation o;
        o.probeId = std::move(probeId);
        o.target = TunDiagnosticMatrixTarget::mozillaHttps;
        o.localAddress = "10.7.0.2";
        o.localPort = 50000;
        o.remoteAddress = "100.128.0.1";
        o.remotePort = 443;
        // Evaluated at the time of the call, so the observation can be ended while its questions
        // are waiting.
        o.activityTest = [this] { return observationActive; };
        return o;
    }

    // "stage|status|cause|addressFamily" of each record.
    std::vector<std::string> lines() const {
        // Reduces records to short lines for comparison and, on the way, checks that each may be
        // written to the diagnostic log. A record that lacks one of the four fields makes at()
        // throw and fails the test.
        std::vector<std::string> out;
        for (const auto& r : records) {
            out.push_back(r.at("stage").get<std::string>() + "|" +
                          r.at("status").get<std::string>() + "|" +
                          r.at("cause").get<std::string>() + "|" +
                          r.at("addressFamily").get<std::string>());
            EXPECT_TRUE(diagnostics::DiagnosticService::isSafeData(r)) << r.dump();
        }
        return out;
    }

    // Drives the connection to its end and so suits answers that come at once. Tests that hold
    // answers start the task themselves, since they must move the clock while it waits.
    void connect(const std::shared_ptr<TunDiagnosticMatrixSocketObserver>& o,
                 TunDiagnosticMatrixSocketObservation obs) {
        auto task = o->socketConnected(std::move(obs));
        async::runTask(std::move(task), kTaskLimit);
    }

    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease;
    std::shared_ptr<ScriptedProbeLease> probeLease = std::make_shared<ScriptedProbeLease>();
    std::vector<json::Value> records;
    bool current = true;
    bool observationActive = true;
};

TEST_F(ObserverTest, WithoutAProbeLeaseEachSocketRecordsUnsupportedBinding) {
    auto o = observer(false);
    connect(o, observation());
    // One record only: without a probe lease there is no route question, so no route record is
    // made up for it.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "diagnostic_probe.registration|unavailable|probe_binding_unsupported|unknown"}));
    const auto& r = records[0];
    EXPECT_EQ(r.at("source"), "app_tun_matrix");
    EXPECT_EQ(r.at("target"), "mozillaHttps");
    EXPECT_EQ(r.at("component"), "tuple_registration");
    EXPECT_EQ(r.at("scope"), "per_probe_tuple_registration");
    EXPECT_EQ(r.at("evidence"), "native_tuple_registration_receipt");
    EXPECT_EQ(r.at("mapping"), "unavailable");
    // Closing has to finish as well, although there is no lease to release the socket with.
    async::runTask(o->socketClosed("run_c1"), kTaskLimit);
    EXPECT_TRUE(probeLease->calls.empty());
}

TEST_F(ObserverTest, AnswersBecomeRecordsWithinTheAllowedValues) {
    // `route` and `registration` are the scripted native answers; `expected` holds the resulting
    // lines, route first.
    struct Case {
        const char* name;
        WindowsDiagnosticProbeResult route;
        WindowsDiagnosticProbeResult registration;
        std::vector<std::string> expected;
    };
    // The second case shows that a path is kept only for an observed route: "tun" with
    // query_failed becomes unknown. In the third, each unlisted value falls back by itself:
    // "weird" becomes unavailable and "bogus_cause" becomes probe_binding_unsupported, while the
    // listed status "observed" stays. The family comes from the answer, not from the IPv4 address
    // in the observation.
    const std::vector<Case> cases = {
        {"observed through the tunnel",
         {"observed", "tun", "route_query_succeeded", "ipv4"},
         {"matched", "unknown", "unique_tuple_matched", "ipv4"},
         {"diagnostic_probe.route|observed|tun|ipv4",
          "diagnostic_probe.registration|matched|unique_tuple_matched|ipv4"}},
        {"failed route query keeps no path",
         {"query_failed", "tun", "route_query_failed", "ipv6"},
         {"pending", "x", "awaiting_core_tuple", "ipv6"},
         {"diagnostic_probe.route|query_failed|unknown|ipv6",
          "diagnostic_probe.registration|pending|awaiting_core_tuple|ipv6"}},
        {"values outside the lists",
         {"weird", "satellite", "x", "ipx"},
         {"observed", "tun", "bogus_cause", "ip7"},
         {"diagnostic_probe.route|unavailable|unknown|unknown",
          "diagnostic_probe.registration|observed|probe_binding_unsupported|unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        probeLease->calls.clear();
        probeLease->route = c.route;
        probeLease->registration = c.registration;
        // A new observer for each case, so no state carries over from the previous probe with the
        // same identifier.
        connect(observer(), observation());
        EXPECT_EQ(lines(), c.expected);
        // The order is fixed: route first, with just the remote address, then the registration
        // with both ends of the connection.
        EXPECT_EQ(probeLease->calls,
                  (std::vector<std::string>{"route 100.128.0.1 run_c1 mozillaHttps",
                                            "register 10.7.0.2:50000 run_c1 100.128.0.1:443 mozillaHttps"}));
    }
}

TEST_F(ObserverTest, LateAnswersAndInactiveObservations) {
    probeLease->hold = true;
    auto o = observer();
    auto late = testing::start(o->socketConnected(observation()));
    // One millisecond before the limit nothing may be recorded, neither an early fallback nor half
    // of the pair. At 250 ms both questions are given up, and each still gets its record with
    // fallback values.
    clock->advance(249ms);
    EXPECT_TRUE(records.empty());
    clock->advance(1ms);
    testing::finish(late);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "diagnostic_probe.route|unavailable|unknown|unknown",
                           "diagnostic_probe.registration|unavailable|probe_binding_unsupported|unknown"}));
    // Completes the two questions that were given up, so that `held` is empty before the next part
    // adds its own.
    probeLease->releaseHeld();

    // The observation ends while its questions wait: no record.
    records.clear();
    auto ended = testing::start(o->socketConnected(observation()));
    // The observation was active when the questions were asked and is not when the answers arrive.
    // The missing records show that activity is tested again after the wait, not only before it.
    observationActive = false;
    probeLease->releaseHeld();
    testing::finish(ended);
    EXPECT_TRUE(records.empty());
    observationActive = true;

    // An identifier that cannot be recorded: the questions are still asked.
    probeLease->hold = false;
    probeLease->calls.clear();
    // One identifier has 65 characters, the other a space. Two connections with two questions each
    // make the 4 calls checked below, while no record is written.
    connect(o, observation(std::string(65, 'a')));
    connect(o, observation("run c1"));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(probeLease->calls.size(), 4u);
}

TEST_F(ObserverTest, NothingOnceTheSessionOrLeaseEnds) {
    auto o = observer();
    // The session has ended, so the native side is not asked at all.
    current = false;
    connect(o, observation());
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(probeLease->calls.empty());
    current = true;
    // With the native lease out of date, neither connecting nor closing may reach it.
    probeLease->current = false;
    connect(o, observation());
    async::runTask(o->socketClosed("run_c1"), kTaskLimit);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(probeLease->calls.empty());
    probeLease->current = true;
    // The lease is current again, so closing sends the release by identifier. It does so although
    // this observer has registered no such socket, as both connections above were turned away.
    async::runTask(o->socketClosed("run_c1"), kTaskLimit);
    EXPECT_EQ(probeLease->calls, std::vector<std::string>{"release run_c1"});
    // Ends the observation lease while session and probe lease are still current; that alone is
    // enough to stop records.
    lease->dispose();
    connect(o, observation());
    EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace zorv::vpn
