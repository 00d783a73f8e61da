/*
 * Sends one named call to the native recorder over its method channel and waits for the reply no
 * longer than the caller's limit.
 */
#include "client/shared/diagnostics/diagnostic_channel.h"

#include <utility>

#include "platform/async/with_timeout.h"

namespace zorv::diagnostics {

DiagnosticChannel::DiagnosticChannel(std::shared_ptr<async::Clock> clock,
                                     channels::BinaryMessenger& messenger)
    : clock_(std::move(clock)), channel_(kDiagnosticsChannel, messenger) {}

QCoro::Task<json::Value> DiagnosticChannel::invoke(std::string method,
                                                   std::optional<json::Value> arguments,
                                                   async::Duration limit) {
    // The coroutine keeps its own reference to the clock, so the timeout still has it after the
    // first suspension.
    auto clock = clock_;
    auto call = arguments ? channel_.invoke(std::move(method), std::move(*arguments))
                          : channel_.invoke(std::move(method));
    json::Value reply = co_await async::withTimeout(*clock, limit, std::move(call));
    co_return reply;
}

}  // namespace zorv::diagnostics
