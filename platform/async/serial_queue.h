#pragma once

#include <memory>
#include <type_traits>

#include "coded_error.h"
#include "completer.h"

namespace zorv::async {

// Runs asynchronous steps one at a time, first in, first out. A failing step does not break
// the chain: its error reaches only its own caller and the next step starts as usual.
//
// Re-entrant use: a step must not wait for another step of the same queue, because that step
// is queued behind it. A call of run() from the synchronous part of a running step (before its
// first real suspension) throws CodedError("serial_queue_reentrant") at once. A call made by a
// step after it suspended cannot be told apart from a call by anyone else: it is queued and
// runs after the step; awaiting it from inside the step would wait for ever, so steps that need
// nested work must do it inline instead.
//
// Steps run inline when the previous one ends (no trip through the event loop), so a long
// chain of steps that end synchronously nests on the stack: keep queues short-lived or let
// steps suspend.
class SerialQueue {
public:
    SerialQueue() : state_(std::make_shared<State>()) {}

    template <typename F>
    auto run(F step) -> std::invoke_result_t<F> {
        using TaskType = std::invoke_result_t<F>;
        using R = typename TaskType::value_type;
        if (state_->syncDepth > 0) throw CodedError("serial_queue_reentrant");
        Completer<void> done;
        Future<void> previous = state_->tail;
        state_->tail = done.future();
        ++state_->queued;
        return runStep<R, F>(state_, std::move(previous), std::move(done), std::move(step));
    }

    // Steps queued or running.
    std::size_t pending() const { return state_->queued; }
    bool idle() const { return state_->queued == 0; }
    // Completes once every step queued so far has ended (never throws).
    QCoro::Task<void> drain() const { co_await Future<void>(state_->tail); }

private:
    struct State {
        Future<void> tail = [] {
            Completer<void> c;
            c.complete();
            return c.future();
        }();
        int syncDepth = 0;
        std::size_t queued = 0;
    };

    template <typename R, typename F>
    static QCoro::Task<R> runStep(std::shared_ptr<State> state, Future<void> previous,
                                  Completer<void> done, F step) {
        co_await previous;  // never fails: every step completes its successor's wait
        struct Finish {
            std::shared_ptr<State> state;
            Completer<void> done;
            ~Finish() {
                --state->queued;
                done.complete();
            }
        } finish{state, done};
        std::invoke_result_t<F> task;
        ++state->syncDepth;
        try {
            task = step();
        } catch (...) {
            --state->syncDepth;
            throw;
        }
        --state->syncDepth;
        if constexpr (std::is_void_v<R>) {
            co_await task;
        } else {
            co_return co_await task;
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace zorv::async
