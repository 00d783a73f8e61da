#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/shared/diagnostics/diagnostic_app_summary.h"
#include "client/shared/diagnostics/diagnostic_channel.h"
#include "client/shared/diagnostics/diagnostic_delivery.h"
#include "client/shared/diagnostics/diagnostic_lifetime.h"
#include "client/shared/diagnostics/diagnostic_observations.h"
#include "client/shared/diagnostics/diagnostic_recording_status.h"
#include "client/shared/diagnostics/diagnostic_state.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/json/json_error.h"
#include "platform/storage/preferences.h"

namespace zorv::diagnostics {

// Preference present and true while a switch-off or an account change has not been confirmed
// by the native recorder; the next start resumes the revocation while it is set.
inline constexpr char kRevokePendingPreference[] = "diagnostics_revoke_pending";

// Failure codes of the consent operations (PlatformException codes).
inline constexpr char kClearInProgress[] = "clear_in_progress";
inline constexpr char kConfigureFailed[] = "configure_failed";
inline constexpr char kCleanupPending[] = "cleanup_pending";
inline constexpr char kRevocationPending[] = "revocation_pending";

// The user's consent as the native recorder holds it. Its operations: configuring the recorder
// with the report recipient, switching recording on (or extending it) or off, clearing the
// records, and a withdrawal (a switch-off or an account change) kept durable until the native
// side confirms the stop. It alone writes the recording status the other parts read. A part of
// DiagnosticService.
class DiagnosticConsent {
public:
    static constexpr auto kStateCallTimeout = std::chrono::seconds(10);
    static constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
    static constexpr auto kSecondRetryPause = std::chrono::milliseconds(200);
    static constexpr int kMaxTries = 3;

    // The parts it keeps in step with the recording.
    struct Parts {
        DiagnosticChannel& channel;
        DiagnosticDelivery& delivery;
        DiagnosticObservations& observations;
        DiagnosticAppSummary& summary;
    };
    // The report recipient the native recorder encrypts to.
    struct Recipient {
        std::string keyId;
        std::string publicKey;
    };

    DiagnosticConsent(DiagnosticLifetime& life, DiagnosticRecordingStatus& status, Parts parts,
                      std::shared_ptr<async::Clock> clock,
                      std::function<std::shared_ptr<storage::Preferences>()> preferences,
                      Recipient recipient);
    DiagnosticConsent(const DiagnosticConsent&) = delete;
    DiagnosticConsent& operator=(const DiagnosticConsent&) = delete;

    // Configures the native recorder (kMaxTries tries), resumes a revocation left pending by an
    // earlier run and records the environment summary. Shared by concurrent callers; a start-up
    // that ends unconfigured is forgotten so the next call tries again. Never fails.
    QCoro::Task<void> initialize();
    // DiagnosticService's operations of the same names (their outcomes are described there).
    QCoro::Task<DiagnosticState> getState();
    QCoro::Task<DiagnosticState> setRecording(bool enabled, bool extend);
    QCoro::Task<DiagnosticState> clearRecords();
    QCoro::Task<void> stopForAccountChange();

    // Calls `method` and takes its reply as the native state, unless a clear, a switch, an
    // account change or a new start-up overtook the call; answers the state in force after it.
    QCoro::Task<DiagnosticState> stateCall(std::string method,
                                           std::optional<json::Value> arguments = std::nullopt);

private:
    void acceptReply(const DiagnosticState& reply);
    QCoro::Task<void> runInitialize();
    void forgetInitialization();
    QCoro::Task<void> pause(int attempt);

    std::shared_ptr<storage::Preferences> preferences();
    bool writeRevokeIntent();
    bool removeRevokeIntent();
    QCoro::Task<void> retryAccountRevocation();
    QCoro::Task<void> revokeAccountPolicy();

    void revokeLocally();
    DiagnosticState unavailableState();

    DiagnosticLifetime& life_;
    DiagnosticRecordingStatus& status_;
    DiagnosticChannel& channel_;
    DiagnosticDelivery& delivery_;
    DiagnosticObservations& observations_;
    DiagnosticAppSummary& summary_;
    std::shared_ptr<async::Clock> clock_;
    std::function<std::shared_ptr<storage::Preferences>()> preferences_;
    Recipient recipient_;

    // Start-up.
    std::optional<async::Future<void>> initialization_;
    std::uint64_t initToken_ = 0;  // 0: no initialization
    std::uint64_t initSerial_ = 0;

    // Revocation.
    bool stopConfirmed_ = false;
    std::optional<async::Future<void>> revocation_;  // the running revocation
    std::uint64_t revocationSerial_ = 0;
};

}  // namespace zorv::diagnostics
