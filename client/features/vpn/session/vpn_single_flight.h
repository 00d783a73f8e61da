#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace zorv::vpn {

// Collapses repeated work of the session controller (a health check, a recovery cycle): while a
// run is in progress, or once disposed, a call is refused at once and its body never runs.
// Unlike a joining single flight, a refused caller does not wait for the running one.
class VpnSingleFlight {
public:
    VpnSingleFlight() : state_(std::make_shared<State>()) {}

    // The body's result, or nothing when refused (for a body without a result: true when it ran).
    // The body's failure reaches the caller; either way the flight is free again afterwards.
    template <typename F>
    auto run(F body) {
        using T = typename std::invoke_result_t<F>::value_type;
        if constexpr (std::is_void_v<T>) {
            return runVoid(std::move(body));
        } else {
            return runValue<T>(std::move(body));
        }
    }

    bool running() const { return state_->running; }
    bool disposed() const { return state_->disposed; }
    // Refuses every later run; a running body is not interrupted.
    void dispose() { state_->disposed = true; }

private:
    struct State {
        bool running = false;
        bool disposed = false;
    };

    // Frees the flight when the run ends, by result or by failure.
    struct Release {
        std::shared_ptr<State> state;
        ~Release() { state->running = false; }
    };

    template <typename T, typename F>
    QCoro::Task<std::optional<T>> runValue(F body) {
        auto state = state_;
        if (state->disposed || state->running) co_return std::nullopt;
        state->running = true;
        Release release{state};
        co_return co_await body();
    }

    template <typename F>
    QCoro::Task<bool> runVoid(F body) {
        auto state = state_;
        if (state->disposed || state->running) co_return false;
        state->running = true;
        Release release{state};
        co_await body();
        co_return true;
    }

    std::shared_ptr<State> state_;
};

}  // namespace zorv::vpn
