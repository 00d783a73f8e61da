// How the helper's service shares itself out: the turn order of its request queue and the
// connection limits it derives from the descriptor limit.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/mac_proxy_helper_xpc_server.h"
#include "core/transport/xpc/fair_queue.h"

namespace sentrel::test {
namespace {

// Holds the queue's thread in its first item until released, so that the order of everything
// queued meanwhile is decided by the queue alone.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> guard(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

TEST(FairQueueTest, CallersTakeTurnsThenTheirConnectionsWhileEachConnectionKeepsItsOrder) {
    xpc::FairQueue queue("test");
    Gate gate;
    std::mutex lock;
    std::vector<std::string> ran;
    const auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard<std::mutex> guard(lock);
            ran.push_back(name);
        };
    };
    queue.async("flooder", "c0", [&] { gate.wait(); });
    ASSERT_TRUE(gate.waitEntered());
    // One caller with a backlog on three connections, then another caller's single request.
    for (int i = 0; i < 50; ++i) {
        for (const char* lane : {"c1", "c2", "c3"}) queue.async("flooder", lane, record(std::string(lane) + "-" + std::to_string(i)));
    }
    queue.async("flooder", "c1", record("c1-closed"));
    queue.async("second", "s1", record("s1-status"));
    std::promise<void> done;
    queue.async("second", "s1", [&] { done.set_value(); });
    gate.open();
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue.pending() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    queue.stop();  // waits for the last running item

    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(ran.size(), 152u);
    // The second caller waits for at most one item of the other caller.
    ASSERT_GE(ran.size(), 2u);
    EXPECT_EQ(ran[1], "s1-status");
    // The flooder's connections took turns, and each kept its own order, its end last.
    EXPECT_EQ(ran[0], "c1-0");
    std::vector<std::string> c1;
    for (const auto& name : ran) {
        if (name.rfind("c1-", 0) == 0) c1.push_back(name);
    }
    EXPECT_EQ(ran[2], "c2-0");
    EXPECT_EQ(ran[3], "c3-0");
    EXPECT_EQ(ran[4], "c1-1");
    ASSERT_EQ(c1.size(), 51u);
    for (std::size_t i = 0; i + 1 < c1.size(); ++i) EXPECT_EQ(c1[i], "c1-" + std::to_string(i));
    EXPECT_EQ(c1.back(), "c1-closed");
}

TEST(FairQueueTest, StopDropsWhatHasNotStarted) {
    xpc::FairQueue queue("test");
    Gate gate;
    bool late = false;
    queue.async("a", "1", [&] { gate.wait(); });
    ASSERT_TRUE(gate.waitEntered());
    queue.async("a", "1", [&] { late = true; });
    auto stopped = std::async(std::launch::async, [&] { queue.stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);  // waits for the running item
    gate.open();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(late);
    queue.async("a", "1", [&] { late = true; });
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(ConnectionBudgetTest, ConnectionsFitUnderTheDescriptorLimitWithTheReserveKept) {
    using Server = MacProxyHelperXPCServer;
    struct Case {
        std::size_t soft, inUse, maxTotal, maxPerCaller, reserve;
        std::size_t total, perCaller;
    };
    const Case cases[] = {
        {8192, 12, 512, 32, 64, 512, 32},   // the service's own limit: the options decide
        {1024, 12, 512, 32, 64, 474, 32},   // (1024 - 12 - 64) / 2
        {256, 12, 512, 32, 64, 90, 32},     // a low limit: the reserve stays
        {256, 12, 512, 1000, 64, 90, 45},   // one caller never takes more than half
        {100, 12, 512, 32, 64, 12, 6},
        {80, 12, 512, 32, 64, 2, 1},
        {78, 12, 512, 32, 64, 1, 1},
        {70, 12, 512, 32, 64, 0, 0},        // nothing left above the reserve: every caller refused
    };
    for (const auto& c : cases) {
        Server::Options options;
        options.maxConnections = c.maxTotal;
        options.maxConnectionsPerCaller = c.maxPerCaller;
        options.descriptorReserve = c.reserve;
        const auto budget = Server::connectionBudget(c.soft, c.inUse, options);
        EXPECT_EQ(budget.total, c.total) << c.soft;
        EXPECT_EQ(budget.perCaller, c.perCaller) << c.soft;
        EXPECT_LE(c.inUse + c.reserve + budget.total * Server::kDescriptorsPerConnection, std::max(c.soft, c.inUse + c.reserve));
    }
}

}  // namespace
}  // namespace sentrel::test
