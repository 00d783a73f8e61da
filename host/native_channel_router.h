#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/method_reply.h"
#include "platform/channels/host_abi.h"
#include "platform/channels/value.h"

namespace zorv::host {

// One method call the app sent on a channel. `args` is absent when the frame had no "args" key
// (a call without argument), which is not the same as an empty map.
struct MethodCall {
    std::string channel;
    std::string method;
    std::optional<channels::Value> args;
};

// The native side of the app's channels: the messenger the host hands to the app, routing each
// frame the app sends to the handler registered for its channel and method. Everything runs on
// the Qt main thread.
//
// How a frame the app sends completes (always through the app's reply function, posted to the
// event loop, exactly once):
//   - a registered handler answers through its MethodReply (ok, error or not-implemented);
//   - a method or channel nobody serves answers {"notImplemented":true};
//   - a frame read with the channels' own codec (platform/channels/frame_codec.h), so both
//     sides agree on the forms and bounds: one over channels::kMaxFrameBytes answers the error
//     "channel_frame_too_large"; one that is not a method-call frame, or nests deeper than
//     channels::kMaxFrameDepth, answers the error "channel_malformed_frame".
class NativeChannelRouter {
public:
    using MethodHandler = std::function<void(MethodCall call, MethodReply reply)>;
    // Receives the app's reply frame to a host -> app frame.
    using AppReplyHandler = std::function<void(std::string_view frame)>;

    NativeChannelRouter();
    NativeChannelRouter(const NativeChannelRouter&) = delete;
    NativeChannelRouter& operator=(const NativeChannelRouter&) = delete;

    // Serves `method` on `channel` from now on, replacing an earlier handler of the same pair.
    void handle(const std::string& channel, const std::string& method, MethodHandler handler);

    // The messenger for the app's entry point; valid as long as the router lives.
    const ZorvMessenger* messenger() const { return &messenger_; }

    // Host -> app: hands `frame` to the handler the app registered for `channel` (a method call
    // of the native side, or an event-channel frame). Returns false, and calls nothing, when the
    // app has no handler there; otherwise `onReply` gets the app's answer once it arrives.
    bool sendToApp(const std::string& channel, std::string_view frame, AppReplyHandler onReply);

    // Whether the app has registered a handler for `channel`.
    bool appHandles(const std::string& channel) const { return appHandlers_.contains(channel); }

private:
    struct AppHandler {
        ZorvFrameHandlerFn handler;
        void* context;
    };

    void receive(std::string channel, std::string_view frame, MethodReply reply);
    void setAppHandler(std::string channel, ZorvFrameHandlerFn handler, void* context);

    static void sendFromApp(void* hostContext, const char* channel, const char* frame,
                            size_t length, ZorvReplyFn reply, void* replyContext);
    static void setHandlerFromApp(void* hostContext, const char* channel,
                                  ZorvFrameHandlerFn handler, void* handlerContext);

    ZorvMessenger messenger_;
    std::map<std::pair<std::string, std::string>, MethodHandler> handlers_;
    std::map<std::string, AppHandler> appHandlers_;
};

}  // namespace zorv::host
