/*
 * Turns a fixed budget into shrinking wait limits by reading one stopwatch, started in the
 * constructor, afresh at each call.
 */
#include "client/features/vpn/session/vpn_connect_deadline.h"

#include <algorithm>

namespace zorv::vpn {

VpnConnectDeadline::VpnConnectDeadline(async::Duration budget, async::Clock& clock)
    : budget_(budget), clock_(&clock), elapsed_(startMonotonicClock(clock)) {}

async::Duration VpnConnectDeadline::remaining() const {
    return std::max(budget_ - elapsed_(), async::Duration::zero());
}

async::Duration VpnConnectDeadline::cap(async::Duration limit) const {
    // With a 10 s budget and 9 s gone, a 2 s limit becomes 1 s; once the budget is spent it
    // becomes zero.
    return std::min(limit, remaining());
}

std::function<async::Duration()> VpnConnectDeadline::startMonotonicClock(async::Clock& clock) {
    const async::MonoTime start = clock.now();
    return [clock = &clock, start]() {
        return std::chrono::duration_cast<async::Duration>(clock->now() - start);
    };
}

}  // namespace zorv::vpn
