#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/host_abi.h"
#include "platform/channels/value.h"

namespace zorv::testing {

// A scriptable native host. The app side reaches it either directly (it is a BinaryMessenger)
// or through its C ABI face (abi(), for a channels::HostMessenger), so the same script serves
// both paths. Per channel and method it answers with a value, an error, not-implemented, a raw
// frame, after a delay on the given clock, or never; unscripted methods are not implemented.
// It logs every call with its exact argument, pushes event frames through the app's handlers
// and calls the app's method handlers. Calls still unanswered when it is destroyed are
// answered with the error "host_closed", so no waiting coroutine or reply context is left.
class FakeNativeHost final : public channels::BinaryMessenger {
public:
    using Value = channels::Value;

    struct Call {
        std::string channel;
        std::string method;
        std::optional<Value> args;  // empty: sent without an argument
        std::string frame;          // the frame as sent
    };

    // The answer to one call.
    struct Reply {
        static Reply value(Value result);
        static Reply error(std::string code, std::optional<std::string> message = std::nullopt,
                           Value details = nullptr);
        static Reply notImplemented();
        static Reply raw(std::string frame);
        static Reply never();
        // The same answer, given `delay` later on the host's clock.
        Reply after(async::Duration delay) const;

        std::optional<std::string> frame;  // empty: never answered
        std::optional<async::Duration> delay;
    };

    explicit FakeNativeHost(async::Clock& clock);
    ~FakeNativeHost() override;
    FakeNativeHost(const FakeNativeHost&) = delete;
    FakeNativeHost& operator=(const FakeNativeHost&) = delete;

    // Scripts `method` on `channel`, replacing an earlier script.
    void on(const std::string& channel, const std::string& method, Reply reply);
    void on(const std::string& channel, const std::string& method,
            std::function<Reply(const Call&)> script);
    // Answers "listen" and "cancel" on an event channel with null.
    void serveEvents(const std::string& channel);

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> callsTo(const std::string& channel) const;
    // Calls not answered yet (never, or delayed and not yet due).
    std::size_t waitingCalls() const { return waiting_.size(); }
    // Answers every waiting call with `reply` now (a late reply).
    void answerWaiting(const Reply& reply);

    // The native side's view of the app: handlers the app installed.
    bool hasAppHandler(const std::string& channel) const {
        return appHandlers_.count(channel) != 0;
    }
    // Event channel frames through the app's handler; false when the app has none installed.
    bool pushEvent(const std::string& channel, const Value& event);
    bool pushError(const std::string& channel, std::string code,
                   std::optional<std::string> message = std::nullopt, Value details = nullptr);
    bool endStream(const std::string& channel);
    bool pushFrame(const std::string& channel, std::string frame);
    // Calls a method of the app's handler and completes with the app's reply frame; a channel
    // without an app handler is answered as not implemented, as a real host does.
    QCoro::Task<std::string> sendToApp(std::string channel, std::string frame);
    // The same, decoded: the result, or PlatformException / MissingPluginException.
    QCoro::Task<Value> invokeApp(std::string channel, std::string method,
                                 std::optional<Value> args = std::nullopt);

    // The C ABI face of this host.
    const ZorvMessenger* abi() const { return &abi_; }

    QCoro::Task<std::string> send(std::string channel, std::string frame) override;
    void setHandler(const std::string& channel, FrameHandler handler) override;

private:
    using ReplyFn = std::function<void(std::string frame)>;
    using AppHandler = std::function<void(std::string frame, ReplyFn reply)>;

    void receive(std::string channel, std::string frame, ReplyFn reply);
    void answer(std::uint64_t id, const std::string& frame);
    static void abiSend(void* hostContext, const char* channel, const char* frame, size_t length,
                        ZorvReplyFn reply, void* replyContext);
    static void abiSetHandler(void* hostContext, const char* channel, ZorvFrameHandlerFn handler,
                              void* handlerContext);

    async::Clock& clock_;
    ZorvMessenger abi_;
    std::map<std::pair<std::string, std::string>, std::function<Reply(const Call&)>> scripts_;
    std::vector<Call> calls_;
    std::map<std::uint64_t, ReplyFn> waiting_;
    std::map<std::uint64_t, async::Timer> timers_;
    std::uint64_t lastId_ = 0;
    std::map<std::string, AppHandler> appHandlers_;
    bool closing_ = false;
};

}  // namespace zorv::testing
