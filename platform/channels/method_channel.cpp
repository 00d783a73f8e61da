/*
 * Carries method calls over a BinaryMessenger in both directions. An outgoing call is encoded to a
 * frame, sent and awaited in exchange, and its reply is decoded by the caller of exchange, which
 * decides whether a missing handler is a failure or an empty result. An incoming frame goes
 * through serveCall, which decodes it, awaits the handler and encodes the outcome. The coroutines
 * take the channel name, call and handler by value, so they don't depend on the MethodChannel that
 * started them.
 */
#include "platform/channels/method_channel.h"

#include "platform/channels/frame_codec.h"

namespace zorv::channels {

namespace {

QCoro::Task<std::string> exchange(BinaryMessenger* messenger, std::string channel, MethodCall call) {
    std::string reply;
    try {
        // Encoding happens inside the try, so a call that cannot be encoded fails through the
        // awaited task, just like a failed send.
        std::string frame = FrameCodec::encodeCall(call);
        auto sending = messenger->send(std::move(channel), std::move(frame));
        reply = co_await sending;
    } catch (const PlatformException&) {
        throw;
    } catch (const MissingPluginException&) {
        throw;
    } catch (...) {
        // A messenger is held to the two failure types; anything else keeps only its code.
        throw PlatformException(errorCode(std::current_exception()));
    }
    co_return reply;
}

QCoro::Task<Value> call(BinaryMessenger* messenger, std::string channel, MethodCall call) {
    auto exchanging = exchange(messenger, std::move(channel), std::move(call));
    const std::string reply = co_await std::move(exchanging);
    // Decoding stays outside exchange, so what it throws reaches the caller without passing the
    // translation there.
    co_return FrameCodec::decodeReply(reply);
}

QCoro::Task<std::optional<Value>> callIfImplemented(BinaryMessenger* messenger, std::string channel,
                                                    MethodCall call) {
    std::string reply;
    // A missing handler can show in two ways: the messenger throws while sending, caught here, or
    // the reply itself says so, handled by decodeReplyIfImplemented. Both end as nullopt; other
    // failures pass through.
    try {
        auto exchanging = exchange(messenger, std::move(channel), std::move(call));
        reply = co_await std::move(exchanging);
    } catch (const MissingPluginException&) {
        co_return std::nullopt;
    }
    co_return FrameCodec::decodeReplyIfImplemented(reply);
}

// The handler is this coroutine's own copy, so replacing or removing the installed one while a
// call is suspended leaves the running call intact.
QCoro::Task<std::string> serveCall(MethodChannel::Handler handler, std::string frame) {
    std::exception_ptr failure;
    // One try covers decoding, the handler and encoding its result, so a malformed frame or a
    // result that cannot be encoded is answered with a failure frame too.
    try {
        MethodCall call = FrameCodec::decodeCall(frame);
        auto handling = handler(std::move(call));
        Value result = co_await handling;
        co_return FrameCodec::encodeOk(result);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return FrameCodec::encodeFailure(failure);
}

}  // namespace

MethodChannel::MethodChannel(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(&messenger) {}

QCoro::Task<Value> MethodChannel::invoke(std::string method) const {
    return call(messenger_, name_, MethodCall{std::move(method), std::nullopt});
}

QCoro::Task<Value> MethodChannel::invoke(std::string method, Value arguments) const {
    return call(messenger_, name_, MethodCall{std::move(method), std::move(arguments)});
}

QCoro::Task<std::optional<Value>> MethodChannel::invokeIfImplemented(std::string method,
                                                                     Value arguments) const {
    return callIfImplemented(messenger_, name_, MethodCall{std::move(method), std::move(arguments)});
}

void MethodChannel::setMethodCallHandler(Handler handler) const {
    // An empty handler must be passed on as empty: wrapped in the lambda below it would look like
    // an installed one and fail on the first call.
    if (!handler) {
        messenger_->setHandler(name_, {});
        return;
    }
    messenger_->setHandler(name_, [handler = std::move(handler)](std::string frame) {
        return serveCall(handler, std::move(frame));
    });
}

}  // namespace zorv::channels
