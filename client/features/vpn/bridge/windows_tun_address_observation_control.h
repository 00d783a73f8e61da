#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "platform/async/broadcast_stream.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// Windows identity: switches the native TUN address observation of one attempt generation on
// and off and hands out its accepted observations. Under the macOS identity the bridge hands
// out a control that is never current: it makes no call and yields nothing.
class WindowsTunAddressObservationControl {
public:
    virtual ~WindowsTunAddressObservationControl() = default;

    // Whether the bridge lives, no shutdown runs and the attempt generation is unchanged.
    virtual bool isCurrent() const = 0;
    // Turns the observation on or off. Never fails: native failures are swallowed.
    virtual QCoro::Task<void> setEnabled(bool enabled) = 0;
    // Whether the native side took the switch-on (it named its observation) and the control
    // is still enabled: a switch-on that failed or was refused leaves this false.
    virtual bool isObserving() const = 0;
    // Accepted observation records while current and enabled. No replay.
    [[nodiscard]] virtual async::Subscription subscribeObservations(
        std::function<void(const json::Value& record)> onObservation) = 0;
};

}  // namespace zorv::vpn
