#include "client/features/vpn/session/vpn_shared_native_teardown.h"

namespace zorv::vpn {

async::Future<bool> VpnSharedNativeTeardown::run(const std::function<QCoro::Task<bool>()>& body) {
    if (state_->inFlight) return *state_->inFlight;
    async::Completer<bool> outcome;
    const std::uint64_t run = ++state_->runs;
    try {
        async::forwardTo(body(), outcome);
    } catch (...) {
        outcome.completeError(std::current_exception());
    }
    async::Future<bool> future = outcome.future();
    // A stop that ended before its first wait is not kept: the next request starts a new one.
    if (future.isCompleted()) return future;
    state_->inFlight = future;
    future.onComplete([weak = std::weak_ptr<State>(state_), run]() {
        if (auto state = weak.lock(); state && state->runs == run) state->inFlight.reset();
    });
    return future;
}

}  // namespace zorv::vpn
