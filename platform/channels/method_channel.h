#pragma once

#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_call.h"
#include "platform/channels/platform_exception.h"
#include "platform/channels/value.h"

namespace zorv::channels {

// A named method channel to the native side. A light handle: copies talk on the same channel,
// and the call handler belongs to the messenger, not to this object (remove it explicitly).
class MethodChannel {
public:
    // Serves a call from the native side. Its result is the reply; it may fail with
    // PlatformException (sent with its code, message and details), MissingPluginException
    // (sent as not implemented) or anything else (sent as an error with its code only).
    using Handler = std::function<QCoro::Task<Value>(MethodCall call)>;

    // The messenger must be alive whenever a call starts or the handler changes.
    explicit MethodChannel(std::string name, BinaryMessenger& messenger = defaultMessenger());

    const std::string& name() const noexcept { return name_; }

    // Calls `method` without an argument / with `arguments` (null and an empty map included;
    // they stay distinct from no argument). Completes with the native reply, possibly never:
    // no time limit is set here, callers bound their waits (a late reply is then dropped).
    // Fails with PlatformException (the native error, or channel_frame_too_large,
    // channel_malformed_frame for a reply of no known form, channel_invalid_value for an
    // argument JSON cannot carry) or MissingPluginException (no native handler). The call
    // does not need this object after it started.
    QCoro::Task<Value> invoke(std::string method) const;
    QCoro::Task<Value> invoke(std::string method, Value arguments) const;
    // The same, for a method the native side may lack: no value when it has no handler,
    // instead of MissingPluginException (optional calls that are made often).
    QCoro::Task<std::optional<Value>> invokeIfImplemented(std::string method,
                                                          Value arguments) const;

    // Installs the handler for calls from the native side, replacing an earlier one; an empty
    // handler removes it, after which the native side gets not-implemented answers.
    void setMethodCallHandler(Handler handler) const;

private:
    std::string name_;
    BinaryMessenger* messenger_;
};

}  // namespace zorv::channels
