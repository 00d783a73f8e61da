#pragma once

#include <variant>
#include <vector>

#include "completer.h"

namespace zorv::async {

template <typename T>
struct RaceWinner {
    std::size_t index;
    detail::Stored<T> value;
};

// Completes with the first of `tasks` to end: its index and value, or rethrows its error.
// The others are not cancelled; they run on and their outcomes are dropped.
template <typename T>
QCoro::Task<RaceWinner<T>> firstOf(std::vector<QCoro::Task<T>> tasks) {
    Completer<RaceWinner<T>> winner;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        [](QCoro::Task<T> task, std::size_t index, Completer<RaceWinner<T>> out) -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await task;
                    out.complete(RaceWinner<T>{index, std::monostate{}});
                } else {
                    out.complete(RaceWinner<T>{index, co_await task});
                }
            } catch (...) {
                out.completeError(std::current_exception());
            }
        }(std::move(tasks[i]), i, winner);
    }
    co_return co_await winner.future();
}

// Two tasks of different types: the variant's index tells which ended first.
template <typename A, typename B>
QCoro::Task<std::variant<detail::Stored<A>, detail::Stored<B>>> firstOf(QCoro::Task<A> a,
                                                                          QCoro::Task<B> b) {
    using Result = std::variant<detail::Stored<A>, detail::Stored<B>>;
    Completer<Result> winner;
    auto forward = []<std::size_t I, typename X>(std::integral_constant<std::size_t, I>,
                                                 QCoro::Task<X> task,
                                                 Completer<Result> out) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<X>) {
                co_await task;
                out.complete(Result(std::in_place_index<I>, std::monostate{}));
            } else {
                out.complete(Result(std::in_place_index<I>, co_await task));
            }
        } catch (...) {
            out.completeError(std::current_exception());
        }
    };
    forward(std::integral_constant<std::size_t, 0>{}, std::move(a), winner);
    forward(std::integral_constant<std::size_t, 1>{}, std::move(b), winner);
    co_return co_await winner.future();
}

}  // namespace zorv::async
