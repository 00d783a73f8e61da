#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// The queue of lifecycle records (application and VPN lifecycle decisions), delivered apart
// from the ordinary records and accounted on its own: records refused for size or space count
// as "queue full", records whose delivery failed as "delivery uncertain"; both counters live as
// long as the buffer (the process) and a clear does not reset them.
//
// Everything runs on the event loop. Must be owned by a shared_ptr (a running drain keeps the
// buffer alive until its current batch ends).
class LifecycleDiagnosticBuffer : public std::enable_shared_from_this<LifecycleDiagnosticBuffer> {
public:
    // Delivers one batch: the generation and a list of envelopes. Completes when delivered;
    // any failure (time-out included) makes the batch "delivery uncertain".
    using Send = std::function<QCoro::Task<void>(std::string generation, json::Value events)>;
    // Whether a batch of that generation may still be delivered; false drops it uncounted.
    using CanDeliver = std::function<bool(const std::string& generation)>;

    static constexpr std::size_t kMaxEnvelopeBytes = 1600;
    static constexpr std::size_t kMaxQueuedBytes = 65'536;
    static constexpr std::size_t kMaxBatchRecords = 32;

    LifecycleDiagnosticBuffer(std::shared_ptr<async::Clock> clock, Send send,
                              CanDeliver canDeliver);

    // Queues an envelope ({"event", "data"}) under `generation`, or counts it as queue-full when
    // its compact JSON is over 1600 bytes or the queue would pass 65,536 bytes. Schedules a
    // flush for the end of the current event-loop step (a zero-delay timer on the clock, so
    // records added in one step travel together). Never throws.
    void add(const std::string& generation, const json::Value& envelope);

    // Completes when the queue present at the call has been delivered or dropped (after any
    // running drain). Rethrows an unexpected failure of the drain; delivery failures are counted,
    // not raised.
    QCoro::Task<void> flush();

    // Empties the queue and sets the total to 0; a running drain stops after its current batch.
    void clear();

    std::int64_t queueFullCount() const { return queueFull_; }
    std::int64_t deliveryUncertainCount() const { return deliveryUncertain_; }
    std::size_t totalBytes() const { return totalBytes_; }
    std::size_t queuedRecords() const { return queue_.size(); }

private:
    struct Entry {
        std::string generation;
        json::Value envelope;
        std::size_t size;
    };

    QCoro::Task<void> drain();

    std::shared_ptr<async::Clock> clock_;
    Send send_;
    CanDeliver canDeliver_;
    std::deque<Entry> queue_;
    std::size_t totalBytes_ = 0;
    std::uint64_t clearEpoch_ = 0;
    std::int64_t queueFull_ = 0;
    std::int64_t deliveryUncertain_ = 0;
    std::optional<async::Future<void>> drain_;
    std::uint64_t drainSerial_ = 0;
    async::Timer flushTimer_;
    bool flushScheduled_ = false;
};

}  // namespace zorv::diagnostics
