/*
 * Shares one thread among callers by round robin on two levels: first the callers, then the lanes
 * of the chosen caller. async() files an item under its caller and lane; run() takes one item per
 * pass and sends whoever has more to the back. A caller or lane is in its map only while it has
 * queued items, and its key then stands once in the matching turns list. Both structures change
 * together under lock_.
 */
#include "core/transport/xpc/fair_queue.h"

namespace sentrel::xpc {

FairQueue::FairQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

FairQueue::~FairQueue() { stop(); }

void FairQueue::async(const std::string& caller, const std::string& lane, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        auto [entry, newCaller] = callers_.try_emplace(caller);
        // Only a caller without queued items joins the line here; one with a backlog keeps its
        // single place, however much it adds.
        if (newCaller) turns_.push_back(caller);
        auto [items, newLane] = entry->second.lanes.try_emplace(lane);
        if (newLane) entry->second.turns.push_back(lane);
        items->second.push_back(std::move(work));
        ++pending_;
    }
    wake_.notify_one();
}

void FairQueue::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        turns_.clear();
        callers_.clear();
        pending_ = 0;
    }
    wake_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t FairQueue::pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_;
}

void FairQueue::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !turns_.empty(); });
            if (stopping_) return;
            // If caller A has lane 1 with a, b and lane 2 with c, and caller B has d, the order is
            // a, d, c, b.
            const std::string callerKey = std::move(turns_.front());
            turns_.pop_front();
            auto caller = callers_.find(callerKey);
            const std::string laneKey = std::move(caller->second.turns.front());
            caller->second.turns.pop_front();
            auto lane = caller->second.lanes.find(laneKey);
            work = std::move(lane->second.front());
            lane->second.pop_front();
            --pending_;
            // Whoever still has work goes to the back of the line.
            if (lane->second.empty()) {
                caller->second.lanes.erase(lane);
            } else {
                caller->second.turns.push_back(laneKey);
            }
            if (caller->second.turns.empty()) {
                callers_.erase(caller);
            } else {
                turns_.push_back(callerKey);
            }
        }
        // Runs with the lock released, so an item can queue more work. pending() no longer counts
        // it.
        work();
    }
}

}  // namespace sentrel::xpc
