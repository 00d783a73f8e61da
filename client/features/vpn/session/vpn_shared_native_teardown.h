#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/async/completer.h"

namespace zorv::vpn {

// The native stop as one shared run: a stop requested while another runs joins it and gets its
// outcome; the next request after it has ended starts a new one.
class VpnSharedNativeTeardown {
public:
    VpnSharedNativeTeardown() : state_(std::make_shared<State>()) {}

    // Starts `body` at once (up to its first wait) unless a stop runs, in which case the
    // running one's future is returned and `body` is not called. A body that fails, even
    // before its first wait, gives a failed future.
    async::Future<bool> run(const std::function<QCoro::Task<bool>()>& body);

    bool inFlight() const { return state_->inFlight.has_value(); }

private:
    struct State {
        std::optional<async::Future<bool>> inFlight;
        std::uint64_t runs = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zorv::vpn
