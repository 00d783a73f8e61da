/*
 * Runs queued items one at a time, in order, on a thread of its own, and provides a counting
 * semaphore with a timed wait. stop() refuses new items but lets run() finish those already
 * queued, and a call from another thread returns only after that.
 */
#include "core/transport/xpc/serial_queue.h"

#include <chrono>
#include <cmath>

namespace sentrel::xpc {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() { stop(); }

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        items_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    // A stop() from within an item runs on this very thread, which cannot join itself, so the join
    // is skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;  // stopping, and everything queued has run
            work = std::move(items_.front());
            items_.pop_front();
        }
        // The lock is released here, so an item may call async() on its own queue.
        work();
    }
}

void Semaphore::release() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_;
    }
    available_.notify_one();
}

bool Semaphore::acquireFor(double seconds) {
    std::unique_lock<std::mutex> guard(lock_);
    // Zero, negative, infinite and NaN times do not wait; they only take a count that is already
    // there.
    if (count_ == 0 && std::isfinite(seconds) && seconds > 0) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        // The condition is tested again after each wakeup, so a spurious one neither ends the wait
        // early nor moves the deadline.
        available_.wait_until(guard, deadline, [this] { return count_ > 0; });
    }
    if (count_ == 0) return false;
    --count_;
    return true;
}

}  // namespace sentrel::xpc
