#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// A snapshot of the lifecycle diagnostics at one moment: the recording it writes into, the
// connection and native session it belongs to, and (inside an incident) the incident's
// operation identifier and cause.
struct VpnLifecycleObservation {
    // Optional extras of one record; each is written only when given.
    struct Extras {
        std::optional<std::int64_t> attempt;
        std::optional<std::string> cause;
        std::optional<std::string> coreOperationId;
        std::optional<std::int64_t> count;
        std::optional<std::string> operationId;
        std::optional<std::int64_t> remainingMs;
        std::optional<std::string> reportedReason;
    };

    diagnostics::DiagnosticContextCapture capture;
    std::string connectionId;
    std::optional<std::string> streamId;
    std::string mode;  // "tun", "proxy" or "unknown"
    std::optional<std::string> operationId;
    std::optional<std::string> cause;

    // Records one "app_lifecycle" event while the capture is current; never fails. The kind is
    // recovery.stage for stages that begin with "recovery_", else vpn.stage. (Not named emit:
    // Qt defines that as a macro.)
    void record(std::string_view stage, std::string_view status, const Extras& extras = {}) const;
};

// Gives each connection attempt of the session controller a diagnostic identity and turns the
// moments that matter for a later investigation into "app_lifecycle" records: a new attempt, a
// new native session, each native state, each decision to stop, each recovery step and its
// result. An incident opens with the first accepted stop decision of a connection and closes
// with its result; its operation identifier and cause are stamped on every record until then.
// It also builds the context map that travels with the native connect and disconnect.
//
// Silent whenever the capture function yields nothing (recording off, or the controller holds
// a macOS proxy session) or the capture is no longer current. No failure leaves this class.
class VpnLifecycleDiagnostics {
public:
    using CaptureFn = std::function<std::optional<diagnostics::DiagnosticContextCapture>()>;
    using IdFn = std::function<std::string()>;

    VpnLifecycleDiagnostics(CaptureFn capture, IdFn newId);

    // The cause when it is one of the 18 known stop causes, else "unknown".
    static std::string safeCause(std::string_view cause);

    // The current observation (making a connection identifier first when there is none), or
    // nothing without a current capture.
    std::optional<VpnLifecycleObservation> observe();
    // A new connection attempt; an explicit one closes an open incident as "superseded".
    void beginConnection(const std::string& connectionId, const std::string& mode, bool automatic);
    // A native status the controller handles: its state name, activeMode and coreInstanceId.
    void bindStatus(const std::string& stateName, const std::optional<std::string>& mode,
                    const std::optional<std::string>& streamId);
    // An accepted decision to stop; opens an incident when none is open.
    void decide(const std::string& cause,
                std::optional<VpnLifecycleObservation> observation = std::nullopt);
    // Closes the open incident with its result.
    void finish(const std::string& result, const std::string& reason);
    // One step of the reconnect cycle.
    void recovery(const std::string& status, std::int64_t attempt,
                  std::optional<std::int64_t> delayMs = std::nullopt,
                  std::optional<VpnLifecycleObservation> observation = std::nullopt,
                  std::optional<std::string> reason = std::nullopt);
    void recoveryFrom(const std::optional<VpnLifecycleObservation>& observation,
                      const std::string& status, std::int64_t attempt,
                      std::optional<std::int64_t> delayMs = std::nullopt,
                      std::optional<std::string> reason = std::nullopt);
    // The "lifecycleDiagnosticContext" map of a native connect (start) or disconnect.
    std::optional<json::Value> nativeContext(const std::string& cause, bool start = false);
    // A copy of the open incident's observation while its capture is current.
    std::optional<VpnLifecycleObservation> captureIncident() const;

    const std::optional<std::string>& connectionId() const { return connectionId_; }

private:
    std::optional<std::string> liveIncidentId() const;

    CaptureFn capture_;
    IdFn newId_;
    std::optional<std::string> connectionId_;
    std::optional<std::string> streamId_;
    std::string activeMode_ = "unknown";
    std::optional<VpnLifecycleObservation> incident_;
    std::optional<std::string> incidentOperationId_;
    std::optional<std::string> incidentCause_;
    std::optional<std::string> lastNativeStatus_;
};

// The lifecycle capture of the diagnostics service (DiagnosticService::captureLifecycleContext
// of the process's service); tests override it.
extern const providers::Provider<VpnLifecycleDiagnostics::CaptureFn>
    vpnLifecycleDiagnosticCaptureProvider;

}  // namespace zorv::vpn
