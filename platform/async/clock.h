#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace zorv::async {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {
struct TimerState;
}

// Handle of a scheduled callback. Move-only; destroying the handle cancels the timer, so a
// callback never outlives the object that holds its handle. cancel() may be called any number
// of times, also from inside the callback.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    void cancel();
    // True while a one-shot timer has not fired and the timer was not cancelled.
    bool active() const;
    // Gives up ownership: the timer runs to its end even when this handle goes away.
    void detach();

private:
    std::shared_ptr<detail::TimerState> state_;
};

// Monotonic and wall time plus timers. Feature code takes time only from a Clock so that tests
// can run 30-minute polls and 35 s deadlines on a manual clock in microseconds.
class Clock {
public:
    virtual ~Clock() = default;

    virtual MonoTime now() const = 0;
    virtual WallTime wallNow() const = 0;

    // Runs `callback` once after `delay` (negative delays count as zero) on the event loop.
    virtual Timer singleShot(Duration delay, std::function<void()> callback) = 0;
    // Runs `callback` every `interval` until the handle is cancelled or destroyed.
    virtual Timer periodic(Duration interval, std::function<void()> callback) = 0;

    // Milliseconds since the Unix epoch of the wall clock.
    std::int64_t wallNowMs() const;

    // The process-wide production clock (Qt precise timers, steady and system clocks).
    static std::shared_ptr<Clock> system();
};

// Production clock: Qt precise timers on the thread's event loop.
class SystemClock final : public Clock {
public:
    MonoTime now() const override;
    WallTime wallNow() const override;
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;
};

// Test clock. Time stands still until advance() moves it; advance fires every due timer in
// order of due time (ties in order of scheduling), setting now() to each timer's due time while
// its callback runs. Timers scheduled by a callback fire in the same advance when they fall due
// inside the advanced span. Wall time moves together with monotonic time unless set apart.
class ManualClock final : public Clock {
public:
    explicit ManualClock(WallTime wallStart = WallTime{std::chrono::seconds{1'800'000'000}});

    MonoTime now() const override { return now_; }
    WallTime wallNow() const override;
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;

    void advance(Duration by);
    // Fires the timers due now (zero delay) without moving time.
    void flush() { advance(Duration::zero()); }
    // Moves only the wall clock (a user changing the system time); timers are not affected.
    void setWall(WallTime wall);
    // Number of timers that are scheduled and not cancelled.
    std::size_t pendingTimers() const;

private:
    struct Entry {
        std::shared_ptr<detail::TimerState> state;  // kept alive while scheduled (detach)
        Duration interval;  // zero for one-shot
    };
    Timer schedule(Duration delay, Duration interval, std::function<void()> callback);

    MonoTime now_{};
    Duration wallOffset_{};
    std::uint64_t seq_ = 0;
    std::multimap<std::pair<MonoTime, std::uint64_t>, Entry> queue_;
};

}  // namespace zorv::async
