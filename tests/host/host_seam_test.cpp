// The two halves of the host seam together: the app's channels over its HostMessenger, and the
// host's NativeChannelRouter behind the C messenger, each the real implementation.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/native_channel_router.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/channels/frame_codec.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/method_channel.h"

namespace zorv::host {
namespace {

using channels::Value;
using namespace std::chrono_literals;

// Both runTask calls below take this limit, so an answer that never comes cannot hold them up
// without end.
constexpr auto kCallLimit = 10s;
const std::string kBridge = "com.velmarshnetworks.app/vpn_bridge";
const std::string kAntiPhishing = "com.velmarshnetworks.app/anti_phishing";

// What an app-side call ended with, as one comparable line.
QCoro::Task<std::string> callAndDescribe(channels::MethodChannel channel, std::string method,
                                         std::optional<Value> args) {
    try {
        // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
        Value result;
        // An absent argument and an empty map are different calls: invoke without an argument
        // leaves args out, and the cases below expect "no argument" for one and {} for the other.
        if (args) {
            result = co_await channel.invoke(method, *args);
        } else {
            result = co_await channel.invoke(method);
        }
        co_return "ok " + result.dump();
    } catch (const channels::MissingPluginException&) {
        co_return "not_implemented";
    } catch (const channels::PlatformException& error) {
        co_return "error " + error.textForm();
    }
}

struct SeamCase {
    // Serves as the gtest case name as well as the PrintTo text, so it must be unique and hold
    // only letters, digits and underscores.
    const char* name;
    std::string method;
    std::optional<Value> args;
    std::string outcome;
};

void PrintTo(const SeamCase& c, std::ostream* os) {
    *os << c.name;
}

class AppCallsHost : public ::testing::TestWithParam<SeamCase> {};

TEST_P(AppCallsHost, OutcomeMatchesTheHostHandler) {
    NativeChannelRouter router;
    router.handle(kBridge, "getTrafficStats", [](MethodCall, MethodReply r) {
        r.success(Value::parse(R"({"txBytes":10,"rxBytes":0})"));
    });
    // Echoes the argument back, so the outcome shows what survived both directions: 443 and 443.0
    // have to come back as different number kinds, with the keys in the order sent.
    router.handle(kBridge, "connect", [](MethodCall call, MethodReply r) {
        r.success(call.args ? Value{{"echo", *call.args}} : Value("no argument"));
    });
    router.handle(kBridge, "failOpenProxy", [](MethodCall, MethodReply r) {
        // The missing message travels as null and shows up as the word null in the expected
        // PlatformException text.
        r.error("mac_proxy_cleanup_failed", std::nullopt, Value::parse(R"({"step":2})"));
    });
    // The messenger works through the C interface owned by router, so router is declared first and
    // destroyed last.
    channels::HostMessenger app(router.messenger());

    const SeamCase& c = GetParam();
    // callAndDescribe takes its parameters by value, which keeps the temporary channel and the
    // copied arguments alive in the coroutine frame while it is suspended.
    const std::string outcome = async::runTask(
        callAndDescribe(channels::MethodChannel(kBridge, app), c.method, c.args), kCallLimit);
    EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Seam, AppCallsHost,
    ::testing::Values(
        SeamCase{"unserved_method", "getStatus", std::nullopt, "not_implemented"},
        SeamCase{"value_reply", "getTrafficStats", std::nullopt,
                 R"(ok {"txBytes":10,"rxBytes":0})"},
        SeamCase{"no_argument_stays_absent", "connect", std::nullopt, R"(ok "no argument")"},
        SeamCase{"empty_map_stays_a_map", "connect", Value::object(), R"(ok {"echo":{}})"},
        SeamCase{"order_and_number_kinds", "connect",
                 Value::parse(R"({"serverName":"a","port":443,"ratio":443.0})"),
                 R"(ok {"echo":{"serverName":"a","port":443,"ratio":443.0}})"},
        SeamCase{"error_reply", "failOpenProxy", Value::object(),
                 R"(error PlatformException(mac_proxy_cleanup_failed, null, {"step":2}))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the method and argument it was given, so the final reply proves that both reached the
// app side. A call without an argument would give "none".
QCoro::Task<Value> serveOpenList(channels::MethodCall call) {
    co_return Value{{"opened", call.method}, {"args", call.arguments.value_or("none")}};
}

TEST(Seam, HostCallsTheAppHandler) {
    NativeChannelRouter router;
    channels::HostMessenger app(router.messenger());
    // The channel object is a temporary; the handler stays registered with the messenger after it
    // is gone, as the next check shows.
    channels::MethodChannel(kAntiPhishing, app).setMethodCallHandler(&serveOpenList);
    ASSERT_TRUE(router.appHandles(kAntiPhishing));

    // The app handler is a coroutine, so its answer may come after sendToApp returns. The callback
    // completes a copy of the completer, and the future taken from the original is what runTask
    // waits on.
    async::Completer<std::string> reply;
    const std::string frame = channels::FrameCodec::encodeCall(
        channels::MethodCall{"openList", Value::parse(R"({"list":"block"})")});
    ASSERT_TRUE(router.sendToApp(kAntiPhishing, frame, [reply](std::string_view answer) mutable {
        reply.complete(std::string(answer));
    }));
    EXPECT_EQ(async::runTask(async::toTask(reply.future()), kCallLimit),
              R"({"ok":{"opened":"openList","args":{"list":"block"}}})");

    // An empty handler removes the registration, and the router must then stop reporting the
    // channel as handled.
    channels::MethodChannel(kAntiPhishing, app).setMethodCallHandler({});
    EXPECT_FALSE(router.appHandles(kAntiPhishing));
}

}  // namespace
}  // namespace zorv::host
