#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_bridge.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// Upload and download rates of the running session, in bytes per second.
struct SpeedData {
    std::int64_t uploadBytesPerSecond = 0;
    std::int64_t downloadBytesPerSecond = 0;

    // The rate as the interface shows it, in bits: "992 bps" below 1000 bits, "1.0 Kb" below a
    // million, "1.0 Mb" from there on; one decimal, rounded by the usual fixed-point rendering
    // of the quotient (so 999,992 bits read "1000.0 Kb": the unit is chosen before rounding).
    static std::string format(std::int64_t bytesPerSecond);

    friend bool operator==(const SpeedData&, const SpeedData&) = default;
};

// No traffic: what the meter shows whenever no session is connected.
inline constexpr SpeedData kZeroSpeed{};

// Turns the core's cumulative byte counters into rates: each sample's rate is the counter's
// growth over the time since the previous sample, and the rate shown is the mean of the last
// three samples (truncated to whole bytes per second).
class TrafficSpeedTracker {
public:
    using Fetch = std::function<QCoro::Task<std::optional<VpnTrafficStats>>()>;

    // Most bytes one sample may count per counter: a jump beyond it is a counter glitch, not
    // traffic.
    static constexpr std::int64_t kMaxSampleDelta = std::int64_t{1} << 30;
    // Samples the shown rate averages over.
    static constexpr std::size_t kRateWindow = 3;

    // `elapsed` gives the monotonic time since the tracker was made.
    explicit TrafficSpeedTracker(std::function<async::Duration()> elapsed);

    // Fetches the counters and samples them. Nothing while an earlier poll still waits (a
    // tick that overlaps a slow fetch makes no sample), when the fetch gives nothing, or when
    // the sample gives nothing. A failed fetch is rethrown. The tracker must outlive the poll.
    QCoro::Task<std::optional<SpeedData>> poll(Fetch fetch);

    // One sample of the counters at `now` (the tracker's elapsed time). The first sample only
    // sets the baseline (nothing). A counter that went back (the core restarted) resets the
    // tracker, makes this sample the baseline and gives zero rates. A sample no later than the
    // previous one gives nothing and changes nothing. Otherwise the averaged rates.
    std::optional<SpeedData> sample(std::int64_t txBytes, std::int64_t rxBytes,
                                    async::Duration now);

    // Forgets the baseline and the rates (a poll in flight stays in flight).
    void reset();

private:
    std::function<async::Duration()> clock_;
    std::int64_t lastTxBytes_ = 0;
    std::int64_t lastRxBytes_ = 0;
    std::optional<async::Duration> lastSampleAt_;
    bool hasBaseline_ = false;
    bool polling_ = false;
    std::deque<std::int64_t> txRates_;  // oldest first
    std::deque<std::int64_t> rxRates_;
};

// The session's speed, sampled once per tick: the rates while a session is connected, zero
// otherwise. A tick whose counters cannot be read (a failed or empty fetch, a fetch still
// running from an earlier tick) gives nothing, and the next tick tries again.
class SpeedMeter : public std::enable_shared_from_this<SpeedMeter> {
public:
    using StatusReader = std::function<VpnStatusPtr()>;

    // `status` reads the session's current status (null while it is not known); `elapsed` is
    // the tracker's monotonic clock.
    SpeedMeter(std::shared_ptr<VpnBridge> bridge, StatusReader status,
               std::function<async::Duration()> elapsed);
    SpeedMeter(const SpeedMeter&) = delete;
    SpeedMeter& operator=(const SpeedMeter&) = delete;

    // Listens to the rates from the next tick on. After close(), onDone runs at once.
    [[nodiscard]] async::Subscription subscribe(std::function<void(const SpeedData&)> onSpeed,
                                                std::function<void()> onDone = {});
    // The rates of the last tick that gave any; nothing before that.
    std::optional<SpeedData> latest() const { return latest_; }

    // Ticks every `interval` on `clock` (which must outlive the meter) until close().
    void start(async::Clock& clock, async::Duration interval);
    // Stops the ticks and ends the stream (listeners get onDone). A tick in flight gives
    // nothing more.
    void close();
    bool isClosed() const { return stream_.isClosed(); }

    // One tick; never fails.
    static QCoro::Task<void> tick(std::shared_ptr<SpeedMeter> self);

private:
    void publish(const SpeedData& speed);

    std::shared_ptr<VpnBridge> bridge_;
    StatusReader status_;
    TrafficSpeedTracker tracker_;
    async::BroadcastStream<SpeedData> stream_;
    std::optional<SpeedData> latest_;
    async::Timer timer_;
};

inline constexpr std::chrono::seconds kSpeedTickInterval{1};

// The speed meter, ticking every second on vpnSessionClockProvider's clock from its first
// read; the bridge is read once, the session control on every tick. Like every provider it
// stays for the life of the container once read; its disposal stops the ticks and ends the
// stream.
extern const providers::Provider<std::shared_ptr<SpeedMeter>> speedProvider;

}  // namespace zorv::vpn
