/*
 * Writes diagnostic records about the life of a connection and ties those of one disconnect and
 * its recovery together as an incident. An observation is a snapshot of the recording and the
 * current identifiers, and it writes nothing once that recording is no longer current. A decision
 * to disconnect opens the incident, recovery steps are recorded under it, and finishing clears it.
 * The incident's observation, identifier and cause are set and cleared together, and the other
 * methods read them only after checking that the incident is still live.
 */
#include "client/features/vpn/session/vpn_lifecycle_diagnostics.h"

#include <array>
#include <utility>

#include "client/shared/diagnostics/diagnostic_service.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticContextCapture;
using diagnostics::DiagnosticEvent;

// The stop causes a record may name; anything else is written as "unknown" so that no free
// text (an error message, a server's reason) ever reaches a record.
constexpr std::array<std::string_view, 18> kKnownCauses{
    "health_failed",
    "health_probe_exception",
    "native_disconnected",
    "native_error",
    "connect_timeout",
    "startup_failed",
    "explicit_stop",
    "cancel",
    "superseded",
    "cleanup",
    "automatic_recovery",
    "prestart_cleanup",
    "account_cleanup",
    "node_switch",
    "mode_switch",
    "logout",
    "app_quit",
    "unknown",
};

// The currency test of a capture, never raising: a test that fails counts as "no longer current".
bool isCurrent(const DiagnosticContextCapture& capture) noexcept {
    try {
        return capture.isCurrent();
    } catch (...) {
        return false;
    }
}

// Lets only the two exact words through. The callers treat nothing differently: beginConnection
// falls back to "unknown", while bindStatus keeps the mode it had.
std::optional<std::string> knownMode(const std::optional<std::string>& mode) {
    if (mode && (*mode == "proxy" || *mode == "tun")) return mode;
    return std::nullopt;
}

}  // namespace

void VpnLifecycleObservation::record(std::string_view stage, std::string_view status,
                                     const Extras& extras) const {
    try {
        // Tested at the time of writing, because an observation may be held for a while and its
        // recording may have ended since it was taken.
        if (!isCurrent(capture) || !capture.recorder) return;
        json::Value data = json::Value::object();
        data["source"] = "app_lifecycle";
        data["stage"] = stage;
        data["status"] = status;
        data["connectionId"] = connectionId;
        data["mode"] = mode;
        if (streamId) data["streamId"] = *streamId;
        // An observation taken inside an incident speaks for that incident, whatever the caller
        // passes.
        if (const auto& id = operationId ? operationId : extras.operationId)
            data["operationId"] = *id;
        // The observation's own cause wins over the caller's, as with the identifier above. It
        // passes through safeCause here because either source may hold arbitrary text.
        if (const auto& c = cause ? cause : extras.cause) {
            data["cause"] = VpnLifecycleDiagnostics::safeCause(*c);
        }
        if (extras.reportedReason) data["reportedReason"] = *extras.reportedReason;
        if (extras.attempt) data["attempt"] = *extras.attempt;
        if (extras.count) data["count"] = *extras.count;
        if (extras.remainingMs) data["remainingMs"] = *extras.remainingMs;
        if (extras.coreOperationId) data["coreOperationId"] = *extras.coreOperationId;
        // The stage name's prefix picks the event kind: "recovery_result" goes out as
        // recoveryStage, "disconnect_decision" as vpnStage.
        const DiagnosticEvent kind = stage.starts_with("recovery_") ? DiagnosticEvent::recoveryStage
                                                                    : DiagnosticEvent::vpnStage;
        capture.recorder(kind, data);
    } catch (...) {
        // Diagnostics never disturb the session they describe.
    }
}

VpnLifecycleDiagnostics::VpnLifecycleDiagnostics(CaptureFn capture, IdFn newId)
    : capture_(std::move(capture)), newId_(std::move(newId)) {}

// Matches whole words exactly, so "cancel" is kept while "Cancel" or "cancelled" becomes
// "unknown".
std::string VpnLifecycleDiagnostics::safeCause(std::string_view cause) {
    for (const std::string_view known : kKnownCauses) {
        if (cause == known) return std::string(known);
    }
    return "unknown";
}

std::optional<std::string> VpnLifecycleDiagnostics::liveIncidentId() const {
    // An incident whose recording has ended counts as closed: its identifier must not leak into
    // the records of the next recording.
    if (incident_ && isCurrent(incident_->capture)) return incidentOperationId_;
    return std::nullopt;
}

std::optional<VpnLifecycleObservation> VpnLifecycleDiagnostics::observe() {
    try {
        if (!capture_) return std::nullopt;
        std::optional<DiagnosticContextCapture> capture = capture_();
        if (!capture) return std::nullopt;
        // Made only once a capture exists and then kept, so observations taken before any
        // beginConnection still share one identifier.
        if (!connectionId_) connectionId_ = newId_();
        VpnLifecycleObservation observation{
            .capture = std::move(*capture),
            .connectionId = *connectionId_,
            .streamId = streamId_,
            .mode = activeMode_,
            .operationId = liveIncidentId(),
            .cause = std::nullopt,
        };
        // The cause is copied only along with a live identifier, so a record never pairs the cause
        // of an ended incident with no incident.
        if (observation.operationId) observation.cause = incidentCause_;
        return observation;
    } catch (...) {
        return std::nullopt;
    }
}

// Switches the records to a new connection. The old identifier is copied before it is overwritten,
// so that the binding record can name it as coreOperationId. Finishing the incident has to come
// before observe(), which would otherwise stamp the old incident on the new attempt's first
// record.
void VpnLifecycleDiagnostics::beginConnection(const std::string& connectionId,
                                              const std::string& mode, bool automatic) {
    const std::optional<std::string> previous = connectionId_;
    // A reconnect of our own continues the incident it recovers from; a new attempt the user
    // asked for replaces it.
    if (!automatic) finish("superseded", "explicit_connection");
    connectionId_ = connectionId;
    // Forgetting the stream and the last state makes the new connection's first status count as
    // news, even when it has the same name as the previous connection's last one.
    streamId_.reset();
    lastNativeStatus_.reset();
    activeMode_ = knownMode(mode).value_or("unknown");
    if (const auto observation = observe()) {
        observation->record("session_binding", "ui_layer_attempt",
                            {.coreOperationId = previous, .operationId = liveIncidentId()});
    }
}

void VpnLifecycleDiagnostics::bindStatus(const std::string& stateName,
                                         const std::optional<std::string>& mode,
                                         const std::optional<std::string>& streamId) {
    if (const auto known = knownMode(mode)) activeMode_ = *known;
    // A status without a stream identifier is not a new session; the known one stays. A new one is
    // stored before observe() so that both records below carry it.
    const bool newStream = streamId && streamId != streamId_;
    if (newStream) streamId_ = streamId;
    const auto observation = observe();
    if (newStream && observation) {
        observation->record("session_binding", "native_session", {.operationId = liveIncidentId()});
    }
    // The native side repeats its state on every poll; only a change (or a new session) is news.
    if (stateName == lastNativeStatus_ && !newStream) return;
    // Remembered even when nothing is being recorded, so a recording that starts later does not
    // get this state until it changes or a new stream appears.
    lastNativeStatus_ = stateName;
    if (observation) {
        const auto live = liveIncidentId();
        observation->record("native_status", stateName,
                            {.cause = live ? incidentCause_ : std::nullopt, .operationId = live});
    }
}

// Opens an incident, or adds a further decision to the live one. The first cause stays the
// incident's cause: after "health_failed", a later "native_error" is recorded with cause
// "health_failed" and reportedReason "native_error", under the same identifier.
void VpnLifecycleDiagnostics::decide(const std::string& cause,
                                     std::optional<VpnLifecycleObservation> observation) {
    if (!observation) observation = observe();
    // An observation taken before beginConnection changed the identifier belongs to an earlier
    // connection and must not open an incident on this one.
    if (!observation || !isCurrent(observation->capture) ||
        observation->connectionId != connectionId_) {
        return;
    }
    // An incident whose recording has ended is replaced with a new identifier and cause, not
    // continued.
    if (!incident_ || !isCurrent(incident_->capture)) {
        try {
            incidentOperationId_ = newId_();
        } catch (...) {
            // Without an identifier there can be no incident, so all three fields are cleared
            // together and no remains of the old one stay behind.
            incident_.reset();
            incidentOperationId_.reset();
            incidentCause_.reset();
            return;
        }
        incidentCause_ = safeCause(cause);
        // The incident's observation carries the incident's own identity from now on, so a
        // stale identity the given observation may still hold never reaches its records.
        incident_ = std::move(observation);
        incident_->operationId = incidentOperationId_;
        incident_->cause = incidentCause_;
    }
    incident_->record("disconnect_decision", "accepted",
                      {.cause = incidentCause_,
                       .operationId = incidentOperationId_,
                       .reportedReason = safeCause(cause)});
}

// Records the outcome if an incident is open, then clears it whether or not the record could be
// written. With no incident it writes nothing, so calling it twice is harmless.
void VpnLifecycleDiagnostics::finish(const std::string& result, const std::string& reason) {
    if (incident_) {
        incident_->record("recovery_result", result,
                          {.cause = incidentCause_,
                           .operationId = incidentOperationId_,
                           .reportedReason = reason});
    }
    incident_.reset();
    incidentOperationId_.reset();
    incidentCause_.reset();
}

void VpnLifecycleDiagnostics::recovery(const std::string& status, std::int64_t attempt,
                                       std::optional<std::int64_t> delayMs,
                                       std::optional<VpnLifecycleObservation> observation,
                                       std::optional<std::string> reason) {
    // Without a given observation the live incident's own is preferred to a fresh one. It keeps
    // the connection identifier from when the incident opened, even after an automatic reconnect
    // has moved connectionId_ on.
    if (!observation && incident_ && isCurrent(incident_->capture)) observation = incident_;
    if (!observation) observation = observe();
    if (!observation) return;
    const auto live = liveIncidentId();
    observation->record("recovery_decision", status,
                        {.attempt = attempt,
                         .cause = live ? incidentCause_ : std::nullopt,
                         .operationId = live,
                         .remainingMs = delayMs,
                         .reportedReason = std::move(reason)});
}

void VpnLifecycleDiagnostics::recoveryFrom(
    const std::optional<VpnLifecycleObservation>& observation, const std::string& status,
    std::int64_t attempt, std::optional<std::int64_t> delayMs, std::optional<std::string> reason) {
    // An empty observation means no record at all here, whereas recovery() would look for another
    // one to write through.
    if (!observation) return;
    recovery(status, attempt, delayMs, observation, std::move(reason));
}

// Builds the identity that accompanies a native call. A start takes a fresh observation; otherwise
// an open incident's observation is used, and nothing is returned if its recording has ended.
std::optional<json::Value> VpnLifecycleDiagnostics::nativeContext(const std::string& cause,
                                                                  bool start) {
    try {
        const std::optional<VpnLifecycleObservation> observation =
            start || !incident_ ? observe() : incident_;
        if (!observation || !isCurrent(observation->capture) || !connectionId_) {
            return std::nullopt;
        }
        const auto live = liveIncidentId();
        json::Value context = json::Value::object();
        context["version"] = 1;
        context["generation"] = observation->capture.generation;
        context["connectionId"] = *connectionId_;
        context["source"] = "ui_layer";
        // A live incident's cause takes precedence over the argument, so the context agrees with
        // the incident's records.
        context["cause"] = live ? incidentCause_.value_or("unknown") : safeCause(cause);
        if (live) context["operationId"] = *live;
        // A connect starts a native session that has no identifier yet.
        if (!start && streamId_) context["streamId"] = *streamId_;
        return context;
    } catch (...) {
        return std::nullopt;
    }
}

// Hands out an independent copy, so a holder can still record under this incident after finish()
// has cleared the fields, for instance through recoveryFrom.
std::optional<VpnLifecycleObservation> VpnLifecycleDiagnostics::captureIncident() const {
    if (!incident_ || !isCurrent(incident_->capture)) return std::nullopt;
    VpnLifecycleObservation copy = *incident_;
    copy.operationId = incidentOperationId_;
    copy.cause = incidentCause_;
    return copy;
}

const providers::Provider<VpnLifecycleDiagnostics::CaptureFn> vpnLifecycleDiagnosticCaptureProvider{
    "vpnLifecycleDiagnosticCapture", [](providers::Ref&) -> VpnLifecycleDiagnostics::CaptureFn {
        // The service is asked at each observation, not once at creation, so a recording that
        // begins later is picked up.
        return [] { return diagnostics::DiagnosticService::instance().captureLifecycleContext(); };
    }};

}  // namespace zorv::vpn
