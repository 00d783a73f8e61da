/*
 * Checks how call, event, reply and failure frames are turned into JSON text and back. Small
 * readers decode a frame and flatten the outcome, success or failure code, into one string, so
 * that the tests can be tables of frame and expected text. The last tests cover the size bound in
 * both directions and the printed form of a platform exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "platform/channels/frame_codec.h"
#include "platform/json/json_write.h"

namespace zorv::channels {
namespace {

std::string text(const Value& value) {
    return json::writeCompact(value);
}

struct CallCase {
    const char* frame;
    const char* expected;  // "<method>" / "<method>(<args>)" or "error:<code>"
};

// Arguments appear in parentheses only when the frame had an "args" key, so a missing key
// ("listen") and an explicit null ("listen(null)") stay apart.
std::string readCall(const char* frame) {
    try {
        const MethodCall call = FrameCodec::decodeCall(frame);
        return call.arguments ? call.method + "(" + text(*call.arguments) + ")" : call.method;
    } catch (const PlatformException& error) {
        return "error:" + error.code();
    }
}

TEST(FrameCodec, ReadsCallFramesOfTheOneForm) {
    const CallCase cases[] = {
        {R"({"method":"getStatus"})", "getStatus"},
        {R"({"method":"disconnect","args":{}})", "disconnect({})"},
        {R"({"method":"listen","args":null})", "listen(null)"},
        {R"({"args":[1,2.0],"method":"pingRoutes"})", "pingRoutes([1,2.0])"},
        {R"({"method":""})", "error:channel_malformed_frame"},
        {R"({"method":5})", "error:channel_malformed_frame"},
        {R"({"args":1})", "error:channel_malformed_frame"},
        {R"({"method":"a","argz":1})", "error:channel_malformed_frame"},
        {R"(["method","a"])", "error:channel_malformed_frame"},
        {R"({"method":"a"} trailing)", "error:channel_malformed_frame"},
    };
    for (const auto& c : cases) EXPECT_EQ(readCall(c.frame), c.expected) << c.frame;
}

TEST(FrameCodec, WrittenCallsReadBackUnchanged) {
    // The integer 443 and the double 443.0 are both present because the comparison is on text: a
    // codec that merged the two kinds would write one of them differently.
    const MethodCall calls[] = {
        {"getStatus", std::nullopt},
        {"disconnect", Value::object()},
        {"pingNode", Value::object({{"host", "ʎ.example"}, {"port", 443}, {"weight", 443.0}})},
    };
    for (const auto& call : calls) {
        const MethodCall back = FrameCodec::decodeCall(FrameCodec::encodeCall(call));
        EXPECT_EQ(back.method, call.method);
        // Must stop the test on a mismatch, since the optional is dereferenced next.
        ASSERT_EQ(back.arguments.has_value(), call.arguments.has_value());
        if (call.arguments) {
            EXPECT_EQ(text(*back.arguments), text(*call.arguments));
        }
    }
}

// Uses two prefixes for two kinds of trouble: "error:" is an error the native side sent in a
// well-formed frame, while "failure:" means the frame itself could not be decoded.
std::string readEvent(const char* frame) {
    try {
        const EventFrame event = FrameCodec::decodeEvent(frame);
        switch (event.kind) {
            case EventFrame::Kind::event:
                return "event:" + text(event.event);
            case EventFrame::Kind::error:
                return "error:" + event.error->code() + "|" +
                       event.error->message().value_or("<none>");
            case EventFrame::Kind::endOfStream:
                return "end";
        }
    } catch (const PlatformException& error) {
        return "failure:" + error.code();
    }
    return "unreachable";
}

TEST(FrameCodec, ReadsEventFrames) {
    // A frame must hold exactly one of the known keys, and endOfStream counts only when it is
    // true. A missing message and a null one read the same.
    const CallCase cases[] = {
        {R"({"event":{"state":"connecting"}})", R"(event:{"state":"connecting"})"},
        {R"({"event":null})", "event:null"},
        {R"({"error":{"code":"x","message":null,"details":null}})", "error:x|<none>"},
        {R"({"error":{"code":"x","message":"m"}})", "error:x|m"},
        {R"({"endOfStream":true})", "end"},
        {R"({"endOfStream":false})", "failure:channel_malformed_frame"},
        {R"({"event":1,"endOfStream":true})", "failure:channel_malformed_frame"},
        {R"({"ok":1})", "failure:channel_malformed_frame"},
        {R"({})", "failure:channel_malformed_frame"},
        {R"(null)", "failure:channel_malformed_frame"},
    };
    for (const auto& c : cases) EXPECT_EQ(readEvent(c.frame), c.expected) << c.frame;
}

TEST(FrameCodec, HandlerFailuresBecomeReplyFrames) {
    struct Case {
        std::exception_ptr failure;
        const char* frame;
    };
    // Only coded failures keep their code. The text of any other exception is dropped, so "free
    // text" never reaches the frame and unknown_error takes its place.
    const Case cases[] = {
        {std::make_exception_ptr(PlatformException("c", "m", Value::object({{"k", 1.5}}))),
         R"({"error":{"code":"c","message":"m","details":{"k":1.5}}})"},
        {std::make_exception_ptr(PlatformException("c")),
         R"({"error":{"code":"c","message":null,"details":null}})"},
        // Details JSON cannot carry: the code survives, the rest does not.
        {std::make_exception_ptr(PlatformException("c", "m", Value(std::nan("")))),
         R"({"error":{"code":"channel_invalid_value","message":null,"details":null}})"},
        {std::make_exception_ptr(MissingPluginException()), R"({"notImplemented":true})"},
        {std::make_exception_ptr(CodedError("app_code")),
         R"({"error":{"code":"app_code","message":null,"details":null}})"},
        {std::make_exception_ptr(std::logic_error("free text")),
         R"({"error":{"code":"unknown_error","message":null,"details":null}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(FrameCodec::encodeFailure(c.failure), c.frame);
}

// Returns "none" when the action succeeds. Exceptions of other types pass through and fail the
// test.
std::string failureCode(const std::function<void()>& action) {
    try {
        action();
        return "none";
    } catch (const PlatformException& error) {
        return error.code();
    }
}

TEST(FrameCodec, FramesAreBoundedBothWays) {
    // Writing: a call whose frame would pass the bound is refused.
    const Value huge = std::string(kMaxFrameBytes, 'a');
    EXPECT_EQ(failureCode([&] { FrameCodec::encodeCall({"big", huge}); }), kFrameTooLarge);
    // Reading: a frame of exactly the bound is read, one byte more is refused.
    const std::string head = R"({"ok":)";
    // The head takes 6 bytes and the closing "1}" takes 2, so the padding fills the rest exactly.
    // Spaces are valid between JSON tokens, which lets the frame grow without changing its value.
    const std::string padding(kMaxFrameBytes - head.size() - 2, ' ');
    const std::string fits = head + padding + "1}";
    ASSERT_EQ(fits.size(), kMaxFrameBytes);
    EXPECT_EQ(FrameCodec::decodeReply(fits), 1);
    EXPECT_EQ(failureCode([&] { FrameCodec::decodeReply(head + padding + " 1}"); }),
              kFrameTooLarge);
    // This text has the shape of a reply, not of a call or an event. Getting the size code instead
    // of the malformed one shows that the length is checked before the content.
    EXPECT_EQ(failureCode([&] { FrameCodec::decodeCall(head + padding + "  1}"); }),
              kFrameTooLarge);
    EXPECT_EQ(failureCode([&] { FrameCodec::decodeEvent(head + padding + "   1}"); }),
              kFrameTooLarge);
}

TEST(PlatformException, TextFormNamesCodeMessageAndDetails) {
    // An absent message and absent details are both printed as null, so the form always has three
    // parts.
    EXPECT_EQ(PlatformException("c").textForm(), "PlatformException(c, null, null)");
    EXPECT_EQ(PlatformException("c", "m", Value::object({{"a", 1}})).textForm(),
              R"(PlatformException(c, m, {"a":1}))");
}

}  // namespace
}  // namespace zorv::channels
