/*
 * Batches queued records by generation and sends them one batch at a time. add measures and queues
 * a record, then arms a zero-delay timer whose flush starts drain, and drain moves entries from
 * the queue into send_. flush lets one drain run at a time through drain_, and clear signals a
 * running drain by changing clearEpoch_.
 */
#include "client/shared/diagnostics/lifecycle_diagnostic_buffer.h"

#include "platform/async/spawn.h"
#include "platform/json/json_write.h"

namespace zorv::diagnostics {

LifecycleDiagnosticBuffer::LifecycleDiagnosticBuffer(std::shared_ptr<async::Clock> clock, Send send,
                                                     CanDeliver canDeliver)
    : clock_(std::move(clock)), send_(std::move(send)), canDeliver_(std::move(canDeliver)) {}

void LifecycleDiagnosticBuffer::add(const std::string& generation, const json::Value& envelope) {
    std::size_t size = 0;
    try {
        size = json::writeCompact(envelope).size();
    } catch (...) {
        ++queueFull_;
        return;
    }
    // totalBytes_ still includes the batch being sent, so a slow send holds back new records: at
    // 65,000 bytes, a 536-byte envelope fits and a 537-byte one is refused.
    if (size > kMaxEnvelopeBytes || totalBytes_ + size > kMaxQueuedBytes) {
        ++queueFull_;
        return;
    }
    queue_.push_back(Entry{generation, envelope, size});
    totalBytes_ += size;
    if (flushScheduled_) return;
    flushScheduled_ = true;
    // The event loop has no microtask queue: a zero-delay timer runs once the current step has
    // finished, so everything added in this step goes out in one drain.
    std::weak_ptr<LifecycleDiagnosticBuffer> weak = weak_from_this();
    // The weak pointer keeps a pending timer from extending the buffer's life.
    flushTimer_ = clock_->singleShot(async::Duration::zero(), [weak]() {
        auto self = weak.lock();
        if (!self) return;
        self->flushScheduled_ = false;
        async::spawn("Diagnostics", self->flush());
    });
}

QCoro::Task<void> LifecycleDiagnosticBuffer::flush() {
    auto self = shared_from_this();
    // Loops because another waiter may have started a new drain before this one resumes. A failure
    // is ignored here since the flush that started that drain rethrows it.
    while (self->drain_) {
        auto running = *self->drain_;
        try {
            co_await running;
        } catch (...) {
        }
    }
    if (self->queue_.empty()) co_return;
    async::Completer<void> done;
    self->drain_ = done.future();
    const auto serial = ++self->drainSerial_;
    async::forwardTo(self->drain(), done);
    auto future = done.future();
    std::exception_ptr failure;
    try {
        co_await future;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self->drainSerial_ == serial) self->drain_.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> LifecycleDiagnosticBuffer::drain() {
    auto self = shared_from_this();
    const auto epoch = self->clearEpoch_;
    while (!self->queue_.empty() && self->clearEpoch_ == epoch) {
        const std::string generation = self->queue_.front().generation;
        json::Value events = json::Value::array();
        std::size_t bytes = 0;
        // Only the front entry is compared, which keeps the order: 40 records of one generation
        // followed by 3 of another go out as 32, 8 and 3.
        while (!self->queue_.empty() && events.size() < kMaxBatchRecords &&
               self->queue_.front().generation == generation) {
            events.push_back(std::move(self->queue_.front().envelope));
            bytes += self->queue_.front().size;
            self->queue_.pop_front();
        }
        // Taken before events is moved into send_, so a failure can still count the whole batch.
        const auto count = static_cast<std::int64_t>(events.size());
        try {
            if (self->canDeliver_(generation)) {
                auto sending = self->send_(generation, std::move(events));
                co_await sending;
            }
        } catch (...) {
            self->deliveryUncertain_ += count;
        }
        // A clear during the send already set the total to 0.
        if (self->clearEpoch_ == epoch) self->totalBytes_ -= bytes;
    }
}

void LifecycleDiagnosticBuffer::clear() {
    // Tells a running drain not to subtract its batch from the zeroed total, which is unsigned and
    // would wrap.
    ++clearEpoch_;
    queue_.clear();
    totalBytes_ = 0;
}

}  // namespace zorv::diagnostics
