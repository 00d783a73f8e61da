/*
 * Connects the app's C function pointers to C++ handlers in both directions. Frames from the app
 * enter through sendFromApp, are decoded in receive and go to the handler stored for their channel
 * and method, which takes over the reply. Frames for the app go through sendToApp to the function
 * the app registered per channel, with a heap-allocated callback waiting for the answer.
 */
#include "host/native_channel_router.h"

#include <cstdio>

#include "platform/channels/frame_codec.h"

namespace zorv::host {

NativeChannelRouter::NativeChannelRouter()
    : messenger_{this, &NativeChannelRouter::sendFromApp, &NativeChannelRouter::setHandlerFromApp} {
}

void NativeChannelRouter::handle(const std::string& channel, const std::string& method,
                                 MethodHandler handler) {
    handlers_[{channel, method}] = std::move(handler);
}

void NativeChannelRouter::receive(std::string channel, std::string_view frame, MethodReply reply) {
    MethodCall call{std::move(channel), {}, std::nullopt};
    try {
        channels::MethodCall decoded = channels::FrameCodec::decodeCall(frame);
        call.method = std::move(decoded.method);
        call.args = std::move(decoded.arguments);
    } catch (const channels::PlatformException& unreadable) {
        // Only the code is passed on; message and details stay null.
        reply.error(unreadable.code());
        return;
    }
    // The pair must match exactly, so an unknown method on a served channel ends like an unknown
    // channel.
    const auto it = handlers_.find({call.channel, call.method});
    if (it == handlers_.end()) {
        reply.notImplemented();
        return;
    }
    // A copy, so that a handler may replace itself while it runs.
    const MethodHandler handler = it->second;
    try {
        // From here the handler owns the reply, and receive can no longer answer through it.
        handler(std::move(call), std::move(reply));
    } catch (...) {
        // The reply went down with the handler and answered "host_reply_dropped".
        std::fprintf(stderr, "[Host] handler_failed\n");
    }
}

void NativeChannelRouter::setAppHandler(std::string channel, ZorvFrameHandlerFn handler,
                                        void* context) {
    if (handler == nullptr) {
        appHandlers_.erase(channel);
    } else {
        appHandlers_[std::move(channel)] = AppHandler{handler, context};
    }
}

bool NativeChannelRouter::sendToApp(const std::string& channel, std::string_view frame,
                                    AppReplyHandler onReply) {
    const auto it = appHandlers_.find(channel);
    // Returning before the allocation means an unserved channel leaves nothing to free.
    if (it == appHandlers_.end()) return false;
    // The app answers exactly once, possibly later; the context lives until then.
    auto* pending = new AppReplyHandler(std::move(onReply));
    // Without captures the lambda converts to a plain function pointer; the callback travels as
    // the context and is deleted after its one use.
    const ZorvReplyFn replyFn = [](void* context, const char* replyFrame, size_t length) {
        auto* handler = static_cast<AppReplyHandler*>(context);
        if (*handler) (*handler)(std::string_view(replyFrame, length));
        delete handler;
    };
    // Copied because the app may replace or remove its registration during the call, which would
    // change or invalidate the map entry.
    const AppHandler target = it->second;
    target.handler(target.context, frame.data(), frame.size(), replyFn, pending);
    return true;
}

void NativeChannelRouter::sendFromApp(void* hostContext, const char* channel, const char* frame,
                                      size_t length, ZorvReplyFn reply, void* replyContext) {
    if (reply == nullptr) return;  // nobody to answer: the call is dropped
    auto* router = static_cast<NativeChannelRouter*>(hostContext);
    MethodReply answer(reply, replyContext);
    if (channel == nullptr || (frame == nullptr && length != 0)) {
        answer.error(channels::kMalformedFrame);
        return;
    }
    // A null frame of length 0 passes the check above and is read as empty text.
    router->receive(std::string(channel), std::string_view(frame == nullptr ? "" : frame, length),
                    std::move(answer));
}

void NativeChannelRouter::setHandlerFromApp(void* hostContext, const char* channel,
                                            ZorvFrameHandlerFn handler, void* handlerContext) {
    if (channel == nullptr) return;
    static_cast<NativeChannelRouter*>(hostContext)
        ->setAppHandler(std::string(channel), handler, handlerContext);
}

}  // namespace zorv::host
