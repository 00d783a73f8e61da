#pragma once
// Small execution primitives of the local service layer: a serial work queue (one thread, a
// FIFO, items run one at a time in the order they were queued) and a counting semaphore whose
// waits take a time limit.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sentrel::xpc {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // Queues one item; after stop() items are dropped.
    void async(std::function<void()> work);
    // Runs what is already queued, then ends the thread. Safe to call more than once, but not
    // from an item of this queue.
    void stop();
    // True on the queue's own thread.
    bool isCurrent() const;

private:
    void run();

    std::string label_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread thread_;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t initial) : count_(initial) {}
    void release();
    // Takes one unit, waiting at most `seconds` (0 or less: only when one is free now).
    bool acquireFor(double seconds);

private:
    std::mutex lock_;
    std::condition_variable available_;
    std::size_t count_;
};

}  // namespace sentrel::xpc
