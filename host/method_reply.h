#pragma once

#include <exception>
#include <optional>
#include <string>

#include "platform/channels/host_abi.h"
#include "platform/channels/value.h"

namespace zorv::host {

// The answer to one method call that the app sent to the host. Move-only and one-shot: the first
// of success/error/notImplemented is sent, later ones are ignored. A reply dropped unanswered
// (its handler lost it or threw) answers the error "host_reply_dropped", because the app waits
// for exactly one answer to every call.
//
// Delivery is always posted to the Qt event loop: the app never sees its reply inside the call
// that sent the frame, whether the handler answers at once or later. An answer that cannot be
// written as a frame (NaN, invalid UTF-8, over the frame bound) reaches the app as the error
// channel_invalid_value or channel_frame_too_large instead.
class MethodReply {
public:
    MethodReply(ZorvReplyFn reply, void* replyContext);
    MethodReply(MethodReply&& other) noexcept;
    MethodReply& operator=(MethodReply&& other) noexcept;
    MethodReply(const MethodReply&) = delete;
    MethodReply& operator=(const MethodReply&) = delete;
    ~MethodReply();

    // {"ok":result}; null stands for "no value".
    void success(const channels::Value& result = nullptr);
    // {"error":{"code":code,"message":message|null,"details":details}}.
    void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
               const channels::Value& details = nullptr);
    // {"notImplemented":true}: the host does not serve this method.
    void notImplemented();
    // The frame for a caught failure: a PlatformException with its code, message and details,
    // MissingPluginException as not implemented, any other failure by its code alone.
    void fail(std::exception_ptr failure);

    bool answered() const { return reply_ == nullptr; }

private:
    void deliver(std::string frame);

    ZorvReplyFn reply_;
    void* replyContext_;
};

}  // namespace zorv::host
