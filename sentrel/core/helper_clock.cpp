/*
 * Reads the monotonic clock as seconds, so 2 s and 500000000 ns give 2.5, and blocks the calling
 * thread for a given time.
 */
#include "core/helper_clock.h"

#include <cmath>
#include <ctime>

#include <chrono>
#include <thread>

namespace sentrel {

double systemUptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleepFor(double seconds) {
    // NaN, infinite, zero and negative durations return at once.
    if (!std::isfinite(seconds) || seconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace sentrel
