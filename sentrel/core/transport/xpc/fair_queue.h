#pragma once
// A work queue that serves its callers in turn: one thread runs the items one at a time; items
// of one lane (a connection) run in the order they were queued, lanes of one caller take turns,
// and callers take turns with each other, so no caller's backlog delays another caller by more
// than one item, however many connections it uses.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sentrel::xpc {

class FairQueue {
public:
    explicit FairQueue(std::string label);
    ~FairQueue();
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;

    const std::string& label() const { return label_; }
    // Queues one item for `lane` of `caller`; after stop() items are dropped.
    void async(const std::string& caller, const std::string& lane, std::function<void()> work);
    // Drops every item that has not started, waits for the running one and ends the thread.
    // Safe to call more than once, but not from an item of this queue.
    void stop();
    std::size_t pending() const;

private:
    struct Caller {
        std::deque<std::string> turns;  // lanes with work, in turn order
        std::map<std::string, std::deque<std::function<void()>>> lanes;
    };

    void run();

    std::string label_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> turns_;  // callers with work, in turn order
    std::map<std::string, Caller> callers_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sentrel::xpc
