#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/diagnostics/diagnostic_state.h"
#include "client/shared/diagnostics/lifecycle_diagnostic_buffer.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/json/json_error.h"
#include "platform/storage/preferences.h"

namespace zorv::diagnostics {

// The channel of the native recorder.
inline constexpr char kDiagnosticsChannel[] = "com.velmarshnetworks/diagnostics";
// Preference present and true while a switch-off or an account change has not been confirmed
// by the native recorder; the next start resumes the revocation while it is set.
inline constexpr char kRevokePendingPreference[] = "diagnostics_revoke_pending";

// Failure codes of the consent operations (PlatformException codes).
inline constexpr char kClearInProgress[] = "clear_in_progress";
inline constexpr char kConfigureFailed[] = "configure_failed";
inline constexpr char kCleanupPending[] = "cleanup_pending";
inline constexpr char kRevocationPending[] = "revocation_pending";
// Export: the native side gave no usable report path (CodedError).
inline constexpr char kInvalidReport[] = "invalid_report";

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

// The one gate through which the client hands diagnostic records to the native recorder.
//
// It decides whether a record may be written at all (consent, configuration, clearing and
// revocation, the recording generation), lets through only allow-listed keys with bounded
// values, stamps producer fields, bounds the memory held for records and delivers them in
// batches. It carries the user's consent to the native recorder and makes its withdrawal
// durable, grants observation leases and recording captures, and exports the report.
//
// Staleness: an epoch (raised by a clear, each switch of recording and an account change) and
// the native recording generation; every recorder, capture and lease compares both before it
// acts and silently does nothing when either moved.
//
// Everything runs on the event loop. The service must be owned by a shared_ptr (create());
// operations under way keep it alive until they end.
class DiagnosticService : public std::enable_shared_from_this<DiagnosticService> {
public:
    // Limits and delays.
    static constexpr auto kStateCallTimeout = std::chrono::seconds(10);
    static constexpr auto kRecordEventsTimeout = std::chrono::seconds(60);
    static constexpr auto kLifecycleEventsTimeout = std::chrono::seconds(10);
    static constexpr auto kPrepareReportTimeout = std::chrono::seconds(60);
    // The native side lets the user pick where the report goes; a generous limit still keeps a
    // native side that never answers from holding the export (and the page's actions) for ever.
    static constexpr auto kShareReportTimeout = std::chrono::minutes(10);
    static constexpr auto kFlushDelay = std::chrono::milliseconds(200);
    static constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
    static constexpr auto kSecondRetryPause = std::chrono::milliseconds(200);
    static constexpr int kMaxTries = 3;
    static constexpr std::size_t kMaxEnvelopeBytes = 1600;
    static constexpr std::size_t kMaxHeldBytes = 1'048'576;  // pending plus in flight
    static constexpr std::size_t kImmediateFlushRecords = 16;
    static constexpr std::size_t kImmediateFlushBytes = 32'768;
    static constexpr std::size_t kMaxBatchRecords = 32;
    static constexpr std::size_t kMaxLiveLeases = 8;
    static constexpr std::size_t kMaxSummaryTextUnits = 256;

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
    std::int64_t localDropped() const { return dropped_; }
    // The state last accepted (or derived locally).
    const DiagnosticState& currentState() const { return state_; }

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
    std::size_t liveLeases() const { return leases_.size(); }

private:
    friend class DiagnosticObservationLease;

    struct PendingRecord {
        json::Value envelope;
        std::size_t size;
        bool critical;
    };

    QCoro::Task<json::Value> invoke(std::string method, std::optional<json::Value> arguments,
                                    async::Duration limit);
    QCoro::Task<DiagnosticState> stateCall(std::string method,
                                           std::optional<json::Value> arguments = std::nullopt);
    void acceptReply(const DiagnosticState& reply);
    QCoro::Task<void> runInitialize();
    void forgetInitialization();
    QCoro::Task<void> pause(int attempt);

    std::optional<json::Value> stampProducer(const json::Value& data);
    void scheduleFlush();
    QCoro::Task<void> drain();
    static bool isCriticalRecord(const json::Value& data);

    std::shared_ptr<storage::Preferences> preferences();
    bool writeRevokeIntent();
    bool removeRevokeIntent();
    QCoro::Task<void> retryAccountRevocation();
    QCoro::Task<void> revokeAccountPolicy();
    QCoro::Task<void> addCoverageRecords();
    QCoro::Task<void> sendLifecycle(std::string generation, json::Value events);

    void discardPending();
    void revokeObservations();
    void notifyObservationPolicy();
    void revokeLocally();
    DiagnosticState unavailableState();
    bool recordingUsable() const;  // configured, enabled, not clearing or revoking
    bool expiryAfterNow() const;
    bool recordingCurrent(std::uint64_t epoch, const std::string& generation) const;
    bool leaseCurrent(std::uint64_t epoch, const std::string& generation) const;
    void removeLease(const DiagnosticObservationLease* lease);

    // Dependencies.
    std::shared_ptr<async::Clock> clock_;
    channels::MethodChannel channel_;
    std::function<std::shared_ptr<storage::Preferences>()> preferences_;
    std::function<void(std::uint8_t*, std::size_t)> random_;
    std::function<json::Value()> deviceInfo_;
    std::string keyId_;
    std::string publicKey_;
    std::string buildSourceId_;
    async::MonoTime started_;

    // Records and delivery.
    std::int64_t producerSequence_ = 0;
    DiagnosticState state_;
    std::vector<PendingRecord> pending_;
    std::size_t pendingBytes_ = 0;
    std::optional<std::string> pendingGeneration_;
    std::int64_t dropped_ = 0;
    async::Timer flushTimer_;
    bool immediateFlushScheduled_ = false;
    std::optional<async::Future<void>> drain_;
    std::uint64_t drainSerial_ = 0;
    std::size_t inFlightBytes_ = 0;

    // Start-up.
    bool configured_ = false;
    std::optional<async::Future<void>> initialization_;
    std::uint64_t initToken_ = 0;  // 0: no initialization
    std::uint64_t initSerial_ = 0;

    // Staleness, clearing, revocation.
    std::uint64_t epoch_ = 0;
    bool clearing_ = false;
    bool revocationPending_ = false;
    bool stopConfirmed_ = false;
    std::uint64_t accountChanges_ = 0;
    std::optional<async::Future<void>> revocation_;  // the running revocation
    std::uint64_t revocationSerial_ = 0;

    // Observations.
    std::shared_ptr<LifecycleDiagnosticBuffer> lifecycle_;
    bool observationsAllowed_ = false;
    std::vector<std::shared_ptr<DiagnosticObservationLease>> leases_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> policyListeners_;
    std::uint64_t nextListenerId_ = 0;
};

}  // namespace zorv::diagnostics
