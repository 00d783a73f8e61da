#pragma once
// A clock for the helper's tests: `now()` moves only when a pause or the test moves it, so
// deadlines and polls run in no real time and give the same result on every machine.

#include <functional>
#include <vector>

#include "core/helper_clock.h"

namespace sentrel::test {

class ManualClock {
public:
    explicit ManualClock(double start = 1000.0) : now_(start) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    double now() const { return now_; }
    // Advances by the pause (a negative or non-finite pause advances nothing), records it, then
    // runs the pause callback so that a test can change the world while the caller waits.
    void pause(double seconds);
    void advance(double seconds) { now_ += seconds; }

    // Runs after every pause with the new time.
    void onPause(std::function<void(double now)> callback) { onPause_ = std::move(callback); }

    const std::vector<double>& pauses() const { return pauses_; }
    double totalPaused() const;

    // Functions bound to this clock, which must outlive whatever holds them.
    NowFunction nowFunction() {
        return [this] { return now(); };
    }
    PauseFunction pauseFunction() {
        return [this](double seconds) { pause(seconds); };
    }

private:
    double now_;
    std::vector<double> pauses_;
    std::function<void(double)> onPause_;
};

}  // namespace sentrel::test
