#pragma once

#include <optional>
#include <utility>

#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/providers/async_value.h"

namespace zorv::providers::detail {

// The callers waiting for an asynchronous provider to settle. One completer serves every waiter
// of the unsettled period, across rebuilds, until the provider holds data or an error.
template <typename T>
class FutureWaiters {
public:
    async::Future<T> outcome(const AsyncValue<T>& current) {
        if (current.hasValue()) {
            async::Completer<T> done;
            done.complete(*current.valueOrNull());
            return done.future();
        }
        if (current.hasError()) {
            async::Completer<T> done;
            done.completeError(current.error());
            return done.future();
        }
        if (!pending_) pending_.emplace();
        return pending_->future();
    }

    // The completer to settle with `settled` (a value or an error), if anyone waits.
    std::optional<async::Completer<T>> take() { return std::exchange(pending_, std::nullopt); }

    static void settle(async::Completer<T>& completer, const AsyncValue<T>& settled) {
        if (settled.hasValue()) {
            completer.complete(*settled.valueOrNull());
        } else {
            completer.completeError(settled.error());
        }
    }

    void failAll(const char* code) {
        if (auto pending = take()) pending->completeError(CodedError(code));
    }

private:
    std::optional<async::Completer<T>> pending_;
};

}  // namespace zorv::providers::detail
