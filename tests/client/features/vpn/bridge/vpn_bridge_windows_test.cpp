// The native bridge under the Windows identity, against the scriptable native host on a manual
// clock: the attempt generation on calls and statuses, the sticky failure code, the shutdown
// overlay, the TUN address observation control and the diagnostic probe lease.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/async/spawn.h"
#include "platform/channels/platform_exception.h"
#include "tests/support/fake_native_host.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// The limit handed to each runTask call here. runTask is not given the manual clock, so a test
// with a delayed reply advances the clock itself before it awaits the task.
constexpr auto kTaskLimit = 10s;

// Turns the exception being handled into text. It may only be called from inside a catch block. An
// exception of neither type passes through to the test. The message is appended when there is one,
// so an expected "error:windows_core_missing" without a second colon also proves that the native
// free text was dropped.
std::string failureText() {
    try {
        // A bare throw rethrows the exception the caller is handling; with none active the program
        // would terminate.
        throw;
    } catch (const channels::PlatformException& e) {
        return "error:" + e.code() + (e.message() ? ":" + *e.message() : "");
    } catch (const CodedError& e) {
        return "error:" + e.code();
    }
}

// "ok" or "error:<code>[:<message>]".
std::string outcome(QCoro::Task<void> task) {
    try {
        // The task is moved because QCoro tasks cannot be copied.
        async::runTask(std::move(task), kTaskLimit);
        return "ok";
    } catch (...) {
        return failureText();
    }
}

// "value:<shown>" or "error:<code>[:<message>]".
template <typename T>
std::string outcome(QCoro::Task<T> task, std::function<std::string(const T&)> show) {
    // T is deduced from both parameters, so a plain lambda for show does not match. Callers wrap
    // it in a std::function with the exact signature.
    try {
        T value = async::runTask(std::move(task), kTaskLimit);
        return "value:" + show(value);
    } catch (...) {
        return failureText();
    }
}

// For calls where only success or the failure code matters: a success of any value reads
// "value:-". Naming T explicitly lets the lambda convert to std::function.
template <typename T>
std::string outcome(QCoro::Task<T> task) {
    return outcome<T>(std::move(task), [](const T&) { return std::string("-"); });
}

// Writes state and message, then the optional parts. For example, an error with a code during a
// shutdown reads "error/windows_core_exited/running", and a plain connection reads "connected/-".
std::string showStatus(const VpnStatusPtr& s) {
    std::string text(wireName(s->state));
    text += "/" + s->errorMessage.value_or("-");
    // The stop mark has three readings: true, false and absent. Absent adds no text, so a test can
    // tell a dropped mark from a false one.
    if (s->nativeStopped) text += *s->nativeStopped ? "/native_stopped" : "/native_running";
    if (s->shutdownPhase != VpnShutdownPhase::idle) text += "/" + std::string(wireName(s->shutdownPhase));
    return text;
}

std::string showResult(const WindowsDiagnosticProbeResult& r) {
    return r.status + "/" + r.path + "/" + r.cause + "/" + r.addressFamily;
}

// Holds one bridge, its scripted host and the statuses delivered so far as text. Members are built
// in declaration order and destroyed in reverse: the host needs the clock, the bridge needs both,
// and the subscription callback writes to delivered. Keep that order when adding members.
class VpnBridgeWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.serveEvents(kVpnBridgeEventsChannel);
        // The callback captures the fixture and stores text rather than the status pointer, so
        // whole delivery sequences can be compared as string vectors.
        subscription = bridge->subscribeStatus(
            [this](const VpnStatusPtr& s) { delivered.push_back(showStatus(s)); });
    }

    // Scripts the reply for a method. A later answer for the same method takes the place of the
    // earlier one, and one answer serves repeated calls, which the getStatus retry test relies on.
    void answer(const std::string& method, Reply reply) {
        host.on(kVpnBridgeChannel, method, std::move(reply));
    }
    // Sends a native event and runs the pending delivery at once. A test that has to act between
    // arrival and delivery calls host.pushEvent directly instead.
    void push(const Value& event) {
        host.pushEvent(kVpnBridgeEventsChannel, event);
        clock->flush();
    }
    // The argument of the last call of `method`, compact; "none" without one.
    std::string lastArgs(const std::string& method) const {
        // "missing" means the method was never called, while "none" means it was called without an
        // argument. The loop runs to the end, so the last matching call wins.
        std::string found = "missing";
        for (const auto& call : host.callsTo(kVpnBridgeChannel))
            if (call.method == method) found = call.args ? call.args->dump() : "none";
        return found;
    }
    std::size_t callCount(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& call : host.callsTo(kVpnBridgeChannel)) n += call.method == method;
        return n;
    }
    // Flushes first so that queued statuses are included, then empties the list. Each check
    // therefore sees just what came since the previous take.
    std::vector<std::string> takeDelivered() {
        clock->flush();
        return std::exchange(delivered, {});
    }

    // Time moves only when a test advances it, so reply delays and timeouts are exact and need no
    // real waiting.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<VpnBridgeImpl> bridge =
        std::make_shared<VpnBridgeImpl>(clock, host, /*isWindows=*/true);
    std::vector<std::string> delivered;
    // Declared last so that it is destroyed first, while the vector its callback writes to still
    // exists.
    async::Subscription subscription;
};

TEST_F(VpnBridgeWindowsTest, SessionCallsCarryTheGenerationOfTheirStart) {
    answer("connect", Reply::value(nullptr));
    answer("disconnect", Reply::value(nullptr));
    answer("prepare", Reply::value(true));
    // Two attempts are begun so that the expected generation is 2, which could not be confused
    // with a value fixed at the first start.
    bridge->beginWindowsDiagnosticAttempt();
    bridge->beginWindowsDiagnosticAttempt();

    EXPECT_EQ(outcome(bridge->disconnect()), "ok");
    EXPECT_EQ(lastArgs("disconnect"), R"({"windowsDiagnosticGeneration":2})");
    EXPECT_EQ(outcome(bridge->connect({.configJson = "{}", .serverName = "Tokyo", .assetDir = "/a"})),
              "ok");
    // The dumped text is compared, so key order counts too: the generation comes last here, but
    // before the prompt in prepare.
    EXPECT_EQ(lastArgs("connect"),
              R"({"configJson":"{}","serverName":"Tokyo","assetDir":"/a","windowsDiagnosticGeneration":2})");
    // The four strings become title, body, continue and cancel, in that order. The explicit
    // std::function is needed for the deduction of T in outcome.
    EXPECT_EQ(outcome(bridge->prepare({"t", "b", "c", "x"}),
                      std::function<std::string(const bool&)>(
                          [](const bool& b) { return b ? "true" : "false"; })),
              "value:true");
    EXPECT_EQ(lastArgs("prepare"),
              R"({"windowsDiagnosticGeneration":2,"prompt":{"title":"t","body":"b","continue":"c","cancel":"x"}})");
}

// With an attempt open, a status is taken when its generation equals the current one; lower and
// higher ones are refused. Before any attempt a higher generation is adopted instead. A status
// without a generation is taken, but its stop mark is not believed.
TEST_F(VpnBridgeWindowsTest, NativeStatusesAreReadAgainstTheGeneration) {
    struct Case {
        const char* name;
        bool attemptFirst;  // an attempt (generation 1) began before the event
        Value event;
        // Empty means that nothing may be published for the event.
        std::vector<std::string> delivered;
    };
    const std::vector<Case> cases = {
        {"same_generation_keeps_the_stop_mark", true,
         Value::parse(R"({"state":"connected","windowsDiagnosticGeneration":1,"nativeStopped":false})"),
         {"connected/-/native_running"}},
        {"older_generation_is_refused", true,
         Value::parse(R"({"state":"connected","windowsDiagnosticGeneration":0,"nativeStopped":false})"),
         {}},
        {"newer_generation_is_refused_during_an_attempt", true,
         Value::parse(R"({"state":"connected","windowsDiagnosticGeneration":2})"), {}},
        {"newer_generation_is_adopted_before_any_attempt", false,
         Value::parse(R"({"state":"connected","windowsDiagnosticGeneration":3,"nativeStopped":false})"),
         {"connected/-/native_running"}},
        {"no_generation_drops_the_stop_mark", true,
         Value::parse(R"({"state":"disconnected","nativeStopped":true})"), {"disconnected/-"}},
        {"free_text_is_replaced_by_the_safe_code", true,
         Value::parse(R"({"state":"error","errorMessage":"C:\\Users\\x failed","windowsDiagnosticGeneration":1})"),
         {"error/windows_connection_failed"}},
        {"an_unreadable_map_publishes_nothing", true,
         Value::parse(R"({"state":"connected","serverName":5})"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh bridge, since the generation would otherwise grow from case to
        // case and the number 1 in the events would no longer match. The old subscription is
        // cancelled so that the earlier bridge cannot add to the list.
        subscription.cancel();
        bridge = std::make_shared<VpnBridgeImpl>(clock, host, true);
        subscription = bridge->subscribeStatus(
            [this](const VpnStatusPtr& s) { delivered.push_back(showStatus(s)); });
        // Drops anything recorded before the event of this case.
        delivered.clear();
        if (c.attemptFirst) bridge->beginWindowsDiagnosticAttempt();
        push(c.event);
        EXPECT_EQ(takeDelivered(), c.delivered);
    }
}

// The generation is checked again at delivery, not just on arrival. The status matches generation
// 1 when it arrives, but the current generation is 2 by the time the queue is flushed.
TEST_F(VpnBridgeWindowsTest, AStatusOfALeftAttemptIsNotDelivered) {
    bridge->beginWindowsDiagnosticAttempt();
    // Pushed without the flush of push(), so the status is still waiting when the next attempt
    // begins.
    host.pushEvent(kVpnBridgeEventsChannel,
                   Value::parse(R"({"state":"connecting","windowsDiagnosticGeneration":1})"));
    // A new attempt begins before the delivery turn.
    bridge->beginWindowsDiagnosticAttempt();
    EXPECT_TRUE(takeDelivered().empty());
}

// Follows the stored failure code through an attempt: it is set by the first specific failure,
// shown on later statuses that lack a message, emptied by an explicit clear, and not carried into
// a new attempt.
TEST_F(VpnBridgeWindowsTest, TheFirstSpecificFailureCodeSticksToTheAttempt) {
    bridge->beginWindowsDiagnosticAttempt();
    answer("connect", Reply::error("windows_core_missing", "free text"));
    EXPECT_EQ(outcome(bridge->connect({.configJson = "{}"})), "error:windows_core_missing");
    // A later code does not replace the first one; unknown codes read as the general one.
    answer("connect", Reply::error("windows_core_exited"));
    // The caller still gets the code of its own failure. That the first code was kept shows up
    // only in the statuses below.
    EXPECT_EQ(outcome(bridge->connect({.configJson = "{}"})), "error:windows_core_exited");
    answer("disconnect", Reply::error("E_ACCESSDENIED"));
    EXPECT_EQ(outcome(bridge->disconnect()), "error:windows_connection_failed");

    // Neither event has a message. The disconnected one is filled in with the stored code, while
    // the connected one stays without an error.
    push(Value::parse(R"({"state":"disconnected","windowsDiagnosticGeneration":1})"));
    push(Value::parse(R"({"state":"connected","windowsDiagnosticGeneration":1})"));
    EXPECT_EQ(takeDelivered(),
              (std::vector<std::string>{"disconnected/windows_core_missing", "connected/-"}));

    // After the clear the next specific code can stick again. This time it comes from a status
    // event, which shows that failed calls are not the only source.
    bridge->clearWindowsDiagnosticError();
    push(Value::parse(
        R"({"state":"error","errorMessage":"windows_elevation_cancelled","windowsDiagnosticGeneration":1})"));
    push(Value::parse(R"({"state":"disconnected","windowsDiagnosticGeneration":1})"));
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"error/windows_elevation_cancelled",
                                                         "disconnected/windows_elevation_cancelled"}));

    // A failure that returns after its attempt was left does not stick to the new one.
    bridge->beginWindowsDiagnosticAttempt();
    answer("connect", Reply::error("windows_core_missing").after(1s));
    // The call starts in generation 2 and fails after generation 3 has begun. Its caller still
    // receives the code, but the status of generation 3 shows "-". The code left from generation 1
    // is gone as well.
    auto late = bridge->connect({.configJson = "{}"});
    bridge->beginWindowsDiagnosticAttempt();
    clock->advance(1s);
    EXPECT_EQ(outcome(std::move(late)), "error:windows_core_missing");
    push(Value::parse(R"({"state":"disconnected","windowsDiagnosticGeneration":3})"));
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"disconnected/-"}));
}

// A read differs from an event: a reply of an older generation still yields its state, but loses
// its message and stop mark. A null reply or an unknown state becomes the general failure code.
TEST_F(VpnBridgeWindowsTest, StatusReadsAskAgainAfterANewAttemptAndRefuseGarbage) {
    auto show = std::function<std::string(const VpnStatusPtr&)>(showStatus);
    struct Case {
        const char* name;
        Reply reply;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"nothing", Reply::value(nullptr), "error:windows_connection_failed"},
        {"unknown_state", Reply::value(Value::parse(R"({"state":"reconnecting"})")),
         "error:windows_connection_failed"},
        {"failure", Reply::error("windows_core_exited", "text"), "error:windows_core_exited"},
        {"stale_reply_without_message",
         Reply::value(Value::parse(
             R"({"state":"error","errorMessage":"windows_core_missing","windowsDiagnosticGeneration":0,"nativeStopped":true})")),
         "value:error/-"},
    };
    bridge->beginWindowsDiagnosticAttempt();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer("getStatus", c.reply);
        EXPECT_EQ(outcome(bridge->getStatus(), show), c.result);
    }

    // The attempt changes while the read is on its way: the answer is not taken, the read
    // asks again.
    answer("getStatus", Reply::value(Value::parse(
                            R"({"state":"connected","windowsDiagnosticGeneration":2,"nativeStopped":false})"))
                            .after(1s));
    // The cases above already called getStatus, so the count is taken relative to this point.
    const std::size_t before = callCount("getStatus");
    auto read = bridge->getStatus();
    // Moves the generation from 1 to 2 while the first read is waiting. The reply names generation
    // 2, yet it is dropped because it answers a question asked under generation 1.
    bridge->beginWindowsDiagnosticAttempt();
    // Two separate steps are needed: the second read is sent once the first reply has arrived, and
    // its own delay of 1 s counts from then.
    clock->advance(1s);
    clock->advance(1s);
    EXPECT_EQ(outcome(std::move(read), show), "value:connected/-/native_running");
    // One dropped read and one repeat. The repeat was asked and answered under generation 2, so
    // its stop mark is kept.
    EXPECT_EQ(callCount("getStatus"), before + 2);
}

// Follows a shutdown that the native side rejects. The phase goes from running to failed, it is
// shown on each status from then on, and the stored failure code stays visible beside it.
TEST_F(VpnBridgeWindowsTest, AShutdownOverlaysEveryStatusAndClosesTheSession) {
    bridge->beginWindowsDiagnosticAttempt();
    push(Value::parse(
        R"({"state":"error","errorMessage":"windows_core_exited","windowsDiagnosticGeneration":1,"nativeStopped":true,"isRecovering":true})"));
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"error/windows_core_exited/native_stopped"}));

    answer("requestShutdown", Reply::error("busy").after(1s));
    answer("connect", Reply::value(nullptr));
    // The running phase is published before the native reply, by showing the last status again
    // with the phase added. The stop mark is no longer part of it.
    auto shutdown = bridge->requestShutdown();
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"error/windows_core_exited/running"}));
    EXPECT_EQ(lastArgs("requestShutdown"), R"({"windowsDiagnosticGeneration":1})");

    // Session calls are refused without reaching the native side; the attempt stays.
    EXPECT_EQ(outcome(bridge->connect({.configJson = "{}"})), "error:windows_connection_failed");
    EXPECT_EQ(outcome(bridge->setMode("tun")), "error:windows_connection_failed");
    // An answer for connect is scripted, so the zero count proves that the bridge itself refused
    // the call.
    EXPECT_EQ(callCount("connect"), 0u);
    // Beginning an attempt has no effect during a shutdown: events of generation 1 still match
    // below. No probe lease is handed out either.
    bridge->beginWindowsDiagnosticAttempt();
    EXPECT_EQ(bridge->captureDiagnosticProbeLease(), nullptr);

    clock->advance(1s);
    // "busy" is not a known code, so the caller sees the general one. The status keeps the more
    // specific code stored earlier.
    EXPECT_EQ(outcome(std::move(shutdown)), "error:windows_connection_failed");
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"error/windows_core_exited/failed"}));

    // Native statuses, stale ones included, show the phase and the sticky code.
    push(Value::parse(R"({"state":"disconnected","windowsDiagnosticGeneration":1})"));
    // This event is stale, so its connected state is not taken. It still causes a delivery, which
    // repeats the last accepted state with the phase.
    push(Value::parse(R"({"state":"connected","windowsDiagnosticGeneration":0})"));
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"disconnected/windows_core_exited/failed",
                                                         "disconnected/windows_core_exited/failed"}));
}

// A phase reported by the native side closes the session just as a local shutdown request does.
TEST_F(VpnBridgeWindowsTest, ANativeShutdownPhaseIsTakenFromStatuses) {
    bridge->beginWindowsDiagnosticAttempt();
    push(Value::parse(
        R"({"state":"disconnecting","shutdownPhase":"running","windowsDiagnosticGeneration":1})"));
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"disconnecting/-/running"}));
    // A good reply is ready, so the error below comes from the bridge refusing the call and not
    // from the host.
    answer("pingNode", Reply::value(5));
    EXPECT_EQ(outcome(bridge->pingNode("1.1.1.1", 443)), "error:windows_connection_failed");
    // An error on the event channel becomes an error status with the general code. Its free text
    // is dropped and the running phase remains.
    host.pushError(kVpnBridgeEventsChannel, "E_FAIL", std::string("secret text"));
    EXPECT_EQ(takeDelivered(), (std::vector<std::string>{"error/windows_connection_failed/running"}));
}

// Known codes pass through without their text and unknown ones become the general code. These
// calls work without an attempt having begun.
TEST_F(VpnBridgeWindowsTest, AuxiliaryFailuresLeaveOnlyTheSafeCode) {
    answer("getTrafficStats", Reply::error("windows_core_exited", "text"));
    answer("pingNode", Reply::notImplemented());
    answer("pingRoutes", Reply::error("E_FAIL", "text"));
    answer("setMode", Reply::notImplemented());
    EXPECT_EQ(outcome(bridge->getTrafficStats()), "error:windows_core_exited");
    // An unimplemented ping is not a failure but an empty value, whereas the unimplemented setMode
    // below is reported as an error.
    EXPECT_EQ(outcome(bridge->pingNode("1.1.1.1", 443),
                      std::function<std::string(const std::optional<std::int64_t>&)>(
                          [](const auto& v) { return v ? std::to_string(*v) : "none"; })),
              "value:none");
    EXPECT_EQ(outcome(bridge->pingRoutes({"1.1.1.1"}, true)), "error:windows_connection_failed");
    EXPECT_EQ(outcome(bridge->setMode("tun")), "error:windows_connection_failed");
}

// A lease is tied to the attempt it was captured in. Bad arguments, bad replies and late replies
// all read as unavailable, while an attempt that was left reads as suppressed, so the two causes
// can be told apart.
TEST_F(VpnBridgeWindowsTest, TheProbeLeaseChecksItsArgumentsAndNarrowsTheAnswers) {
    EXPECT_EQ(bridge->captureDiagnosticProbeLease(), nullptr);  // no attempt yet
    bridge->beginWindowsDiagnosticAttempt();
    auto lease = bridge->captureDiagnosticProbeLease();
    ASSERT_NE(lease, nullptr);
    EXPECT_TRUE(lease->isCurrent());
    auto show = std::function<std::string(const WindowsDiagnosticProbeResult&)>(showResult);

    answer("registerProbeSocket",
           Reply::value(Value::parse(
               R"({"status":"matched","path":"tun","cause":"unique_tuple_matched","addressFamily":"ipv4"})")));
    // The arguments run local address, local port, probe id, remote address, remote port, target.
    // The native map names them in another order, and the lease adds the generation itself.
    EXPECT_EQ(outcome(lease->registerProbeSocket("10.0.0.2", 50000, "run_c1", "93.184.216.34", 443,
                                                 "mozillaHttps"),
                      show),
              "value:matched/tun/unique_tuple_matched/ipv4");
    EXPECT_EQ(lastArgs("registerProbeSocket"),
              R"({"probeId":"run_c1","target":"mozillaHttps","localAddress":"10.0.0.2","localPort":50000,"remoteAddress":"93.184.216.34","remotePort":443,"windowsDiagnosticGeneration":1})");

    struct Case {
        const char* name;
        std::function<QCoro::Task<WindowsDiagnosticProbeResult>()> call;
        std::string result;
    };
    // The status is a valid word, but the other fields are not, and the whole answer falls back to
    // unavailable. The release reply below merely lacks those fields, so it keeps its status and
    // gets defaults for the rest.
    answer("getDiagnosticRoute",
           Reply::value(Value::parse(
               R"({"status":"matched","path":"vpn","cause":"nope","addressFamily":"ipx"})")));
    answer("releaseProbeSocket", Reply::value(Value::parse(R"({"status":"observed"})")));
    const std::string unavailable = "value:unavailable/unknown/probe_binding_unsupported/unknown";
    // The entries hold functions rather than tasks, so each call is made in its own turn in the
    // loop. The first two reach the host; the others must fail on their arguments, such as the
    // ports 0 and 65536 or a host name in place of an address.
    const std::vector<Case> cases = {
        {"route_outside_its_sets",
         [&] { return lease->getDiagnosticRoute("2001:db8::1", "run_c1", "mozillaHttps"); },
         unavailable},
        {"release", [&] { return lease->releaseProbeSocket("run_c1"); },
         "value:observed/unknown/probe_binding_unsupported/unknown"},
        {"probe_id_with_a_space",
         [&] { return lease->registerProbeSocket("10.0.0.2", 1, "run c1", "1.1.1.1", 443, "googleIpv4"); },
         unavailable},
        {"probe_id_of_65",
         [&] { return lease->releaseProbeSocket(std::string(65, 'a')); }, unavailable},
        {"unknown_target",
         [&] { return lease->getDiagnosticRoute("1.1.1.1", "p", "bingHttps"); }, unavailable},
        {"host_name_address",
         [&] { return lease->getDiagnosticRoute("example.com", "p", "googleIpv4"); }, unavailable},
        {"port_zero",
         [&] { return lease->registerProbeSocket("10.0.0.2", 0, "p", "1.1.1.1", 443, "googleIpv4"); },
         unavailable},
        {"port_too_high",
         [&] { return lease->registerProbeSocket("10.0.0.2", 1, "p", "1.1.1.1", 65536, "googleIpv4"); },
         unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.call(), show), c.result);
    }
    // Failed checks never reach the native side.
    EXPECT_EQ(callCount("registerProbeSocket"), 1u);
    EXPECT_EQ(callCount("getDiagnosticRoute"), 1u);
    EXPECT_EQ(callCount("releaseProbeSocket"), 1u);

    // A reply later than 250 ms, a failure and a reply that is not a map are unavailable.
    answer("getDiagnosticRoute", Reply::value(Value::parse(R"({"status":"observed"})")).after(300ms));
    auto slow = lease->getDiagnosticRoute("1.1.1.1", "p", "googleIpv4");
    // The reply is due at 300 ms, so at 250 ms the limit decides the result.
    clock->advance(250ms);
    EXPECT_EQ(outcome(std::move(slow), show), unavailable);
    // Moves the clock to 350 ms, past the late reply, so that it cannot arrive during the next
    // calls.
    clock->advance(100ms);
    answer("getDiagnosticRoute", Reply::error("E_FAIL"));
    EXPECT_EQ(outcome(lease->getDiagnosticRoute("1.1.1.1", "p", "googleIpv4"), show), unavailable);
    answer("getDiagnosticRoute", Reply::value(Value("observed")));
    EXPECT_EQ(outcome(lease->getDiagnosticRoute("1.1.1.1", "p", "googleIpv4"), show), unavailable);

    // A new attempt leaves the lease behind, also while its call is on its way.
    answer("getDiagnosticRoute", Reply::value(Value::parse(R"({"status":"observed"})")).after(100ms));
    // The reply is due after 100 ms, well inside the 250 ms limit, so the new attempt alone
    // explains the suppressed result.
    auto pending = lease->getDiagnosticRoute("1.1.1.1", "p", "googleIpv4");
    bridge->beginWindowsDiagnosticAttempt();
    clock->advance(100ms);
    const std::string suppressed = "value:suppressed/unknown/probe_binding_unsupported/unknown";
    EXPECT_EQ(outcome(std::move(pending), show), suppressed);
    EXPECT_FALSE(lease->isCurrent());
    EXPECT_EQ(outcome(lease->releaseProbeSocket("p"), show), suppressed);

    // An attempt is still open here, so the null lease results from the disposal.
    bridge->dispose();
    EXPECT_EQ(bridge->captureDiagnosticProbeLease(), nullptr);
}

// The control asks the native side to observe, keeps the observation id from the reply, and passes
// on just the events that carry this id and its generation. Switching off ends it for good.
TEST_F(VpnBridgeWindowsTest, TheAddressControlYieldsTheObservationsOfItsGeneration) {
    bridge->beginWindowsDiagnosticAttempt();
    auto control = bridge->captureTunAddressObservationControl();
    ASSERT_TRUE(control->isCurrent());
    std::vector<std::string> records;
    auto observations = control->subscribeObservations(
        [&records](const Value& record) { records.push_back(record.dump()); });
    // The id 7 from this reply is what later events are compared with and what the switch-off call
    // sends back.
    answer("setTunAddressObservation",
           Reply::value(Value::parse(R"({"windowsDiagnosticGeneration":1,"observationId":7})")));
    EXPECT_FALSE(control->isObserving());
    async::runTask(control->setEnabled(true), kTaskLimit);
    EXPECT_TRUE(control->isObserving());
    EXPECT_EQ(lastArgs("setTunAddressObservation"),
              R"({"enabled":true,"windowsDiagnosticGeneration":1})");

    // Builds a valid event and overwrites the fields given in extra. For example, {"attempt":21}
    // changes the attempt alone, so a refusal can be traced to a single field.
    auto event = [](const char* extra) {
        Value e = Value::parse(
            R"({"event":"tun_address_observation","windowsDiagnosticGeneration":1,"observationId":7,"attempt":1,"addressFamily":"ipv4","status":"pending","cause":"sample"})");
        Value changes = Value::parse(extra);
        for (auto it = changes.begin(); it != changes.end(); ++it) e[it.key()] = it.value();
        return e;
    };
    // The unchanged event must pass; otherwise the refusals below would prove nothing.
    push(event("{}"));
    for (const char* refused :
         {R"({"windowsDiagnosticGeneration":0})", R"({"observationId":8})",
          R"({"observationId":0})", R"({"attempt":21})", R"({"attempt":0})",
          R"({"addressFamily":"ipx"})", R"({"status":"done"})", R"({"cause":"why"})"})
        push(event(refused));
    // Attempt 20 is accepted while 21 was refused, and 1 was accepted while 0 was refused, so the
    // range is 1 to 20 with both ends included.
    push(event(R"({"status":"ready","cause":"complete","attempt":20})"));
    // Ten events give two records. The records are rebuilt, not forwarded: stage, source and scope
    // are added, and the generation and observation id are left out.
    EXPECT_EQ(records,
              (std::vector<std::string>{
                  R"({"stage":"tun.address_readiness","source":"windows_native","scope":"background_snapshot","attempt":1,"addressFamily":"ipv4","status":"pending","cause":"sample"})",
                  R"({"stage":"tun.address_readiness","source":"windows_native","scope":"background_snapshot","attempt":20,"addressFamily":"ipv4","status":"ready","cause":"complete"})"}));
    // Address observations are never statuses.
    EXPECT_TRUE(takeDelivered().empty());

    answer("setTunAddressObservation", Reply::value(nullptr));
    async::runTask(control->setEnabled(false), kTaskLimit);
    EXPECT_FALSE(control->isObserving());
    EXPECT_EQ(lastArgs("setTunAddressObservation"),
              R"({"enabled":false,"windowsDiagnosticGeneration":1,"observationId":7})");
    // The same event was accepted before the switch-off, so the unchanged record count shows that
    // the id is no longer honoured.
    push(event("{}"));
    EXPECT_EQ(records.size(), 2u);
    // Once switched off it is not switched on again.
    async::runTask(control->setEnabled(true), kTaskLimit);
    // One call to switch on and one to switch off. The third request completes without reaching
    // the host.
    EXPECT_EQ(callCount("setTunAddressObservation"), 2u);
}

// Covers replies that must not start an observation: one that arrives after its attempt was left,
// and one that names another generation.
TEST_F(VpnBridgeWindowsTest, AnAddressControlLeftBehindSwitchesItselfOff) {
    bridge->beginWindowsDiagnosticAttempt();
    auto control = bridge->captureTunAddressObservationControl();
    answer("setTunAddressObservation",
           Reply::value(Value::parse(R"({"windowsDiagnosticGeneration":1,"observationId":4})"))
               .after(1s));
    // The request goes out under generation 1, and generation 2 begins before its reply is due.
    auto enabling = control->setEnabled(true);
    bridge->beginWindowsDiagnosticAttempt();
    EXPECT_FALSE(control->isCurrent());
    clock->advance(1s);
    async::runTask(std::move(enabling), kTaskLimit);
    // Not current any more: no switch-off call can be made for the old generation.
    EXPECT_EQ(callCount("setTunAddressObservation"), 1u);

    // A reply of another generation or without a usable identifier is not kept.
    auto next = bridge->captureTunAddressObservationControl();
    // The new control belongs to generation 2, but the reply names generation 1, so its id 4 is
    // not stored and the control never counts as observing.
    answer("setTunAddressObservation",
           Reply::value(Value::parse(R"({"windowsDiagnosticGeneration":1,"observationId":4})")));
    async::runTask(next->setEnabled(true), kTaskLimit);
    EXPECT_FALSE(next->isObserving());
    async::runTask(next->setEnabled(false), kTaskLimit);
    // The two calls are the enabling requests of both controls. Without a stored id, switching off
    // sends nothing.
    EXPECT_EQ(callCount("setTunAddressObservation"), 2u);  // nothing to switch off
}

}  // namespace
}  // namespace zorv::vpn
