// The speed meter: the rate texts, the tracker that turns byte counters into averaged rates,
// and the provider ticking on a manual clock over a scripted native host and a fake session
// control.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/speed_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/coded_error_capture.h"
#include "tests/support/fake_native_host.h"

namespace zorv::vpn {

// Readable failures of the tables.
void PrintTo(const SpeedData& speed, std::ostream* out) {
    *out << "{up " << speed.uploadBytesPerSecond << ", down " << speed.downloadBytesPerSecond
         << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using ::zorv::testing::codeOfTask;

// The time limit handed to the task runners in the tests below.
constexpr auto kTaskLimit = 10s;

// The input is bytes and the text is bits, with units stepping by 1000: 124 bytes make 992 bps and
// 125 make 1.0 Kb. The unit is chosen before rounding, so 124,999 bytes, or 999,992 bits, read
// "1000.0 Kb" and not "1.0 Mb".
TEST(SpeedData, FormatsBitsWithOneDecimal) {
    struct Case {
        std::int64_t bytesPerSecond;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, "0 bps"},           {124, "992 bps"},    {125, "1.0 Kb"},        {1'000, "8.0 Kb"},
        {124'999, "1000.0 Kb"}, {125'000, "1.0 Mb"}, {1'310'720, "10.5 Mb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeedData::format(c.bytesPerSecond), c.text) << c.bytesPerSecond;
    }
}

// ---- the tracker ------------------------------------------------------------------------------

struct Sample {
    // Running totals of sent and received bytes, not amounts per sample.
    std::int64_t tx;
    std::int64_t rx;
    // Time of the sample, counted from the start of the case. Rates use the gap between two of
    // these.
    async::Duration at;
    // Empty when the sample must yield no rate at all, which differs from a zero speed.
    std::optional<SpeedData> expected;
};

TEST(TrafficSpeedTracker, SamplesGiveAveragedRates) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
    };
    // In the three-rate case the single rates are 3,000, 6,000, 9,000 and 12,000; the last mean
    // drops the first and gives 27,000 / 3 = 9,000. After a counter goes back, the old 4,000 no
    // longer weighs in, so the next result is a plain 1,000. The sample repeated at 1s leaves the
    // baseline at 100, so 300 at 2s is a rate of 200, and its mean with 100 is 150.
    const std::vector<Case> cases = {
        {"the first sample is only the baseline",
         {{0, 0, 0s, std::nullopt}, {1'000, 500, 1s, SpeedData{1'000, 500}}}},
        {"growth over one second",
         {{1'000, 1'000, 0s, std::nullopt}, {5'000, 3'000, 1s, SpeedData{4'000, 2'000}}}},
        {"growth over half a second",
         {{0, 0, 0s, std::nullopt}, {1'000, 0, 500ms, SpeedData{2'000, 0}}}},
        {"a counter going back restarts from a new baseline",
         {{1'000, 1'000, 0s, std::nullopt},
          {5'000, 5'000, 1s, SpeedData{4'000, 4'000}},
          {10, 10, 2s, kZeroSpeed},
          {1'010, 2'010, 3s, SpeedData{1'000, 2'000}}}},
        {"only tx going back restarts too",
         {{1'000, 1'000, 0s, std::nullopt},
          {500, 9'000, 1s, kZeroSpeed},
          {1'500, 9'000, 2s, SpeedData{1'000, 0}}}},
        {"the mean of the last three rates",
         {{0, 0, 0s, std::nullopt},
          {3'000, 0, 1s, SpeedData{3'000, 0}},
          {9'000, 0, 2s, SpeedData{4'500, 0}},
          {18'000, 0, 3s, SpeedData{6'000, 0}},
          {30'000, 0, 4s, SpeedData{9'000, 0}}}},
        {"a jump is capped at 2^30 bytes",
         {{0, 0, 0s, std::nullopt}, {3'000'000'000, 0, 1s, SpeedData{1'073'741'824, 0}}}},
        {"a sample at the same instant changes nothing",
         {{0, 0, 0s, std::nullopt},
          {100, 0, 1s, SpeedData{100, 0}},
          {200, 0, 1s, std::nullopt},
          {300, 0, 2s, SpeedData{150, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case keeps baselines and rates from leaking between them. Its
        // clock can stay at zero because the samples carry their own times.
        TrafficSpeedTracker tracker([] { return async::Duration::zero(); });
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            EXPECT_EQ(tracker.sample(s.tx, s.rx, s.at), s.expected) << "sample " << i;
        }
    }
}

// Without the reset, the sample at 2s would give the mean of 9,000 and 1,000. Instead it is a new
// baseline, and the following one gives 1,000 and 2,000 with no trace of the earlier rates.
TEST(TrafficSpeedTracker, ResetForgetsTheBaselineAndTheRates) {
    TrafficSpeedTracker tracker([] { return async::Duration::zero(); });
    tracker.sample(0, 0, 0s);
    tracker.sample(9'000, 9'000, 1s);
    tracker.reset();
    EXPECT_EQ(tracker.sample(10'000, 10'000, 2s), std::nullopt);
    EXPECT_EQ(tracker.sample(11'000, 12'000, 3s), (SpeedData{1'000, 2'000}));
}

// Polls read the counters through the fetch and the time from the tracker's clock.
class TrackerPollTest : public ::testing::Test {
protected:
    // The counter goes up when the tracker calls the fetch, not when the fetch is built, so a test
    // can tell whether a poll got as far as reading.
    TrafficSpeedTracker::Fetch fetchFrom(std::optional<VpnTrafficStats> stats) {
        return [this, stats] {
            ++fetches;
            return ready(stats);
        };
    }
    // A separate coroutine that takes the counters by value: they are copied into its own frame,
    // so the task does not depend on the closure that started it.
    static QCoro::Task<std::optional<VpnTrafficStats>> ready(std::optional<VpnTrafficStats> stats) {
        co_return stats;
    }
    std::optional<SpeedData> poll(TrafficSpeedTracker::Fetch fetch) {
        return async::runTask(tracker.poll(std::move(fetch)), kTaskLimit);
    }

    // The tracker's clock reads this field, so a test moves time by assigning to it before a poll.
    async::Duration now{};
    TrafficSpeedTracker tracker{[this] { return now; }};
    int fetches = 0;
};

// The empty fetch at 2s leaves the baseline from time zero in place. The last poll therefore
// divides growth of 4,000 and 2,000 by two seconds.
TEST_F(TrackerPollTest, SamplesTheFetchedCounters) {
    EXPECT_EQ(poll(fetchFrom(VpnTrafficStats{1'000, 2'000})), std::nullopt);
    now = 2s;
    EXPECT_EQ(poll(fetchFrom(std::nullopt)), std::nullopt) << "nothing fetched, nothing sampled";
    EXPECT_EQ(poll(fetchFrom(VpnTrafficStats{5'000, 4'000})), (SpeedData{2'000, 1'000}));
}

TEST_F(TrackerPollTest, AnOverlappingPollGivesNothing) {
    async::Completer<std::optional<VpnTrafficStats>> answer;
    // The task starts running at once and stops at the unanswered completer, so this poll is in
    // flight while the next one is made.
    auto slow = tracker.poll([answer]() { return async::toTask(answer.future()); });
    EXPECT_EQ(poll(fetchFrom(VpnTrafficStats{1, 1})), std::nullopt);
    EXPECT_EQ(fetches, 0) << "the overlapping poll does not fetch";

    // Answering lets the first poll finish and become the baseline at time zero. The overlapping
    // poll's counters of 1 left no mark: a second later the growth is measured from 1,000.
    answer.complete(VpnTrafficStats{1'000, 1'000});
    EXPECT_EQ(async::runTask(std::move(slow), kTaskLimit), std::nullopt) << "the baseline";
    now = 1s;
    EXPECT_EQ(poll(fetchFrom(VpnTrafficStats{2'000, 3'000})), (SpeedData{1'000, 2'000}));
}

TEST_F(TrackerPollTest, AFailedFetchIsRethrownAndEndsThePoll) {
    // The co_return is never reached, but it makes the lambda a coroutine, so the error travels in
    // the task and does not escape from the call that creates it.
    auto failing = []() -> QCoro::Task<std::optional<VpnTrafficStats>> {
        throw CodedError("native_refused");
        co_return std::nullopt;
    };
    EXPECT_EQ(codeOfTask(tracker.poll(failing), kTaskLimit), "native_refused");
    // This poll gives nothing because it is the first baseline. An overlapping poll would give
    // nothing too, so the fetch count is what shows that the failure ended the earlier poll.
    EXPECT_EQ(poll(fetchFrom(VpnTrafficStats{1, 1})), std::nullopt);
    EXPECT_EQ(fetches, 1) << "the next poll is not taken for an overlapping one";
}

// ---- the provider -----------------------------------------------------------------------------

class FakeSessionControl final : public VpnSessionControl {
public:
    QCoro::Task<void> disconnect(QString) override { co_return; }
    VpnStatusPtr currentStatus() const override { return status; }

    // Replaces the status without notifying anyone; the meter sees the change when it next asks
    // for the current status.
    void set(VpnState state) {
        VpnStatus fields;
        fields.state = state;
        status = VpnStatus::stamped(std::move(fields), async::WallTime{});
    }

    // Null until a test sets a state, which stands for there being no status yet.
    VpnStatusPtr status;
};

class SpeedProviderTest : public ::testing::Test {
protected:
    SpeedProviderTest() {
        // The handler reads the fixture's fields when a call arrives, so a test can change
        // counters, failure and delay between ticks. A delayed reply is held back on the manual
        // clock.
        host.on(kVpnBridgeChannel, "getTrafficStats", [this](const FakeNativeHost::Call&) {
            if (failStats) return Reply::error("native_refused");
            const auto counters = Reply::value({{"txBytes", txBytes}, {"rxBytes", rxBytes}});
            return statsDelay > 0s ? counters.after(statsDelay) : counters;
        });
        container = std::make_unique<providers::ProviderContainer>(std::vector<providers::Override>{
            vpnBridgeProvider.overrideWithValue(bridge),
            vpnSessionClockProvider.overrideWithValue(clock.get()),
            vpnSessionControlProvider.overrideWithValue(
                std::static_pointer_cast<VpnSessionControl>(session)),
        });
        // Subscribing before the clock first moves means the list holds what the meter emits from
        // its first tick on.
        meter = container->read(speedProvider);
        subscription = meter->subscribe([this](const SpeedData& speed) { seen.push_back(speed); },
                                        [this] { done = true; });
    }

    // One tick; the host answers at once unless told to wait.
    void tick() { clock->advance(1s); }
    // Counts just the traffic reads, since other methods may be called on the same channel.
    std::size_t statsCalls() const {
        std::size_t n = 0;
        for (const auto& call : host.callsTo(kVpnBridgeChannel))
            n += call.method == "getTrafficStats";
        return n;
    }

    // The order of these members matters: the host and bridge are initialised from the clock, and
    // the bridge from the host. Destruction runs in reverse, so the subscription goes before the
    // meter and container it came from.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<VpnBridge> bridge = std::make_shared<VpnBridgeImpl>(clock, host);
    std::shared_ptr<FakeSessionControl> session = std::make_shared<FakeSessionControl>();
    std::int64_t txBytes = 0;
    std::int64_t rxBytes = 0;
    bool failStats = false;
    async::Duration statsDelay = 0s;
    std::vector<SpeedData> seen;
    bool done = false;
    std::unique_ptr<providers::ProviderContainer> container;
    std::shared_ptr<SpeedMeter> meter;
    async::Subscription subscription;
};

// Both ticks, one with no status and one while connecting, emit zero without asking the host for
// counters.
TEST_F(SpeedProviderTest, ZeroWhileNoSessionIsConnected) {
    EXPECT_EQ(meter->latest(), std::nullopt) << "nothing before the first tick";
    tick();
    session->set(VpnState::connecting);
    tick();
    EXPECT_EQ(seen, (std::vector<SpeedData>{kZeroSpeed, kZeroSpeed}))
        << "no status, then connecting";
    EXPECT_EQ(statsCalls(), 0u);
    EXPECT_EQ(meter->latest(), kZeroSpeed);
}

TEST_F(SpeedProviderTest, RatesWhileConnectedAndAFailedReadSkipsTheTick) {
    session->set(VpnState::connected);
    txBytes = 1'000;
    rxBytes = 1'000;
    tick();
    EXPECT_TRUE(seen.empty()) << "the baseline";

    txBytes = 5'000;
    rxBytes = 3'000;
    tick();
    EXPECT_EQ(seen, (std::vector<SpeedData>{{4'000, 2'000}}));

    failStats = true;
    tick();
    EXPECT_EQ(seen.size(), 1u) << "a failed read gives nothing";

    failStats = false;
    txBytes = 13'000;
    rxBytes = 7'000;
    tick();
    // The failed read kept the earlier baseline, so growth of 8,000 and 4,000 is spread over two
    // seconds. Dividing by one second would have given 8,000 up and pushed the mean to 6,000.
    EXPECT_EQ(seen.back(), (SpeedData{4'000, 2'000})) << "the growth over both seconds";

    session->set(VpnState::disconnected);
    tick();
    EXPECT_EQ(seen.back(), kZeroSpeed);
    // Four reads: the baseline, the first rate, the failed one and the one after it. The
    // disconnected tick made none.
    EXPECT_EQ(statsCalls(), 4u);

    session->set(VpnState::connected);
    tick();
    // Had the tracker kept its old baseline, the unchanged counters would have yielded a rate and
    // a fourth entry.
    EXPECT_EQ(seen.size(), 3u) << "the tracker starts over: its first read is a baseline again";
}

// The read begun at 1s is answered at 2.5s, so the tick at 2s falls inside it and is skipped. The
// last half second delivers the answer, which emits nothing because it is the baseline.
TEST_F(SpeedProviderTest, ASlowReadOverlapsTheNextTick) {
    session->set(VpnState::connected);
    statsDelay = 1500ms;
    tick();
    tick();
    EXPECT_EQ(statsCalls(), 1u) << "the second tick found the first read still waiting";
    clock->advance(500ms);
    EXPECT_TRUE(seen.empty());
}

// The session is connected when the second read starts at 2s and gone when the answer comes at
// 2.5s. The state is looked at again after the read, so zero is emitted and not a rate from the
// 9,000 bytes.
TEST_F(SpeedProviderTest, SessionEndingDuringTheReadGivesZero) {
    session->set(VpnState::connected);
    tick();
    statsDelay = 500ms;
    txBytes = 9'000;
    clock->advance(1s);
    session->set(VpnState::disconnected);
    clock->advance(500ms);
    EXPECT_EQ(seen, std::vector<SpeedData>{kZeroSpeed});
}

TEST_F(SpeedProviderTest, DisposalEndsTheStreamAndTheTicks) {
    session->set(VpnState::connected);
    tick();
    statsDelay = 500ms;
    clock->advance(1s);
    // Disposes the provider with the second read still waiting. The test's own pointer keeps the
    // meter alive, so its closed state can be checked afterwards.
    container.reset();
    EXPECT_TRUE(done);
    EXPECT_TRUE(meter->isClosed());
    // Long enough for the pending answer to fall due and for three more ticks. The count stays at
    // two: the baseline read and the one in flight.
    clock->advance(3s);
    EXPECT_TRUE(seen.empty()) << "neither the read in flight nor a later tick emits";
    EXPECT_EQ(statsCalls(), 2u);
}

}  // namespace
}  // namespace zorv::vpn
