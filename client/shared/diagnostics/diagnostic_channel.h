#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// The channel of the native recorder.
inline constexpr char kDiagnosticsChannel[] = "com.velmarshnetworks/diagnostics";

// Calls to the native recorder, each abandoned at its own time limit on the service's clock.
class DiagnosticChannel {
public:
    DiagnosticChannel(std::shared_ptr<async::Clock> clock, channels::BinaryMessenger& messenger);

    // The reply to `method` (sent without an argument when `arguments` is none). Fails with the
    // channel's error, or "timeout" once `limit` has passed; the caller keeps the channel alive
    // until the call ends.
    QCoro::Task<json::Value> invoke(std::string method, std::optional<json::Value> arguments,
                                    async::Duration limit);

private:
    std::shared_ptr<async::Clock> clock_;
    channels::MethodChannel channel_;
};

}  // namespace zorv::diagnostics
