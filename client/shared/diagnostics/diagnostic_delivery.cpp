/*
 * Queues diagnostic records for the recording in force and sends them to the native recorder in
 * batches. A record is checked, stamped and measured, then waits in a bounded queue until a timer
 * starts a flush; one drain at a time takes the whole queue and rechecks the shared status before
 * each batch. Captured recorders are tied to the epoch and generation of their creation and fall
 * silent when either changes. Lifecycle records bypass this queue and go through a buffer of their
 * own, which calls back here to send.
 */
#include "client/shared/diagnostics/diagnostic_delivery.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "platform/async/coded_error.h"
#include "platform/async/spawn.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::diagnostics {

namespace {

using json::member;

constexpr char kUiLayerProducer[] = "ui_layer";
constexpr char kLifecycleSource[] = "app_lifecycle";

// Stages whose records are delivered in batches of their own, so a burst of ordinary records
// never shares a call (and its fate) with them.
constexpr std::array<std::string_view, 9> kCriticalStages = {
    "diagnostic_tun_repair",         "diagnostic_tun_repair_summary",
    "diagnostic_tun_repair.cancel",  "diagnostic_tun_repair.readiness",
    "repair.profile_selection",      "diagnostic_dns_https_compare",
    "diagnostic_probe.registration", "diagnostic_probe.route",
    "diagnostic_readiness.gate"};

constexpr std::array<std::string_view, 7> kLifecycleStages = {
    "disconnect_decision", "native_status",   "recovery_decision", "recovery_result",
    "session_binding",     "health_decision", "lifecycle_coverage"};

constexpr std::size_t kMaxProbeIdChars = 64;

// Accepts 1 to 64 ASCII letters, digits, underscores or hyphens. The ranges are spelled out, so
// the result does not depend on the locale.
bool isProbeId(const json::Value* v) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty() || s.size() > kMaxProbeIdChars) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

bool textEquals(const json::Value* v, std::string_view text) {
    return v && v->is_string() && v->get_ref<const std::string&>() == text;
}

QCoro::Task<void> failedSend() {
    throw CodedError("diagnostics_service_gone");
    // Makes this function a coroutine, so the error arrives when the task is awaited instead of
    // being thrown at the call.
    co_return;
}

}  // namespace

DiagnosticDelivery::DiagnosticDelivery(DiagnosticLifetime& life,
                                       const DiagnosticRecordingStatus& status,
                                       DiagnosticChannel& channel,
                                       std::shared_ptr<async::Clock> clock)
    : life_(life),
      status_(status),
      channel_(channel),
      clock_(std::move(clock)),
      started_(clock_->now()) {}

// ---- records ---------------------------------------------------------------------------------

std::optional<json::Value> DiagnosticDelivery::stampProducer(const json::Value& data) {
    json::Value copy = data;
    // The producer fields overwrite members of the same name in the caller's data.
    copy["producer"] = kUiLayerProducer;
    copy["producerTimestampMs"] = clock_->wallNowMs();
    copy["producerElapsedMs"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_).count();
    // The number is used up even if the check below rejects the record, so the sequence can have
    // gaps. Ordinary and lifecycle records share it.
    copy["producerSequence"] = producerSequence_++;
    if (!isSafeDiagnosticData(copy)) return std::nullopt;
    return copy;
}

void DiagnosticDelivery::record(DiagnosticEvent event, const json::Value& data) {
    // Records refused by these first three tests vanish uncounted; dropped_ counts losses from the
    // stamping onwards.
    if (!status_.usable()) return;
    if (!isWellFormedGeneration(status_.state.generation)) return;
    if (!isSafeDiagnosticData(data)) return;
    try {
        auto stamped = stampProducer(data);
        if (!stamped) {
            ++dropped_;
            return;
        }
        // Has to be read before the stamped data is moved into the envelope.
        const bool critical = isCriticalRecord(*stamped);
        json::Value envelope = json::Value::object();
        envelope["event"] = wireName(event);
        envelope["data"] = std::move(*stamped);
        const auto size = json::writeCompact(envelope).size();
        // The limit covers queued bytes and those a drain is still sending. When it is reached the
        // new record is lost and the older ones stay.
        if (size > kMaxEnvelopeBytes || pendingBytes_ + inFlightBytes_ + size > kMaxHeldBytes) {
            ++dropped_;
            return;
        }
        pending_.push_back(PendingRecord{std::move(envelope), size, critical});
        // One value serves the whole queue, because DiagnosticConsent discards the pending records
        // when it accepts a new generation.
        pendingGeneration_ = status_.state.generation;
        pendingBytes_ += size;
        scheduleFlush();
    } catch (...) {
        ++dropped_;
    }
}

DiagnosticRecorder DiagnosticDelivery::captureRecorder() {
    // The permission is frozen with the capture: a recorder taken while recording was off stays
    // silent even if recording starts later.
    const bool configured = status_.configured;
    const bool allowed = status_.state.enabled && !status_.revocationPending && !status_.clearing;
    const auto generation = status_.state.generation;
    const auto epoch = status_.epoch;
    // A weak reference, so a recorder kept by its user does not keep the delivery alive.
    std::weak_ptr<DiagnosticDelivery> weak = life_.watch(this);
    return [weak, configured, allowed, generation, epoch](DiagnosticEvent event,
                                                          const json::Value& data) {
        if (!configured || !allowed) return;
        auto s = weak.lock();
        if (!s || !s->status_.usable() || s->status_.epoch != epoch ||
            s->status_.state.generation != generation) {
            return;
        }
        s->record(event, data);
    };
}

bool DiagnosticDelivery::isCriticalRecord(const json::Value& data) {
    const auto* stage = member(data, "stage");
    if (!stage || !stage->is_string()) return false;
    const auto& s = stage->get_ref<const std::string&>();
    if (std::find(kCriticalStages.begin(), kCriticalStages.end(), s) != kCriticalStages.end()) {
        return true;
    }
    // These two stages also need a valid probe id and a matching mapping. With `mapping`
    // "unavailable", a "probe.socket_binding" record is critical and a "core_output" record is
    // not.
    const bool binding = s == "probe.socket_binding";
    if (s != "core_output" && !binding) return false;
    if (!isProbeId(member(data, "probeId"))) return false;
    const auto* mapping = member(data, "mapping");
    return textEquals(mapping, "owned_app_socket_tuple") ||
           (binding && textEquals(mapping, "unavailable"));
}

// ---- delivery --------------------------------------------------------------------------------

void DiagnosticDelivery::scheduleFlush() {
    // No timer is set during a drain; flush calls this again when the drain has ended.
    if (pending_.empty() || drain_) return;
    const bool immediate =
        pending_.size() >= kImmediateFlushRecords || pendingBytes_ >= kImmediateFlushBytes;
    std::weak_ptr<DiagnosticDelivery> weak = life_.watch(this);
    auto fire = [weak]() {
        auto s = weak.lock();
        if (!s) return;
        // Timer and flag are cleared before the flush, so that a new one can be scheduled
        // afterwards.
        s->flushTimer_ = async::Timer();
        s->immediateFlushScheduled_ = false;
        async::spawn("Diagnostics", s->flush());
    };
    if (immediate) {
        if (immediateFlushScheduled_) return;
        // The flag stops further records from rescheduling the flush. An immediate one still
        // replaces a delayed one, as only the delayed branch looks for an active timer.
        immediateFlushScheduled_ = true;
        flushTimer_ = clock_->singleShot(async::Duration::zero(), fire);
    } else {
        if (flushTimer_.active()) return;
        flushTimer_ = clock_->singleShot(kFlushDelay, fire);
    }
}

QCoro::Task<void> DiagnosticDelivery::flush() {
    auto self = life_.hold(this);
    // A loop, because another waiter may have started a new drain by the time this one resumes.
    // Errors of the awaited drain are left to the flush that started it.
    while (drain_) {
        auto running = *drain_;
        try {
            co_await running;
        } catch (...) {
        }
    }
    if (pending_.empty()) co_return;
    async::Completer<void> done;
    // Published before the drain starts, so that records arriving meanwhile only queue up.
    drain_ = done.future();
    const auto serial = ++drainSerial_;
    async::forwardTo(drain(), done);
    auto finished = done.future();
    std::exception_ptr failure;
    try {
        co_await finished;
    } catch (...) {
        failure = std::current_exception();
    }
    // The slot has to be empty before scheduleFlush, which does nothing while drain_ is set.
    // Records queued during the drain get their timer here, even after a failure.
    if (drainSerial_ == serial) drain_.reset();
    scheduleFlush();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> DiagnosticDelivery::drain() {
    auto self = life_.hold(this);
    // Generation and byte count are read before discardPending resets them. The bytes move to
    // inFlightBytes_, so the records taken still count towards the limit in record.
    const std::string generation = pendingGeneration_.value_or(std::string());
    const auto epoch = status_.epoch;
    auto records = std::move(pending_);
    inFlightBytes_ = pendingBytes_;
    discardPending();
    std::exception_ptr failure;
    try {
        std::size_t next = 0;
        // Status is read again before each batch, since a clear, a switch or an account change can
        // happen while the previous one is awaited.
        while (next < records.size() && status_.configured && !status_.clearing) {
            if (!status_.state.enabled || status_.epoch != epoch ||
                status_.state.generation != generation) {
                break;
            }
            const bool critical = records[next].critical;
            json::Value batch = json::Value::array();
            std::size_t end = next;
            // A batch is a run of neighbours with equal `critical`, which preserves the order. If
            // kMaxBatchRecords allows at least two, the flags no, no, yes, no give batches of 2, 1
            // and 1.
            while (end < records.size() && batch.size() < kMaxBatchRecords &&
                   records[end].critical == critical) {
                batch.push_back(records[end].envelope);
                ++end;
            }
            const auto count = static_cast<std::int64_t>(batch.size());
            json::Value args = json::Value::object();
            args["generation"] = generation;
            args["events"] = std::move(batch);
            try {
                co_await channel_.invoke("recordEvents", std::move(args), kRecordEventsTimeout);
            } catch (...) {
                // A failed batch is counted and not sent again; the loop goes on with the next
                // one.
                dropped_ += count;
            }
            for (std::size_t i = next; i < end; ++i) {
                // The minimum keeps the unsigned count from wrapping below zero.
                inFlightBytes_ -= std::min(inFlightBytes_, records[i].size);
            }
            next = end;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Records left behind by a stop belong to a recording that is no longer in force.
    inFlightBytes_ = 0;
    if (failure) std::rethrow_exception(failure);
}

void DiagnosticDelivery::discardPending() {
    // Touches only the queue and its timer. Records already taken by a drain are left to that
    // drain, which stops by its own status checks.
    flushTimer_.cancel();
    immediateFlushScheduled_ = false;
    pending_.clear();
    pendingBytes_ = 0;
    pendingGeneration_.reset();
}

// ---- captures --------------------------------------------------------------------------------

std::optional<DiagnosticContextCapture> DiagnosticDelivery::captureContext() {
    const auto epoch = status_.epoch;
    const auto generation = status_.state.generation;
    std::weak_ptr<DiagnosticDelivery> weak = life_.watch(this);
    std::function<bool()> currency = [weak, epoch, generation]() {
        auto s = weak.lock();
        return s && s->status_.isCurrent(epoch, generation, *s->clock_);
    };
    // No capture is handed out for a recording that has already ended or expired.
    if (!currency()) return std::nullopt;
    auto recorder = captureRecorder();
    DiagnosticContextCapture capture;
    capture.generation = generation;
    capture.currency = currency;
    capture.recorder = [currency, recorder](DiagnosticEvent event, const json::Value& data) {
        // Adds the expiry to the tests of the captured recorder, which compares only epoch and
        // generation itself.
        if (currency()) recorder(event, data);
    };
    return capture;
}

std::optional<DiagnosticContextCapture> DiagnosticDelivery::captureLifecycleContext() {
    auto context = captureContext();
    if (!context) return std::nullopt;
    std::weak_ptr<DiagnosticDelivery> weak = life_.watch(this);
    auto currency = context->currency;
    const auto generation = context->generation;
    // Replaces the ordinary recorder but keeps the generation and the currency test. Accepted
    // records go to the lifecycle buffer and so bypass the queue, its byte limit and dropped_.
    context->recorder = [weak, currency, generation](DiagnosticEvent event,
                                                     const json::Value& data) {
        try {
            if (!currency()) return;
            if (event != DiagnosticEvent::vpnStage && event != DiagnosticEvent::recoveryStage) {
                return;
            }
            // Only VPN and recovery events with this source and a listed stage pass; anything else
            // is ignored without an error.
            if (!textEquals(member(data, "source"), kLifecycleSource)) return;
            const auto* stage = member(data, "stage");
            if (!stage || !stage->is_string() ||
                std::find(kLifecycleStages.begin(), kLifecycleStages.end(),
                          stage->get_ref<const std::string&>()) == kLifecycleStages.end()) {
                return;
            }
            if (!isSafeDiagnosticData(data)) return;
            auto s = weak.lock();
            if (!s) return;
            auto stamped = s->stampProducer(data);
            if (!stamped) return;
            json::Value envelope = json::Value::object();
            envelope["event"] = wireName(event);
            envelope["data"] = std::move(*stamped);
            s->lifecycle().add(generation, envelope);
        } catch (...) {
        }
    };
    return context;
}

// ---- lifecycle records -----------------------------------------------------------------------

LifecycleDiagnosticBuffer& DiagnosticDelivery::lifecycle() {
    // Created on first use, which may be a clear. The buffer belongs to this object, so its
    // callbacks hold weak references; strong ones would form a cycle and neither would be freed.
    if (!lifecycle_) {
        std::weak_ptr<DiagnosticDelivery> weak = life_.watch(this);
        lifecycle_ = std::make_shared<LifecycleDiagnosticBuffer>(
            clock_,
            [weak](std::string generation, json::Value events) -> QCoro::Task<void> {
                auto s = weak.lock();
                if (!s) return failedSend();
                return s->sendLifecycle(std::move(generation), std::move(events));
            },
            [weak](const std::string& generation) {
                // Tells the buffer whether a generation is still the one in force: usable,
                // unchanged and unexpired.
                auto s = weak.lock();
                return s && s->status_.usable() && s->status_.state.generation == generation &&
                       s->status_.unexpired(*s->clock_);
            });
    }
    return *lifecycle_;
}

QCoro::Task<void> DiagnosticDelivery::sendLifecycle(std::string generation, json::Value events) {
    // Keeps the object alive during the call. A failure passes to the buffer that asked for the
    // send and is not added to dropped_.
    auto self = life_.hold(this);
    json::Value args = json::Value::object();
    args["generation"] = std::move(generation);
    args["events"] = std::move(events);
    co_await channel_.invoke("recordLifecycleEvents", std::move(args), kLifecycleEventsTimeout);
}

}  // namespace zorv::diagnostics
