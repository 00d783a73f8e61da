// The connect steps: the start behind a confirmed stop, the cleanup barrier, the automatic
// target, the cleanup of a failed start, the "selected_node" record, the LAN DNS capture, the
// wait for the native side's terminal status and the rule-file install, on a manual clock.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/session/vpn_connect_steps.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/async/sleep.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using async::Completer;
using async::ManualClock;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;
using subscription::ProxyProtocol;

// Starts `task` and gives its outcome as a future, so a test can see whether it has ended
// while it moves a manual clock.
template <typename T>
async::Future<T> begin(QCoro::Task<T> task) {
    // The completer is local and gone on return, so the returned future is all a caller has to
    // follow the task by, even while the task is still suspended.
    Completer<T> done;
    async::forwardTo(std::move(task), done);
    return done.future();
}

// The code of the error a finished future holds, or "ok".
template <typename T>
std::string errorOf(const async::Future<T>& future) {
    // "ok" says only that no error is stored. A test that also cares about the value reads it from
    // the future itself.
    return future.error() ? errorCode(future.error()) : "ok";
}

// A task-returning function that answers `value`, or fails with `error` when one is given.
template <typename T>
std::function<QCoro::Task<T>()> answering(T value, const char* error = nullptr) {
    // Both captures are copies, so a caller may pass temporaries. A lambda coroutine reads its
    // captures from the function object, not from its own frame, but this one never suspends and
    // is done with them before anything else runs.
    return [value, error]() -> QCoro::Task<T> {
        // Thrown inside a coroutine body, the error is stored in the task. The code under test
        // meets it where it awaits the task, not where it calls the function.
        if (error != nullptr) throw CodedError(error);
        co_return value;
    };
}

// ------------------------------------------------------------------- start behind the stop

TEST(RunVpnStartAfterTerminalTeardown, StartsOnlyWhenTheStopIsConfirmedAndStillCurrent) {
    // `stopped` is the stop's answer and `currentAfterStop` is what the currency check gives once
    // that answer is in. Before it, the check gives true in each row.
    struct Case {
        bool stopped;
        bool currentAfterStop;
        VpnTerminalStartResult expected;
    };
    // The last row fixes the precedence: with an unconfirmed stop and a lost currency the result
    // is stale, not nonTerminal.
    const Case cases[] = {
        {true, true, VpnTerminalStartResult::started},
        {false, true, VpnTerminalStartResult::nonTerminal},
        {true, false, VpnTerminalStartResult::stale},
        {false, false, VpnTerminalStartResult::stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(textForm(c.expected) + (c.stopped ? " stopped" : " running"));
        bool current = true;
        int starts = 0;
        Completer<bool> stop;
        // The callbacks capture this iteration's locals by reference, which holds because the task
        // is made to finish before the iteration ends.
        auto result = begin(runVpnStartAfterTerminalTeardown(
            [&] { return current; },
            [&]() -> QCoro::Task<void> {
                ++starts;
                co_return;
            },
            [&]() -> QCoro::Task<bool> { co_return co_await stop.future(); }));
        EXPECT_FALSE(result.isCompleted());
        EXPECT_EQ(starts, 0);  // nothing starts before the stop has answered
        // Currency is judged once the stop has ended, not when it was asked for.
        current = c.currentAfterStop;
        // Completing the stop resumes the waiting task within this call, so the result can be
        // checked on the next line without running an event loop.
        stop.complete(c.stopped);
        ASSERT_TRUE(result.isCompleted());
        EXPECT_EQ(result.get(), c.expected);
        // The count separates a start that ran from a result that merely says so: one start for
        // started, none for stale or nonTerminal.
        EXPECT_EQ(starts, c.expected == VpnTerminalStartResult::started ? 1 : 0);
    }

    // The result is reported only once the start has ended, and its failure reaches the caller.
    Completer<void> starting;
    // Here the stop answers true at once, so the run gets as far as the start before `begin`
    // returns and then hangs on `starting` alone.
    auto waiting = begin(runVpnStartAfterTerminalTeardown(
        [] { return true; }, [&] { return async::toTask(starting.future()); }, answering(true)));
    EXPECT_FALSE(waiting.isCompleted());
    starting.completeError(CodedError("start_failed"));
    EXPECT_EQ(errorOf(waiting), "start_failed");
}

// The case labels of the test above are built from these strings as well, so a changed form also
// changes what its failures print.
TEST(RunVpnStartAfterTerminalTeardown, TextFormNamesTypeAndValue) {
    EXPECT_EQ(textForm(VpnTerminalStartResult::started), "VpnTerminalStartResult.started");
    EXPECT_EQ(textForm(VpnTerminalStartResult::stale), "VpnTerminalStartResult.stale");
    EXPECT_EQ(textForm(VpnTerminalStartResult::nonTerminal), "VpnTerminalStartResult.nonTerminal");
}

// -------------------------------------------------------- cleanup barrier and auto target

TEST(WaitForAccountRuntimeCleanupBarrier, PassesOnlyOnTrueAndThenAsksIsCurrent) {
    // A non-null `error` makes the barrier throw, and `answer` is then never reached. `current` is
    // the state at the time the barrier ends.
    struct Case {
        bool answer;
        const char* error;
        bool current;
        bool expected;
    };
    // The last row has a true answer and a current account, so its false can come only from the
    // exception, which is turned into a refusal and not passed on to the caller.
    const Case cases[] = {
        {true, nullptr, true, true},
        {true, nullptr, false, false},
        {false, nullptr, true, false},
        {true, "cleanup_failed", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.error    ? c.error
                                 : c.answer ? "true"
                                            : "false") +
                     (c.current ? " current" : " stale"));
        bool current = true;
        Completer<void> gate;
        auto passed = begin(waitForAccountRuntimeCleanupBarrier(
            [&] { return current; },
            [&, answer = c.answer, error = c.error]() -> QCoro::Task<bool> {
                // `answer` and `error` are read after this suspension, so the callee must keep the
                // function object alive until the barrier has ended, not just for the call that
                // creates the task.
                co_await gate.future();
                if (error != nullptr) throw CodedError(error);
                co_return answer;
            }));
        current = c.current;  // read after the barrier, not before
        gate.complete();
        ASSERT_TRUE(passed.isCompleted());
        EXPECT_EQ(passed.get(), c.expected);
    }
}

// A preference that cannot be read counts as not preferred, so a broken settings read still leads
// to a target. An error from the fallback has nothing behind it and is passed on.
TEST(ResolveAutoConnectTarget, SecureDnsOnlyWhenPreferredElseTheFallback) {
    const ProxyNodePtr ordinary = std::make_shared<const ProxyNode>(ProxyNode::Fields{
        .protocol = ProxyProtocol::trojan, .label = "A", .address = "a.example", .port = 443});
    struct Case {
        bool prefer;
        const char* error;
        bool secureDns;
    };
    // In the third row `prefer` is true but the read throws first, so the expected result is the
    // fallback's node.
    const Case cases[] = {
        {true, nullptr, true}, {false, nullptr, false}, {true, "prefs_failed", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : c.prefer ? "prefer" : "plain");
        int fallbacks = 0;
        const ProxyNodePtr target =
            async::runTask(resolveAutoConnectTarget(answering(c.prefer, c.error),
                                                    [&]() -> QCoro::Task<ProxyNodePtr> {
                                                        ++fallbacks;
                                                        co_return ordinary;
                                                    }),
                           1s);
        // Shared pointers compare by address, so this also needs `secureDnsPseudoNode()` to give
        // the same object on each call, not an equal copy.
        EXPECT_EQ(target, c.secureDns ? subscription::secureDnsPseudoNode() : ordinary);
        // The fallback must not even be asked when secure DNS is preferred, and is asked exactly
        // once otherwise.
        EXPECT_EQ(fallbacks, c.secureDns ? 0 : 1);
    }

    // A failing fallback is the caller's to see.
    auto failed = begin(resolveAutoConnectTarget(answering(false),
                                                 answering(ProxyNodePtr{}, "catalog_unavailable")));
    EXPECT_EQ(errorOf(failed), "catalog_unavailable");
}

// --------------------------------------------------------------- cleanup of a failed start

TEST(CleanupFailedConnect, StopsWithinTheLimitReportsFailuresOnlyAndPublishesTheError) {
    // The four ways a stop can end as the cleanup sees it: true, false, an exception, or nothing
    // before the limit.
    enum class Stop { confirmed, unconfirmed, fails, neverAnswers };
    // `reported` lists the error codes the report callback should receive, in order. An empty list
    // means that it must not be called.
    struct Case {
        const char* name;
        Stop stop;
        bool reconnecting;
        std::vector<std::string> reported;
    };
    // The two reconnecting rows show that the flag holds back only the published status: a failed
    // stop is reported all the same.
    const Case cases[] = {
        {"confirmed", Stop::confirmed, false, {}},
        {"unconfirmed is no error", Stop::unconfirmed, false, {}},
        {"failure", Stop::fails, false, {"stop_failed"}},
        {"time-out", Stop::neverAnswers, false, {"timeout"}},
        {"reconnecting", Stop::confirmed, true, {}},
        {"reconnecting, failure", Stop::fails, true, {"stop_failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Completer<bool> stop;
        std::vector<std::string> reported;
        auto status = begin(cleanupFailedConnect(
            [&] { return async::toTask(stop.future()); }, "core exited", c.reconnecting,
            [&](std::exception_ptr e) { reported.push_back(errorCode(e)); }, 3s, clock));
        // This stops at 2999 ms of the 3000 ms limit, so a shorter limit would show up as a status
        // that is already complete.
        clock.advance(3s - 1ms);
        EXPECT_FALSE(status.isCompleted());  // waits for the stop up to the limit
        switch (c.stop) {
            case Stop::confirmed:
                stop.complete(true);
                break;
            case Stop::unconfirmed:
                stop.complete(false);
                break;
            case Stop::fails:
                stop.completeError(CodedError("stop_failed"));
                break;
            case Stop::neverAnswers:
                // The last millisecond brings the clock to exactly 3 s, which must already count
                // as the limit being reached.
                clock.advance(1ms);
                break;
        }
        ASSERT_TRUE(status.isCompleted());
        EXPECT_EQ(reported, c.reported);
        // In the rows whose stop has already ended this is a second completion, and the test
        // relies on it changing nothing.
        stop.complete(true);  // a stop abandoned by the limit ends, its answer dropped
        const VpnStatusPtr published = status.get();
        // During a reconnect the cleanup gives a null status, so a caller has to check for null
        // before it publishes anything.
        if (c.reconnecting) {
            EXPECT_EQ(published, nullptr);
            continue;
        }
        ASSERT_NE(published, nullptr);
        EXPECT_EQ(published->state, VpnState::error);
        EXPECT_EQ(published->errorMessage, "core exited");
        // The clock has not moved since the cleanup ended, so the stamp must match exactly. It has
        // to come from the clock passed in, not from the system time.
        EXPECT_EQ(published->timestamp, clock.wallNow());
    }
}

// ----------------------------------------------------------------- "selected_node" record

ProxyNode::Fields plainFields() {
    // The network, `tls` and `reality` are left unset on purpose: the first case below depends on
    // them to show the defaults "tcp" and "none".
    return {.protocol = ProxyProtocol::vless,
            .label = "Tokyo 1",
            .address = "jp1.example.net",
            .port = 443};
}

// The comparison is on the dumped text, not on parsed values, so the order of the keys is part of
// what is checked and a reordering fails the test.
TEST(BuildSelectedNodeDiagnosticData, WritesFixedKeysThenEachSafeNodeFactInOrder) {
    // The text ends in a comma and leaves the object open. Each `expectedRest` therefore starts
    // with a key and supplies the closing brace.
    const std::string fixed =
        R"({"stage":"selected_node","status":"started","source":"app","connectionId":"c0ffee",)"
        R"("actualDialEndpoint":"unavailable",)";
    // `change` edits a fresh copy of the plain fields, so a row states only what differs from
    // them. No `mode` means the caller gave none.
    struct Case {
        const char* name;
        std::function<void(ProxyNode::Fields&)> change;
        std::optional<std::string> mode;
        std::string expectedRest;
    };
    const Case cases[] = {
        {"plain node, tcp by default", [](ProxyNode::Fields&) {}, "tun",
         R"("nodeName":"Tokyo 1","serverHost":"jp1.example.net","serverPort":443,)"
         R"("protocol":"vless","transport":"tcp","tlsMode":"none","mode":"tun"})"},
        {"reality wins over tls, network named",
         [](ProxyNode::Fields& f) {
             f.protocol = ProxyProtocol::shadowsocks;
             f.network = "ws";
             // Both flags are set, so the "reality" expected below shows which of them takes
             // precedence.
             f.tls = true;
             f.reality = true;
         },
         "proxy",
         R"("nodeName":"Tokyo 1","serverHost":"jp1.example.net","serverPort":443,)"
         R"("protocol":"shadowsocks","transport":"ws","tlsMode":"reality","mode":"proxy"})"},
        {"tls, empty network, IPv6 host",
         [](ProxyNode::Fields& f) {
             f.address = "2001:db8::1";
             // An empty network is treated like an unset one and becomes "tcp", while the
             // malformed "h2 c" in the next row becomes "unknown".
             f.network = "";
             f.tls = true;
         },
         std::nullopt,
         R"("nodeName":"Tokyo 1","serverHost":"2001:db8::1","serverPort":443,)"
         R"("protocol":"vless","transport":"tcp","tlsMode":"tls","mode":"unknown"})"},
        {"unsafe facts left out or unknown",
         [](ProxyNode::Fields& f) {
             // Bad facts are handled in two ways. Name, host and port lose their keys altogether,
             // while protocol, transport and mode keep theirs with the value "unknown".
             f.protocol = ProxyProtocol::unknown;
             f.label = "\x01\x7f";  // nothing left once the controls are gone
             f.address = "host name";
             f.port = 0;
             f.network = "h2 c";
         },
         "tun mode",
         R"("protocol":"unknown","transport":"unknown","tlsMode":"none","mode":"unknown"})"},
        {"port out of range, empty address",
         [](ProxyNode::Fields& f) {
             f.address = "";
             // 65535 is the largest port, so this is the first value out of range. It is left out,
             // not wrapped round to 0 or clamped.
             f.port = 65536;
         },
         "",
         R"("nodeName":"Tokyo 1","protocol":"vless","transport":"tcp","tlsMode":"none",)"
         R"("mode":"unknown"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyNode::Fields fields = plainFields();
        c.change(fields);
        EXPECT_EQ(buildSelectedNodeDiagnosticData(ProxyNode(fields), "c0ffee", c.mode).dump(),
                  fixed + c.expectedRest);
    }
}

TEST(BuildSelectedNodeDiagnosticData, NodeNameDropsControlsAndIsCutAtACodePoint) {
    // One unit short of the 256-unit limit, so whatever is appended lands exactly on the cut.
    const std::string a255(255, 'a');
    const std::string face = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units
    struct Case {
        const char* name;
        std::string label;
        std::optional<std::string> expected;
    };
    // The limit counts UTF-16 units although the label is UTF-8. 255 letters and the face make 257
    // units, and a cut at 256 would halve the pair, so the face goes and 255 remain. With 254
    // letters the face fills the limit exactly and only the "b" is lost. Controls are removed
    // before counting, and a label that is not valid UTF-8 is dropped whole, not repaired.
    const Case cases[] = {
        {"controls removed", "Tok\tyo\r\n 1\x7f", "Tokyo 1"},
        {"C1 range is no control here", "a\u0085b", "a\u0085b"},
        {"cut at 256 units", std::string(300, 'a'), std::string(256, 'a')},
        {"removed controls do not count", std::string(10, '\x1f') + std::string(256, 'b'),
         std::string(256, 'b')},
        {"pair not split", a255 + face, a255},
        {"pair fits, the rest cut", a255.substr(1) + face + "b", a255.substr(1) + face},
        {"only controls", "\t\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "Tokyo \xFF", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyNode::Fields fields = plainFields();
        fields.label = c.label;
        const json::Value data =
            buildSelectedNodeDiagnosticData(ProxyNode(fields), "c0ffee", "tun");
        // With nothing expected the key itself must be missing; an empty string in its place would
        // fail.
        if (c.expected) {
            ASSERT_TRUE(data.contains("nodeName"));
            EXPECT_EQ(data["nodeName"].get<std::string>(), *c.expected);
        } else {
            EXPECT_FALSE(data.contains("nodeName"));
        }
    }
}

// ---------------------------------------------------------------------------------- LAN DNS

TEST(IsPrivateV4, AcceptsTheThreePrivateRangesInStrictDottedQuadsOnly) {
    for (const char* text : {"10.0.0.1", "10.255.255.255", "10.0.0.0", "172.16.0.1",
                             "172.31.255.255", "192.168.1.1", "192.168.0.0"}) {
        EXPECT_TRUE(isPrivateV4(text)) << text;
    }
    // The first entries lie just outside a range, such as 172.15 and 172.32. The later ones are
    // mostly private addresses in a spelling that is not a plain dotted quad, with a stray space,
    // sign, suffix or digit.
    for (const char* text :
         {"172.15.0.1", "172.32.0.1", "192.169.1.1", "191.168.1.1", "8.8.8.8", "11.0.0.1",
          "127.0.0.1", "fd00::1", "::ffff:10.0.0.1",
          // Leading zeros are refused: some readers take them as octal.
          "010.0.0.1", "10.0.0.01", "192.168.01.1", "10.0.0", "10.0.0.1.5", "10.0.0.256", "10..0.1",
          "10.0.0.", " 10.0.0.1", "10.0.0.1 ", "", "10.0.0.1/8", "+10.0.0.1", "1000.0.0.1"}) {
        EXPECT_FALSE(isPrivateV4(text)) << text;
    }
    EXPECT_FALSE(isPrivateV4(std::string_view("10.0.0.1\0", 9)));
}

TEST(CaptureLanDns, KeepsPrivateNameserversInFileOrderAndNothingFromABadFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Leaving the lambda destroys the QFile, which closes it and flushes the bytes, so the file is
    // complete before it is read. EXPECT is used because ASSERT cannot return from a function that
    // gives a value.
    const auto write = [&](const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    };
    // The content mixes accepted forms (leading blanks, a trailing comment, a CRLF ending, no
    // final newline) with refused ones: public or IPv6 servers, a commented line, the keyword in
    // second place, no address, and no blank after the keyword.
    const QString resolvConf = write("resolv.conf",
                                     "# written by the network manager\n"
                                     "nameserver 10.0.0.1\n"
                                     "  nameserver 10.0.0.2\n"
                                     "nameserver fe80::1%2\n"
                                     "nameserver 8.8.8.8\n"
                                     "\tnameserver 192.168.1.1 # the router\n"
                                     "nameserver 172.16.0.1\r\n"
                                     "#nameserver 10.9.9.9\n"
                                     "search nameserver 10.1.1.1\n"
                                     "nameserver\n"
                                     "nameserver10.2.2.2\n"
                                     "options ndots:1\n"
                                     "nameserver 172.31.255.255");
    EXPECT_EQ(captureLanDns(resolvConf),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "192.168.1.1", "172.16.0.1",
                                        "172.31.255.255"}));

    // The line is 20 bytes long. `big` is thus 65556 bytes, over the 65536 limit, and yields
    // nothing although its first line is valid. `atBound` is padded to exactly 65536 and is still
    // read.
    const QByteArray line = "nameserver 10.0.0.1\n";
    const QString big = write("big.conf", line + QByteArray(64 * 1024, '#'));
    EXPECT_TRUE(captureLanDns(big).empty());
    const QString atBound = write("bound.conf", line + QByteArray(64 * 1024 - line.size(), '#'));
    EXPECT_EQ(captureLanDns(atBound), std::vector<std::string>{"10.0.0.1"});
    EXPECT_TRUE(captureLanDns(dir.filePath("missing.conf")).empty());
    // A directory in place of the file gives an empty list too, so a caller sees no difference
    // between an unreadable file and one without private servers.
    EXPECT_TRUE(captureLanDns(dir.path()).empty());
}

// ------------------------------------------------------------- native terminal status wait

VpnStatusPtr statusOf(VpnState state, std::optional<bool> nativeStopped = std::nullopt) {
    // The fixed wall time keeps the statuses independent of when the test runs; the wait is judged
    // by state and native flag. An unset `nativeStopped` means the status says nothing about the
    // native side.
    return VpnStatus::stamped(VpnStatus{.state = state, .nativeStopped = nativeStopped},
                              async::WallTime{});
}

// An empty `result` means that the wait had not ended when the clock steps ran out.
struct PollOutcome {
    std::string result;  // "true", "false" or the error code
    int reads = 0;
    // Time on the manual clock, seen in steps of 100 ms, so an expected value has to be a multiple
    // of that.
    async::Duration endedAfter{};
};

// Runs the wait with `answer(read index)` as each read, moving the clock in 100 ms steps, and
// tells how it ended, after how many reads and when.
PollOutcome poll(bool requireNativeStopped,
                 const std::function<QCoro::Task<VpnStatusPtr>(int read, ManualClock&)>& answer) {
    ManualClock clock;
    const async::MonoTime start = clock.now();
    PollOutcome out;
    // The counter is raised before the call, so read numbers start at 1 and `reads` also includes
    // a read that never answers.
    auto done = begin(awaitNativeVpnTerminal([&]() { return answer(++out.reads, clock); },
                                             requireNativeStopped, clock));
    // 150 steps make 15 s, well past the ten-second budget, so a wait that fails to end breaks the
    // expectation below and does not loop for ever. A wait that ends on its first read takes no
    // step and counts as 0 s.
    for (int step = 0; step < 150 && !done.isCompleted(); ++step) clock.advance(100ms);
    EXPECT_TRUE(done.isCompleted());
    // Taken before the extra five seconds below, which would otherwise be counted in.
    out.endedAfter = clock.now() - start;
    clock.advance(5s);  // a read abandoned by its time limit ends, its late answer dropped
    if (done.error()) {
        out.result = errorCode(done.error());
    } else if (done.isCompleted()) {
        out.result = done.get() ? "true" : "false";
    }
    return out;
}

// Each read answers at once with the status of its index (the last one repeats).
std::function<QCoro::Task<VpnStatusPtr>(int, ManualClock&)> replies(
    std::vector<VpnStatusPtr> statuses) {
    return [statuses](int read, ManualClock&) -> QCoro::Task<VpnStatusPtr> {
        // Read 1 gives index 0, and with three statuses read 5 gives min(5, 3) - 1 = 2, the last
        // one. The list must not be empty, or the subtraction would wrap round.
        co_return statuses[std::min<std::size_t>(read, statuses.size()) - 1];
    };
}

// The first read comes at once and the half-second waits lie between reads, so n reads that answer
// immediately end after (n - 1) × 500 ms.
TEST(AwaitNativeVpnTerminal, PollsEveryHalfSecondUntilTheStatusIsTerminal) {
    struct Case {
        const char* name;
        bool requireNativeStopped;
        std::vector<VpnStatusPtr> statuses;
        std::string result;
        int reads;
        async::Duration endedAfter;
    };
    // With the native stop required, both conditions must hold in the same status. In the
    // four-read row a terminal state without the flag, one with a false flag, and a true flag on a
    // connecting state are all passed over, until the fourth read at 1500 ms has both.
    const Case cases[] = {
        {"terminal on the third read",
         false,
         {statusOf(VpnState::connected), statusOf(VpnState::disconnecting),
          statusOf(VpnState::disconnected)},
         "true",
         3,
         1s},
        {"error is terminal", false, {statusOf(VpnState::error)}, "true", 1, 0s},
        {"native flag not needed", false, {statusOf(VpnState::disconnected, false)}, "true", 1, 0s},
        {"proxy waits for the native stop",
         true,
         {statusOf(VpnState::disconnected), statusOf(VpnState::error, false),
          statusOf(VpnState::connecting, true), statusOf(VpnState::disconnected, true)},
         "true",
         4,
         1500ms},
        // Twenty reads, nineteen waits between them and none after the last.
        {"never terminal", false, {statusOf(VpnState::connected)}, "false", 20, 9500ms},
        {"proxy never stopped",
         true,
         {statusOf(VpnState::disconnected, false)},
         "false",
         20,
         9500ms},
        {"no status", false, {nullptr}, "false", 20, 9500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PollOutcome out = poll(c.requireNativeStopped, replies(c.statuses));
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.reads, c.reads);
        EXPECT_EQ(out.endedAfter, c.endedAfter);
    }
}

TEST(AwaitNativeVpnTerminal, EachReadIsLimitedByTwoSecondsAndTheTenSecondBudget) {
    // Slow reads (1.9 s, then 0.5 s apart): the fifth starts at 9.6 s with 0.4 s left, and the
    // budget, not the two-second limit, ends it.
    const PollOutcome slow = poll(false, [](int, ManualClock& clock) -> QCoro::Task<VpnStatusPtr> {
        // Each read with its wait takes 2.4 s, so reads start at 0, 2.4, 4.8, 7.2 and 9.6 s. The
        // last would need until 11.5 s and is cut off at 10 s.
        co_await async::sleep(clock, 1900ms);
        co_return statusOf(VpnState::connected);
    });
    EXPECT_EQ(slow.result, "false");
    EXPECT_EQ(slow.reads, 5);
    EXPECT_EQ(slow.endedAfter, 10s);

    Completer<VpnStatusPtr> never;
    const PollOutcome silent =
        poll(false, [&](int, ManualClock&) { return async::toTask(never.future()); });
    EXPECT_EQ(silent.result, "false");
    // A read that times out ends the whole wait with false. It is not tried again, although eight
    // seconds of the budget remain.
    EXPECT_EQ(silent.reads, 1);
    EXPECT_EQ(silent.endedAfter, 2s);
    // Ends the read that was abandoned at its limit, so that no coroutine is left suspended on
    // this completer.
    never.complete(nullptr);

    // Any other failure of a read is not a time-out, and reaches the caller.
    const PollOutcome failing =
        poll(false, [](int read, ManualClock&) -> QCoro::Task<VpnStatusPtr> {
            // The second read starts after one wait of 500 ms, which is why the failure is
            // expected at that time.
            if (read == 2) throw CodedError("channel_failed");
            co_return statusOf(VpnState::connected);
        });
    EXPECT_EQ(failing.result, "channel_failed");
    EXPECT_EQ(failing.reads, 2);
    EXPECT_EQ(failing.endedAfter, 500ms);
}

// ------------------------------------------------------------------------ rule-file install

class InstallVpnRuleFiles : public ::testing::Test {
protected:
    // The bundle directory plays the part of the shipped assets. A fatal failure here keeps the
    // test body from running on a half-built tree.
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        ASSERT_TRUE(QDir(root_.path()).mkpath("bundle"));
        bundle("geosite.dat", geosite_);
        bundle("geoip.dat", geoip_);
    }

    void bundle(const QString& name, const QByteArray& bytes) {
        writeFile(root_.filePath("bundle/" + name), bytes);
    }
    // ASSERT needs a function that returns void, and it leaves only this helper: the calling test
    // goes on after a failed write.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        // The marker text keeps a missing file apart from an empty one, which would read as no
        // bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // A file replaced by rename gets a new inode, while one that is left alone or rewritten in
    // place keeps its own. 0 stands for a file that cannot be examined.
    static ino_t inodeOf(const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
    }

    // Runs the install into `target` with the given budget; "ok" or the error code and text.
    std::string install(const QString& target, async::Duration budget = 30s,
                        async::Duration spent = 0s) {
        ManualClock clock;
        // The deadline is built before the clock moves, so `spent` is taken from its budget: 5 s
        // with 5 s spent leaves nothing.
        const VpnConnectDeadline deadline(budget, clock);
        clock.advance(spent);
        try {
            async::runTask(installVpnRuleFiles(
                               target, storage::AssetStore(root_.filePath("bundle")), deadline),
                           5s);
            return "ok";
        } catch (const CodedError& e) {
            // Code and text are joined so that a single comparison checks both.
            return e.code() + "|" + e.what();
        }
    }

    QTemporaryDir root_;
    // The two assets differ in text and length, so installing one under the other's name would be
    // noticed.
    const QByteArray geosite_ =
        QByteArray("geosite rules of this release ") + QByteArray(4096, 's');
    const QByteArray geoip_ = QByteArray("geoip rules of this release ") + QByteArray(2048, 'i');
};

TEST_F(InstallVpnRuleFiles, WritesMissingOrDifferingFilesAndLeavesEqualOnesAlone) {
    struct Case {
        const char* name;
        std::optional<QByteArray> before;  // geosite.dat already there; geoip.dat always missing
        bool rewritten;
    };
    QByteArray sameSize = geosite_;
    // Only the last byte changes and the length stays equal, so neither a size check nor a look at
    // the beginning would find the difference. The copy detaches on this write and `geosite_`
    // stays as it was.
    sameSize[sameSize.size() - 1] = 'x';
    const Case cases[] = {
        {"missing", std::nullopt, true},         {"identical", geosite_, false},
        {"cut short", geosite_.left(100), true}, {"same size, older content", sameSize, true},
        {"empty", QByteArray(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own directory. In the "missing" row none of the path below the root
        // exists yet, so the install has to create the parents too.
        const QString target = root_.filePath(QStringLiteral("support/%1/rules").arg(c.name));
        ino_t inodeBefore = 0;
        if (c.before) {
            ASSERT_TRUE(QDir().mkpath(target));
            writeFile(target + "/geosite.dat", *c.before);
            inodeBefore = inodeOf(target + "/geosite.dat");
        }
        EXPECT_EQ(install(target), "ok");
        EXPECT_EQ(readFile(target + "/geosite.dat"), geosite_);
        EXPECT_EQ(readFile(target + "/geoip.dat"), geoip_);
        // A replacement is renamed into place: a new file, never the old one rewritten.
        if (c.before) {
            // The new file is written while the old one still exists, so the two cannot share an
            // inode number. Equal numbers therefore mean that the file was left alone.
            EXPECT_EQ(inodeOf(target + "/geosite.dat") == inodeBefore, !c.rewritten);
        }
        // Nothing but the two files is left behind (no temporary file).
        EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  (QStringList{"geoip.dat", "geosite.dat"}));
    }
}

TEST_F(InstallVpnRuleFiles, FailsWithoutBudgetOrWhenAssetsOrTargetAreUnusable) {
    const QString target = root_.filePath("support/rules");
    const std::string exhausted = "timeout|VPN connect deadline exhausted";
    EXPECT_EQ(install(target, 0s), exhausted);
    EXPECT_EQ(install(target, 5s, 5s), exhausted);
    EXPECT_FALSE(QFileInfo::exists(target));  // nothing written, not even the directory
    const QString current = root_.filePath("current");
    // This install fills the directory, so the next call finds both files already equal and still
    // has to fail on the deadline.
    ASSERT_EQ(install(current), "ok");
    EXPECT_EQ(install(current, 5s, 5s), exhausted);  // even with nothing left to write

    // geosite.dat comes first and stays installed when the second asset is missing.
    ASSERT_TRUE(QFile::remove(root_.filePath("bundle/geoip.dat")));
    EXPECT_EQ(install(target), "asset_not_found|asset_not_found");
    EXPECT_EQ(readFile(target + "/geosite.dat"), geosite_);
    EXPECT_FALSE(QFileInfo::exists(target + "/geoip.dat"));
    // With the asset back, the failures that follow can come only from the target.
    bundle("geoip.dat", geoip_);

    // A directory in the file's place, and a file in the directory's place.
    ASSERT_TRUE(QDir().mkpath(target + "/geoip.dat"));
    // geosite.dat is already in place and equal, so the error comes from geoip.dat, whose name is
    // taken by a directory that a file cannot replace.
    EXPECT_EQ(install(target), "asset_write_failed|asset_write_failed");
    const QString blocked = root_.filePath("blocked");
    writeFile(blocked, "not a directory");
    // The target path itself is a regular file, so the directory cannot be made. This is reported
    // with the same code as a failed file write.
    EXPECT_EQ(install(blocked), "asset_write_failed|asset_write_failed");
}

}  // namespace
}  // namespace zorv::vpn
