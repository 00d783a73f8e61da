// The listener readiness wait on a manual clock, with scripted running, listener and
// cancellation tests; and the child-process form on real children.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_listener_readiness.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {
namespace {

// Virtual time: `pause` advances it, nothing sleeps.
struct ManualClock {
    // The start is not zero, so a deadline is start plus time-out and not the bare time-out: 100 +
    // 5 gives the 105.0 the tests below expect.
    double time = 100.0;
    std::vector<double> pauses;
};

// Scripted answers: the n-th call answers script[n], the last one repeating.
struct Script {
    std::vector<bool> answers;
    int calls = 0;
    bool next() {
        // The empty check comes first because size() - 1 would wrap around on an empty script.
        // With {false, false, true}, calls 0 to 2 read the script in order and call 3 still reads
        // index 2, true.
        const bool answer = answers.empty()
                                ? true
                                : answers[std::min<std::size_t>(calls, answers.size() - 1)];
        ++calls;
        return answer;
    }
};

struct Case {
    const char* name;
    std::int32_t pid;
    double timeout;
    std::vector<bool> isCurrent;
    std::vector<bool> isRunning;
    std::vector<bool> listeners;
    // Virtual seconds that pass during each listener test.
    double listenerCost;
    std::string expected;  // "" for success
    int listenerCalls;     // -1: not checked
    int runningCalls;      // -1: not checked
};

struct Outcome {
    std::string code;
    ManualClock clock;
    Script isCurrent, isRunning, listeners;
    std::vector<std::set<std::uint16_t>> portsAsked;
};

Outcome run(const Case& c) {
    Outcome out;
    out.isCurrent.answers = c.isCurrent;
    out.isRunning.answers = c.isRunning;
    out.listeners.answers = c.listeners;
    auto& clock = out.clock;
    MacProxyListenerReadiness readiness(
        [&clock] { return clock.time; },
        [&clock](double seconds) {
            clock.pauses.push_back(seconds);
            clock.time += seconds;
        },
        [&out, &c](std::int32_t, const std::set<std::uint16_t>& ports) {
            out.portsAsked.push_back(ports);
            // Time moves before the answer is returned, so a deadline can pass inside a test that
            // says yes: with time-out 1 and cost 1.0 the clock goes from 100 to 101 and the wait
            // must still fail.
            out.clock.time += c.listenerCost;
            return out.listeners.next();
        });
    try {
        readiness.wait(c.pid, [&out] { return out.isRunning.next(); }, c.timeout,
                       [&out] { return out.isCurrent.next(); });
        out.code = "";
    } catch (const MacProxyLeaseError& error) {
        out.code = error.code();
    }
    return out;
}

const std::string kCancelled(codes::kStartCancelled);
const std::string kExited(codes::kProcessExited);
const std::string kUnavailable(codes::kListenersUnavailable);
// Ordered comparisons with NaN are false, so a limit written as a plain less-than check would not
// catch this time-out.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ListenerReadinessTest, FollowsThePollStepsToTheirOutcome) {
    // The call counts pin the order within a round: cancellation, pid and running, deadline,
    // listener test, then cancellation and running again before a positive answer counts. So one
    // round makes 2 running calls and three rounds make 6, while a cancellation right after the
    // listener test leaves the count at 1.
    const std::vector<Case> cases = {
        // name, pid, timeout, isCurrent, isRunning, listeners, cost, expected, listener calls, running calls
        {"ready at the first poll", 42, 5, {}, {}, {true}, 0, "", 1, 2},
        {"ready at the third poll", 42, 5, {}, {}, {false, false, true}, 0, "", 3, 6},
        {"time-out 0 while running: no listener test", 42, 0, {}, {}, {true}, 0, kUnavailable, 0, 1},
        {"negative time-out counts as 0", 42, -1, {}, {}, {true}, 0, kUnavailable, 0, 1},
        {"time-out that is not a number counts as 0", 42, kNaN, {}, {}, {true}, 0, kUnavailable, 0, 1},
        {"cancelled at the start, even with pid 0", 0, 5, {false}, {}, {true}, 0, kCancelled, 0, 0},
        {"pid 0: no running test", 0, 5, {}, {}, {true}, 0, kExited, 0, 0},
        {"negative pid: no running test", -7, 5, {}, {}, {true}, 0, kExited, 0, 0},
        {"not running at the first poll", 42, 5, {}, {false}, {true}, 0, kExited, 0, 1},
        {"exits during a positive listener test", 42, 5, {}, {true, false}, {true}, 0, kExited, 1, 2},
        {"deadline passes during a positive listener test", 42, 1, {}, {}, {true}, 1.0, kUnavailable, 1, 2},
        {"cancelled after a positive listener test", 42, 5, {true, false}, {}, {true}, 0, kCancelled, 1, 1},
        {"cancelled after a pause", 42, 5, {true, true, false}, {}, {false}, 0, kCancelled, 1, 2},
        {"never ready", 42, 1, {}, {}, {false}, 0, kUnavailable, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run(c);
        EXPECT_EQ(out.code, c.expected);
        if (c.listenerCalls >= 0) {
            EXPECT_EQ(out.listeners.calls, c.listenerCalls);
        }
        if (c.runningCalls >= 0) {
            EXPECT_EQ(out.isRunning.calls, c.runningCalls);
        }
        // Rows that never reach the listener test leave portsAsked empty and pass this loop
        // without a check.
        for (const auto& ports : out.portsAsked) {
            EXPECT_EQ(ports, (std::set<std::uint16_t>{2080, 2081}));
        }
    }
}

TEST(ListenerReadinessTest, PollsAtMostEvery20MillisecondsAndNeverPastTheDeadline) {
    // A time-out of 30 is limited to 5 seconds.
    const Case c{"never ready, time-out 30", 42, 30, {}, {}, {false}, 0, kUnavailable, -1, -1};
    const auto out = run(c);
    EXPECT_EQ(out.code, kUnavailable);
    EXPECT_NEAR(out.clock.time, 105.0, 1e-9);
    ASSERT_FALSE(out.clock.pauses.empty());
    for (const double pause : out.clock.pauses) {
        // A listener test costs no time here, so the clock moves by pauses alone and a pause of 0
        // would keep the wait from reaching its deadline.
        EXPECT_GT(pause, 0.0);
        EXPECT_LE(pause, 0.02);
    }
    // Equal counts mean a pause follows each listener test and the round that begins at the
    // deadline ends before asking again.
    EXPECT_EQ(out.listeners.calls, static_cast<int>(out.clock.pauses.size()));
}

TEST(ListenerReadinessTest, OnePortNeverListeningEndsAtTheDeadline) {
    ManualClock clock;
    int calls = 0;
    MacProxyListenerReadiness readiness(
        [&clock] { return clock.time; }, [&clock](double seconds) { clock.time += seconds; },
        [&calls](std::int32_t, const std::set<std::uint16_t>& ports) {
            ++calls;
            const std::set<std::uint16_t> listening = {2080};  // 2081 never comes up
            // True when the asked ports are a subset of the listening ones: {2080, 2081} is not
            // contained in {2080}, so one open port is not enough.
            return std::includes(listening.begin(), listening.end(), ports.begin(), ports.end());
        });
    try {
        readiness.wait(42, [] { return true; }, [] { return true; });
        // Without this a normal return would skip the catch block and the test would pass.
        ADD_FAILURE() << "the wait succeeded";
    } catch (const MacProxyLeaseError& error) {
        EXPECT_EQ(error.code(), kUnavailable);
    }
    EXPECT_NEAR(clock.time, 105.0, 1e-9);  // the default time-out
    EXPECT_GT(calls, 1);
}

// A real child process named as a launched task.
class Child {
public:
    Child() {
        pid_ = fork();
        // The child stays in this loop and never returns into the test body, which it would
        // otherwise run a second time.
        if (pid_ == 0) {
            while (true) pause();
        }
    }
    ~Child() {
        // A failed fork leaves -1 here, and kill(-1, ...) would signal every process the user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

TEST(ListenerReadinessTest, TheChildProcessFormWaitsWhileTheChildRunsAndLeavesItsExitStatus) {
    ManualClock clock;
    MacProxyListenerReadiness readiness(
        [&clock] { return clock.time; }, [&clock](double seconds) { clock.time += seconds; },
        [](std::int32_t, const std::set<std::uint16_t>&) { return true; });

    Child running;
    const MacProxyChildProcess process(running.pid());
    EXPECT_TRUE(process.isRunning());
    EXPECT_NO_THROW(readiness.wait(process, [] { return true; }));

    const pid_t exited = fork();
    // _exit skips the exit handlers and buffered output the child copied from the test program.
    if (exited == 0) _exit(7);
    siginfo_t info{};
    // waitid returns once the child has exited, and WNOWAIT leaves it unreaped, so the checks
    // below see a finished child whose status can still be collected.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
    const MacProxyChildProcess ended(exited);
    EXPECT_FALSE(ended.isRunning());
    try {
        readiness.wait(ended, 5, [] { return true; });
        ADD_FAILURE() << "the wait succeeded";
    } catch (const MacProxyLeaseError& error) {
        EXPECT_EQ(error.code(), kExited);
    }
    // The wait did not reap the child: its owner still gets the exit status.
    int status = 0;
    // Had the wait reaped the child, this would return -1 instead of its pid.
    ASSERT_EQ(waitpid(exited, &status, 0), exited);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_FALSE(ended.isRunning());  // reaped, no longer a child
}

}  // namespace
}  // namespace sentrel
