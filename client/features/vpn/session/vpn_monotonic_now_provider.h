#pragma once

#include <functional>

#include "platform/async/clock.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// The clock of the session controller and its guards (the system clock; tests override it).
extern const providers::Provider<async::Clock*> vpnSessionClockProvider;

// The controller's one monotonic clock: a stopwatch started when the provider is first read,
// giving the time elapsed since.
extern const providers::Provider<std::function<async::Duration()>> vpnMonotonicNowProvider;

}  // namespace zorv::vpn
