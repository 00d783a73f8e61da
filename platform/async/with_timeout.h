#pragma once

#include <optional>

#include "clock.h"
#include "coded_error.h"
#include "completer.h"

namespace zorv::async {

class TimeoutError : public CodedError {
public:
    TimeoutError() : CodedError("timeout") {}
};

// Waits for `task` at most `limit`, then throws TimeoutError. The limit abandons the wait
// only: the task is not cancelled, keeps running on its own, and its late result or error is
// dropped. The clock must outlive the wait.
template <typename T>
QCoro::Task<T> withTimeout(Clock& clock, Duration limit, QCoro::Task<T> task) {
    Completer<T> outcome;
    // The forwarding coroutine owns the task; it ends by itself when the task ends.
    forwardTo(std::move(task), outcome);
    Timer timer =
        clock.singleShot(limit, [outcome]() mutable { outcome.completeError(TimeoutError()); });
    co_return co_await outcome.future();
}

// Like withTimeout, but answers std::nullopt when the limit passes first.
template <typename T>
    requires(!std::is_void_v<T>)
QCoro::Task<std::optional<T>> withTimeoutOrNull(Clock& clock, Duration limit, QCoro::Task<T> task) {
    try {
        co_return co_await withTimeout(clock, limit, std::move(task));
    } catch (const TimeoutError&) {
        co_return std::nullopt;
    }
}

// For void tasks: true when the task ended in time (rethrowing its error), false on time-out.
inline QCoro::Task<bool> completesWithin(Clock& clock, Duration limit, QCoro::Task<void> task) {
    try {
        co_await withTimeout(clock, limit, std::move(task));
        co_return true;
    } catch (const TimeoutError&) {
        co_return false;
    }
}

}  // namespace zorv::async
