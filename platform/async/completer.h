#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorv::async {

namespace detail {
template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct FutureState {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> waiters;

    bool done() const { return value.has_value() || error != nullptr; }

    void settle() {
        // Waiters run inline, in the order they started waiting. Take the list first: a waiter
        // may start waiting on something else that completes this state's owner again.
        auto list = std::move(waiters);
        waiters.clear();
        for (auto& w : list) w();
    }
};
}  // namespace detail

// A shareable, awaitable view of a Completer's outcome. Any number of coroutines may
// co_await it; each gets a copy of the value or the stored exception.
template <typename T>
class Future {
public:
    using State = detail::FutureState<T>;
    Future() = default;
    explicit Future(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool valid() const { return state_ != nullptr; }
    bool isCompleted() const { return state_ && state_->done(); }

    // Registers a plain callback for when the future completes (runs at once if it has).
    void onComplete(std::function<void()> callback) const {
        if (state_->done()) {
            callback();
        } else {
            state_->waiters.push_back(std::move(callback));
        }
    }

    bool await_ready() const noexcept { return state_->done(); }
    void await_suspend(std::coroutine_handle<> handle) const {
        state_->waiters.push_back([handle]() { handle.resume(); });
    }
    // Copyable values are copied to every waiter; a move-only value (a socket, say) is moved
    // out, so such a future must have a single consumer.
    auto await_resume() const {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (std::is_void_v<T>) {
            return;
        } else if constexpr (std::is_copy_constructible_v<T>) {
            return *state_->value;
        } else {
            return std::move(*state_->value);
        }
    }

    // The outcome once completed; rethrows a stored error.
    auto get() const { return await_resume(); }
    std::exception_ptr error() const { return state_ ? state_->error : nullptr; }

private:
    std::shared_ptr<State> state_;
};

// The producing side of a Future. The first completion wins; later ones are ignored and
// reported by the return value of tryComplete/tryCompleteError.
template <typename T>
class Completer {
public:
    Completer() : state_(std::make_shared<detail::FutureState<T>>()) {}

    Future<T> future() const { return Future<T>(state_); }
    bool isCompleted() const { return state_->done(); }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value) {
        if (state_->done()) return false;
        state_->value.emplace(std::move(value));
        state_->settle();
        return true;
    }

    template <typename U = T>
        requires std::is_void_v<U>
    bool complete() {
        if (state_->done()) return false;
        state_->value.emplace();
        state_->settle();
        return true;
    }

    bool completeError(std::exception_ptr error) {
        if (state_->done()) return false;
        state_->error = error ? error : std::make_exception_ptr(std::runtime_error("unknown_error"));
        state_->settle();
        return true;
    }

    template <typename E>
    bool completeError(E error) {
        return completeError(std::make_exception_ptr(std::move(error)));
    }

private:
    std::shared_ptr<detail::FutureState<T>> state_;
};

// Wraps a Future into a Task so that it can be passed where a Task is expected.
template <typename T>
QCoro::Task<T> toTask(Future<T> future) {
    co_return co_await future;
}

// Forwards the outcome of a running task into a Completer (used by races and time limits).
// The coroutine owns the task; it ends by itself when the task ends.
template <typename T>
QCoro::Task<void> forwardTo(QCoro::Task<T> task, Completer<T> completer) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            completer.complete();
        } else {
            completer.complete(co_await task);
        }
    } catch (...) {
        completer.completeError(std::current_exception());
    }
}

}  // namespace zorv::async
