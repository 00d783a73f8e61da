#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/shared/diagnostics/diagnostic_app_summary.h"
#include "client/shared/diagnostics/diagnostic_channel.h"
#include "client/shared/diagnostics/diagnostic_consent.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "client/shared/diagnostics/diagnostic_delivery.h"
#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/shared/diagnostics/diagnostic_lifetime.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/diagnostics/diagnostic_observations.h"
#include "client/shared/diagnostics/diagnostic_recording_status.h"
#include "client/shared/diagnostics/diagnostic_report_export.h"
#include "client/shared/diagnostics/diagnostic_state.h"
#include "client/shared/diagnostics/lifecycle_diagnostic_buffer.h"
#include "platform/async/clock.h"
#include "platform/channels/binary_messenger.h"
#include "platform/json/json_error.h"
#include "platform/storage/preferences.h"

namespace zorv::diagnostics {

// What the service needs from its surroundings; every member has a production default (see
// DiagnosticService::instance()).
struct DiagnosticServiceDeps {
    // The native side; null means the app's default messenger.
    channels::BinaryMessenger* messenger = nullptr;
    // The preferences store; may return null or throw when the store is unavailable.
    std::function<std::shared_ptr<storage::Preferences>()> preferences;
    // Time source and timers of every limit, pause and delay of the service.
    std::shared_ptr<async::Clock> clock;
    // Fills the buffer with secure random bytes; throws when the source fails.
    std::function<void(std::uint8_t* bytes, std::size_t count)> random;
    // The device summary of the client report ("os", "osVersion", "appVersion", "build",
    // "deviceModel", "network"); may throw.
    std::function<json::Value()> deviceInfo;
    // The report recipient the native recorder encrypts to.
    std::string keyId;
    std::string publicKey;
    // Compiled-in build-source identifier (64 lower-case hex characters, or empty for none).
    std::string buildSourceId;
};

// The one gate through which the client reaches the native diagnostics recorder. It hands the
// work to one part per job, all sharing the service's lifetime (DiagnosticLifetime) and the
// recording status the consent part keeps:
//   DiagnosticDelivery      records (safety filter, producer fields, memory bound, batches),
//                           recorders and captures bound to a recording, the lifecycle buffer;
//   DiagnosticConsent       configuring the recorder, switching recording, clearing, the
//                           durable withdrawal of consent;
//   DiagnosticObservations  observation leases and the policy listeners;
//   DiagnosticReportExport  the report's way out;
//   DiagnosticAppSummary    the environment summary record.
//
// Everything runs on the event loop. The service must be owned by a shared_ptr (create());
// operations under way keep it alive until they end.
class DiagnosticService : public std::enable_shared_from_this<DiagnosticService>,
                          private DiagnosticLifetime {
public:
    // Limits and delays.
    static constexpr auto kStateCallTimeout = DiagnosticConsent::kStateCallTimeout;
    static constexpr auto kRecordEventsTimeout = DiagnosticDelivery::kRecordEventsTimeout;
    static constexpr auto kLifecycleEventsTimeout = DiagnosticDelivery::kLifecycleEventsTimeout;
    static constexpr auto kPrepareReportTimeout = DiagnosticReportExport::kPrepareReportTimeout;
    static constexpr auto kShareReportTimeout = DiagnosticReportExport::kShareReportTimeout;
    static constexpr auto kFlushDelay = DiagnosticDelivery::kFlushDelay;
    static constexpr auto kFirstRetryPause = DiagnosticConsent::kFirstRetryPause;
    static constexpr auto kSecondRetryPause = DiagnosticConsent::kSecondRetryPause;
    static constexpr int kMaxTries = DiagnosticConsent::kMaxTries;
    static constexpr std::size_t kMaxEnvelopeBytes = DiagnosticDelivery::kMaxEnvelopeBytes;
    static constexpr std::size_t kMaxHeldBytes = DiagnosticDelivery::kMaxHeldBytes;
    static constexpr std::size_t kImmediateFlushRecords =
        DiagnosticDelivery::kImmediateFlushRecords;
    static constexpr std::size_t kImmediateFlushBytes = DiagnosticDelivery::kImmediateFlushBytes;
    static constexpr std::size_t kMaxBatchRecords = DiagnosticDelivery::kMaxBatchRecords;
    static constexpr std::size_t kMaxLiveLeases = DiagnosticObservations::kMaxLiveLeases;
    static constexpr std::size_t kMaxSummaryTextUnits = DiagnosticAppSummary::kMaxTextUnits;

    explicit DiagnosticService(DiagnosticServiceDeps deps);
    ~DiagnosticService();
    DiagnosticService(const DiagnosticService&) = delete;
    DiagnosticService& operator=(const DiagnosticService&) = delete;

    static std::shared_ptr<DiagnosticService> create(DiagnosticServiceDeps deps);

    // The process's service, made at first use over the app's messenger, preferences store,
    // system clock, OpenSSL's random source and the client report; never destroyed.
    static DiagnosticService& instance();

    // ---- records, delivery, start-up ---------------------------------------------------------

    // Configures the native recorder with the report recipient (3 tries, 100 ms and 200 ms
    // apart), resumes a revocation left pending by an earlier run and records the environment
    // summary. Shared by concurrent callers; a start-up that ends unconfigured is forgotten so
    // the next call tries again. Never fails.
    QCoro::Task<void> initialize();

    // Queues one record when the service is configured, recording, not clearing or revoking,
    // the generation is well formed and the data is safe; otherwise drops it silently. Never
    // waits, never throws.
    void record(DiagnosticEvent event, const json::Value& data);

    // A recorder bound to the recording in force now; it never writes into a later recording.
    DiagnosticRecorder captureRecorder();

    // Completes when the records pending at the call are delivered or dropped. Rethrows an
    // unexpected failure of the delivery (a failed batch is counted as dropped, not raised).
    QCoro::Task<void> flush();

    static bool isSafeData(const json::Value& data);

    // 32 lower-case hex characters from 16 bytes of OpenSSL's secure random source. Throws
    // CodedError("random_unavailable") when the source fails.
    static std::string newId();
    // The same from this service's random source (injectable for tests).
    std::string drawId() const;

    // Records the environment summary as appStart with the given "source" while recording.
    // Never fails.
    QCoro::Task<void> recordAppSummary(std::string source);
    static json::Value buildAppSummaryData(const json::Value& info,
                                           std::string_view buildSourceId = {});

    // Records lost inside the client during the process lifetime.
    std::int64_t localDropped() const { return delivery_.localDropped(); }
    // The state last accepted (or derived locally).
    const DiagnosticState& currentState() const { return status_.state; }

    // ---- consent, revocation, export ---------------------------------------------------------

    // The native state (resuming a pending revocation first); the unavailable state when the
    // recorder is not configured or a call fails. Never fails.
    QCoro::Task<DiagnosticState> getState();
    // Switches recording on (or extends it) or off. Fails with clear_in_progress,
    // configure_failed, cleanup_pending, revocation_pending, or a channel error / "timeout".
    QCoro::Task<DiagnosticState> setRecording(bool enabled, bool extend = false);
    // Deletes the records, keeping the switch. Fails with clear_in_progress, configure_failed,
    // cleanup_pending, revocation_pending or a channel error; the state is then unavailable
    // until the next read.
    QCoro::Task<DiagnosticState> clearRecords();
    // Delivers every record made before it, then asks the native side to mark the moment.
    // Fails with a channel error.
    QCoro::Task<DiagnosticState> markIncident();
    // Stops everything for a change of account; completes when the revocation ends, confirmed
    // or not. Never fails.
    QCoro::Task<void> stopForAccountChange();
    // Prepares the encrypted report and hands it to the native share/save sheet: "shared",
    // "saved" or "cancelled". Fails with revocation_pending, invalid_report (CodedError), a
    // channel error or "timeout" (60 s to prepare, 10 min for the sheet).
    QCoro::Task<std::string> exportAndShare();

    // ---- observation leases and captures ------------------------------------------------------

    // A lease while observations are allowed for an unexpired, well-formed recording and fewer
    // than 8 leases live; null otherwise.
    std::shared_ptr<DiagnosticObservationLease> captureObservationLease();
    // Runs `onChanged` whenever the observation policy may have changed; returns the remover.
    std::function<void()> listenObservationPolicy(std::function<void()> onChanged);
    std::optional<DiagnosticContextCapture> captureContext();
    // A capture whose recorder admits only lifecycle records (vpnStage / recoveryStage with
    // "source" "app_lifecycle" and a lifecycle stage) and queues them in the lifecycle buffer.
    std::optional<DiagnosticContextCapture> captureLifecycleContext();

    LifecycleDiagnosticBuffer& lifecycle();
    std::size_t liveLeases() const { return observations_.liveLeases(); }

private:
    std::shared_ptr<void> holdService() override;
    std::weak_ptr<void> watchService() override;

    std::shared_ptr<async::Clock> clock_;
    std::function<void(std::uint8_t*, std::size_t)> random_;
    DiagnosticRecordingStatus status_;
    DiagnosticChannel channel_;
    DiagnosticObservations observations_;
    DiagnosticDelivery delivery_;
    DiagnosticAppSummary summary_;
    DiagnosticConsent consent_;
    DiagnosticReportExport export_;
};

}  // namespace zorv::diagnostics
