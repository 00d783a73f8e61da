/*
 * Runs the initial connectivity verifier against scripted status reads and probe runs on a clock
 * moved by hand, and checks its verdict, the reads and runs made, the time spent and the events
 * sent. Each script entry becomes a coroutine that waits on that clock, then answers or throws.
 * verify() wires the scripts into the settings, steps the clock until the run completes, moves it
 * on so that abandoned work can end, and returns a Seen record to compare. Two tests build the
 * settings themselves: one for sinks that throw, one for the real probe on the system clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/session/initial_connectivity_verifier.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/async/sleep.h"
#include "platform/async/with_timeout.h"
#include "tests/support/net_fakes.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using async::Duration;
using async::ManualClock;

// One scripted status read: the state it answers after `takes`, or the error it fails with.
struct Read {
    // verify() puts this state into the status record as the read starts; scriptedRead hands that
    // record on without looking at this field.
    VpnState state = VpnState::connected;
    // Time on the test's clock. Zero skips the sleep, so such a read answers without waiting.
    Duration takes{};
    // Thrown after the wait, so a read can both take time and fail; "timeout" becomes the platform
    // time-out, another text a CodedError.
    const char* error = nullptr;
};

// One scripted probe run. It sends a "probe.start" record at once and, unless it fails, a
// "probe.end" record when it ends; "timeout" as `error` raises the platform time-out from inside
// the run. With `lateRecordAfter`, something it left behind sends a "probe.late" record that
// long after the run has ended.
struct ProbeStep {
    // Rows fill these members by position, as in {tunnelOk, 2s, false, "timeout"}, so their order
    // is part of the script format. With an error set, the outcome is not returned.
    ProbeOutcome outcome = ProbeOutcome::tunnelOk;
    Duration takes{};
    // Calls the verifier's read-timeout callback after the wait and before any error or end
    // record; this is what feeds tunDnsReadTimeout in the result.
    bool readTimeout = false;
    const char* error = nullptr;
    Duration lateRecordAfter{};
};

constexpr Read kConnecting{VpnState::connecting};
constexpr Read kConnected{VpnState::connected};
constexpr Read kDisconnected{VpnState::disconnected};
constexpr ProbeStep kOk{ProbeOutcome::tunnelOk};
constexpr ProbeStep kDown{ProbeOutcome::tunnelDown};

// Rows such as {5, 3, 25s, 1s} rely on this order: attempts, checks, budget, pause. With the
// defaults, rounds without a probe run meet the budget before the check limit: one read per second
// makes 25 reads in 25 s, below the 30 allowed.
struct Limits {
    int maxProbeAttempts = 5;
    int maxStatusChecks = 30;
    Duration overallTimeout = 25s;
    Duration retryDelay = 1s;
};
constexpr Limits kNewSession{};
// One probe run and one status check: no second round can follow, so no pause is needed and the
// first answer is final.
constexpr Limits kActiveSession{1, 1, 25s, 0s};

// Compares the text, not the pointer, and must not be given null; both callers test for that
// first. The split matters because the verifier turns a time-out into a result but lets a coded
// error reach its caller.
void fail(const char* error) {
    if (std::string(error) == "timeout") throw async::TimeoutError();
    throw CodedError(error);
}

// The script entry and the status are taken by value, so they live in the coroutine frame even
// after a time limit has abandoned the read. The clock is a reference and must outlive a pending
// sleep.
QCoro::Task<VpnStatusPtr> scriptedRead(async::Clock& clock, Read read, VpnStatusPtr status) {
    if (read.takes > Duration::zero()) co_await async::sleep(clock, read.takes);
    if (read.error != nullptr) fail(read.error);
    co_return status;
}

// The sink is copied into the frame, because this coroutine goes on after the probe run that
// started it has returned.
QCoro::Task<void> sendLater(ManualClock& clock, Duration delay, ConnectivityProbe::Emit sink) {
    co_await async::sleep(clock, delay);
    sink(json::Value{{"stage", "probe.late"}});
}

// The order within a run is start record, wait, read-timeout callback, error, end record, late
// record. An error therefore leaves a start record without an end, and a run cut by the budget
// still sends its end record once the clock gets there.
QCoro::Task<ProbeOutcome> scriptedProbe(ManualClock& clock, ProbeStep step,
                                        ConnectivityProbe::Emit sink,
                                        std::function<void()> onReadTimeout) {
    if (sink) sink(json::Value{{"stage", "probe.start"}});
    if (step.takes > Duration::zero()) co_await async::sleep(clock, step.takes);
    if (step.readTimeout && onReadTimeout) onReadTimeout();
    if (step.error != nullptr) fail(step.error);
    if (sink) sink(json::Value{{"stage", "probe.end"}});
    if (sink && step.lateRecordAfter > Duration::zero()) {
        // The returned task is not awaited. A QCoro task starts at once and goes on after its
        // handle is destroyed, so the run ends now and the record follows on its own.
        sendLater(clock, step.lateRecordAfter, sink);
    }
    co_return step.outcome;
}

// How a run went: its result as one line, what it read and ran, when it ended, and its events
// as "phase:status[:cause]" (the stage without "verification.").
struct Seen {
    // Either the text of describe() or "error:" with the code. It stays empty when the run did not
    // complete, which matches none of the expected results.
    std::string result;
    // Kept beside the text because the tests look for this very pointer among the statuses; an
    // equal state would not show whether the record had been copied.
    VpnStatusPtr resultStatus;
    std::vector<VpnStatusPtr> statuses;  // every status handed out, in order
    int probes = 0;
    Duration endedAfter{};
    std::vector<json::Value> events;
    std::vector<std::string> phases;

    // The last `n` phases, space-separated.
    std::string tail(std::size_t n) const {
        std::string out;
        // The min gives all phases when fewer than n exist; without it the unsigned subtraction
        // would wrap. With 7 phases and n = 2 the loop covers indices 5 and 6.
        for (std::size_t i = phases.size() - std::min(n, phases.size()); i < phases.size(); ++i) {
            out += (out.empty() ? "" : " ") + phases[i];
        }
        return out;
    }
};

// Leaves out absent values and false flags, so an exact comparison also proves that nothing else
// was set. A lost owner gives "status:disconnected" alone, while a disconnected tunnel that was
// read adds its cause.
std::string describe(const InitialConnectivityResult& r) {
    std::string out;
    const auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
    if (r.outcome) add("outcome:" + std::string(probeOutcomeName(*r.outcome)));
    if (r.status) add("status:" + std::string(wireName(r.status->state)));
    if (r.cause) add("cause:" + *r.cause);
    if (r.nativeReady) add("nativeReady");
    if (r.tunDnsReadTimeout) add("tunDnsReadTimeout");
    return out;
}

// What a scenario may change beyond the scripts.
struct Options {
    Limits limits = kNewSession;
    bool nativeReadyOnly = false;
    std::optional<bool> nativeReadyAnswer;  // absent: no isNativeReady test
    // The number picks the check at which the owner is lost: with 2, the first two calls answer
    // true and later ones false. Zero would refuse at the first call.
    int currentAnswers = -1;                // isCurrent answers true this often; -1: no test
    bool track = false;
    // Left empty, the budget follows the clock in the settings. One test sets a function that runs
    // at twice that clock's speed.
    std::function<Duration()> monotonicNow;
    std::function<void(ManualClock&, int read)> onRead;  // called as each read starts
};

// Runs a verification over the scripts (the last entry of each repeats), moving the clock in
// 100 ms steps, then lets anything it abandoned run out.
Seen verify(ManualClock& clock, const std::vector<Read>& reads,
            const std::vector<ProbeStep>& probes, const Options& options = {}) {
    // Declared before the verifier, whose callbacks hold references to it, to the scripts and to
    // currentCalls; these have to stay valid through the extra clock time near the end.
    Seen out;
    const async::MonoTime start = clock.now();
    int currentCalls = 0;

    InitialConnectivityVerifier::Settings settings;
    settings.maxProbeAttempts = options.limits.maxProbeAttempts;
    settings.maxStatusChecks = options.limits.maxStatusChecks;
    settings.overallTimeout = options.limits.overallTimeout;
    settings.retryDelay = options.limits.retryDelay;
    settings.clock = &clock;
    settings.monotonicNow = options.monotonicNow;
    settings.readStatus = [&]() {
        // The number of reads started so far is the index: with two entries, reads 1, 2 and 3 take
        // entries 0, 1 and 1. The script must not be empty, or the size minus one would wrap.
        const std::size_t index = std::min(out.statuses.size(), reads.size() - 1);
        // Comes before the record is stamped from the clock, so a hook that moves the wall clock
        // does so ahead of the stamp. The hook counts reads from 1, hence the added one.
        if (options.onRead) options.onRead(clock, static_cast<int>(out.statuses.size()) + 1);
        // Recorded when the read starts, so one cut by a time limit counts as well: the row with
        // 10 s reads expects three, though the third has not answered by the end. scriptedRead
        // returns this same pointer, which makes the identity check on the result possible.
        out.statuses.push_back(VpnStatus::stamped(VpnStatus{.state = reads[index].state}, clock));
        return scriptedRead(clock, reads[index], out.statuses.back());
    };
    settings.probe = [&](ConnectivityProbe::Emit sink, std::function<void()> onReadTimeout,
                         bool proxyMode, int socksPort) {
        // The mode and the port given to run() below have to arrive here unchanged.
        EXPECT_TRUE(proxyMode);
        EXPECT_EQ(socksPort, 2080);
        // The last step repeats like the last read, so a script of kDown alone fails all five
        // attempts. The template argument is needed because the counter is an int and the size is
        // unsigned.
        const ProbeStep step = probes.at(std::min<std::size_t>(out.probes, probes.size() - 1));
        ++out.probes;
        return scriptedProbe(clock, step, std::move(sink), std::move(onReadTimeout));
    };
    // Renders an event into the short text the rows use: stage "verification.native_before" with
    // status "connected" becomes "native_before:connected". The scripted probe's records have no
    // status and get a dash, as in "probe.start:-".
    settings.onEvent = [&](const json::Value& event) {
        out.events.push_back(event);
        std::string phase = event.at("stage").get<std::string>();
        // 13 is the length of "verification." with its dot. A probe record lacks that prefix and
        // keeps its whole stage.
        if (phase.starts_with("verification.")) phase.erase(0, 13);
        phase += ":" + event.value("status", std::string("-"));
        if (event.contains("cause")) phase += ":" + event.at("cause").get<std::string>();
        out.phases.push_back(phase);
    };
    settings.nativeReadyOnly = options.nativeReadyOnly;
    // Leaving the setting empty is a case of its own: a connected status is then enough for
    // native-ready. With an answer, the test can still refuse a connected tunnel.
    if (options.nativeReadyAnswer) {
        settings.isNativeReady = [answer = *options.nativeReadyAnswer](const VpnStatus& status) {
            EXPECT_EQ(status.state, VpnState::connected);
            return answer;
        };
    }
    if (options.currentAnswers >= 0) {
        settings.isCurrent = [&currentCalls, limit = options.currentAnswers] {
            // Counts first, then compares: with a limit of 1 the first call gives 1 <= 1, true,
            // and the second 2 <= 1, false.
            return ++currentCalls <= limit;
        };
    }

    const InitialConnectivityVerifier verifier(std::move(settings));
    async::Completer<InitialConnectivityResult> done;
    // The completer receives the run's value or failure, so the loop below can poll for completion
    // while it moves the clock itself.
    async::forwardTo(verifier.run(true, 2080, options.track), done);
    // 600 steps of 100 ms allow 60 s, well past the 25 s budget, so a run that hangs ends the loop
    // instead of blocking the test. Rows that expect 0 s rely on the run completing before the
    // first step. Scripted waits are multiples of 100 ms, which keeps endedAfter exact.
    for (int step = 0; step < 600 && !done.isCompleted(); ++step) clock.advance(100ms);
    EXPECT_TRUE(done.isCompleted());
    // Taken before the extra two minutes and on the manual clock, so a faster monotonicNow does
    // not scale it.
    out.endedAfter = clock.now() - start;
    // Reads and probe runs abandoned by a time limit end now; nothing of theirs may show.
    const std::size_t eventsAtReturn = out.events.size();
    // Longer than the longest scripted wait of one minute, so abandoned reads and runs do end here
    // and try to send their records.
    clock.advance(2min);
    EXPECT_EQ(out.events.size(), eventsAtReturn) << "an event after the run returned";

    // A failed run is completed as well, so the error is looked at first and get() is reached only
    // with a value.
    if (done.future().error()) {
        out.result = "error:" + errorCode(done.future().error());
    } else if (done.isCompleted()) {
        const InitialConnectivityResult result = done.future().get();
        out.result = describe(result);
        out.resultStatus = result.status;
    }
    for (const json::Value& event : out.events) {
        // The time left must be floored at zero even when the measured time passes the budget, as
        // it does with 26 s of 25 s under the doubled clock.
        EXPECT_GE(event.at("remainingMs").get<std::int64_t>(), 0);
    }
    return out;
}

// ---------------------------------------------------------------------------------- rounds

TEST(InitialConnectivityVerifier, DecidesFromTheNativeStatusesAndTheProbeRuns) {
    // One scenario. The default probe succeeds at once and the default options are those of a new
    // session, so a row names just what departs from them. Reads and runs are counted when they
    // start, so abandoned ones are included.
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<ProbeStep> probes = {kOk};
        Options options = {};
        std::string result;
        std::size_t reads_made;
        int probes_run;
        Duration endedAfter;
        // Compared over as many events as it names, so a row pins down the end of the stream and
        // leaves the rest open.
        std::string tail;            // the last events, oldest first
        // Zero stands for a result without a status, or with one that was not read.
        std::size_t statusRead = 0;  // the read whose very record the result carries (from 1)
    };
    // A round is a read, a probe run if that read says connected, a second read, and a 1 s pause
    // before the next round. tunnelDown on every run makes 5 rounds of 2 reads, so 10 reads, and 4
    // pauses, so 4 s. A tunnel that is disconnected from the start is waited for, with reads at 0
    // to 24 s and the end at 25 s; after connecting or connected, the same state ends the run.
    // tunnelOk counts only if the second read still says connected.
    const Case cases[] = {
        {.name = "connected and tunnelOk in the first round",
         .reads = {kConnected},
         .result = "outcome:tunnelOk cause:verified",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 0s,
         .tail = "native_after:connected result:verified:verified"},
        {.name = "connecting, then connected",
         .reads = {kConnecting, kConnected},
         .result = "outcome:tunnelOk cause:verified",
         .reads_made = 3,
         .probes_run = 1,
         .endedAfter = 1s,
         .tail = "result:verified:verified"},
        {.name = "error ends at once",
         .reads = {{VpnState::error}},
         .result = "status:error cause:native_error",
         .reads_made = 1,
         .probes_run = 0,
         .endedAfter = 0s,
         .tail = "native_before:error result:failed:native_error",
         .statusRead = 1},
        {.name = "disconnecting ends at once",
         .reads = {kConnecting, {VpnState::disconnecting}},
         .result = "status:disconnecting cause:native_disconnecting",
         .reads_made = 2,
         .probes_run = 0,
         .endedAfter = 1s,
         .tail = "result:failed:native_disconnecting",
         .statusRead = 2},
        {.name = "disconnected after connecting ends at once",
         .reads = {kConnecting, kDisconnected},
         .result = "status:disconnected cause:native_disconnected",
         .reads_made = 2,
         .probes_run = 0,
         .endedAfter = 1s,
         .tail = "result:failed:native_disconnected",
         .statusRead = 2},
        {.name = "disconnected after the probe ends at once",
         .reads = {kConnected, kDisconnected},
         .probes = {kDown},
         .result = "status:disconnected cause:native_disconnected",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 0s,
         .tail = "native_after:disconnected result:failed:native_disconnected",
         .statusRead = 2},
        {.name = "probe failure, then success",
         .reads = {kConnected},
         .probes = {kDown, kOk},
         .result = "outcome:tunnelOk cause:verified",
         .reads_made = 4,
         .probes_run = 2,
         .endedAfter = 1s,
         .tail = "result:verified:verified"},
        {.name = "tunnelOk while the native side went back to connecting is no proof",
         .reads = {kConnected, kConnecting, kConnected},
         .result = "outcome:tunnelOk cause:verified",
         .reads_made = 4,
         .probes_run = 2,
         .endedAfter = 1s,
         .tail = "result:verified:verified"},
        {.name = "no network ends at once",
         .reads = {kConnected},
         .probes = {{ProbeOutcome::noNetwork}},
         .result = "outcome:noNetwork cause:no_network",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 0s,
         .tail = "result:failed:no_network"},
        {.name = "tunnelDown on every run",
         .reads = {kConnected},
         .probes = {kDown},
         .result = "outcome:tunnelDown cause:probe_attempts_exhausted",
         .reads_made = 10,
         .probes_run = 5,
         .endedAfter = 4s,
         .tail = "native_after:connected result:failed:probe_attempts_exhausted"},
        {.name = "disconnected for the whole budget keeps that status",
         .reads = {kDisconnected},
         .result = "status:disconnected cause:deadline_exhausted",
         .reads_made = 25,
         .probes_run = 0,
         .endedAfter = 25s,
         .tail = "retry_delay:started result:failed:deadline_exhausted",
         .statusRead = 25},
        {.name = "disconnected until the checks run out",
         .reads = {kDisconnected},
         .options = {.limits = {5, 3, 25s, 1s}},
         .result = "status:disconnected cause:status_checks_exhausted",
         .reads_made = 3,
         .probes_run = 0,
         .endedAfter = 2s,
         .tail = "native_before:disconnected result:failed:status_checks_exhausted",
         .statusRead = 3},
        {.name = "a budget below a microsecond reads nothing",
         .reads = {kConnected},
         .options = {.limits = {5, 30, 999ns, 1s}},
         .result = "outcome:tunnelDown cause:deadline_exhausted",
         .reads_made = 0,
         .probes_run = 0,
         .endedAfter = 0s,
         .tail = "budget:started result:failed:deadline_exhausted"},
        {.name = "active check of a connecting tunnel runs no probe",
         .reads = {kConnecting},
         .options = {.limits = kActiveSession},
         .result = "outcome:tunnelDown cause:status_checks_exhausted",
         .reads_made = 1,
         .probes_run = 0,
         .endedAfter = 0s,
         .tail = "native_before:connecting result:failed:status_checks_exhausted"},
        {.name = "active check: a tracked DNS read time-out is reported",
         .reads = {kConnected},
         .probes = {{ProbeOutcome::tunnelDown, 0s, true}},
         .options = {.limits = kActiveSession, .track = true},
         .result = "outcome:tunnelDown cause:probe_attempts_exhausted tunDnsReadTimeout",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 0s,
         .tail = "result:failed:probe_attempts_exhausted"},
        {.name = "active check: an untracked DNS read time-out is not",
         .reads = {kConnected},
         .probes = {{ProbeOutcome::tunnelDown, 0s, true}},
         .options = {.limits = kActiveSession},
         .result = "outcome:tunnelDown cause:probe_attempts_exhausted",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 0s,
         .tail = "result:failed:probe_attempts_exhausted"},
        {.name = "the last run decides the DNS read time-out flag",
         .reads = {kConnected},
         .probes = {{ProbeOutcome::tunnelDown, 0s, true}, kDown},
         .options = {.limits = {2, 30, 25s, 1s}, .track = true},
         .result = "outcome:tunnelDown cause:probe_attempts_exhausted",
         .reads_made = 4,
         .probes_run = 2,
         .endedAfter = 1s,
         .tail = "result:failed:probe_attempts_exhausted"},
        // Reads of 10 s: the third starts at 22 s and is cut at 25 s, not after 10 s.
        {.name = "slow reads: the last one is limited to what is left",
         .reads = {{VpnState::connecting, 10s}},
         .result = "outcome:tunnelDown cause:deadline_exhausted",
         .reads_made = 3,
         .probes_run = 0,
         .endedAfter = 25s,
         .tail = "native_before:timeout:deadline_exhausted result:failed:deadline_exhausted"},
        {.name = "a read time-out keeps the disconnected status seen before",
         .reads = {kDisconnected, {VpnState::connected, 1min}},
         .result = "status:disconnected cause:deadline_exhausted",
         .reads_made = 2,
         .probes_run = 0,
         .endedAfter = 25s,
         .tail = "native_before:timeout:deadline_exhausted result:failed:deadline_exhausted",
         .statusRead = 1},
        {.name = "a probe run is limited to what is left",
         .reads = {kConnecting, kConnected},
         .probes = {{ProbeOutcome::tunnelOk, 1min}},
         .result = "outcome:tunnelDown cause:deadline_exhausted",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 25s,
         .tail = "probe:timeout:deadline_exhausted result:failed:deadline_exhausted"},
        {.name = "a time-out inside the probe with time left",
         .reads = {kConnected},
         .probes = {{ProbeOutcome::tunnelOk, 2s, false, "timeout"}},
         .result = "outcome:tunnelDown cause:operation_timeout",
         .reads_made = 1,
         .probes_run = 1,
         .endedAfter = 2s,
         .tail = "probe:timeout:operation_timeout result:failed:operation_timeout"},
        {.name = "a read after the probe timed out",
         .reads = {kConnected, {VpnState::connected, 1min}},
         .probes = {kDown},
         .result = "outcome:tunnelDown cause:deadline_exhausted",
         .reads_made = 2,
         .probes_run = 1,
         .endedAfter = 25s,
         .tail = "native_after:timeout:deadline_exhausted result:failed:deadline_exhausted"},
        {.name = "native-ready: connecting twice, then connected",
         .reads = {kConnecting, kConnecting, kConnected},
         .options = {.nativeReadyOnly = true},
         .result = "status:connected cause:native_ready_only nativeReady",
         .reads_made = 3,
         .probes_run = 0,
         .endedAfter = 2s,
         .tail = "native_before:connected result:native_ready:native_ready_only",
         .statusRead = 3},
        {.name = "native-ready: the test accepts",
         .reads = {kConnected},
         .options = {.nativeReadyOnly = true, .nativeReadyAnswer = true},
         .result = "status:connected cause:native_ready_only nativeReady",
         .reads_made = 1,
         .probes_run = 0,
         .endedAfter = 0s,
         .tail = "result:native_ready:native_ready_only",
         .statusRead = 1},
        {.name = "native-ready: the test refuses",
         .reads = {kConnected},
         .options = {.nativeReadyOnly = true, .nativeReadyAnswer = false},
         .result = "status:connected",
         .reads_made = 1,
         .probes_run = 0,
         .endedAfter = 0s,
         .tail = "result:failed:native_not_ready",
         .statusRead = 1},
        {.name = "ownership lost after the first read",
         .reads = {kConnected},
         .options = {.currentAnswers = 1},
         .result = "status:disconnected",
         .reads_made = 1,
         .probes_run = 0,
         .endedAfter = 0s,
         .tail = "native_before:started"},
        {.name = "ownership lost at the start of the second round",
         .reads = {kConnecting},
         .options = {.currentAnswers = 2},
         .result = "status:disconnected",
         .reads_made = 1,
         .probes_run = 0,
         .endedAfter = 1s,
         .tail = "retry_delay:started"},
        {.name = "an owner that stays current changes nothing",
         .reads = {kConnecting, kConnected},
         .options = {.currentAnswers = 1000},
         .result = "outcome:tunnelOk cause:verified",
         .reads_made = 3,
         .probes_run = 1,
         .endedAfter = 1s,
         .tail = "result:verified:verified"},
    };
    // A spent budget gives deadline_exhausted, while a time-out thrown inside the probe at 2 s,
    // with 23 s left, gives operation_timeout and ends the run without another attempt. The two
    // rows that lose the owner show isCurrent asked before and after the first read and again
    // after the pause; neither ends with a result event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock for each row, so a timer left over from one row cannot fire in the next.
        ManualClock clock;
        const Seen run = verify(clock, c.reads, c.probes, c.options);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.statuses.size(), c.reads_made);
        EXPECT_EQ(run.probes, c.probes_run);
        EXPECT_EQ(run.endedAfter, c.endedAfter);
        // A phase contains no space, so the spaces plus one give the number of events named:
        // "native_after:connected result:verified:verified" has one space, so the last two events
        // are compared.
        const auto events = static_cast<std::size_t>(std::count(c.tail.begin(), c.tail.end(), ' '));
        EXPECT_EQ(run.tail(events + 1), c.tail);
        // A native verdict carries the record that was read, not a copy; a lost owner gets a
        // fresh disconnected one.
        if (c.statusRead > 0) {
            // Guards the index below, where read 2 is entry 1. A failure here leaves the whole
            // test, so later rows do not run.
            ASSERT_GE(run.statuses.size(), c.statusRead);
            EXPECT_EQ(run.resultStatus, run.statuses[c.statusRead - 1]);
        } else if (run.resultStatus) {
            // Counts equal pointers, so zero means that the record is none of those read, even if
            // one of them had the same state.
            EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), run.resultStatus), 0);
        }
    }
}

// ------------------------------------------------------------------------------------ budget

TEST(InitialConnectivityVerifier, TheBudgetRunsOnTheMonotonicClockOnly) {
    // A wall clock stepped back by an hour (or on by one) in the middle changes nothing.
    for (const Duration step : {-1h, 1h}) {
        SCOPED_TRACE(step.count());
        ManualClock clock;
        // The probe script is a filler, since a tunnel that stays disconnected starts no run. The
        // wall clock jumps as the second read starts, 1 s into the run; a budget tied to wall time
        // would then end an hour late or at once.
        const Seen run =
            verify(clock, {kDisconnected}, {kOk}, {.onRead = [step](ManualClock& c, int read) {
                       if (read == 2) c.setWall(c.wallNow() + step);
                   }});
        EXPECT_EQ(run.result, "status:disconnected cause:deadline_exhausted");
        // The same numbers as without a jump: reads at 0 to 24 s, then the end at 25 s.
        EXPECT_EQ(run.statuses.size(), 25U);
        EXPECT_EQ(run.endedAfter, 25s);
    }

    // A given monotonic clock is the one measured: here it runs twice as fast, so the 25 s
    // budget is spent after 13 one-second rounds of the timers' time (and the last event would
    // have said -1000 ms left).
    ManualClock clock;
    // The factor applies to the time since this point, so the measured time starts at 0. Read 13
    // starts at 12 s, measured as 24 s; the pause after it ends at 13 s, measured as 26 s, and the
    // budget is gone before a read 14.
    const async::MonoTime origin = clock.now();
    const Seen run =
        verify(clock, {kDisconnected}, {kOk},
               {.monotonicNow = [&clock, origin] { return 2 * (clock.now() - origin); }});
    EXPECT_EQ(run.result, "status:disconnected cause:deadline_exhausted");
    EXPECT_EQ(run.statuses.size(), 13U);
    EXPECT_EQ(run.endedAfter, 13s);
}

// ------------------------------------------------------------------------------------ events

TEST(InitialConnectivityVerifier, EmitsOneEventPerPhaseAndForwardsTheProbeRecords) {
    ManualClock clock;
    // The first run leaves a record behind that arrives during the pause: it is not forwarded.
    const Seen run = verify(clock, {kConnected},
                            {{ProbeOutcome::tunnelDown, 300ms, false, nullptr, 500ms}, kOk});
    ASSERT_EQ(run.result, "outcome:tunnelOk cause:verified");

    // stage, status, attempt, remainingMs, cause: the keys in their order, then the values.
    std::vector<std::string> seen;
    for (const json::Value& event : run.events) {
        std::string keys;
        // The key list pins down which keys an event has and in what order: a forwarded probe
        // record gains attempt and remainingMs but no source, and in this run the result event
        // alone has a cause.
        for (const auto& [key, value] : event.items()) keys += key + ",";
        std::string line = event.at("stage").get<std::string>() + " " +
                           event.value("status", std::string("-")) + " " +
                           std::to_string(event.at("attempt").get<int>()) + " " +
                           std::to_string(event.at("remainingMs").get<std::int64_t>());
        if (event.contains("cause")) line += " " + event.at("cause").get<std::string>();
        seen.push_back(line + " | " + keys);
    }
    const std::string base = "stage,status,source,attempt,remainingMs,";
    const std::string probe = "stage,attempt,remainingMs,";
    // The attempt number rises when a probe run starts, so it is 0 before the first run and stays
    // 1 through the pause. The first run takes 300 ms, 25000 - 300 = 24700, and the pause a
    // second, which leaves 23700; the other steps take no time. The late record is due at 800 ms,
    // inside the pause from 300 to 1300 ms, and has no line here.
    const std::vector<std::string> expected = {
        "verification.budget started 0 25000 | " + base,
        "verification.native_before started 0 25000 | " + base,
        "verification.native_before connected 0 25000 | " + base,
        "verification.probe started 1 25000 | " + base,
        "probe.start - 1 25000 | " + probe,
        "probe.end - 1 24700 | " + probe,
        "verification.probe tunnelDown 1 24700 | " + base,
        "verification.native_after started 1 24700 | " + base,
        "verification.native_after connected 1 24700 | " + base,
        "verification.retry_delay started 1 24700 | " + base,
        "verification.native_before started 1 23700 | " + base,
        "verification.native_before connected 1 23700 | " + base,
        "verification.probe started 2 23700 | " + base,
        "probe.start - 2 23700 | " + probe,
        "probe.end - 2 23700 | " + probe,
        "verification.probe tunnelOk 2 23700 | " + base,
        "verification.native_after started 2 23700 | " + base,
        "verification.native_after connected 2 23700 | " + base,
        "verification.result verified 2 23700 verified | " + base + "cause,",
    };
    EXPECT_EQ(seen, expected);
    for (const json::Value& event : run.events) {
        // Forwarded probe records come without a source, so the check covers the events the
        // verifier makes itself.
        if (event.contains("source")) {
            EXPECT_EQ(event.at("source"), "app_verifier");
        }
    }
}

TEST(InitialConnectivityVerifier, SinksNeverDecideAndLateProbeRecordsAreDropped) {
    // A probe abandoned by the budget still sends its last record when it ends, after run()
    // has returned: it must not reach the sink (the helper fails on any late event). A sink
    // and a trace that throw change nothing.
    ManualClock clock;
    // The run returns at 25 s while the probe sleeps until 60 s. Its end record falls into the two
    // minutes that verify() adds, where the event count must not change.
    const Seen abandoned = verify(clock, {kConnected}, {{ProbeOutcome::tunnelOk, 1min}});
    EXPECT_EQ(abandoned.result, "outcome:tunnelDown cause:deadline_exhausted");
    EXPECT_EQ(abandoned.tail(2),
              "probe:timeout:deadline_exhausted result:failed:deadline_exhausted");

    // Built by hand because verify() installs a sink that does not throw and sets no log.
    InitialConnectivityVerifier::Settings settings;
    settings.clock = &clock;
    settings.maxProbeAttempts = 5;
    settings.maxStatusChecks = 30;
    settings.overallTimeout = 25s;
    settings.retryDelay = 1s;
    // The default script entry has no wait and no error, so each read yields a new connected
    // record at once.
    settings.readStatus = [&] {
        return scriptedRead(clock, {},
                            VpnStatus::stamped(VpnStatus{.state = VpnState::connected}, clock));
    };
    settings.probe = [&](ConnectivityProbe::Emit sink, std::function<void()> onReadTimeout, bool,
                         int) {
        return scriptedProbe(clock, kOk, std::move(sink), std::move(onReadTimeout));
    };
    int events = 0;
    std::vector<std::string> lines;
    settings.onEvent = [&](const json::Value&) {
        // Counted before the throw, so the check on events below shows that the sink was really
        // called and that its exception did not end the run.
        ++events;
        throw std::runtime_error("sink_failed");
    };
    settings.log = [&](const std::string& line) {
        lines.push_back(line);
        throw std::runtime_error("log_failed");
    };
    const InitialConnectivityVerifier verifier(settings);
    async::Completer<InitialConnectivityResult> done;
    async::forwardTo(verifier.run(false, 0), done);
    // Nothing in these scripts sleeps, so flushing the clock is enough for the run to finish and
    // no time has to pass.
    clock.flush();
    ASSERT_TRUE(done.isCompleted());
    EXPECT_EQ(describe(done.future().get()), "outcome:tunnelOk cause:verified");
    EXPECT_GT(events, 0);
    ASSERT_FALSE(lines.empty());
    // The log still got the final line although each call before it had thrown.
    EXPECT_EQ(lines.back(), "result: verified");
}

TEST(InitialConnectivityVerifier, FailuresOtherThanTimeOutsReachTheCaller) {
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<ProbeStep> probes;
        std::string tail;
    };
    const Case cases[] = {
        {"the status reader fails",
         {kConnecting, {VpnState::connected, 0s, "channel_failed"}},
         {kOk},
         "native_before:started"},
        {"the probe fails",
         {kConnected},
         {{ProbeOutcome::tunnelOk, 0s, false, "channel_failed"}},
         "probe.start:-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        // In the first row it is the second read that fails, after a complete connecting round and
        // its pause, so the failure is not tied to the start of a run.
        const Seen run = verify(clock, c.reads, c.probes);
        // The code comes through unchanged, unlike a time-out, which would have become a result
        // with a cause.
        EXPECT_EQ(run.result, "error:channel_failed");
        // No result event.
        EXPECT_EQ(run.tail(1), c.tail);
    }
}

// ------------------------------------------------------------------------------ real probe

TEST(InitialConnectivityVerifier, TheBoundProbeRunsWithTheModeAndPortOfTheRun) {
    // The real probe in proxy mode against a closed loopback SOCKS port, with a usable local
    // network: its SOCKS records reach the sink as attempt 1 (the last names the refused
    // connection), and it says tunnelDown.
    net::NetworkInterface en0;
    en0.name = "en0";
    en0.up = true;
    en0.running = true;
    en0.addresses.push_back({*net::IpAddress::parse("192.168.1.20"), 24});
    // The interface source is the one dependency replaced here, so the verdict does not hang on
    // the interfaces of the machine that runs the test.
    ConnectivityProbeDependencies dependencies;
    dependencies.interfaces =
        std::make_shared<testing::FakeInterfaceSource>(std::vector<net::NetworkInterface>{en0});
    auto probe = std::make_shared<const ConnectivityProbe>(ConnectivityProbeSettings{},
                                                           std::move(dependencies));

    // Held for the whole test, since the settings take just the raw pointer. The real probe does
    // socket work, so this test lets time pass by itself instead of stepping a manual clock.
    const std::shared_ptr<async::Clock> clock = async::Clock::system();
    std::vector<json::Value> events;
    InitialConnectivityVerifier::Settings settings;
    // probeRunner fits the shared probe to the callback the settings expect; the mode and port
    // come in later, from run().
    settings.probe = InitialConnectivityVerifier::probeRunner(std::move(probe));
    settings.readStatus = [&clock] {
        return scriptedRead(*clock, {},
                            VpnStatus::stamped(VpnStatus{.state = VpnState::connected}, *clock));
    };
    // One attempt makes the first tunnelDown final, so the pause between rounds can stay unset.
    settings.maxProbeAttempts = 1;
    settings.maxStatusChecks = 1;
    settings.overallTimeout = 25s;
    settings.clock = clock.get();
    settings.onEvent = [&](const json::Value& event) { events.push_back(event); };
    const InitialConnectivityVerifier verifier(std::move(settings));

    const testing::ClosedTcpPort closed;
    const int closedPort = closed.port();
    // The 20 s limit of runTask lies below the verifier's 25 s budget, so a run that hangs fails
    // the test before the budget could turn it into a result.
    const InitialConnectivityResult result =
        async::runTask(verifier.run(true, closedPort), std::chrono::seconds{20});
    EXPECT_EQ(describe(result), "outcome:tunnelDown cause:probe_attempts_exhausted");
    // Searched from the back, because the run can send several SOCKS records and it is the last
    // one that names the refusal.
    const auto socks = std::find_if(events.rbegin(), events.rend(), [](const json::Value& e) {
        return e.at("stage") == "probe_socks";
    });
    // Has to stop the test here, as the end iterator must not be dereferenced below.
    ASSERT_NE(socks, events.rend());
    EXPECT_EQ(socks->at("attempt"), 1);
    // 111 is the errno of a refused connection in Linux numbering; macOS, for one, numbers it
    // differently.
    EXPECT_EQ(socks->at("cause"), "os_error_111");
}

}  // namespace
}  // namespace zorv::vpn
