#pragma once

#include <memory>
#include <optional>

#include "completer.h"

namespace zorv::async {

// Runs one piece of work at a time; callers that arrive while it runs join it and get its
// outcome (value or error) instead of starting it again. The next call after it ends starts
// a new run.
template <typename T>
class SingleFlight {
public:
    SingleFlight() : state_(std::make_shared<State>()) {}

    template <typename F>
    QCoro::Task<T> run(F factory) {
        auto state = state_;
        Future<T> joined;
        if (state->inFlight) {
            joined = *state->inFlight;
        } else {
            Completer<T> outcome;
            joined = outcome.future();
            state->inFlight = joined;
            const auto run = ++state->runs;
            outcome.future().onComplete([weak = std::weak_ptr<State>(state), run]() {
                if (auto s = weak.lock(); s && s->runs == run) s->inFlight.reset();
            });
            // Work that ends at once clears the in-flight slot before this returns: the
            // caller's future is taken first.
            // A factory that throws before it gives a task fails this run; it must not leave
            // the slot taken by an outcome that never comes.
            try {
                forwardTo(factory(), outcome);
            } catch (...) {
                outcome.completeError(std::current_exception());
            }
        }
        co_return co_await joined;
    }

    bool inFlight() const { return state_->inFlight.has_value(); }

private:
    struct State {
        std::optional<Future<T>> inFlight;
        std::uint64_t runs = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zorv::async
