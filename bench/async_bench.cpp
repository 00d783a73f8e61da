/*
 * Times three pieces of the async library on their own: a serial queue of timer waits, a broadcast
 * to many listeners, and timers on a manual clock. Where time matters, the benchmark moves a
 * manual clock by hand, so the figures show the cost of the machinery and not of real waiting.
 */
#include <benchmark/benchmark.h>

#include "platform/async/async.h"

using namespace zorv::async;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> step(Clock& clock, int value) {
    co_await sleep(clock, 1ms);
    co_return value;
}

// Cost of one queued step through the serial queue, including its timer wait.
void BM_SerialQueueSteps(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Declared before the queue and the tasks so that it is destroyed after them: each step
        // holds a reference to this clock.
        ManualClock clock;
        SerialQueue queue;
        std::vector<QCoro::Task<int>> tasks;
        tasks.reserve(steps);
        for (int i = 0; i < steps; ++i) {
            tasks.push_back(queue.run([&clock, i] { return step(clock, i); }));
        }
        // Steps of 1 ms run one after another end at the sum of their waits: 16 steps need 16 ms,
        // and 17 ms covers them.
        clock.advance(std::chrono::milliseconds(steps + 1));
        benchmark::DoNotOptimize(tasks.back().isReady());
    }
    state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_SerialQueueSteps)->Arg(16)->Arg(256);

// Fan-out of one value to many listeners of a broadcast stream.
void BM_BroadcastFanOut(benchmark::State& state) {
    BroadcastStream<int> stream;
    std::vector<Subscription> subs;
    long sum = 0;
    for (int i = 0; i < state.range(0); ++i) {
        subs.push_back(stream.subscribe([&sum](const int& v) { sum += v; }));
    }
    for (auto _ : state) {
        stream.add(1);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(64);

// Scheduling and firing timers on the manual clock (every test's time source).
void BM_ManualClockTimers(benchmark::State& state) {
    for (auto _ : state) {
        ManualClock clock;
        int fired = 0;
        std::vector<Timer> timers;
        timers.reserve(state.range(0));
        for (int i = 0; i < state.range(0); ++i) {
            // Delays run from 0 to 96 s, so the 100 s advance passes them all. With 1,000 timers,
            // each delay is shared by 10 or 11.
            timers.push_back(clock.singleShot(std::chrono::seconds(i % 97), [&fired] { ++fired; }));
        }
        clock.advance(100s);
        benchmark::DoNotOptimize(fired);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManualClockTimers)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
