#pragma once

#include <functional>

#include <qcoro/qcorotask.h>

#include "platform/async/single_flight.h"

namespace zorv::vpn {

// The native stop as one shared run: a stop requested while another runs joins it and gets its
// outcome; the next request after it has ended starts a new one.
class VpnSharedNativeTeardown {
public:
    // Starts `body` at once (up to its first wait) unless a stop runs, in which case the caller
    // joins the running one and `body` is not called. A body that fails, even before its first
    // wait, fails every caller of that run.
    QCoro::Task<bool> run(const std::function<QCoro::Task<bool>()>& body) {
        return stop_.run(body);
    }

    bool inFlight() const { return stop_.inFlight(); }

private:
    async::SingleFlight<bool> stop_;
};

}  // namespace zorv::vpn
