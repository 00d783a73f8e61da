#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/async/sleep.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/frame_codec.h"
#include "platform/channels/method_channel.h"
#include "tests/platform/channels/channel_test_support.h"

namespace zorv::channels::test {
namespace {

constexpr const char* kChannel = "com.velmarshnetworks.app/vpn_bridge";

// Runs each test once per Path value, holding every road to the same expectations. The host and
// clock used in the tests come from the base fixture.
class MethodChannelTest : public ChannelPathTest {
protected:
    MethodChannel channel(const std::string& name = kChannel) {
        // The default road uses the constructor's default messenger, as feature code does.
        return GetParam() == Path::defaultMessenger ? MethodChannel(name)
                                                    : MethodChannel(name, messenger());
    }
};

struct ArgumentCase {
    const char* label;
    // No value and a null value differ: nullopt leaves the "args" key out of the frame, while
    // Value() sends "args":null.
    std::optional<Value> args;
    const char* frame;  // exactly what the host receives
};

TEST_P(MethodChannelTest, ArgumentsCrossUnchangedBothWays) {
    // The pairs sit close on purpose: 443 against 443.0, an empty map against an empty list, and
    // both ends of the int64 range, which a detour through double would round. The NUL string
    // gives its length of 3, since a plain literal would end at "a". In nested_order "z" stays
    // ahead of "a", so keys keep insertion order and are not sorted.
    const ArgumentCase cases[] = {
        {"no_argument", std::nullopt, R"({"method":"echo"})"},
        {"null", Value(), R"({"method":"echo","args":null})"},
        {"empty_map", Value::object(), R"({"method":"echo","args":{}})"},
        {"empty_list", Value::array(), R"({"method":"echo","args":[]})"},
        {"integer", Value(443), R"({"method":"echo","args":443})"},
        {"decimal", Value(443.0), R"({"method":"echo","args":443.0})"},
        {"int64_max", Value(std::numeric_limits<std::int64_t>::max()),
         R"({"method":"echo","args":9223372036854775807})"},
        {"int64_min", Value(std::numeric_limits<std::int64_t>::min()),
         R"({"method":"echo","args":-9223372036854775808})"},
        {"unicode_and_nul", Value::object({{"ключ", "值 😀"}, {"nul", std::string("a\0b", 3)}}),
         R"({"method":"echo","args":{"ключ":"值 😀","nul":"a\u0000b"}})"},
        {"nested_order",
         Value::object({{"z", 1}, {"a", Value::object({{"y", Value::array({1, 2.5, false})}})}}),
         R"({"method":"echo","args":{"z":1,"a":{"y":[1,2.5,false]}}})"},
    };
    // The host answers with what it received: [] for no argument, [argument] otherwise.
    host.on(kChannel, "echo", [](const FakeNativeHost::Call& call) {
        return FakeNativeHost::Reply::value(call.args ? Value::array({*call.args})
                                                      : Value::array());
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Value result = async::runTask(
            c.args ? channel().invoke("echo", *c.args) : channel().invoke("echo"), kTaskLimit);
        // Each case runs to completion before the next starts, so the last recorded call is the
        // one just made.
        const auto& call = host.calls().back();
        EXPECT_EQ(call.frame, c.frame);
        ASSERT_EQ(call.args.has_value(), c.args.has_value());
        // Must stop the test on a mismatch, because result[0] is read below.
        ASSERT_EQ(result.size(), c.args ? 1u : 0u);
        if (c.args) {
            EXPECT_EQ(text(*call.args), text(*c.args));
            EXPECT_EQ(text(result[0]), text(*c.args));
            // Whole doubles are the risky case: 443.0 must not come back as the integer 443, nor
            // 443 as a double.
            EXPECT_EQ(result[0].is_number_float(), c.args->is_number_float());
        }
    }
}

struct ReplyCase {
    const char* label;
    std::optional<FakeNativeHost::Reply> reply;  // empty: the method is not scripted
    std::string expected;
};

// Like outcomeOf, but for calls that may return no value. A missing handler gives "absent", while
// a handler that answered null gives "ok:null". Exceptions other than CodedError are not caught
// and fail the test.
std::string optionalOutcomeOf(QCoro::Task<std::optional<Value>> task) {
    try {
        const std::optional<Value> reply = async::runTask(std::move(task), kTaskLimit);
        return reply ? "ok:" + text(*reply) : "absent";
    } catch (const CodedError&) {
        return describe(std::current_exception());
    }
}

TEST_P(MethodChannelTest, RepliesBecomeResultsOrFailures) {
    // Every unreadable reply ends in this one error, whichever rule it broke.
    const std::string malformed = "error:channel_malformed_frame|<none>|null";
    using Reply = FakeNativeHost::Reply;
    // The raw cases spell out the reply format. A reply is a map with exactly one key: "ok",
    // "error", or "notImplemented" set to true. An error needs a non-empty string as its code, may
    // leave out the message, and may not carry unknown keys such as "msg". The too_deep case is
    // well-formed JSON, but its 100 nested lists exceed the accepted depth, so it counts as
    // malformed too.
    const ReplyCase cases[] = {
        {"null_result", Reply::value(nullptr), "ok:null"},
        {"decimal_result", Reply::value(443.0), "ok:443.0"},
        {"map_result_keeps_order",
         Reply::value(Value::object({{"state", "connected"}, {"cleanupFailures", 2}})),
         R"(ok:{"state":"connected","cleanupFailures":2})"},
        {"error_code_only", Reply::error("mac_proxy_cleanup_failed"),
         "error:mac_proxy_cleanup_failed|<none>|null"},
        {"error_with_message_and_details",
         Reply::error("invalid_start_receipt", "Native did not acknowledge ü",
                      Value::object({{"retry", true}, {"after", 1.5}})),
         R"(error:invalid_start_receipt|Native did not acknowledge ü|{"retry":true,"after":1.5})"},
        {"not_implemented", Reply::notImplemented(), "not_implemented"},
        {"unscripted_method", std::nullopt, "not_implemented"},
        {"raw_error_without_message_key", Reply::raw(R"({"error":{"code":"x"}})"),
         "error:x|<none>|null"},
        {"not_json", Reply::raw("not json"), malformed},
        {"empty_frame", Reply::raw(""), malformed},
        {"list_frame", Reply::raw("[1]"), malformed},
        {"two_keys", Reply::raw(R"({"ok":1,"extra":2})"), malformed},
        {"unknown_key", Reply::raw(R"({"result":1})"), malformed},
        {"not_implemented_false", Reply::raw(R"({"notImplemented":false})"), malformed},
        {"error_without_code", Reply::raw(R"({"error":{"message":"m"}})"), malformed},
        {"error_with_empty_code", Reply::raw(R"({"error":{"code":""}})"), malformed},
        {"error_with_number_code", Reply::raw(R"({"error":{"code":5}})"), malformed},
        {"error_with_number_message", Reply::raw(R"({"error":{"code":"x","message":5}})"),
         malformed},
        {"error_with_unknown_key", Reply::raw(R"({"error":{"code":"x","msg":"m"}})"), malformed},
        {"error_not_a_map", Reply::raw(R"({"error":"x"})"), malformed},
        {"too_deep", Reply::raw(R"({"ok":)" + std::string(100, '[') + std::string(100, ']') + "}"),
         malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A method name per case keeps an earlier script from answering a later case, and leaves
        // unscripted_method truly without a script.
        const std::string method = std::string("m_") + c.label;
        if (c.reply) host.on(kChannel, method, *c.reply);
        EXPECT_EQ(outcomeOf(channel().invoke(method, Value::object())), c.expected);
        // The optional form: the same outcomes, but no handler is no value, not a failure.
        EXPECT_EQ(optionalOutcomeOf(channel().invokeIfImplemented(method, Value::object())),
                  c.expected == "not_implemented" ? "absent" : c.expected);
    }
}

TEST_P(MethodChannelTest, ArgumentsJsonCannotCarryAreNeverSent) {
    // JSON has no NaN, and a serializer that wrote null in its place would hand the host a
    // different argument without notice, so the call has to fail instead.
    EXPECT_EQ(outcomeOf(channel().invoke("nan", Value::object({{"rate", std::nan("")}}))),
              "error:channel_invalid_value|<none>|null");
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the
    // string is not valid UTF-8.
    EXPECT_EQ(outcomeOf(channel().invoke("utf8", Value(std::string("\xc3\x28")))),
              "error:channel_invalid_value|<none>|null");
    // Both failures must arise while the frame is being built, before the host is called.
    EXPECT_TRUE(host.calls().empty());
}

TEST_P(MethodChannelTest, DelayedRepliesReachTheirOwnCalls) {
    host.on(kChannel, "slow", FakeNativeHost::Reply::value("slow").after(10s));
    host.on(kChannel, "fast", FakeNativeHost::Reply::value("fast").after(1s));
    // The slow call goes out first and is answered last, so replies matched by sending order would
    // be swapped.
    auto slow = start(channel().invoke("slow"));
    auto fast = start(channel().invoke("fast"));
    EXPECT_FALSE(slow.isCompleted());
    EXPECT_FALSE(fast.isCompleted());
    clock.advance(1s);
    ASSERT_TRUE(fast.isCompleted());
    EXPECT_EQ(fast.get(), "fast");
    EXPECT_FALSE(slow.isCompleted());
    // Completes the slow call's 10 seconds, as 1 second has already passed.
    clock.advance(9s);
    ASSERT_TRUE(slow.isCompleted());
    EXPECT_EQ(slow.get(), "slow");
}

TEST_P(MethodChannelTest, AbandonedWaitDropsTheLateReply) {
    // The channel sets no limit of its own; the caller bounds the wait and may give up.
    host.on(kChannel, "recordEvents", FakeNativeHost::Reply::never());
    auto bounded =
        start(async::withTimeout(clock, 60s, channel().invoke("recordEvents", Value::object())));
    // One second short of the 60-second limit the call must still be waiting; the next second ends
    // it.
    clock.advance(59s);
    EXPECT_FALSE(bounded.isCompleted());
    clock.advance(1s);
    ASSERT_TRUE(bounded.isCompleted());
    EXPECT_EQ(errorCode(bounded.error()), "timeout");
    // The native side answers late: nobody waits any more, nothing breaks.
    ASSERT_EQ(host.waitingCalls(), 1u);
    host.answerWaiting(FakeNativeHost::Reply::value(true));
    EXPECT_EQ(host.waitingCalls(), 0u);
    // A call left unanswered when the host goes away is answered by the host's teardown.
    auto orphan = start(channel().invoke("recordEvents"));
    EXPECT_FALSE(orphan.isCompleted());
}

// The app's handler for calls from the native side.
QCoro::Task<Value> appHandler(async::Clock* clock, MethodCall call) {
    if (call.method == "echo") co_return call.arguments ? *call.arguments : Value("<absent>");
    if (call.method == "platformError")
        throw PlatformException("app_code", "app message", Value::object({{"k", 1}}));
    if (call.method == "notImplemented") throw MissingPluginException();
    if (call.method == "codedError") throw CodedError("app_failure");
    // This exception carries no code, so the native side gets "unknown_error" and none of the
    // text.
    if (call.method == "freeTextError") throw std::runtime_error("free text that must not cross");
    // The handler itself succeeds; the failure comes when its result has to be encoded as JSON.
    if (call.method == "notFinite") co_return Value(std::numeric_limits<double>::infinity());
    if (call.method == "later") {
        co_await async::sleep(*clock, 5s);
        co_return "first handler";
    }
    // Other methods, such as "openList" in the table, answer null, which counts as a result and
    // not as a missing handler.
    co_return Value();
}

struct NativeCallCase {
    const char* method;
    std::optional<Value> args;
    const char* expected;
};

TEST_P(MethodChannelTest, CallsFromTheNativeSideReachTheHandler) {
    // How much of a failure crosses depends on its type: PlatformException keeps code, message and
    // details, this CodedError its code alone, and MissingPluginException turns into
    // "not_implemented".
    const NativeCallCase cases[] = {
        {"echo", std::nullopt, R"(ok:"<absent>")"},
        {"echo", Value::object(), "ok:{}"},
        {"echo", Value(443.0), "ok:443.0"},
        {"echo", Value(std::numeric_limits<std::int64_t>::min()), "ok:-9223372036854775808"},
        {"openList", std::nullopt, "ok:null"},
        {"platformError", std::nullopt, R"(error:app_code|app message|{"k":1})"},
        {"notImplemented", std::nullopt, "not_implemented"},
        {"codedError", std::nullopt, "error:app_failure|<none>|null"},
        {"freeTextError", std::nullopt, "error:unknown_error|<none>|null"},
        {"notFinite", std::nullopt, "error:channel_invalid_value|<none>|null"},
    };
    const std::string name = "com.velmarshnetworks.app/anti_phishing";
    const MethodChannel ch = channel(name);
    async::Clock* clockPtr = &clock;
    ch.setMethodCallHandler(
        [clockPtr](MethodCall call) { return appHandler(clockPtr, std::move(call)); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(outcomeOf(host.invokeApp(name, c.method, c.args)), c.expected);
    }
    // Frames the app cannot read are answered, not dropped.
    auto reply = [&](std::string frame) {
        try {
            FrameCodec::decodeReply(
                async::runTask(host.sendToApp(name, std::move(frame)), kTaskLimit));
            return std::string("ok");
        } catch (const CodedError&) {
            return describe(std::current_exception());
        }
    };
    EXPECT_EQ(reply(R"({"args":1})"), "error:channel_malformed_frame|<none>|null");
    // The padding is legal JSON whitespace and the frame would parse, so its length alone causes
    // the refusal.
    EXPECT_EQ(reply(R"({"method":"echo","args":)" + std::string(kMaxFrameBytes, ' ') + "1}"),
              "error:channel_frame_too_large|<none>|null");

    ch.setMethodCallHandler({});
    EXPECT_FALSE(host.hasAppHandler(name));
    EXPECT_EQ(outcomeOf(host.invokeApp(name, "echo")), "not_implemented");
}

TEST_P(MethodChannelTest, CallInFlightOutlivesItsHandler) {
    const std::string name = "com.velmarshnetworks.app/anti_phishing";
    const MethodChannel ch = channel(name);
    async::Clock* clockPtr = &clock;
    ch.setMethodCallHandler(
        [clockPtr](MethodCall call) { return appHandler(clockPtr, std::move(call)); });
    // Runs up to the 5-second sleep inside appHandler and stays there while the handler changes.
    auto first = start(host.invokeApp(name, "later"));
    // Replaced and then removed while the first call waits.
    ch.setMethodCallHandler([](MethodCall) -> QCoro::Task<Value> { co_return "second handler"; });
    // A call that arrives after the replacement gets the new handler at once, without any clock
    // movement.
    EXPECT_EQ(outcomeOf(host.invokeApp(name, "later")), R"(ok:"second handler")");
    ch.setMethodCallHandler({});
    EXPECT_FALSE(first.isCompleted());
    clock.advance(5s);
    ASSERT_TRUE(first.isCompleted());
    // The first call finishes with the answer of the handler that accepted it, even though that
    // handler has been replaced and removed since.
    EXPECT_EQ(first.get(), "first handler");
}

TEST_P(MethodChannelTest, ChannelsWithoutANativeHandlerAreNotImplemented) {
    // Calls from the native side on a channel where the app installed nothing.
    EXPECT_EQ(outcomeOf(host.invokeApp("com.velmarshnetworks/diagnostics", "anything")),
              "not_implemented");
    // And app calls on a channel the host does not serve.
    EXPECT_EQ(outcomeOf(channel("com.velmarshnetworks/diagnostics").invoke("getState")),
              "not_implemented");
}

// The three roads are named in the test output by pathName, so a failure shows which one broke.
INSTANTIATE_TEST_SUITE_P(Paths, MethodChannelTest,
                         ::testing::Values(Path::direct, Path::hostAbi, Path::defaultMessenger),
                         pathName);

}  // namespace
}  // namespace zorv::channels::test
