/*
 * Drives the router through its C messenger as the app would, with literal JSON frames, and
 * compares the replies as exact text. Most cases go through call(), which sends one frame, pumps
 * the Qt event loop until a reply lands in a ReplyLog and then checks that it stays the only one.
 * Replies are expected from the event loop and not from inside send, so a test that does not pump
 * sees nothing. The tables cover refused frames, frames that reach a handler, and the ways a
 * handler can answer. The last two tests cover an answer given later and the opposite direction,
 * from host to app.
 */
#include "host/native_channel_router.h"

#include "platform/channels/frame_codec.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace zorv::host {
namespace {

using Json = channels::Value;

// An upper bound for a reply that never comes; the wait loops stop as soon as the first frame is
// there.
constexpr int kReplyWaitMs = 10000;
const std::string kBridge = "com.velmarshnetworks.app/vpn_bridge";

// The app's side of one call: collects reply frames delivered through the C reply function.
struct ReplyLog {
    std::vector<std::string> frames;

    // Matches the plain C reply function type, so the log travels as the context pointer and must
    // stay alive until the reply is in. The bytes are copied by length, since the frame belongs to
    // the caller.
    static void record(void* context, const char* frame, size_t length) {
        static_cast<ReplyLog*>(context)->frames.emplace_back(frame, length);
    }
};

// Sends `frame` as the app would and returns the one reply, checking that it was not delivered
// inside the send call and that no second reply follows.
std::string call(const NativeChannelRouter& router, const std::string& channel,
                 const std::string& frame) {
    ReplyLog log;
    const ZorvMessenger* messenger = router.messenger();
    // The channel goes over as a null-terminated name but the frame as pointer and length, which
    // lets the empty frame case through as a real zero-length message.
    messenger->send(messenger->hostContext, channel.c_str(), frame.data(), frame.size(),
                    &ReplyLog::record, &log);
    // A reply from inside send would run app code while the app is still making the call, so the
    // log must still be empty here.
    EXPECT_TRUE(log.frames.empty()) << "reply delivered inside send";
    QDeadlineTimer deadline(kReplyWaitMs);
    // Each pass handles events for at most 20 ms, then looks at the log and the deadline again.
    while (log.frames.empty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // One more pass after the first reply gives a wrongly sent second one the chance to arrive
    // before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(log.frames.size(), 1U);
    // The placeholder avoids front() on an empty vector after a timeout, so the caller's
    // comparison fails with readable text.
    return log.frames.empty() ? std::string("<no reply>") : log.frames.front();
}

// Builds an array nested depth levels deep: nested(2) is "[[]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kNotImplemented = R"({"notImplemented":true})";
const std::string kBadFrame =
    R"({"error":{"code":"channel_malformed_frame","message":null,"details":null}})";

struct UnservedCase {
    const char* name;
    std::string channel;
    std::string frame;
    std::string reply;
};

void PrintTo(const UnservedCase& c, std::ostream* os) {
    *os << c.name;
}

class UnservedFrames : public ::testing::TestWithParam<UnservedCase> {};

// Registers one real handler named "served", so frames that carry this name but are malformed, or
// sent on another channel, prove that the router refuses them before any handler runs.
TEST_P(UnservedFrames, AnswerWithoutReachingAnyHandler) {
    NativeChannelRouter router;
    bool handlerRan = false;
    router.handle(kBridge, "served", [&handlerRan](MethodCall, MethodReply reply) {
        handlerRan = true;
        reply.success();
    });
    EXPECT_EQ(call(router, GetParam().channel, GetParam().frame), GetParam().reply);
    EXPECT_FALSE(handlerRan);
}

// The frame object is itself one level, so in too_deep the kMaxFrameDepth nested arrays make one
// level too many. In too_large the text alone has kMaxFrameBytes characters, so the frame around
// it passes the limit, and that has its own code instead of the malformed one.
INSTANTIATE_TEST_SUITE_P(
    Router, UnservedFrames,
    ::testing::Values(
        UnservedCase{"unknown_method", kBridge, R"({"method":"getStatus"})", kNotImplemented},
        UnservedCase{"unknown_method_with_args", kBridge,
                     R"({"method":"connect","args":{"configJson":"{}"}})", kNotImplemented},
        UnservedCase{"served_method_on_other_channel", "com.velmarshnetworks/diagnostics",
                     R"({"method":"served"})", kNotImplemented},
        UnservedCase{"event_channel_listen", "com.velmarshnetworks.app/vpn_bridge_events",
                     R"({"method":"listen"})", kNotImplemented},
        UnservedCase{"not_json", kBridge, "served", kBadFrame},
        UnservedCase{"empty", kBridge, "", kBadFrame},
        UnservedCase{"truncated", kBridge, R"({"method":"served")", kBadFrame},
        UnservedCase{"not_an_object", kBridge, R"(["served"])", kBadFrame},
        UnservedCase{"method_not_text", kBridge, R"({"method":7})", kBadFrame},
        UnservedCase{"no_method", kBridge, R"({"args":{}})", kBadFrame},
        UnservedCase{"empty_method", kBridge, R"({"method":""})", kBadFrame},
        UnservedCase{"unknown_key", kBridge, R"({"method":"served","id":1})", kBadFrame},
        UnservedCase{"too_deep", kBridge,
                     R"({"method":"served","args":)" + nested(channels::kMaxFrameDepth) + "}",
                     kBadFrame},
        UnservedCase{
            "too_large", kBridge,
            R"({"method":"served","args":")" + std::string(channels::kMaxFrameBytes, 'a') + "\"}",
            R"({"error":{"code":"channel_frame_too_large","message":null,"details":null}})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ServedCase {
    const char* name;
    std::string frame;
    // Empty when the frame has no args key at all; a null argument is the text "null", which the
    // handler must be able to tell apart.
    std::optional<std::string> args;  // the argument as the handler sees it, written back as text
};

void PrintTo(const ServedCase& c, std::ostream* os) {
    *os << c.name;
}

class ServedFrames : public ::testing::TestWithParam<ServedCase> {};

TEST_P(ServedFrames, HandlerGetsMethodAndArgumentExactly) {
    NativeChannelRouter router;
    std::vector<MethodCall> calls;
    router.handle(kBridge, "connect", [&calls](MethodCall call, MethodReply reply) {
        calls.push_back(call);
        // Sends the argument straight back, so one call checks both the decoding of the frame and
        // the encoding of the reply.
        reply.success(call.args.value_or("no argument"));
    });
    const std::string reply = call(router, kBridge, GetParam().frame);
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].channel, kBridge);
    EXPECT_EQ(calls[0].method, "connect");
    EXPECT_EQ(calls[0].args.has_value(), GetParam().args.has_value());
    // The presence check above does not stop the test when it fails, so both sides are tested
    // before either is dereferenced.
    if (calls[0].args && GetParam().args) {
        EXPECT_EQ(calls[0].args->dump(), *GetParam().args);
        EXPECT_EQ(reply, R"({"ok":)" + *GetParam().args + "}");
    } else {
        EXPECT_EQ(reply, R"({"ok":"no argument"})");
    }
}

// The mixed case holds 9007199254740993, which is 2^53 + 1 and would be rounded if it passed
// through a double. The small number comes back as -1.5e-07 for -1.5e-7: the value is kept, its
// spelling is not. In deepest_allowed, kMaxFrameDepth - 1 arrays plus the frame object reach the
// limit exactly.
INSTANTIATE_TEST_SUITE_P(
    Router, ServedFrames,
    ::testing::Values(
        ServedCase{"no_argument", R"({"method":"connect"})", std::nullopt},
        ServedCase{"empty_map", R"({"method":"connect","args":{}})", "{}"},
        ServedCase{"null_argument", R"({"method":"connect","args":null})", "null"},
        ServedCase{"args_before_method", R"({"args":[1],"method":"connect"})", "[1]"},
        ServedCase{
            "order_and_number_kinds",
            R"({"method":"connect","args":{"serverName":"Tōkyō 1","port":443,"ratio":443.0,"big":9007199254740993,"a":[true,null,-1.5e-7]}})",
            R"({"serverName":"Tōkyō 1","port":443,"ratio":443.0,"big":9007199254740993,"a":[true,null,-1.5e-07]})"},
        ServedCase{"deepest_allowed",
                   R"({"method":"connect","args":)" + nested(channels::kMaxFrameDepth - 1) + "}",
                   nested(channels::kMaxFrameDepth - 1)}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
    const char* name;
    NativeChannelRouter::MethodHandler handler;
    std::string reply;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Runs the handler of the case under one fixed method; call() also checks that exactly one frame
// comes out, however often the handler answers.
TEST_P(HandlerAnswers, ReachTheAppAsOneFrame) {
    NativeChannelRouter router;
    router.handle(kBridge, "m", GetParam().handler);
    EXPECT_EQ(call(router, kBridge, R"({"method":"m"})"), GetParam().reply);
}

// A reply object that is let go without an answer still produces a frame, host_reply_dropped, so
// the app is not left waiting. A handler that throws ends the same way, and its text "boom" does
// not appear in the reply.
INSTANTIATE_TEST_SUITE_P(
    Router, HandlerAnswers,
    ::testing::Values(
        AnswerCase{"ok_value",
                   [](MethodCall, MethodReply r) {
                       r.success(Json{{"txBytes", 10}, {"rxBytes", 0}});
                   },
                   R"({"ok":{"txBytes":10,"rxBytes":0}})"},
        AnswerCase{"ok_nothing", [](MethodCall, MethodReply r) { r.success(); }, R"({"ok":null})"},
        AnswerCase{
            "error_full",
            [](MethodCall, MethodReply r) {
                r.error("mac_proxy_cleanup_failed", "cleanup failed", Json{{"n", 2}});
            },
            R"({"error":{"code":"mac_proxy_cleanup_failed","message":"cleanup failed","details":{"n":2}}})"},
        AnswerCase{"error_code_only", [](MethodCall, MethodReply r) { r.error("tun_unsupported"); },
                   R"({"error":{"code":"tun_unsupported","message":null,"details":null}})"},
        AnswerCase{"not_implemented", [](MethodCall, MethodReply r) { r.notImplemented(); },
                   kNotImplemented},
        AnswerCase{"first_answer_wins",
                   [](MethodCall, MethodReply r) {
                       // The first answer settles the call; the error and the notImplemented after
                       // it must leave no frame behind.
                       r.success(true);
                       r.error("late");
                       r.notImplemented();
                   },
                   R"({"ok":true})"},
        AnswerCase{"caught_failure",
                   [](MethodCall, MethodReply r) {
                       // The code carried by the CodedError becomes the error code of the reply,
                       // with message and details null.
                       r.fail(std::make_exception_ptr(CodedError("tun_unsupported")));
                   },
                   R"({"error":{"code":"tun_unsupported","message":null,"details":null}})"},
        AnswerCase{"unwritable_value", [](MethodCall, MethodReply r) { r.success(std::nan("")); },
                   R"({"error":{"code":"channel_invalid_value","message":null,"details":null}})"},
        AnswerCase{"dropped", [](MethodCall, MethodReply) {},
                   R"({"error":{"code":"host_reply_dropped","message":null,"details":null}})"},
        AnswerCase{"handler_threw",
                   [](MethodCall, MethodReply) { throw std::runtime_error("boom"); },
                   R"({"error":{"code":"host_reply_dropped","message":null,"details":null}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Router, HandlerMayAnswerLaterAndLastRegistrationServes) {
    NativeChannelRouter router;
    // Registered only to be replaced: if this handler still ran, the reply would be false instead
    // of true.
    router.handle(kBridge, "prepare", [](MethodCall, MethodReply r) { r.success(false); });
    // Keeps the reply alive after the handler returns; without it the reply would be destroyed
    // there and answered as dropped.
    std::optional<MethodReply> held;
    router.handle(kBridge, "prepare",
                  [&held](MethodCall, MethodReply r) { held.emplace(std::move(r)); });

    // Sent by hand because call() waits for a reply, and here none may come until the test answers
    // through held.
    ReplyLog log;
    const std::string frame = R"({"method":"prepare","args":{"prompt":{}}})";
    const ZorvMessenger* messenger = router.messenger();
    messenger->send(messenger->hostContext, kBridge.c_str(), frame.data(), frame.size(),
                    &ReplyLog::record, &log);
    // Lets the handler run if the router delivers the frame through the event loop, so that held
    // is filled before the check.
    QCoreApplication::processEvents();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(log.frames.empty());

    held->success(true);
    QDeadlineTimer deadline(kReplyWaitMs);
    while (log.frames.empty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Destroying a reply that was already answered must not add a host_reply_dropped frame, so the
    // log is compared only after another pass of the loop.
    held.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(log.frames, std::vector<std::string>{R"({"ok":true})"});
}

// The app's handler for frames the host sends: records them and answers with a fixed frame.
struct AppSide {
    std::vector<std::string> received;
    std::string answer = R"({"ok":"seen"})";

    // Answers before it returns, so the sender's callback has already run when sendToApp comes
    // back.
    static void serve(void* context, const char* frame, size_t length, ZorvReplyFn reply,
                      void* replyContext) {
        auto* self = static_cast<AppSide*>(context);
        self->received.emplace_back(frame, length);
        reply(replyContext, self->answer.data(), self->answer.size());
    }
};

// Covers the three states of a channel: no handler yet, handler set, handler removed. The event
// frame must arrive byte for byte, including the 2080.0, because the router passes it on without
// rewriting it.
TEST(Router, DeliversHostFramesToTheAppHandlerUntilRemoved) {
    NativeChannelRouter router;
    const ZorvMessenger* messenger = router.messenger();
    const std::string events = "com.velmarshnetworks.app/vpn_bridge_events";
    const std::string event = R"({"event":{"state":"connected","port":2080.0}})";

    std::vector<std::string> answers;
    // With no app handler the send is refused with false and the callback stays unused, which the
    // final count of one answer confirms.
    EXPECT_FALSE(router.sendToApp(events, event,
                                  [&answers](std::string_view f) { answers.emplace_back(f); }));

    AppSide app;
    messenger->setHandler(messenger->hostContext, events.c_str(), &AppSide::serve, &app);
    EXPECT_TRUE(router.appHandles(events));
    EXPECT_FALSE(router.appHandles(kBridge));
    EXPECT_TRUE(router.sendToApp(events, event,
                                 [&answers](std::string_view f) { answers.emplace_back(f); }));
    EXPECT_EQ(app.received, std::vector<std::string>{event});
    EXPECT_EQ(answers, std::vector<std::string>{app.answer});

    // A null function is how the app takes its handler away through the C interface.
    messenger->setHandler(messenger->hostContext, events.c_str(), nullptr, nullptr);
    EXPECT_FALSE(router.appHandles(events));
    EXPECT_FALSE(router.sendToApp(events, event,
                                  [&answers](std::string_view f) { answers.emplace_back(f); }));
    // Still one frame and one answer, both from the send made while the handler was set.
    EXPECT_EQ(app.received.size(), 1U);
    EXPECT_EQ(answers.size(), 1U);
}

}  // namespace
}  // namespace zorv::host
