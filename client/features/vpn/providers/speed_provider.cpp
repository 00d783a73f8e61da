/*
 * Samples the session's cumulative traffic counters on a timer and broadcasts smoothed upload and
 * download rates. Each tick checks the session status, fetches the counters over the bridge, lets
 * the tracker turn their growth into averaged rates, then checks the status again before
 * publishing. The tracker's baseline and rate history carry over from tick to tick and are dropped
 * when a tick finds no connected session, so one session is not measured against another. The
 * provider builds the meter, starts it and closes it on disposal.
 */
#include "client/features/vpn/providers/speed_provider.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <utility>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/features/vpn/session/vpn_connect_deadline.h"
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {

// One decimal, always with a '.' whatever the process locale says (Qt sets the user's locale
// at start-up, and printf would follow it).
std::string oneDecimal(double value) {
    // The largest 64-bit rate comes to about 7.4e13 Mb, 16 characters with its decimal, so 64
    // bytes always suffice and the error code needs no check.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, 1);
    return std::string(buffer.data(), result.ptr);
}

// The deque must not be empty, or this divides by zero; sample() appends a rate before it calls
// this.
std::int64_t mean(const std::deque<std::int64_t>& rates) {
    const std::int64_t sum = std::accumulate(rates.begin(), rates.end(), std::int64_t{0});
    return sum / static_cast<std::int64_t>(rates.size());
}

void appendRate(std::deque<std::int64_t>& rates, std::int64_t rate) {
    rates.push_back(rate);
    while (rates.size() > TrafficSpeedTracker::kRateWindow) rates.pop_front();
}

bool isConnected(const VpnStatusPtr& status) {
    return status && status->state == VpnState::connected;
}

}  // namespace

// ---- SpeedData --------------------------------------------------------------------------------

std::string SpeedData::format(std::int64_t bytesPerSecond) {
    // Compared in bytes so that no rate overflows when counted in bits: 125 bytes are 1000
    // bits, 125,000 bytes a million.
    if (bytesPerSecond < 125) return std::to_string(bytesPerSecond * 8) + " bps";
    // Converted before the multiplication, since a large rate times 8 could overflow 64 bits.
    const double bits = static_cast<double>(bytesPerSecond) * 8.0;
    if (bytesPerSecond < 125'000) return oneDecimal(bits / 1000.0) + " Kb";
    return oneDecimal(bits / 1'000'000.0) + " Mb";
}

// ---- TrafficSpeedTracker ----------------------------------------------------------------------

TrafficSpeedTracker::TrafficSpeedTracker(std::function<async::Duration()> elapsed)
    : clock_(std::move(elapsed)) {}

QCoro::Task<std::optional<SpeedData>> TrafficSpeedTracker::poll(Fetch fetch) {
    if (polling_) co_return std::nullopt;
    // Set before the first suspension, so an overlapping poll turns back at once. It must be
    // cleared on the failure path too, or no later poll would ever fetch.
    polling_ = true;
    std::optional<VpnTrafficStats> stats;
    try {
        auto fetching = fetch();
        stats = co_await fetching;
    } catch (...) {
        polling_ = false;
        throw;
    }
    polling_ = false;
    if (!stats) co_return std::nullopt;
    // The clock is read after the fetch, so a slow reply lengthens the measured interval along
    // with the counters' growth.
    co_return sample(stats->txBytes, stats->rxBytes, clock_());
}

std::optional<SpeedData> TrafficSpeedTracker::sample(std::int64_t txBytes, std::int64_t rxBytes,
                                                     async::Duration now) {
    if (!hasBaseline_) {
        lastTxBytes_ = txBytes;
        lastRxBytes_ = rxBytes;
        lastSampleAt_ = now;
        hasBaseline_ = true;
        return std::nullopt;
    }
    if (txBytes < lastTxBytes_ || rxBytes < lastRxBytes_) {
        reset();
        lastTxBytes_ = txBytes;
        lastRxBytes_ = rxBytes;
        lastSampleAt_ = now;
        hasBaseline_ = true;
        return kZeroSpeed;
    }
    const std::int64_t elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now - *lastSampleAt_).count();
    // Guards the divisions below. The baseline stays as it was, so the next later sample covers
    // the whole span.
    if (elapsedUs <= 0) return std::nullopt;

    // The upper bound also keeps the product below in range: 2^30 times 1,000,000 is about
    // 1.07e15, well within 64 bits.
    const std::int64_t txDelta =
        std::clamp<std::int64_t>(txBytes - lastTxBytes_, 0, kMaxSampleDelta);
    const std::int64_t rxDelta =
        std::clamp<std::int64_t>(rxBytes - lastRxBytes_, 0, kMaxSampleDelta);
    // The baseline takes the full counters even when the growth was clamped, so the excess is
    // dropped and not carried into the next sample.
    lastTxBytes_ = txBytes;
    lastRxBytes_ = rxBytes;
    lastSampleAt_ = now;
    // Multiplied before dividing to keep precision: 3,000 bytes in 1,500,000 us give 2,000 bytes
    // per second. With earlier rates of 1,000 and 1,500, the mean is 1,500.
    appendRate(txRates_, txDelta * 1'000'000 / elapsedUs);
    appendRate(rxRates_, rxDelta * 1'000'000 / elapsedUs);
    return SpeedData{mean(txRates_), mean(rxRates_)};
}

// Leaves polling_ alone, because a waiting poll clears it itself. If that poll then brings
// counters, they only set a new baseline.
void TrafficSpeedTracker::reset() {
    lastTxBytes_ = 0;
    lastRxBytes_ = 0;
    lastSampleAt_.reset();
    hasBaseline_ = false;
    txRates_.clear();
    rxRates_.clear();
}

// ---- SpeedMeter -------------------------------------------------------------------------------

SpeedMeter::SpeedMeter(std::shared_ptr<VpnBridge> bridge, StatusReader status,
                       std::function<async::Duration()> elapsed)
    : bridge_(std::move(bridge)), status_(std::move(status)), tracker_(std::move(elapsed)) {}

async::Subscription SpeedMeter::subscribe(std::function<void(const SpeedData&)> onSpeed,
                                          std::function<void()> onDone) {
    return stream_.subscribe(std::move(onSpeed), {}, std::move(onDone));
}

void SpeedMeter::start(async::Clock& clock, async::Duration interval) {
    if (isClosed()) return;
    // The timer never keeps the meter: the provider does.
    timer_ = clock.periodic(interval, [weak = weak_from_this()] {
        // The running tick owns the meter through this pointer, which keeps the tracker alive
        // until its poll ends.
        if (auto self = weak.lock()) async::spawn("Speed", tick(std::move(self)));
    });
}

void SpeedMeter::close() {
    timer_.cancel();
    stream_.close();
}

void SpeedMeter::publish(const SpeedData& speed) {
    if (isClosed()) return;
    // Stored before the stream is told, so a listener that reads latest() finds this rate.
    latest_ = speed;
    stream_.add(speed);
}

QCoro::Task<void> SpeedMeter::tick(std::shared_ptr<SpeedMeter> self) {
    try {
        if (self->isClosed()) co_return;
        if (!isConnected(self->status_())) {
            self->tracker_.reset();
            self->publish(kZeroSpeed);
            co_return;
        }
        auto polling =
            self->tracker_.poll([bridge = self->bridge_] { return bridge->getTrafficStats(); });
        const std::optional<SpeedData> speed = co_await polling;
        // The first poll after a reset only sets the baseline, so rates start with the second
        // successful one.
        if (!speed || self->isClosed()) co_return;
        // The session may have ended while the counters were on their way.
        if (!isConnected(self->status_())) {
            // Drops the baseline this poll has just set or moved.
            self->tracker_.reset();
            self->publish(kZeroSpeed);
            co_return;
        }
        self->publish(*speed);
    } catch (...) {
        // A counter read that failed gives no sample; the next tick reads again.
    }
}

// ---- speedProvider ----------------------------------------------------------------------------

const providers::Provider<std::shared_ptr<SpeedMeter>> speedProvider{
    "speed", [](providers::Ref& ref) {
        const auto bridge = ref.read(vpnBridgeProvider);
        async::Clock& clock = *ref.read(vpnSessionClockProvider);
        // Read on every tick: the session control may be replaced once the controller runs.
        SpeedMeter::StatusReader status = [control = ref]() -> VpnStatusPtr {
            // A tick may still ask after the provider is gone; null then counts as not connected.
            if (!control.mounted()) return nullptr;
            const auto session = control.read(vpnSessionControlProvider);
            return session ? session->currentStatus() : nullptr;
        };
        auto meter = std::make_shared<SpeedMeter>(bridge, std::move(status),
                                                  VpnConnectDeadline::startMonotonicClock(clock));
        meter->start(clock, kSpeedTickInterval);
        ref.onDispose([meter] { meter->close(); });
        return meter;
    }};

}  // namespace zorv::vpn
