#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "platform/async/clock.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// The scope of the start-up verification's checks; the monitor's checks use the wire name of
// their trigger (MacProxyHealthCheckTrigger).
inline constexpr std::string_view kMacProxyStartupScope = "startup";
// Scopes of the failed verdict.
inline constexpr std::string_view kMacProxyAutomaticRecoveryScope = "automatic_recovery";
inline constexpr std::string_view kMacProxyManualRetryScope = "requires_manual_retry";
// Every record of these diagnostics carries this "source".
inline constexpr std::string_view kMacProxyHealthSource = "ui_layer_proxy_health";

// The failure context never exceeds this many bytes of compact UTF-8 JSON; a larger one is not
// sent at all rather than cut down.
inline constexpr std::size_t kMacProxyFailureContextMaxBytes = 16'384;

struct MacProxyHealthDiagnosticsOptions {
    // The connect operation that created the session (optional).
    std::optional<std::string> operationId;
    // The recording in force now, or none (DiagnosticService::captureContext in production).
    std::function<std::optional<diagnostics::DiagnosticContextCapture>()> captureContext;
    // The native core instance of the session.
    std::string connectionId;
    // Fresh identifiers (DiagnosticService::newId when null); may throw.
    std::function<std::string()> newId;
    // The stopwatch of the summary rate limits; the system clock when null.
    std::shared_ptr<async::Clock> clock;
};

// Turns the health checks of one proxy-mode session (the start-up verification and the
// connected monitor) into diagnostic records, and keeps the failed rounds of the current check
// as the failure context that goes with the request to fail the session open.
//
// Records hold fixed codes, identifiers and numbers only; a scope outside the closed set makes
// an operation write nothing. Healthy periodic checks write at most one summary per minute and
// no endpoint records; healthy checks with failed endpoints ("degraded") at most one set per
// minute unless verbose; every suppressed check is counted into the next summary. The binding
// record is written once per recording generation, and a new generation resets the limits.
//
// No operation throws. After dispose() every operation does nothing. Event loop only.
class MacProxyHealthDiagnostics {
public:
    static constexpr auto kSummaryInterval = std::chrono::seconds{60};
    static constexpr std::size_t kMaxStoredRounds = 2;
    static constexpr std::size_t kRoundEndpoints = 4;

    explicit MacProxyHealthDiagnostics(MacProxyHealthDiagnosticsOptions options);
    MacProxyHealthDiagnostics(const MacProxyHealthDiagnostics&) = delete;
    MacProxyHealthDiagnostics& operator=(const MacProxyHealthDiagnostics&) = delete;

    // Starts a check with scope "startup" or a trigger's wire name; writes the binding record
    // when the recording generation is new. Without a current recording there is no check.
    void begin(std::string_view trigger) noexcept;
    // One probe round of the current check: its endpoints, summary and verdict records.
    void attempt(const std::optional<MacProxyHealthResult>& result, int attempt,
                 bool healthy) noexcept;
    // A trigger dropped because a check was running.
    void skipped(std::string_view scope) noexcept;
    // The session gives up: the failed verdict of the current check.
    void failed(int attempt = 2, std::string_view scope = kMacProxyManualRetryScope) noexcept;
    // {"generation", "connectionId", "operationId", "rounds"} when the current check is still
    // current and every stored round failed, and it fits kMacProxyFailureContextMaxBytes.
    std::optional<json::Value> failureContext() const noexcept;
    void cancelCheck() noexcept;
    void dispose() noexcept;

    bool isDisposed() const noexcept { return disposed_; }

private:
    struct Check {
        diagnostics::DiagnosticContextCapture capture;
        std::string operationId;
        std::string trigger;
        std::vector<json::Value> rounds;
    };

    void doBegin(std::string_view trigger);
    void doAttempt(const std::optional<MacProxyHealthResult>& result, int attempt, bool healthy);
    void doSkipped(std::string_view scope);
    void doFailed(int attempt, std::string_view scope);

    std::optional<diagnostics::DiagnosticContextCapture> freshCapture() const;
    std::string freshId() const;
    async::Duration now() const;
    bool currentCheck() const;
    json::Value baseData(const std::string& probeId, int attempt) const;
    void write(const diagnostics::DiagnosticContextCapture& capture,
               diagnostics::DiagnosticEvent event, const json::Value& data) const;

    MacProxyHealthDiagnosticsOptions options_;
    async::MonoTime started_;
    std::optional<Check> check_;
    std::optional<async::Duration> lastHealthySummary_;
    std::optional<async::Duration> lastDegradedSummary_;
    std::optional<std::string> boundGeneration_;
    std::int64_t suppressedHealthy_ = 0;
    std::int64_t suppressedDegraded_ = 0;
    bool disposed_ = false;
};

// The endpoint map of a probe result: "component" ("http_connect" or "socks5"), "target",
// "phase", "status", "durationMs", then when present "errorClass", "cause", "httpStatus",
// "bodyBytes" and, for a TLS failure, "reportedReason".
json::Value macProxyEndpointMap(const MacProxyEndpointResult& endpoint);

}  // namespace zorv::vpn
