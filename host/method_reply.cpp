/*
 * Turns each outcome of a method call into one frame and posts it to the app's reply function. An
 * unanswered reply holds a non-null function pointer; answering or moving clears it, so that
 * pointer alone decides whether a later answer, an assignment or the destructor still sends
 * something.
 */
#include "host/method_reply.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <functional>
#include <utility>

#include "platform/channels/frame_codec.h"

namespace zorv::host {

namespace {
// Writes a reply frame, or the error frame that says why it could not be written.
std::string writeFrame(const std::function<std::string()>& encode) {
    // Message and details are left out of the substitute frame, since they may be the very part
    // that could not be encoded.
    try {
        return encode();
    } catch (const channels::PlatformException& unwritable) {
        return channels::FrameCodec::encodeError(channels::PlatformException(unwritable.code()));
    }
}
}  // namespace

MethodReply::MethodReply(ZorvReplyFn reply, void* replyContext)
    : reply_(reply), replyContext_(replyContext) {}

// Emptying the source makes it read as answered, so its destructor sends nothing.
MethodReply::MethodReply(MethodReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)),
      replyContext_(std::exchange(other.replyContext_, nullptr)) {}

MethodReply& MethodReply::operator=(MethodReply&& other) noexcept {
    if (this != &other) {
        // The call held so far must be answered before its pointers are overwritten, or the app
        // would wait for it forever.
        if (!answered()) error("host_reply_dropped");
        reply_ = std::exchange(other.reply_, nullptr);
        replyContext_ = std::exchange(other.replyContext_, nullptr);
    }
    return *this;
}

MethodReply::~MethodReply() {
    if (!answered()) error("host_reply_dropped");
}

void MethodReply::success(const channels::Value& result) {
    if (answered()) return;
    deliver(writeFrame([&result] { return channels::FrameCodec::encodeOk(result); }));
}

void MethodReply::error(const std::string& code, const std::optional<std::string>& message,
                        const channels::Value& details) {
    if (answered()) return;
    deliver(writeFrame([&] {
        return channels::FrameCodec::encodeError(
            channels::PlatformException(code, message, details));
    }));
}

void MethodReply::notImplemented() {
    if (answered()) return;
    deliver(channels::FrameCodec::encodeNotImplemented());
}

void MethodReply::fail(std::exception_ptr failure) {
    if (answered()) return;
    deliver(channels::FrameCodec::encodeFailure(std::move(failure)));
}

void MethodReply::deliver(std::string frame) {
    // Cleared before posting, so answered() is true at once although the frame leaves later.
    const ZorvReplyFn reply = std::exchange(reply_, nullptr);
    void* const context = std::exchange(replyContext_, nullptr);
    // The lambda owns the frame, which keeps the bytes alive until the event loop has run the
    // reply function.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [reply, context, frame = std::move(frame)] { reply(context, frame.data(), frame.size()); },
        Qt::QueuedConnection);
}

}  // namespace zorv::host
