#pragma once

#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

namespace zorv::vpn {

// Runs the asynchronous work of a timer or stream callback of the session controller. A
// failure, thrown before the first wait or after it, goes to `onError` and no further: the
// returned task always ends normally, so nothing escapes into the event loop.
QCoro::Task<void> runGuardedVpnAsync(std::function<QCoro::Task<void>()> body,
                                     std::function<void(std::exception_ptr)> onError);

}  // namespace zorv::vpn
