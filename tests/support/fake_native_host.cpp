/*
 * Plays the native side of the channel protocol inside the test process. App calls arrive through
 * send() or, on the C ABI path, abiSend; both end in receive(), which logs the call, runs its
 * script and replies at once, by timer, or not yet. Postponed replies sit in waiting_ under an id
 * that timers_ shares. In the other direction, setHandler and abiSetHandler wrap the app's
 * handlers into one callable shape in appHandlers_, so pushFrame and sendToApp treat both kinds
 * alike. Replies may resume app code on the spot, so state is updated before a reply is called.
 */
#include "tests/support/fake_native_host.h"

#include "platform/async/completer.h"
#include "platform/channels/frame_codec.h"

namespace zorv::testing {

using channels::FrameCodec;
using channels::PlatformException;

namespace {

// Error code given to calls cut off by the destructor, and to waiting calls when answerWaiting
// gets a reply without a frame.
constexpr const char* kHostClosed = "host_closed";

std::string closedFrame() {
    return FrameCodec::encodeError(PlatformException(kHostClosed));
}

// Runs an app handler installed through the C++ interface and hands its reply on.
QCoro::Task<void> runAppHandler(channels::BinaryMessenger::FrameHandler handler, std::string frame,
                                std::function<void(std::string)> reply) {
    std::string answer;
    // Whatever the handler throws becomes a failure frame, so the host still gets a reply and does
    // not wait forever.
    try {
        // handler is a by-value parameter, so this coroutine keeps it alive across the wait even
        // if the app replaces it meanwhile.
        auto serving = handler(std::move(frame));
        answer = co_await serving;
    } catch (...) {
        answer = FrameCodec::encodeFailure(std::current_exception());
    }
    // Outside the try block, so an exception from reply itself cannot lead to a second reply.
    reply(std::move(answer));
}

// Reply context of a frame the host sent to the app through the C ABI.
struct AbiReply {
    std::function<void(std::string)> reply;
};

// Takes back ownership of the AbiReply allocated in abiSetHandler, so it must run exactly once per
// context. A null frame is passed on as an empty string.
void abiReplyThunk(void* replyContext, const char* frame, size_t length) {
    std::unique_ptr<AbiReply> box(static_cast<AbiReply*>(replyContext));
    box->reply(frame == nullptr ? std::string() : std::string(frame, length));
}

}  // namespace

FakeNativeHost::Reply FakeNativeHost::Reply::value(Value result) {
    return {FrameCodec::encodeOk(result), {}};
}

FakeNativeHost::Reply FakeNativeHost::Reply::error(std::string code,
                                                   std::optional<std::string> message,
                                                   Value details) {
    return {FrameCodec::encodeError(
                PlatformException(std::move(code), std::move(message), std::move(details))),
            {}};
}

FakeNativeHost::Reply FakeNativeHost::Reply::notImplemented() {
    return {FrameCodec::encodeNotImplemented(), {}};
}

// The frame bypasses the codec, so a test can also send bytes the codec would not produce.
FakeNativeHost::Reply FakeNativeHost::Reply::raw(std::string frame) {
    return {std::move(frame), {}};
}

// Without a frame, receive() parks the call with no timer; answerWaiting or the destructor then
// ends it.
FakeNativeHost::Reply FakeNativeHost::Reply::never() {
    return {std::nullopt, {}};
}

// Returns a changed copy. On never() the delay has no effect, because receive() starts a timer
// only when there is a frame.
FakeNativeHost::Reply FakeNativeHost::Reply::after(async::Duration delay) const {
    return {frame, delay};
}

// The ABI table carries this as its context and both callbacks cast it back, so the table must not
// be used after the host is gone. The clock must outlive the host.
FakeNativeHost::FakeNativeHost(async::Clock& clock)
    : clock_(clock), abi_{this, &FakeNativeHost::abiSend, &FakeNativeHost::abiSetHandler} {}

FakeNativeHost::~FakeNativeHost() {
    // Set before any waiter is answered, so a resumed caller that calls again is not parked in a
    // map about to be destroyed.
    closing_ = true;
    timers_.clear();
    // Answering resumes the waiters, which may call again: receive() answers those at once.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [id, reply] : waiting) reply(closedFrame());
}

void FakeNativeHost::on(const std::string& channel, const std::string& method, Reply reply) {
    scripts_[{channel, method}] = [reply](const Call&) { return reply; };
}

// The script runs anew for each matching call, so its answer can depend on the argument or on
// earlier calls.
void FakeNativeHost::on(const std::string& channel, const std::string& method,
                        std::function<Reply(const Call&)> script) {
    scripts_[{channel, method}] = std::move(script);
}

void FakeNativeHost::serveEvents(const std::string& channel) {
    on(channel, "listen", Reply::value(nullptr));
    on(channel, "cancel", Reply::value(nullptr));
}

std::vector<FakeNativeHost::Call> FakeNativeHost::callsTo(const std::string& channel) const {
    std::vector<Call> matching;
    for (const auto& call : calls_) {
        if (call.channel == channel) matching.push_back(call);
    }
    return matching;
}

void FakeNativeHost::answerWaiting(const Reply& reply) {
    auto waiting = std::move(waiting_);
    // The entries now live in a local map, so a resumed caller may add a new waiting call without
    // disturbing the loop; that call is not answered here.
    waiting_.clear();
    // Done before the replies run, so timers started by resumed callers are kept.
    timers_.clear();
    // The delay of the given reply is ignored.
    for (auto& [id, fn] : waiting) fn(reply.frame.value_or(closedFrame()));
}

// Common entry of both app paths. Calls refused while closing and frames that cannot be decoded
// are answered but not logged.
void FakeNativeHost::receive(std::string channel, std::string frame, ReplyFn reply) {
    if (closing_) {
        reply(closedFrame());
        return;
    }
    channels::MethodCall call;
    try {
        call = FrameCodec::decodeCall(frame);
    } catch (...) {
        reply(FrameCodec::encodeFailure(std::current_exception()));
        return;
    }
    // Logged before the script lookup, so unscripted calls show up in calls() too.
    calls_.push_back(Call{channel, call.method, call.arguments, frame});
    auto script = scripts_.find({channel, call.method});
    // The script gets a reference into calls_, which is valid only until the next call is logged.
    const Reply answerOf =
        script == scripts_.end() ? Reply::notImplemented() : script->second(calls_.back());
    if (answerOf.frame && !answerOf.delay) {
        reply(*answerOf.frame);
        return;
    }
    const std::uint64_t id = ++lastId_;
    // Stored before the timer is created, because answer() finds the reply by this id.
    waiting_.emplace(id, std::move(reply));
    if (answerOf.frame) {
        timers_.emplace(
            id, clock_.singleShot(*answerOf.delay,
                                  [this, id, frame = *answerOf.frame]() { answer(id, frame); }));
    }
}

void FakeNativeHost::answer(std::uint64_t id, const std::string& frame) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    // Taken out of the map before it runs, since it may resume a caller that calls again and
    // changes waiting_.
    ReplyFn reply = std::move(it->second);
    waiting_.erase(it);
    timers_.erase(id);
    reply(frame);
}

bool FakeNativeHost::pushEvent(const std::string& channel, const Value& event) {
    return pushFrame(channel, FrameCodec::encodeEvent(event));
}

bool FakeNativeHost::pushError(const std::string& channel, std::string code,
                               std::optional<std::string> message, Value details) {
    return pushFrame(channel, FrameCodec::encodeError(PlatformException(
                                  std::move(code), std::move(message), std::move(details))));
}

bool FakeNativeHost::endStream(const std::string& channel) {
    return pushFrame(channel, FrameCodec::encodeEndOfStream());
}

bool FakeNativeHost::pushFrame(const std::string& channel, std::string frame) {
    auto it = appHandlers_.find(channel);
    if (it == appHandlers_.end()) return false;
    AppHandler handler = it->second;  // the app may replace its handler while serving
    // The app's reply is discarded; true means only that a handler was called.
    handler(std::move(frame), [](std::string) {});
    return true;
}

QCoro::Task<std::string> FakeNativeHost::sendToApp(std::string channel, std::string frame) {
    auto it = appHandlers_.find(channel);
    if (it == appHandlers_.end()) co_return FrameCodec::encodeNotImplemented();
    AppHandler handler = it->second;
    async::Completer<std::string> done;
    // Obtained before the handler runs, because the handler may reply before it returns.
    auto future = done.future();
    handler(std::move(frame),
            [done](std::string reply) mutable { done.complete(std::move(reply)); });
    co_return co_await future;
}

// Goes through the same codec as a real exchange: the arguments are encoded, and an error reply
// surfaces as an exception from decodeReply.
QCoro::Task<FakeNativeHost::Value> FakeNativeHost::invokeApp(std::string channel,
                                                             std::string method,
                                                             std::optional<Value> args) {
    const std::string frame =
        FrameCodec::encodeCall(channels::MethodCall{std::move(method), std::move(args)});
    auto sending = sendToApp(std::move(channel), frame);
    const std::string reply = co_await sending;
    co_return FrameCodec::decodeReply(reply);
}

QCoro::Task<std::string> FakeNativeHost::send(std::string channel, std::string frame) {
    // An oversized frame is refused before receive(), so it does not appear in the call log.
    if (frame.size() > channels::kMaxFrameBytes) throw PlatformException(channels::kFrameTooLarge);
    async::Completer<std::string> done;
    auto future = done.future();
    receive(std::move(channel), std::move(frame),
            [done](std::string reply) mutable { done.complete(std::move(reply)); });
    // Nothing of the host is touched after the wait: it may be gone by then.
    std::string reply = co_await future;
    if (reply.size() > channels::kMaxFrameBytes) throw PlatformException(channels::kFrameTooLarge);
    co_return reply;
}

void FakeNativeHost::setHandler(const std::string& channel, FrameHandler handler) {
    if (!handler) {
        appHandlers_.erase(channel);
        return;
    }
    // The task returned by runAppHandler is dropped on purpose: a QCoro task starts at once and
    // runs on without its Task object.
    appHandlers_[channel] = [handler = std::move(handler)](std::string frame, ReplyFn reply) {
        runAppHandler(handler, std::move(frame), std::move(reply));
    };
}

void FakeNativeHost::abiSend(void* hostContext, const char* channel, const char* frame,
                             size_t length, ZorvReplyFn reply, void* replyContext) {
    static_cast<FakeNativeHost*>(hostContext)
        ->receive(channel, std::string(frame, length), [reply, replyContext](std::string answer) {
            // The pointer is valid only during this call; a receiver that needs the bytes later
            // has to copy them.
            reply(replyContext, answer.data(), answer.size());
        });
}

void FakeNativeHost::abiSetHandler(void* hostContext, const char* channel,
                                   ZorvFrameHandlerFn handler, void* handlerContext) {
    auto* host = static_cast<FakeNativeHost*>(hostContext);
    if (handler == nullptr) {
        host->appHandlers_.erase(channel);
        return;
    }
    // handlerContext is kept as a raw pointer, so it must stay valid until the handler is replaced
    // or removed.
    host->appHandlers_[channel] = [handler, handlerContext](std::string frame, ReplyFn reply) {
        // The frame pointer is valid only during the call. The AbiReply passes to the handler,
        // which gives it back by calling abiReplyThunk.
        handler(handlerContext, frame.data(), frame.size(), &abiReplyThunk,
                new AbiReply{std::move(reply)});
    };
}

}  // namespace zorv::testing
