/*
 * Supplies session time through two providers, the stopwatch being built on whichever clock the
 * first one yields.
 */
#include "client/features/vpn/session/vpn_monotonic_now_provider.h"

#include "client/features/vpn/session/vpn_connect_deadline.h"

namespace zorv::vpn {

// Hands out a bare pointer, so an overriding clock must outlive its users.
const providers::Provider<async::Clock*> vpnSessionClockProvider{
    "vpnSessionClock", [](providers::Ref&) { return async::Clock::system().get(); }};

const providers::Provider<std::function<async::Duration()>> vpnMonotonicNowProvider{
    "vpnMonotonicNow", [](providers::Ref& ref) -> std::function<async::Duration()> {
        // Dereferenced unchecked: an override must never yield null.
        return VpnConnectDeadline::startMonotonicClock(*ref.read(vpnSessionClockProvider));
    }};

}  // namespace zorv::vpn
