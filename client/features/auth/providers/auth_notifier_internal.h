#pragma once

// Helpers shared by the source files of the sign-in state holder.

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorv::auth::detail {

// Awaits `task` while holding `owner`, so a step started without waiting keeps the object it
// runs on alive until it ends.
template <typename Owner, typename T>
QCoro::Task<void> whileHolding(std::shared_ptr<Owner> owner, QCoro::Task<T> task) {
    co_await task;
    owner.reset();
}

// Awaits `task` and drops its value.
template <typename T>
QCoro::Task<void> ignoreValue(QCoro::Task<T> task) {
    co_await task;
}

// HTTP status of a failed request that carries a response.
std::optional<int> failureStatus(std::exception_ptr error);
// A connection-class failure of a login or session check: connection or receive time-out, bad
// certificate, connection error, or any transport failure without a response.
bool isConnectionFailure(std::exception_ptr error);
// A time-out (connection or receive) of a request, or a wait that was abandoned.
bool isTimeoutFailure(std::exception_ptr error);
// A sign-in with saved credentials that did not reach the service's answer: a time-out, or a
// connection time-out, receive time-out or connection error.
bool isSavedLoginNetworkFailure(std::exception_ptr error);

}  // namespace zorv::auth::detail
