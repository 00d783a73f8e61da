#include "client/features/vpn/session/vpn_guarded_async.h"

namespace zorv::vpn {

QCoro::Task<void> runGuardedVpnAsync(std::function<QCoro::Task<void>()> body,
                                     std::function<void(std::exception_ptr)> onError) {
    try {
        co_await body();
    } catch (...) {
        if (onError) {
            try {
                onError(std::current_exception());
            } catch (...) {
                // The error callback only describes the failure; its own failure changes nothing.
            }
        }
    }
}

}  // namespace zorv::vpn
