// The readiness gate on a manual clock: what releases it and with which record, the 4500 ms
// deadline and its cause, and that it starts the diagnostics at most once and never for an
// owner that let go.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/vpn/probes/tun_diagnostic_readiness_gate.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "platform/async/clock.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;

// Passes both strings through unchecked, so tests can also build families and states that the gate
// must ignore.
json::Value observation(const std::string& family, const std::string& status) {
    json::Value map = json::Value::object();
    map["addressFamily"] = family;
    map["status"] = status;
    return map;
}

// A manual clock whose readings can run ahead of its timers, as a timer that fires late sees.
class LateClock final : public async::Clock {
public:
    // With lateBy at 40 ms, a timer due at 4500 ms sees 4540 ms when it runs.
    async::MonoTime now() const override { return inner.now() + lateBy; }
    async::WallTime wallNow() const override { return inner.wallNow(); }
    async::Timer singleShot(async::Duration delay, std::function<void()> callback) override {
        return inner.singleShot(delay, std::move(callback));
    }
    async::Timer periodic(async::Duration interval, std::function<void()> callback) override {
        return inner.periodic(interval, std::move(callback));
    }

    async::ManualClock inner;
    async::Duration lateBy{};
};

class ReadinessGateTest : public ::testing::Test {
protected:
    // The first callback tells whether the owner still wants the gate, the second starts the
    // diagnostics. Both read the fixture's flags when called, so a test can change them after the
    // gate exists.
    std::unique_ptr<TunDiagnosticReadinessGate> makeGate() {
        return std::make_unique<TunDiagnosticReadinessGate>(
            [this] {
                if (ownerThrows) throw std::runtime_error("owner_failed");
                return owned;
            },
            [this](const json::Value& record) {
                // Stored before the throw, so a start that fails is still counted.
                starts.push_back(record);
                if (startThrows) throw std::runtime_error("start_failed");
            },
            clock);
    }

    // Shared by the gates that one test creates and not reset between them; durations are
    // therefore measured from each gate's own beginning.
    std::shared_ptr<LateClock> clock = std::make_shared<LateClock>();
    std::vector<json::Value> starts;
    bool owned = true;
    bool ownerThrows = false;
    bool startThrows = false;
};

TEST_F(ReadinessGateTest, NoObservationTimesOutAtTheDeadlineWithTheFullRecord) {
    auto gate = makeGate();
    // The deadline is exact: nothing at 4499 ms, the release at 4500 ms.
    clock->inner.advance(4499ms);
    EXPECT_TRUE(starts.empty());
    clock->inner.advance(1ms);
    ASSERT_EQ(starts.size(), 1u);
    json::Value expected = json::Value::object();
    expected["stage"] = "diagnostic_readiness.gate";
    expected["source"] = "app_observer";
    expected["scope"] = "diagnostic_only";
    expected["addressFamily"] = "ipv4";
    expected["status"] = "timeout";
    expected["cause"] = "deadline_ipv4_unknown";
    expected["durationMs"] = 4500;
    EXPECT_EQ(starts[0].dump(), expected.dump());  // keys in order
    EXPECT_TRUE(diagnostics::isSafeDiagnosticData(starts[0]));
    // A released gate also reports itself as cancelled, so isCancelled() means finished and does
    // not tell the two endings apart.
    EXPECT_TRUE(gate->isCancelled());
    EXPECT_EQ(clock->inner.pendingTimers(), 0u);
}

TEST_F(ReadinessGateTest, ALateDeadlineStillReportsAtMost4500Ms) {
    auto gate = makeGate();
    // Set after the gate took its starting time, so the elapsed time reads 4540 ms and has to be
    // capped at 4500.
    clock->lateBy = 40ms;
    clock->inner.advance(4500ms);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["durationMs"], 4500);
}

struct GateCase {
    std::string name;
    // Steps at 100 ms intervals: an observation (family, status), or "unavailable()".
    std::vector<std::pair<std::string, std::string>> steps;
    std::string status;  // of the release; empty: still waiting after the steps
    std::string cause;
    // For a ready release this is 100 times the number of the releasing step, for a timeout the
    // full 4500.
    std::int64_t durationMs;
};

TEST_F(ReadinessGateTest, ObservationsAndTheirReleases) {
    // At the deadline the cause names the last known IPv4 state. Two rules are easy to break:
    // unavailable() does not overwrite a pending state, whereas a later pending does replace an
    // observed unavailable; and a native "timeout" is kept as unavailable without releasing the
    // gate. Other families and unlisted states leave the state at unknown.
    const std::vector<GateCase> cases = {
        {"ready_at_once", {{"ipv4", "ready"}}, "ready", "ipv4_ready", 100},
        {"pending_then_ready",
         {{"ipv4", "pending"}, {"ipv4", "ready"}},
         "ready",
         "ipv4_ready",
         200},
        {"unavailable_call_then_ready",
         {{"call", "unavailable"}, {"ipv4", "ready"}},
         "ready",
         "ipv4_ready",
         200},
        {"pending_then_nothing", {{"ipv4", "pending"}}, "timeout", "deadline_ipv4_pending", 4500},
        {"pending_keeps_its_cause_over_unavailable_call",
         {{"ipv4", "pending"}, {"call", "unavailable"}},
         "timeout",
         "deadline_ipv4_pending",
         4500},
        {"unavailable_call_alone",
         {{"call", "unavailable"}},
         "timeout",
         "deadline_ipv4_unavailable",
         4500},
        {"native_timeout_does_not_release",
         {{"ipv4", "timeout"}},
         "timeout",
         "deadline_ipv4_unavailable",
         4500},
        {"native_unavailable_then_pending",
         {{"ipv4", "unavailable"}, {"ipv4", "pending"}},
         "timeout",
         "deadline_ipv4_pending",
         4500},
        {"ipv6_ready_is_ignored", {{"ipv6", "ready"}}, "timeout", "deadline_ipv4_unknown", 4500},
        {"unknown_status_is_ignored", {{"ipv4", "up"}}, "timeout", "deadline_ipv4_unknown", 4500},
        {"missing_family_is_ignored", {{"", "ready"}}, "timeout", "deadline_ipv4_unknown", 4500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        starts.clear();
        // Each case gets its own gate, destroyed at the end of the pass together with its
        // deadline.
        auto gate = makeGate();
        for (const auto& [family, status] : c.steps) {
            // Time moves before the step, so the first step happens at 100 ms and a second at 200
            // ms.
            clock->inner.advance(100ms);
            if (family == "call") {
                gate->unavailable();
            } else if (family.empty()) {
                // Leaves the addressFamily key out altogether, which differs from sending an empty
                // string.
                json::Value map = json::Value::object();
                map["status"] = status;
                gate->observe(map);
            } else {
                gate->observe(observation(family, status));
            }
        }
        // Goes past the deadline in each case. Waiting gates time out here, and a gate released by
        // "ready" must not start again, which the count of one confirms.
        clock->inner.advance(5s);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["status"], c.status);
        EXPECT_EQ(starts[0]["cause"], c.cause);
        EXPECT_EQ(starts[0]["durationMs"], c.durationMs);
        EXPECT_TRUE(diagnostics::isSafeDiagnosticData(starts[0]));
    }
}

TEST_F(ReadinessGateTest, MalformedObservationsAreIgnored) {
    auto gate = makeGate();
    json::Value numberFamily = json::Value::object();
    // The types are wrong as well as the values: a numeric family, an array, a bare string and a
    // numeric status. Reading them as strings without a type check would raise an exception.
    numberFamily["addressFamily"] = 4;
    numberFamily["status"] = "ready";
    gate->observe(numberFamily);
    gate->observe(json::Value::array({"ipv4", "ready"}));
    gate->observe(json::Value("ready"));
    json::Value numberStatus = observation("ipv4", "ready");
    numberStatus["status"] = 1;
    gate->observe(numberStatus);
    EXPECT_TRUE(starts.empty());
    // Ignoring means more than not starting: the state must be untouched too, or a later deadline
    // would report a wrong cause.
    EXPECT_EQ(gate->ipv4State(), "unknown");
}

TEST_F(ReadinessGateTest, StartsOnceWhateverFollowsTheRelease) {
    auto gate = makeGate();
    gate->observe(observation("ipv4", "ready"));
    // The gate is already released, so a repeated "ready", an unavailable(), the passing deadline
    // and a cancel() must each leave the count at one.
    gate->observe(observation("ipv4", "ready"));
    gate->unavailable();
    clock->inner.advance(10s);
    gate->cancel();
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(ReadinessGateTest, NothingStartsAfterCancel) {
    auto gate = makeGate();
    gate->cancel();
    // Cancelling twice is allowed, and it is final: neither "ready" nor the deadline starts
    // anything afterwards.
    gate->cancel();
    gate->observe(observation("ipv4", "ready"));
    gate->unavailable();
    clock->inner.advance(10s);
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(clock->inner.pendingTimers(), 0u);
}

TEST_F(ReadinessGateTest, AnOwnerThatLetGoCancelsTheGate) {
    // An owner test that raises must count as "no longer owned", and the exception must not escape
    // from the timer.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "owner test raises" : "owner test false");
        starts.clear();
        owned = true;
        ownerThrows = false;
        auto gate = makeGate();
        // Sent while the owner still holds the gate, so the gate is alive and waiting; ownership
        // is lost only afterwards and is noticed at the deadline.
        gate->observe(observation("ipv4", "pending"));
        if (throws) {
            ownerThrows = true;
        } else {
            owned = false;
        }
        clock->inner.advance(4500ms);
        EXPECT_TRUE(starts.empty());
        EXPECT_TRUE(gate->isCancelled());
        // The owner wants the gate again, but the cancellation stands: even a "ready" no longer
        // starts anything.
        owned = true;
        ownerThrows = false;
        gate->observe(observation("ipv4", "ready"));
        EXPECT_TRUE(starts.empty());
    }
}

TEST_F(ReadinessGateTest, AStartCallbackThatRaisesLeavesTheGateReleased) {
    startThrows = true;
    auto gate = makeGate();
    // The exception from the start callback must stay inside the gate, otherwise this call would
    // end the test. The gate counts as released before the callback runs, so neither the deadline
    // nor a second "ready" tries again.
    gate->observe(observation("ipv4", "ready"));
    clock->inner.advance(10s);
    gate->observe(observation("ipv4", "ready"));
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_TRUE(gate->isCancelled());
}

TEST_F(ReadinessGateTest, TheOwnerMayDropTheGateFromTheStartCallback) {
    // Declared outside the loop because the callback captures it by reference and destroys the
    // gate through it.
    std::unique_ptr<TunDiagnosticReadinessGate> gate;
    int calls = 0;
    for (const bool byDeadline : {false, true}) {
        SCOPED_TRACE(byDeadline ? "deadline" : "ready");
        gate = std::make_unique<TunDiagnosticReadinessGate>([] { return true; },
                                                            [&](const json::Value&) {
                                                                ++calls;
                                                                // Destroys the gate while its own method, or its
                                                                // timer's callback, is still running. After calling
                                                                // the start callback the gate must therefore not
                                                                // touch its members, and the callback itself must
                                                                // outlive the gate until it returns.
                                                                gate.reset();
                                                            },
                                                            clock);
        if (byDeadline) {
            clock->inner.advance(4500ms);
        } else {
            gate->observe(observation("ipv4", "ready"));
        }
        EXPECT_EQ(gate, nullptr);
    }
    // One call for each way of release, by observation and by deadline.
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zorv::vpn
