#pragma once

#include "clock.h"
#include "completer.h"

namespace zorv::async {

// Completes after `delay` on `clock`. The clock must outlive the wait.
inline QCoro::Task<void> sleep(Clock& clock, Duration delay) {
    Completer<void> done;
    Timer timer = clock.singleShot(delay, [done]() mutable { done.complete(); });
    co_await done.future();
}

}  // namespace zorv::async
