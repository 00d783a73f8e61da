#pragma once
// The helper's injected clocks: a monotonic time in seconds and a blocking pause. Deadlines and
// polls use only these, so tests drive them with a manual clock.

#include <functional>

namespace sentrel {

using NowFunction = std::function<double()>;
using PauseFunction = std::function<void(double seconds)>;

// Seconds since boot on the monotonic clock (the system uptime).
double systemUptime();
// Sleeps the calling thread; a negative or non-finite duration does not sleep.
void sleepFor(double seconds);

}  // namespace sentrel
