/*
 * Drives the VPN bridge against a fake native host and a manual clock, checking both directions of
 * its channel traffic. Outgoing calls are compared as exact frames, and scripted replies are
 * turned into short texts such as "value:connected/n" or "error:timeout" so that tables can list
 * them. Native events take a second path: a test pushes them into the event channel, flushes the
 * clock, and reads what the status and recheck streams delivered. Subscribing is what opens the
 * native event stream, so event tests subscribe before they push. The last test reaches the bridge
 * through its provider instead of the shared fixture.
 */
#include <gtest/gtest.h>

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/channels/platform_exception.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

constexpr auto kTaskLimit = 10s;

// The outcome of a call as text: "ok", "value:<shown>" or "error:<code>".
std::string outcome(QCoro::Task<void> task) {
    // A CodedError alone becomes text. Another exception type escapes and fails the test, so a
    // table cannot mistake it for an expected outcome.
    try {
        async::runTask(std::move(task), kTaskLimit);
        return "ok";
    } catch (const CodedError& e) {
        return "error:" + e.code();
    }
}

// Callers name T explicitly, as in outcome<bool>(...), because a lambda does not let the compiler
// deduce T through the std::function parameter.
template <typename T>
std::string outcome(QCoro::Task<T> task, std::function<std::string(const T&)> show) {
    try {
        return "value:" + show(async::runTask(std::move(task), kTaskLimit));
    } catch (const CodedError& e) {
        return "error:" + e.code();
    }
}

// Gives "connected/n" for a named server and "connected/-" when the status has no server name.
std::string showStatus(const VpnStatusPtr& s) {
    return std::string(wireName(s->state)) + "/" + s->serverName.value_or("-");
}

class VpnBridgeTest : public ::testing::Test {
protected:
    // The event channel has to be served before a test subscribes, since the first subscription
    // sends "listen" to it. Building the bridge sends nothing, so it may exist before this runs.
    void SetUp() override { host.serveEvents(kVpnBridgeEventsChannel); }

    std::vector<FakeNativeHost::Call> eventFrames() const {
        return host.callsTo(kVpnBridgeEventsChannel);
    }
    // Counts "listen" frames since the start of the test. The number never falls when a stream
    // ends, so a renewed subscription shows up as one more.
    std::size_t listens() const {
        std::size_t n = 0;
        for (const auto& call : eventFrames()) n += call.method == "listen";
        return n;
    }
    // Returns false when no native stream is open to take the event, for example between an ended
    // stream and the next listen, or after dispose.
    bool push(const Value& event) { return host.pushEvent(kVpnBridgeEventsChannel, event); }
    // A later answer for the same method replaces the earlier one, which lets the tables below
    // script a fresh reply for each row.
    void answer(const std::string& method, Reply reply) {
        host.on(kVpnBridgeChannel, method, std::move(reply));
    }

    // Everything either stream delivers, in delivery order.
    struct Log {
        // Both streams append here, so the order between statuses and rechecks can be checked, not
        // just the order within one stream.
        std::vector<std::string> lines;
        // Keeps the full objects for tests that look beyond the state name, such as at the error
        // message.
        std::vector<VpnStatusPtr> statuses;
    };
    // The callbacks hold a reference to the log, so it must outlive the subscriptions. Callers
    // declare the log first and keep the returned pair, which is then destroyed before it.
    std::pair<async::Subscription, async::Subscription> record(Log& log) {
        auto statuses = bridge->subscribeStatus(
            [&log](const VpnStatusPtr& s) {
                log.lines.push_back("status:" + std::string(wireName(s->state)));
                log.statuses.push_back(s);
            },
            [&log]() { log.lines.push_back("status_done"); });
        auto rechecks = bridge->subscribeProxyRecheck(
            [&log](const std::string& reason) { log.lines.push_back("recheck:" + reason); },
            [&log]() { log.lines.push_back("recheck_done"); });
        return {std::move(statuses), std::move(rechecks)};
    }

    // Declaration order matters here: the host is built on the clock and the bridge on both, and
    // destruction runs in reverse, so the bridge goes first.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<VpnBridgeImpl> bridge = std::make_shared<VpnBridgeImpl>(clock, host);
};

// Scripts a harmless reply for each method, then compares the frame each call sends. Null will do
// for most of them, but failOpenProxy treats null as a failed cleanup and so gets an empty map,
// which reads as a disconnected status.
TEST_F(VpnBridgeTest, CallsSendTheirExactArguments) {
    for (const char* method :
         {"getStatus", "prepare", "connect", "disconnect", "setMode", "getTrafficStats", "pingNode",
          "pingRoutes", "cancelPendingProxyQuit", "quitWithPendingProxyCleanup",
          "recoverColdStart"})
        answer(method, Reply::value(nullptr));
    answer("failOpenProxy", Reply::value(Value::object()));

    struct Case {
        const char* name;
        std::function<QCoro::Task<void>(VpnBridge&)> call;
        std::string frame;
    };
    // Frames are compared as text, so key order counts and an unset optional must be absent, not
    // null. With nothing set the whole "args" key is gone, as in disconnect_without_arguments. The
    // recoverColdStart rows show the same for a default: false is sent as "authorized":false,
    // while the default argument sends no such key.
    const std::vector<Case> cases = {
        {"disconnect_without_arguments", [](VpnBridge& b) { return b.disconnect(); },
         R"({"method":"disconnect"})"},
        {"disconnect_with_cause_only",
         [](VpnBridge& b) { return b.disconnect({.cause = "explicit_stop"}); },
         R"({"method":"disconnect","args":{"cause":"explicit_stop"}})"},
        {"disconnect_with_lifecycle",
         [](VpnBridge& b) {
             // The helper adds the context to the ordinary disconnect arguments under its own key,
             // after the cause.
             return disconnectWithLifecycle(b, "user_stop", Value::object({{"generation", "g1"}}));
         },
         R"({"method":"disconnect","args":{"cause":"user_stop","lifecycleDiagnosticContext":{"generation":"g1"}}})"},
        {"connect_as_macos_sends_it",
         [](VpnBridge& b) {
             // Sets both lanHostToken and serverIp, which the next row leaves out, so the two rows
             // together show that each appears in the frame just when it has a value.
             return b.connect({.configJson = "{}",
                               .lanHostToken = "t1",
                               .serverName = "Node",
                               .assetDir = "/assets",
                               .serverIp = "192.0.2.1"});
         },
         R"({"method":"connect","args":{"configJson":"{}","lanHostToken":"t1","serverName":"Node","assetDir":"/assets","serverIp":"192.0.2.1"}})"},
        {"connect_with_lifecycle",
         [](VpnBridge& b) {
             // An empty context is still a context: it is sent as {} and is not dropped like an
             // unset optional.
             return connectWithLifecycle(
                 b, {.configJson = "{}", .serverName = "N", .assetDir = "/a"}, Value::object());
         },
         R"({"method":"connect","args":{"configJson":"{}","serverName":"N","assetDir":"/a","lifecycleDiagnosticContext":{}}})"},
        {"prepare",
         [](VpnBridge& b) {
             // Discards the bool so that the call fits the table's Task<void> signature. The four
             // prompt texts are positional, so this row also pins which one lands under which key.
             return b.prepare({"T", "B", "C", "X"}).then([](bool) {});
         },
         R"({"method":"prepare","args":{"prompt":{"title":"T","body":"B","continue":"C","cancel":"X"}}})"},
        {"set_mode", [](VpnBridge& b) { return b.setMode("tun"); },
         R"({"method":"setMode","args":{"mode":"tun"}})"},
        {"get_status", [](VpnBridge& b) -> QCoro::Task<void> { co_await b.getStatus(); },
         R"({"method":"getStatus"})"},
        {"traffic_stats", [](VpnBridge& b) -> QCoro::Task<void> { co_await b.getTrafficStats(); },
         R"({"method":"getTrafficStats"})"},
        {"ping_node_integer_port",
         [](VpnBridge& b) -> QCoro::Task<void> { co_await b.pingNode("example.net", 443); },
         R"({"method":"pingNode","args":{"host":"example.net","port":443}})"},
        {"ping_routes",
         [](VpnBridge& b) {
             return b.pingRoutes({"192.0.2.1", "2001:db8::1"}, true);
         },
         R"({"method":"pingRoutes","args":{"hosts":["192.0.2.1","2001:db8::1"],"add":true}})"},
        {"fail_open_without_context",
         [](VpnBridge& b) -> QCoro::Task<void> {
             co_await b.failOpenProxy("core-1", "mac_proxy_cleanup_retry", std::nullopt);
         },
         R"({"method":"failOpenProxy","args":{"expectedSessionId":"core-1","reason":"mac_proxy_cleanup_retry"}})"},
        {"fail_open_with_context",
         [](VpnBridge& b) -> QCoro::Task<void> {
             // The context is built inside the coroutine and moved into the call, so it is the
             // moved value that must turn up under diagnosticContext.
             Value context = Value::object();
             context["failures"] = 3;
             auto call = b.failOpenProxy("core-1", "mac_proxy_health_failed", std::move(context));
             co_await call;
         },
         R"({"method":"failOpenProxy","args":{"expectedSessionId":"core-1","reason":"mac_proxy_health_failed","diagnosticContext":{"failures":3}}})"},
        {"cancel_pending_quit",
         [](VpnBridge& b) -> QCoro::Task<void> { co_await b.cancelPendingProxyQuit("q1"); },
         R"({"method":"cancelPendingProxyQuit","args":{"requestId":"q1"}})"},
        {"quit_without_id",
         [](VpnBridge& b) -> QCoro::Task<void> {
             co_await b.quitWithPendingProxyCleanup(std::nullopt);
         },
         R"({"method":"quitWithPendingProxyCleanup"})"},
        {"quit_with_id",
         [](VpnBridge& b) -> QCoro::Task<void> { co_await b.quitWithPendingProxyCleanup("q1"); },
         R"({"method":"quitWithPendingProxyCleanup","args":{"requestId":"q1"}})"},
        {"recover_cold_start_unauthorised",
         [](VpnBridge& b) -> QCoro::Task<void> { co_await b.recoverColdStart("r1", false); },
         R"({"method":"recoverColdStart","args":{"requestId":"r1","authorized":false}})"},
        {"recover_cold_start_authorised",
         [](VpnBridge& b) -> QCoro::Task<void> { co_await b.recoverColdStart("r1"); },
         R"({"method":"recoverColdStart","args":{"requestId":"r1"}})"},
    };
    for (const auto& c : cases) {
        // Comparing with the count before the call proves that one call sends exactly one frame. A
        // mismatch ends the test here, because the checks after it read the last frame and would
        // be looking at the wrong one.
        const std::size_t before = host.calls().size();
        EXPECT_EQ(outcome(c.call(*bridge)), "ok") << c.name;
        ASSERT_EQ(host.calls().size(), before + 1) << c.name;
        EXPECT_EQ(host.calls().back().channel, kVpnBridgeChannel) << c.name;
        EXPECT_EQ(host.calls().back().frame, c.frame) << c.name;
    }
}

// Each row scripts one native reply and states the result the caller sees. The methods differ in
// how they treat null, a missing handler and a wrong type, so a rule seen for one of them must not
// be carried over to another.
TEST_F(VpnBridgeTest, RepliesBecomeResultsOrFailures) {
    struct Case {
        const char* name;
        const char* method;
        Reply reply;
        std::function<std::string(VpnBridge&)> run;
        std::string expected;
    };
    // Null means disconnected here, and so does a map without a state, but a present field of the
    // wrong type is an error: {"serverName":5} gives json_wrong_type.
    const auto status = [](VpnBridge& b) {
        return outcome<VpnStatusPtr>(b.getStatus(), showStatus);
    };
    // Null counts as a refusal and gives false, while text such as "yes" is an error and is not
    // read as consent.
    const auto prepare = [](VpnBridge& b) {
        return outcome<bool>(b.prepare({}), [](bool v) { return v ? "true" : "false"; });
    };
    // Counters are cut towards zero, so 10.7 becomes 10 and -3.9 becomes -3. A counter missing
    // from the map is 0, whereas a null reply gives no statistics at all.
    const auto stats = [](VpnBridge& b) {
        return outcome<std::optional<VpnTrafficStats>>(
            b.getTrafficStats(), [](const std::optional<VpnTrafficStats>& s) {
                return s ? std::to_string(s->txBytes) + "/" + std::to_string(s->rxBytes)
                         : std::string("none");
            });
    };
    // Null and a missing native handler both mean no measurement. An integer 42 is accepted, but
    // 42.0 is rejected although it has the same value, and a native error keeps its own code.
    const auto ping = [](VpnBridge& b) {
        return outcome<std::optional<std::int64_t>>(
            b.pingNode("h", 1), [](const std::optional<std::int64_t>& ms) {
                return ms ? std::to_string(*ms) : std::string("none");
            });
    };
    // A host without this handler counts as success, but an error raised by the handler still
    // reaches the caller.
    const auto routes = [](VpnBridge& b) { return outcome(b.pingRoutes({"h"}, false)); };
    // Unlike getStatus, a null reply is no proof of a stopped session here and fails with
    // mac_proxy_cleanup_failed. A status map is needed for success.
    const auto failOpen = [](VpnBridge& b) {
        return outcome<VpnStatusPtr>(b.failOpenProxy("s", "r", std::nullopt), showStatus);
    };
    // Strict about true but lenient about the rest: the text "true" and null both give false
    // without an error, where prepare would reject the text.
    const auto cancelQuit = [](VpnBridge& b) {
        return outcome<bool>(b.cancelPendingProxyQuit("q"),
                             [](bool v) { return v ? "true" : "false"; });
    };
    // A missing handler is an error here, in contrast to pingRoutes, so a mode change cannot
    // appear to have worked when nothing handled it.
    const auto setMode = [](VpnBridge& b) { return outcome(b.setMode("proxy")); };
    // Follows the getStatus rule for null, not the failOpenProxy one: no reply value means a
    // disconnected status.
    const auto cold = [](VpnBridge& b) {
        return outcome<VpnStatusPtr>(b.recoverColdStart("r"), showStatus);
    };

    const std::vector<Case> cases = {
        {"status_null", "getStatus", Reply::value(nullptr), status, "value:disconnected/-"},
        {"status_map", "getStatus",
         Reply::value(Value::parse(R"({"state":"connected","serverName":"n"})")), status,
         "value:connected/n"},
        {"status_rejected_map", "getStatus", Reply::value(Value::parse(R"({"serverName":5})")),
         status, "error:json_wrong_type"},
        {"status_native_error", "getStatus", Reply::error("native_down", "text"), status,
         "error:native_down"},
        // Only nothing means no session; any other reply that is not a map is a fault.
        {"status_list", "getStatus", Reply::value(Value::parse(R"(["disconnected"])")), status,
         "error:json_wrong_type"},
        {"status_text", "getStatus", Reply::value("disconnected"), status,
         "error:json_wrong_type"},
        {"status_false", "getStatus", Reply::value(false), status, "error:json_wrong_type"},
        {"prepare_true", "prepare", Reply::value(true), prepare, "value:true"},
        {"prepare_null", "prepare", Reply::value(nullptr), prepare, "value:false"},
        {"prepare_text", "prepare", Reply::value("yes"), prepare, "error:json_wrong_type"},
        {"stats_truncated_missing_zero", "getTrafficStats",
         Reply::value(Value::parse(R"({"txBytes":10.7})")), stats, "value:10/0"},
        {"stats_both", "getTrafficStats",
         Reply::value(Value::parse(R"({"txBytes":5,"rxBytes":-3.9})")), stats, "value:5/-3"},
        {"stats_null", "getTrafficStats", Reply::value(nullptr), stats, "value:none"},
        {"stats_text_counter", "getTrafficStats", Reply::value(Value::parse(R"({"txBytes":"10"})")),
         stats, "error:json_wrong_type"},
        {"ping_integer", "pingNode", Reply::value(42), ping, "value:42"},
        {"ping_null", "pingNode", Reply::value(nullptr), ping, "value:none"},
        {"ping_not_implemented", "pingNode", Reply::notImplemented(), ping, "value:none"},
        {"ping_decimal", "pingNode", Reply::value(42.0), ping, "error:json_wrong_type"},
        {"ping_native_error", "pingNode", Reply::error("ping_failed"), ping, "error:ping_failed"},
        {"routes_not_implemented", "pingRoutes", Reply::notImplemented(), routes, "ok"},
        {"routes_native_error", "pingRoutes", Reply::error("route_failed"), routes,
         "error:route_failed"},
        {"fail_open_null", "failOpenProxy", Reply::value(nullptr), failOpen,
         "error:mac_proxy_cleanup_failed"},
        {"fail_open_status", "failOpenProxy",
         Reply::value(Value::parse(R"({"state":"disconnected","coreInstanceId":"s"})")), failOpen,
         "value:disconnected/-"},
        {"cancel_quit_true", "cancelPendingProxyQuit", Reply::value(true), cancelQuit,
         "value:true"},
        {"cancel_quit_text", "cancelPendingProxyQuit", Reply::value("true"), cancelQuit,
         "value:false"},
        {"cancel_quit_null", "cancelPendingProxyQuit", Reply::value(nullptr), cancelQuit,
         "value:false"},
        {"set_mode_not_implemented", "setMode", Reply::notImplemented(), setMode,
         "error:channel_not_implemented"},
        {"cold_start_null", "recoverColdStart", Reply::value(nullptr), cold,
         "value:disconnected/-"},
    };
    for (const auto& c : cases) {
        answer(c.method, c.reply);
        EXPECT_EQ(c.run(*bridge), c.expected) << c.name;
    }
}

// A start or stop that carries a requestId is owned, and its reply must confirm that same owner.
// Without a requestId the reply content is ignored, so even null or an empty list passes.
TEST_F(VpnBridgeTest, OwnedStartsAndStopsCheckTheirReceipts) {
    struct Case {
        const char* name;
        // Chooses the method, and with it the flag that the receipt needs: "stopped" for
        // disconnect, "accepted" for connect.
        bool stop;
        std::optional<std::string> requestId;
        // The parent in the receipt must match this one. When it is unset, a missing or null
        // parent passes but "B" fails; when it is "P", leaving it out of the receipt fails too.
        std::optional<std::string> parentStartId;
        Value reply;
        std::string expected;
    };
    // The flag must be the boolean true: the text "true" is refused for a start and false is
    // refused for a stop. The error code tells which of the two operations was not confirmed.
    const std::vector<Case> cases = {
        {"start_acknowledged", false, "A", std::nullopt,
         Value::parse(R"({"accepted":true,"requestId":"A"})"), "ok"},
        {"start_with_null_parent", false, "A", std::nullopt,
         Value::parse(R"({"accepted":true,"requestId":"A","parentStartId":null})"), "ok"},
        {"start_foreign_parent", false, "A", std::nullopt,
         Value::parse(R"({"accepted":true,"requestId":"A","parentStartId":"B"})"),
         "error:invalid_start_receipt"},
        {"start_flag_as_text", false, "A", std::nullopt,
         Value::parse(R"({"accepted":"true","requestId":"A"})"), "error:invalid_start_receipt"},
        {"start_other_owner", false, "A", std::nullopt,
         Value::parse(R"({"accepted":true,"requestId":"Z"})"), "error:invalid_start_receipt"},
        {"start_null_reply", false, "A", std::nullopt, nullptr, "error:invalid_start_receipt"},
        {"start_unowned_accepts_anything", false, std::nullopt, std::nullopt, nullptr, "ok"},
        {"stop_confirmed", true, "A", "P",
         Value::parse(R"({"stopped":true,"requestId":"A","parentStartId":"P"})"), "ok"},
        {"stop_without_parent_echo", true, "A", "P",
         Value::parse(R"({"stopped":true,"requestId":"A"})"), "error:invalid_stop_receipt"},
        {"stop_not_stopped", true, "A", std::nullopt,
         Value::parse(R"({"stopped":false,"requestId":"A"})"), "error:invalid_stop_receipt"},
        {"stop_unowned_accepts_anything", true, std::nullopt, std::nullopt, Value::array(), "ok"},
    };
    for (const auto& c : cases) {
        answer(c.stop ? "disconnect" : "connect", Reply::value(c.reply));
        // Both branches yield the same task type, so one check serves starts and stops. The reply
        // has to be scripted before this point, in case the call begins at once.
        QCoro::Task<void> call =
            c.stop
                ? bridge->disconnect({.requestId = c.requestId, .parentStartId = c.parentStartId})
                : bridge->connect({.configJson = "{}",
                                   .serverName = "N",
                                   .assetDir = "/a",
                                   .requestId = c.requestId,
                                   .parentStartId = c.parentStartId});
        EXPECT_EQ(outcome(std::move(call)), c.expected) << c.name;
    }
    // The failure carries the fixed message, for the callers that compare it.
    answer("connect", Reply::value(nullptr));
    // The outcome helper keeps just the code, so the message needs a direct catch of the platform
    // exception type.
    try {
        async::runTask(bridge->connect({.requestId = "A"}), kTaskLimit);
        // Reached when the call returns normally; without it a start that wrongly succeeded would
        // pass unnoticed.
        ADD_FAILURE() << "an unacknowledged owned start must fail";
    } catch (const channels::PlatformException& e) {
        EXPECT_EQ(e.message(), "Native did not acknowledge the current START owner");
    }
}

// Follows native events through decoding to the two streams. Two subscribers share a single
// "listen", and delivery waits for a clock flush, so no subscriber code runs inside the native
// handler.
TEST_F(VpnBridgeTest, NativeEventsBecomeStatusesAndRecheckReasonsAfterTheHandlerReturns) {
    Log log;
    auto subscriptions = record(log);
    EXPECT_EQ(listens(), 1u);

    // An empty expectation means the event is dropped without reaching either stream. That covers
    // non-maps, wrongly typed fields and the address observation. A wake with an unknown source
    // such as "timer" falls back to native_wake, and an unknown event name does not stop a map
    // with a state from being read as a status.
    const std::vector<std::pair<Value, std::vector<std::string>>> table = {
        {Value::parse(R"({"event":"mac_proxy_wake"})"), {"recheck:native_wake"}},
        {Value::parse(R"({"event":"mac_proxy_wake","source":"settings_observer"})"),
         {"recheck:settings_change"}},
        {Value::parse(R"({"event":"mac_proxy_wake","source":"timer"})"), {"recheck:native_wake"}},
        {Value::parse(R"({"event":"tun_address_observation","windowsDiagnosticGeneration":0,)"
                      R"("observationId":1,"attempt":1,"addressFamily":"ipv4","status":"ready",)"
                      R"("cause":"sample"})"),
         {}},
        {Value::parse(R"({"serverName":"n"})"), {"status:disconnected"}},
        {Value::parse(R"({"state":"connected","event":"other"})"), {"status:connected"}},
        {Value::parse(R"({"state":5})"), {}},
        {Value::parse(R"({"isRecovering":"yes","state":"connected"})"), {}},
        {Value::parse(R"([{"state":"connected"}])"), {}},
        {"connected", {}},
        {7, {}},
        {nullptr, {}},
    };
    for (const auto& [event, expected] : table) {
        log.lines.clear();
        // The push itself must be accepted even for events that are later dropped. The log has to
        // be empty until the flush, which proves that delivery is deferred.
        ASSERT_TRUE(push(event)) << event.dump();
        EXPECT_TRUE(log.lines.empty()) << "delivered inside the native handler: " << event.dump();
        clock->flush();
        EXPECT_EQ(log.lines, expected) << event.dump();
    }
    // Several events in one turn arrive in order.
    log.lines.clear();
    // The recheck sits between two statuses on purpose: both streams must share one order, or it
    // would arrive before or after the pair.
    push(Value::parse(R"({"state":"connecting"})"));
    push(Value::parse(R"({"event":"mac_proxy_wake"})"));
    push(Value::parse(R"({"state":"connected"})"));
    clock->flush();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"status:connecting", "recheck:native_wake",
                                                   "status:connected"}));
    // One native subscription serves both streams and every subscriber.
    auto more = bridge->subscribeStatus([](const VpnStatusPtr&) {});
    EXPECT_EQ(listens(), 1u);
}

// The full error text has to reach the subscriber but must stay out of the Qt log. For that the
// test swaps Qt's message handler and collects what is logged while the error is processed.
TEST_F(VpnBridgeTest, StreamErrorBecomesAnErrorStatusKeptOutOfTheLog) {
    // Static because Qt takes a plain function pointer, so the lambda cannot capture. It is
    // cleared since it would keep its lines if the test ran again in the same process.
    static std::vector<std::string> logged;
    logged.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
            logged.push_back(message.toStdString());
        });
    Log log;
    auto subscriptions = record(log);

    ASSERT_TRUE(host.pushError(kVpnBridgeEventsChannel, "core_crashed",
                               "secret /Users/someone/config.json", Value::object({{"pid", 77}})));
    // Pushed straight after the error, this event must still arrive, and in second place, which
    // shows that the stream survived.
    push(Value::parse(R"({"state":"connected"})"));
    clock->flush();
    // The flush comes first, so messages logged during delivery are collected too. The old handler
    // is back before the assertions below, one of which can end the test early.
    qInstallMessageHandler(previous);

    ASSERT_EQ(log.lines, (std::vector<std::string>{"status:error", "status:connected"}));
    // The status message joins code, text and details, with the details as JSON. This is the same
    // text that the log check below looks for parts of.
    EXPECT_EQ(log.statuses[0]->errorMessage,
              R"(PlatformException(core_crashed, secret /Users/someone/config.json, {"pid":77}))");
    for (const auto& line : logged) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("core_crashed"), std::string::npos) << line;
    }
    EXPECT_EQ(listens(), 1u);  // an error does not end the subscription
}

// A subscriber is served from the moment it subscribes, counted by when an event was published and
// not by when it is delivered. There is no replay of the current status either.
TEST_F(VpnBridgeTest, SubscribersReceiveOnlyWhatIsPublishedAfterThey) {
    std::vector<std::string> early, late, between;
    auto first = bridge->subscribeStatus(
        [&](const VpnStatusPtr& s) { early.push_back(std::string(wireName(s->state))); });
    push(Value::parse(R"({"state":"connecting"})"));
    clock->flush();
    // Left unflushed so that "connected" is pending when the second subscriber arrives. The first
    // one still gets it on the next flush, but the second must not.
    push(Value::parse(R"({"state":"connected"})"));
    // Published but not yet delivered: a subscriber arriving now does not get it.
    auto second = bridge->subscribeStatus(
        [&](const VpnStatusPtr& s) { between.push_back(std::string(wireName(s->state))); });
    clock->flush();
    auto third = bridge->subscribeStatus(
        [&](const VpnStatusPtr& s) { late.push_back(std::string(wireName(s->state))); });
    // This flush has no new event behind it. If the latest status were replayed to new
    // subscribers, "connected" would show up in the third list here.
    clock->flush();
    push(Value::parse(R"({"state":"disconnecting"})"));
    clock->flush();

    EXPECT_EQ(early, (std::vector<std::string>{"connecting", "connected", "disconnecting"}));
    EXPECT_EQ(between, std::vector<std::string>{"disconnecting"});
    EXPECT_EQ(late, std::vector<std::string>{"disconnecting"});
}

// Walks through several stream ends and checks when the bridge listens again. The listen count is
// the measure: it rises from 1 to 5, once for each of the four ends.
TEST_F(VpnBridgeTest, ListensAgainAfterTheNativeStreamEnds) {
    Log log;
    auto subscriptions = record(log);
    ASSERT_EQ(listens(), 1u);

    // A restarted native host ends the stream; the bridge listens again after a pause.
    ASSERT_TRUE(host.endStream(kVpnBridgeEventsChannel));
    // No stream is open during the pause, so this event is refused and lost. The log check further
    // down confirms that it is not delivered later.
    EXPECT_FALSE(push(Value::parse(R"({"state":"connected"})")));
    // Stops one millisecond short and then takes the last step, which pins the first pause to
    // exactly its constant.
    clock->advance(kEventRenewFirstDelay - 1ms);
    EXPECT_EQ(listens(), 1u);
    clock->advance(1ms);
    EXPECT_EQ(listens(), 2u);
    ASSERT_TRUE(push(Value::parse(R"({"state":"connected"})")));
    clock->flush();
    EXPECT_EQ(log.lines, std::vector<std::string>{"status:connected"});  // no onDone either

    // Ends without an event in between wait longer each time; one event resets the pause.
    host.endStream(kVpnBridgeEventsChannel);
    // The "connected" event above has reset the pause, so one first delay is enough for the third
    // listen. The next end has no event before it, and one delay then leaves the count at 3; the
    // fourth listen comes by the end of the second.
    clock->advance(kEventRenewFirstDelay);
    EXPECT_EQ(listens(), 3u);
    host.endStream(kVpnBridgeEventsChannel);
    clock->advance(kEventRenewFirstDelay);
    EXPECT_EQ(listens(), 3u);
    clock->advance(kEventRenewFirstDelay);
    EXPECT_EQ(listens(), 4u);
    // This event is pushed just before the stream ends again and need not be flushed to count:
    // receiving it is enough to bring the pause back to the first delay.
    push(Value::parse(R"({"state":"disconnected"})"));
    host.endStream(kVpnBridgeEventsChannel);
    clock->advance(kEventRenewFirstDelay);
    EXPECT_EQ(listens(), 5u);

    // Never more than one native subscription, however the subscribers come and go.
    auto extra = bridge->subscribeProxyRecheck([](const std::string&) {});
    // A minute is enough for a stray renewal timer to fire. The count must stay at 5 although a
    // subscriber has just joined.
    clock->advance(1min);
    EXPECT_EQ(listens(), 5u);
    std::size_t cancels = 0;
    // A stream that the host ended is not cancelled by the bridge as well, and no subscriber has
    // left, so no cancel frame may appear.
    for (const auto& call : eventFrames()) cancels += call.method == "cancel";
    EXPECT_EQ(cancels, 0u);
}

TEST_F(VpnBridgeTest, AfterDisposeNothingArrivesAndTheNativeStreamIsCancelled) {
    Log log;
    auto subscriptions = record(log);
    // Both events are accepted but not flushed, so their deliveries are still pending when dispose
    // runs. They must be dropped, leaving just the two done lines.
    push(Value::parse(R"({"state":"connected"})"));
    push(Value::parse(R"({"event":"mac_proxy_wake"})"));
    bridge->dispose();  // before the pending deliveries ran
    clock->advance(1min);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"status_done", "recheck_done"}));
    // The cancel has to be the last event frame even after a minute has passed, which rules out a
    // renewed listen after dispose.
    EXPECT_EQ(eventFrames().back().method, "cancel");
    EXPECT_FALSE(push(Value::parse(R"({"state":"connected"})")));

    // A late subscriber is told at once that nothing will come, and nothing listens again.
    bool done = false;
    auto late = bridge->subscribeStatus([](const VpnStatusPtr&) {}, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(listens(), 1u);
    // Calls still work.
    answer("getStatus", Reply::value(Value::parse(R"({"state":"connected"})")));
    // Dispose ends the event side alone; a method call still reaches the host and decodes its
    // reply.
    EXPECT_EQ(outcome<VpnStatusPtr>(bridge->getStatus(), showStatus), "value:connected/-");
}

// Each method is left unanswered and the clock is taken to the edge of its limit. Methods with a
// limit must fail with "timeout" exactly there, and the others must still be waiting after an
// hour.
TEST_F(VpnBridgeTest, PolledCallsGiveUpAtTheirLimitOthersWait) {
    struct Case {
        const char* method;
        std::function<QCoro::Task<void>(VpnBridge&)> call;
        // Empty means that the bridge sets no limit of its own for the method.
        std::optional<async::Duration> limit;
    };
    const std::vector<Case> cases = {
        {"getTrafficStats", [](VpnBridge& b) -> QCoro::Task<void> { co_await b.getTrafficStats(); },
         kTrafficStatsLimit},
        {"getStatus", [](VpnBridge& b) -> QCoro::Task<void> { co_await b.getStatus(); },
         kPolledCallLimit},
        {"setMode", [](VpnBridge& b) { return b.setMode("tun"); }, kPolledCallLimit},
        {"pingNode", [](VpnBridge& b) -> QCoro::Task<void> { co_await b.pingNode("h", 1); },
         kPolledCallLimit},
        {"pingRoutes", [](VpnBridge& b) { return b.pingRoutes({"h"}, true); }, kPolledCallLimit},
        {"disconnect", [](VpnBridge& b) { return b.disconnect(); }, kNativeStopLimit},
        // These wait for the user or are bounded by their callers.
        {"connect", [](VpnBridge& b) { return b.connect({}); }, std::nullopt},
        {"prepare", [](VpnBridge& b) { return b.prepare({}).then([](bool) {}); }, std::nullopt},
        {"failOpenProxy",
         [](VpnBridge& b) -> QCoro::Task<void> {
             co_await b.failOpenProxy("s", "r", std::nullopt);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        answer(c.method, Reply::never());
        // The completer lets the test ask whether the call has finished without waiting for it.
        // Waiting directly would block, since the reply never comes.
        async::Completer<void> done;
        auto forwarding = async::forwardTo(c.call(*bridge), done);
        const async::Duration limit = c.limit.value_or(std::chrono::hours(1));
        // One millisecond before the limit the call must still be open, so a limit that is too
        // short fails as surely as one that is too long. Time is counted from this row's call, as
        // the clock runs on between rows.
        clock->advance(limit - 1ms);
        EXPECT_FALSE(done.future().isCompleted()) << c.method;
        clock->advance(1ms);
        if (!c.limit) {
            EXPECT_FALSE(done.future().isCompleted()) << c.method;
            // Releases the waiting call so that it does not stay pending into the next row. How it
            // ends does not matter here.
            host.answerWaiting(Reply::value(nullptr));
            continue;
        }
        ASSERT_TRUE(done.future().isCompleted()) << c.method;
        try {
            // Rethrows the stored failure. If it returns normally, the next line reports that the
            // call finished without timing out.
            done.future().get();
            ADD_FAILURE() << c.method << " should have timed out";
        } catch (const CodedError& e) {
            EXPECT_EQ(e.code(), "timeout") << c.method;
        }
        // A reply after the limit is dropped quietly.
        host.answerWaiting(Reply::value(nullptr));
    }
}

// Callers may use these members on any platform without checking first, because here they succeed
// or do nothing and send no frame to the host.
TEST_F(VpnBridgeTest, WindowsAndAndroidMembersAreInertUnderThisIdentity) {
    EXPECT_EQ(outcome(bridge->requestShutdown()), "ok");
    bridge->beginWindowsDiagnosticAttempt();
    bridge->clearWindowsDiagnosticError();
    EXPECT_EQ(bridge->captureDiagnosticProbeLease(), nullptr);
    // The control is a real object, so callers need no null check, but it reports itself as not
    // current. Enabling it must still complete.
    auto control = bridge->captureTunAddressObservationControl();
    ASSERT_NE(control, nullptr);
    EXPECT_FALSE(control->isCurrent());
    async::runTask(control->setEnabled(true), kTaskLimit);
    EXPECT_TRUE(host.calls().empty());
}

// Two reads share one bridge, and the container disposes it when it goes away. The done callback
// is the visible sign of that.
TEST(VpnBridgeProviderTest, TheProviderOwnsAndDisposesItsBridge) {
    bool done = false;
    // Declared outside the block so that the subscription is still alive when the container is
    // destroyed; otherwise the done callback might have no subscriber left to tell.
    async::Subscription subscription;
    {
        providers::ProviderContainer container;
        EXPECT_FALSE(container.read(vpnPlatformIsWindowsProvider));
        // This local reference is released before the container, since locals are destroyed in
        // reverse order. The done signal is therefore checked after both are gone.
        const std::shared_ptr<VpnBridge> bridge = container.read(vpnBridgeProvider);
        ASSERT_NE(bridge, nullptr);
        EXPECT_EQ(container.read(vpnBridgeProvider), bridge);
        subscription = bridge->subscribeStatus([](const VpnStatusPtr&) {}, [&] { done = true; });
        EXPECT_FALSE(done);
    }
    EXPECT_TRUE(done);

    // Under the Windows identity the provider's bridge keeps an attempt generation: a probe
    // lease exists once an attempt has begun.
    providers::ProviderContainer windows({vpnPlatformIsWindowsProvider.overrideWithValue(true)});
    const std::shared_ptr<VpnBridge> windowsBridge = windows.read(vpnBridgeProvider);
    // The lease is null until an attempt has begun, even on Windows, so callers must handle null
    // there as well.
    EXPECT_EQ(windowsBridge->captureDiagnosticProbeLease(), nullptr);
    windowsBridge->beginWindowsDiagnosticAttempt();
    EXPECT_NE(windowsBridge->captureDiagnosticProbeLease(), nullptr);
}

}  // namespace
}  // namespace zorv::vpn
