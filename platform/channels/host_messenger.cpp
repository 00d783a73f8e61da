#include "platform/channels/host_messenger.h"

#include "platform/async/completer.h"
#include "platform/channels/frame_codec.h"

namespace zorv::channels {

namespace {

// State of one call waiting for its reply; owned by the host until it calls onReply.
struct PendingReply {
    async::Completer<std::string> done;
};

void onReply(void* replyContext, const char* frame, size_t length) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(replyContext));
    if (length > kMaxFrameBytes) {
        pending->done.completeError(PlatformException(kFrameTooLarge));
    } else {
        pending->done.complete(frame == nullptr ? std::string() : std::string(frame, length));
    }
}

// Runs the handler of one frame from the host and answers it exactly once.
QCoro::Task<void> serve(BinaryMessenger::FrameHandler handler, std::string frame, ZorvReplyFn reply,
                        void* replyContext) {
    std::string answer;
    try {
        auto serving = handler(std::move(frame));
        answer = co_await serving;
    } catch (...) {
        answer = FrameCodec::encodeFailure(std::current_exception());
    }
    if (answer.size() > kMaxFrameBytes)
        answer = FrameCodec::encodeError(PlatformException(kFrameTooLarge));
    reply(replyContext, answer.data(), answer.size());
}

}  // namespace

HostMessenger::HostMessenger(const ZorvMessenger* host) : host_(host) {}

HostMessenger::~HostMessenger() {
    attach(nullptr);
}

void HostMessenger::attach(const ZorvMessenger* host) {
    if (host == host_) return;
    for (auto& [channel, entry] : handlers_) {
        if (host_ != nullptr)
            host_->setHandler(host_->hostContext, channel.c_str(), nullptr, nullptr);
        if (host != nullptr)
            host->setHandler(host->hostContext, channel.c_str(), &onFrame, entry.get());
    }
    host_ = host;
}

QCoro::Task<std::string> HostMessenger::send(std::string channel, std::string frame) {
    if (frame.size() > kMaxFrameBytes) throw PlatformException(kFrameTooLarge);
    if (host_ == nullptr) co_return FrameCodec::encodeNotImplemented();
    auto pending = std::make_unique<PendingReply>();
    auto future = pending->done.future();
    // The host may answer inside send; the future is then complete before it is awaited.
    host_->send(host_->hostContext, channel.c_str(), frame.data(), frame.size(), &onReply,
                pending.release());
    // Nothing of this messenger is touched after the wait: it may be gone by then.
    co_return co_await future;
}

void HostMessenger::setHandler(const std::string& channel, FrameHandler handler) {
    auto it = handlers_.find(channel);
    if (!handler) {
        if (it == handlers_.end()) return;
        if (host_ != nullptr)
            host_->setHandler(host_->hostContext, channel.c_str(), nullptr, nullptr);
        handlers_.erase(it);
        return;
    }
    if (it != handlers_.end()) {
        it->second->handler = std::move(handler);
        return;
    }
    auto entry = std::make_unique<Entry>(Entry{std::move(handler)});
    if (host_ != nullptr)
        host_->setHandler(host_->hostContext, channel.c_str(), &onFrame, entry.get());
    handlers_.emplace(channel, std::move(entry));
}

void HostMessenger::onFrame(void* handlerContext, const char* frame, size_t length,
                            ZorvReplyFn reply, void* replyContext) {
    if (length > kMaxFrameBytes) {
        const std::string answer = FrameCodec::encodeError(PlatformException(kFrameTooLarge));
        reply(replyContext, answer.data(), answer.size());
        return;
    }
    // A copy: the handler may be replaced or removed while this frame is served.
    FrameHandler handler = static_cast<Entry*>(handlerContext)->handler;
    serve(std::move(handler), frame == nullptr ? std::string() : std::string(frame, length), reply,
          replyContext);
}

BinaryMessenger& defaultMessenger() {
    // Never destroyed: the host may still hold its handlers while the process exits.
    static auto* const messenger = new HostMessenger(nullptr);
    return *messenger;
}

void installHostMessenger(const ZorvMessenger* messenger) {
    static_cast<HostMessenger&>(defaultMessenger()).attach(messenger);
}

}  // namespace zorv::channels
