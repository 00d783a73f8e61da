/*
 * Exercises the coroutine and timer helpers through clocks, completers, queues, shared runs,
 * streams and races. Apart from the system clock and hang tests, delays run on a ManualClock: a
 * test starts its tasks, advances the clock past their delays, and then collects each result with
 * runTask. This order works because a QCoro task runs up to its first suspension as soon as it is
 * called, so its timer is registered before the advance. The limit given to runTask only bounds a
 * hang and does not move the manual clock. Failures are compared by their code, which errorOf and
 * zorv::errorCode extract.
 */
#include <gtest/gtest.h>

#include <QtGlobal>
#include <string>
#include <vector>

#include "platform/async/async.h"
#include "platform/async/run_task.h"

using namespace std::chrono_literals;
using namespace zorv::async;
using zorv::CodedError;

namespace {

// The clock is held by reference across the suspension, so it must outlive the task; callers
// declare it before the tasks that use it.
QCoro::Task<int> valueAfter(Clock& clock, Duration delay, int value) {
    co_await sleep(clock, delay);
    co_return value;
}

// The code is taken by value so that it lives in the coroutine frame. A reference to the caller's
// temporary string would dangle by the time the throw runs.
QCoro::Task<int> failAfter(Clock& clock, Duration delay, std::string code) {
    co_await sleep(clock, delay);
    throw CodedError(code);
}

// Runs the task to its end and returns the exception it threw, or null when it succeeded. A task
// that hangs also yields an exception, from runTask itself, so a test that expects a particular
// code fails instead of blocking.
template <typename T>
std::exception_ptr errorOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task), 5s);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Captures what reaches the debug output.
struct MessageCapture {
    // Static because a Qt message handler is a plain function pointer and its lambda can capture
    // nothing. The constructor empties it, so captures must not overlap.
    static inline std::vector<std::string> lines;
    QtMessageHandler previous;
    MessageCapture() {
        lines.clear();
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
            lines.push_back(m.toStdString());
        });
    }
    // Puts the earlier handler back, so that output of later tests is not swallowed here.
    ~MessageCapture() { qInstallMessageHandler(previous); }
};

}  // namespace

TEST(ManualClock, FiresDueTimersInOrderWithTheirOwnTime) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<std::pair<int, Duration>> fired;
    // The id is copied into the callback because record's parameter is gone when the timer fires.
    // The elapsed time is read inside the callback, which shows what the clock says at that moment
    // and not after the whole advance.
    auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.now() - start); }; };
    Timer late = clock.singleShot(30s, record(3));
    Timer early = clock.singleShot(10s, record(1));
    // Due at the same instant as the timer before it, so only the order of scheduling can decide
    // which fires first.
    Timer tie = clock.singleShot(10s, record(2));
    Timer cancelled = clock.singleShot(5s, record(99));
    cancelled.cancel();
    {
        Timer dropped = clock.singleShot(1s, record(98));  // handle destroyed: never fires
    }
    // A timer scheduled by a callback inside the advanced span fires in the same advance.
    Timer chained;
    // Fires at 20 s and schedules 5 s more, so the chained timer is due at 25 s, inside the 29 s
    // advance. Its handle goes to an outer variable, since one local to the callback would cancel
    // the timer on destruction.
    Timer spawner = clock.singleShot(20s, [&] { chained = clock.singleShot(5s, record(4)); });

    clock.advance(29s);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], std::make_pair(1, Duration(10s)));
    EXPECT_EQ(fired[1], std::make_pair(2, Duration(10s)));
    EXPECT_EQ(fired[2], std::make_pair(4, Duration(25s)));
    EXPECT_EQ(clock.now() - start, Duration(29s));
    EXPECT_TRUE(late.active());
    clock.advance(1s);
    ASSERT_EQ(fired.size(), 4u);
    EXPECT_EQ(fired[3].first, 3);
    EXPECT_FALSE(late.active());
    // Cancelled and dropped timers must not linger in the count either.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, PeriodicTimerRepeatsUntilCancelledAndDetachKeepsItAlive) {
    ManualClock clock;
    int ticks = 0;
    Timer periodic = clock.periodic(30min, [&] {
        if (++ticks == 3) periodic.cancel();  // cancelling from inside the callback is allowed
    });
    // Ten hours hold twenty periods of 30 minutes, so the count stops at 3 only if the cancel in
    // the third callback ends the repetition within this same advance.
    clock.advance(10h);
    EXPECT_EQ(ticks, 3);

    int detachedFired = 0;
    {
        Timer t = clock.singleShot(1s, [&] { ++detachedFired; });
        // Without this the handle's destruction at the end of the block would cancel the timer, as
        // it does for the dropped one in the test above.
        t.detach();
    }
    clock.advance(1s);
    EXPECT_EQ(detachedFired, 1);
}

TEST(ManualClock, WallTimeFollowsAndCanBeSetApart) {
    ManualClock clock;
    const auto wall = clock.wallNow();
    clock.advance(90s);
    EXPECT_EQ(clock.wallNow() - wall, std::chrono::seconds(90));
    clock.setWall(wall - std::chrono::hours(1));  // the user turned the clock back
    EXPECT_EQ(clock.wallNow(), wall - std::chrono::hours(1));
    EXPECT_EQ(clock.wallNowMs(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (wall - std::chrono::hours(1)).time_since_epoch())
                                     .count());
}

TEST(SystemClock, FiresOnTheEventLoopAndCancelsWithItsHandle) {
    auto clock = Clock::system();
    int fired = 0;
    Timer kept = clock->singleShot(5ms, [&] { ++fired; });
    {
        // Adds 100 rather than 1, so a firing that should not happen cannot be mistaken for the
        // kept timer's.
        Timer dropped = clock->singleShot(1ms, [&] { fired += 100; });
    }
    // Runs the real event loop for about 30 ms, long enough for both the 1 ms and the 5 ms timers
    // to have come due.
    EXPECT_EQ(runTask(valueAfter(*clock, 30ms, 7), 5s), 7);
    EXPECT_EQ(fired, 1);
}

TEST(Completer, FirstCompletionWinsAndEveryWaiterGetsIt) {
    Completer<int> c;
    std::vector<int> seen;
    // Takes its state as parameters, which are copied into the coroutine frame, and captures
    // nothing that would depend on the lambda object.
    auto waiter = [](Future<int> f, std::vector<int>* out) -> QCoro::Task<void> {
        out->push_back(co_await f);
    };
    auto a = waiter(c.future(), &seen);
    auto b = waiter(c.future(), &seen);
    EXPECT_TRUE(c.complete(1));
    EXPECT_FALSE(c.complete(2));
    EXPECT_FALSE(c.completeError(CodedError("late")));
    // No event loop has run since complete(1), so the waiters were resumed inside that call.
    EXPECT_EQ(seen, (std::vector<int>{1, 1}));
    // A future taken after completion still gives the first value.
    EXPECT_EQ(c.future().get(), 1);
}

TEST(WithTimeout, ValueErrorAndAbandonedWork) {
    ManualClock clock;
    // In time: the value.
    auto inTime = withTimeout(clock, 10s, valueAfter(clock, 5s, 42));
    clock.advance(5s);
    EXPECT_EQ(runTask(std::move(inTime), 1s), 42);

    // The inner failure reaches the caller unchanged.
    auto failing = withTimeout(clock, 10s, failAfter(clock, 1s, "inner_failed"));
    clock.advance(1s);
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(failing))), "inner_failed");

    // Too late: TimeoutError, while the inner work runs on to its end and is dropped.
    bool innerFinished = false;
    auto slow = [](Clock& c, bool* done) -> QCoro::Task<int> {
        co_await sleep(c, 20s);
        *done = true;
        co_return 1;
    };
    // The clock stands at 6 s here, so the limit falls at 16 s and the inner work ends at 26 s.
    // The two advances of 10 s land exactly on these points.
    auto late = withTimeout(clock, 10s, slow(clock, &innerFinished));
    clock.advance(10s);
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(late))), "timeout");
    EXPECT_FALSE(innerFinished);
    clock.advance(10s);
    EXPECT_TRUE(innerFinished);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // The advance covers both the limit at 1 s and the inner end at 2 s; the value 3 arrives too
    // late to replace the empty result.
    auto orNull = withTimeoutOrNull(clock, 1s, valueAfter(clock, 2s, 3));
    clock.advance(2s);
    EXPECT_EQ(runTask(std::move(orNull), 1s), std::nullopt);
}

TEST(Spawn, SwallowsFailuresAndLogsOnlyTheTag) {
    MessageCapture capture;
    ManualClock clock;
    // Nobody awaits this task, so its failure can only show up in the log. The failure code stands
    // for text that must stay out of it, hence the exact comparison below.
    spawn("VpnHealth", failAfter(clock, 1s, "secret_host.example"));
    clock.advance(1s);
    ASSERT_EQ(MessageCapture::lines.size(), 1u);
    EXPECT_EQ(MessageCapture::lines[0], "[VpnHealth] task_failed");
}

TEST(SerialQueue, RunsFifoAndAFailureReachesOnlyItsCaller) {
    ManualClock clock;
    SerialQueue queue;
    std::vector<std::string> log;
    auto step = [&](std::string name, Duration d, bool fail) {
        // A plain lambda that calls a coroutine with arguments: the name, delay and flag are
        // copied into the coroutine's frame and do not depend on the closure while the step
        // sleeps.
        return [&, name, d, fail]() -> QCoro::Task<std::string> {
            return [](Clock& c, std::vector<std::string>* log, std::string name, Duration d,
                      bool fail) -> QCoro::Task<std::string> {
                log->push_back(name + ":start");
                co_await sleep(c, d);
                log->push_back(name + ":end");
                // Thrown after the end entry is written, so the log shows the order of a failing
                // step as well.
                if (fail) throw CodedError(name + "_failed");
                co_return name;
            }(clock, &log, name, d, fail);
        };
    };
    auto a = queue.run(step("a", 3s, false));
    auto b = queue.run(step("b", 1s, true));
    auto c = queue.run(step("c", 1s, false));
    // The running step counts as pending along with the two that wait.
    EXPECT_EQ(queue.pending(), 3u);
    // The steps take 3 + 1 + 1 = 5 s one after another, and a single advance carries all three
    // because each successor starts, and sets its timer, while the clock is still moving.
    clock.advance(10s);
    EXPECT_EQ(runTask(std::move(a), 1s), "a");
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(b))), "b_failed");
    EXPECT_EQ(runTask(std::move(c), 1s), "c");
    EXPECT_EQ(log, (std::vector<std::string>{"a:start", "a:end", "b:start", "b:end", "c:start",
                                             "c:end"}));
    EXPECT_TRUE(queue.idle());
}

TEST(SerialQueue, ReentrantUseIsRefusedOrQueuedBehindTheStep) {
    ManualClock clock;
    SerialQueue queue;
    // From the synchronous part of a step: refused at once with a fixed code.
    auto nested = queue.run([&]() -> QCoro::Task<int> {
        auto inner = queue.run([]() -> QCoro::Task<int> { co_return 1; });
        // Awaiting the inner task makes its failure the outcome of the outer step. Were the inner
        // run queued instead of refused, each would wait for the other and neither could end.
        return [](QCoro::Task<int> t) -> QCoro::Task<int> { co_return co_await t; }(std::move(inner));
    });
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(nested))), "serial_queue_reentrant");

    // After the step suspended: queued behind it, so it runs only once the step has ended.
    std::vector<int> order;
    // Kept outside the step, which must not await it: the queued run starts only after the step
    // has ended.
    QCoro::Task<void> later;
    auto outer = queue.run([&]() -> QCoro::Task<void> {
        return [](Clock& c, SerialQueue* q, std::vector<int>* order,
                  QCoro::Task<void>* later) -> QCoro::Task<void> {
            co_await sleep(c, 1s);
            *later = q->run([order]() -> QCoro::Task<void> {
                order->push_back(2);
                co_return;
            });
            // Recorded after the inner run was queued, so the order 1, 2 proves that queueing did
            // not start it.
            order->push_back(1);
        }(clock, &queue, &order, &later);
    });
    clock.advance(1s);
    runTask(std::move(outer), 1s);
    runTask(std::move(later), 1s);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SingleFlight, CallersJoinTheRunInFlight) {
    ManualClock clock;
    SingleFlight<int> flight;
    int started = 0;
    // Returns the run's own number as its value, so a result tells which run produced it.
    auto factory = [&] {
        ++started;
        return valueAfter(clock, 1s, started);
    };
    auto a = flight.run(factory);
    auto b = flight.run(factory);
    EXPECT_TRUE(flight.inFlight());
    clock.advance(1s);
    EXPECT_EQ(runTask(std::move(a), 1s), 1);
    EXPECT_EQ(runTask(std::move(b), 1s), 1);
    EXPECT_FALSE(flight.inFlight());
    auto c = flight.run([&] { return failAfter(clock, 1s, "boom"); });
    // Joins the failing run in flight, so its own factory is never called: d gets "boom" and
    // started stays at 1.
    auto d = flight.run(factory);
    clock.advance(1s);
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(c))), "boom");
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(d))), "boom");
    EXPECT_EQ(started, 1);
}

TEST(SingleFlight, WorkThatEndsAtOnceStillAnswersItsCaller) {
    SingleFlight<std::string> flight;
    int started = 0;
    auto ready = [&]() -> QCoro::Task<std::string> {
        ++started;
        co_return std::string("done at once");
    };
    EXPECT_EQ(runTask(flight.run(ready), 1s), "done at once");
    EXPECT_FALSE(flight.inFlight());
    // The finished run must have been released although it ended before run() returned; otherwise
    // this call would join it and started would stay at 1.
    EXPECT_EQ(runTask(flight.run(ready), 1s), "done at once");
    EXPECT_EQ(started, 2);
}

TEST(Generation, LaterTokensMakeEarlierOnesStale) {
    Generation g;
    const auto first = g.next();
    EXPECT_TRUE(g.isCurrent(first));
    const auto second = g.next();
    // Work that kept the first token can tell that newer work has replaced it.
    EXPECT_FALSE(g.isCurrent(first));
    EXPECT_TRUE(g.isCurrent(second));
}

TEST(BroadcastStream, DeliversInOrderAndSurvivesBadListeners) {
    BroadcastStream<int> stream;
    int listens = 0, cancels = 0;
    stream.setOnListen([&] { ++listens; });
    stream.setOnCancel([&] { ++cancels; });
    std::vector<std::string> seen;
    // Declared ahead of the first subscriber because that one's callback cancels it by reference.
    Subscription second;
    auto first = stream.subscribe([&](const int& v) {
        seen.push_back("first:" + std::to_string(v));
        if (v == 2) second.cancel();  // removed during a delivery: takes effect at once
        if (v == 1) throw CodedError("listener_bug");
    });
    second = stream.subscribe([&](const int& v) { seen.push_back("second:" + std::to_string(v)); },
                              [&](std::exception_ptr e) { seen.push_back("error:" + zorv::errorCode(e)); });
    stream.add(1);
    stream.addError(std::make_exception_ptr(CodedError("native_failed")));
    stream.add(2);
    stream.add(3);
    // The throw on 1 does not keep the second subscriber from its turn. The error appears once
    // since only the second has an error callback, and "second:2" is missing because the cancel
    // came before its turn.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:1", "second:1", "error:native_failed",
                                              "first:2", "first:3"}));
    EXPECT_EQ(listens, 1);
    first.cancel();
    // The second subscriber was already gone, so this cancel removed the last one.
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(stream.hasListeners());
}

TEST(StreamQueue, HandsOutBufferedValuesErrorsAndTheEnd) {
    BroadcastStream<int> stream;
    StreamQueue<int> queue(stream);
    // Added before anyone reads: the queue subscribes on construction and buffers.
    stream.add(1);
    stream.addError(std::make_exception_ptr(CodedError("stream_failed")));
    auto reader = [](StreamQueue<int>* q) -> QCoro::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        // The catch sits inside the loop, so a stream error is noted and reading goes on; only an
        // empty value, the end of the stream, leaves it.
        for (;;) {
            try {
                auto v = co_await q->next();
                if (!v) break;
                out.push_back(std::to_string(*v));
            } catch (const CodedError& e) {
                out.push_back(e.code());
            }
        }
        co_return out;
    };
    // The reader takes the buffered value and error at once and then waits, so 2 reaches a read
    // already in progress.
    auto all = reader(&queue);
    stream.add(2);
    stream.close();
    EXPECT_EQ(runTask(std::move(all), 1s), (std::vector<std::string>{"1", "stream_failed", "2"}));

    // A queue that goes away while a reader waits ends the wait instead of leaking it.
    BroadcastStream<int> other;
    auto q2 = std::make_unique<StreamQueue<int>>(other);
    auto pending = q2->next();
    q2.reset();
    EXPECT_EQ(runTask(std::move(pending), 1s), std::nullopt);
}

TEST(FirstOf, FirstToEndWinsAndLosersRunOn) {
    ManualClock clock;
    std::vector<QCoro::Task<int>> tasks;
    tasks.push_back(valueAfter(clock, 3s, 30));
    tasks.push_back(valueAfter(clock, 1s, 10));
    auto race = firstOf(std::move(tasks));
    clock.advance(1s);
    auto winner = runTask(std::move(race), 1s);
    EXPECT_EQ(winner.index, 1u);
    EXPECT_EQ(winner.value, 10);
    // The losing task was due at 3 s and still runs to its end, leaving no timer behind.
    clock.advance(2s);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // A failure counts as an end: it comes at 1 s, before the sleep ends at 2 s, and becomes the
    // outcome of the race.
    auto mixed = firstOf(failAfter(clock, 1s, "probe_failed"), sleep(clock, 2s));
    clock.advance(2s);
    EXPECT_EQ(zorv::errorCode(errorOf(std::move(mixed))), "probe_failed");

    auto typed = firstOf(valueAfter(clock, 2s, 5), sleep(clock, 1s));
    clock.advance(2s);
    // With different result types the winner is known by its position: the sleep, second in the
    // list, ends at 1 s and gives index 1.
    EXPECT_EQ(runTask(std::move(typed), 1s).index(), 1u);
}

TEST(RunTask, AHungTaskFailsWithAFixedCode) {
    Completer<int> never;
    try {
        // The 50 ms pass in real time, as nothing here uses a manual clock.
        runTask(toTask(never.future()), 50ms);
        ADD_FAILURE() << "a task that never ends must not pass";
    } catch (const CodedError& e) {
        EXPECT_EQ(e.code(), "run_task_timeout");
    }
    never.complete(0);  // lets the abandoned coroutines end
}
