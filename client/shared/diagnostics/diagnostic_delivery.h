#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/shared/diagnostics/diagnostic_channel.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/shared/diagnostics/diagnostic_lifetime.h"
#include "client/shared/diagnostics/diagnostic_recording_status.h"
#include "client/shared/diagnostics/lifecycle_diagnostic_buffer.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// The way of a diagnostic record to the native recorder. A record passes only while the
// recording in force takes records and its data is safe; it is stamped with the producer
// fields, held within a memory bound and delivered in batches, records of critical stages in
// batches of their own. Lifecycle records travel through their own buffer. Recorders and
// captures handed out stay bound to the recording in force when they were made. A part of
// DiagnosticService.
class DiagnosticDelivery {
public:
    static constexpr auto kRecordEventsTimeout = std::chrono::seconds(60);
    static constexpr auto kLifecycleEventsTimeout = std::chrono::seconds(10);
    static constexpr auto kFlushDelay = std::chrono::milliseconds(200);
    static constexpr std::size_t kMaxEnvelopeBytes = 1600;
    static constexpr std::size_t kMaxHeldBytes = 1'048'576;  // pending plus in flight
    static constexpr std::size_t kImmediateFlushRecords = 16;
    static constexpr std::size_t kImmediateFlushBytes = 32'768;
    static constexpr std::size_t kMaxBatchRecords = 32;

    DiagnosticDelivery(DiagnosticLifetime& life, const DiagnosticRecordingStatus& status,
                       DiagnosticChannel& channel, std::shared_ptr<async::Clock> clock);
    DiagnosticDelivery(const DiagnosticDelivery&) = delete;
    DiagnosticDelivery& operator=(const DiagnosticDelivery&) = delete;

    // Queues one record when the recording takes records, its generation is well formed and
    // the data is safe; otherwise drops it silently. Never waits, never throws.
    void record(DiagnosticEvent event, const json::Value& data);
    // A recorder bound to the recording in force now.
    DiagnosticRecorder captureRecorder();
    std::optional<DiagnosticContextCapture> captureContext();
    // A capture whose recorder admits only lifecycle records and queues them in the lifecycle
    // buffer.
    std::optional<DiagnosticContextCapture> captureLifecycleContext();

    // Completes when the records pending at the call are delivered or dropped. Rethrows an
    // unexpected failure of the delivery (a failed batch is counted as dropped, not raised).
    QCoro::Task<void> flush();
    // Forgets the records not yet sent (they belong to a recording no longer in force).
    void discardPending();

    LifecycleDiagnosticBuffer& lifecycle();
    // Records lost inside the client during the process lifetime.
    std::int64_t localDropped() const { return dropped_; }

private:
    struct PendingRecord {
        json::Value envelope;
        std::size_t size;
        bool critical;
    };

    std::optional<json::Value> stampProducer(const json::Value& data);
    void scheduleFlush();
    QCoro::Task<void> drain();
    QCoro::Task<void> sendLifecycle(std::string generation, json::Value events);
    static bool isCriticalRecord(const json::Value& data);

    DiagnosticLifetime& life_;
    const DiagnosticRecordingStatus& status_;
    DiagnosticChannel& channel_;
    std::shared_ptr<async::Clock> clock_;
    async::MonoTime started_;

    std::int64_t producerSequence_ = 0;
    std::vector<PendingRecord> pending_;
    std::size_t pendingBytes_ = 0;
    std::optional<std::string> pendingGeneration_;
    std::int64_t dropped_ = 0;
    async::Timer flushTimer_;
    bool immediateFlushScheduled_ = false;
    std::optional<async::Future<void>> drain_;
    std::uint64_t drainSerial_ = 0;
    std::size_t inFlightBytes_ = 0;
    std::shared_ptr<LifecycleDiagnosticBuffer> lifecycle_;
};

}  // namespace zorv::diagnostics
