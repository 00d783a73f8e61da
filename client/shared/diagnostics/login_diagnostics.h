#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/shared/diagnostics/diagnostic_event.h"
#include "platform/async/clock.h"

namespace zorv::diagnostics {

// Where a login trace hands its records: the same function type as the diagnostics service's
// DiagnosticRecorder, so DiagnosticService::captureRecorder() is passed as it is. A recorder that
// throws has its error swallowed.
using LoginDiagnosticRecorder =
    std::function<void(DiagnosticEvent event, const nlohmann::ordered_json& data)>;

// Closed vocabularies of the trace. A value outside them is replaced (see each operation).
inline constexpr std::array<std::string_view, 3> kLoginScopes{
    "manual_login", "api_socket_unmapped_request", "startup_restore"};
inline constexpr std::array<std::string_view, 26> kLoginPhases{
    "candidate_endpoints", "resolver_warmup",   "client_report",  "http_request",
    "response_decode",     "jwt_decode",        "user_decode",    "write_jwt",
    "write_sub",           "write_email",       "write_password", "apply_locale",
    "publish_session",     "cache_user",        "session_fetch",  "endpoint_attempt",
    "tcp_connect",         "tls_handshake",     "request",        "prepare",
    "publish_signed_out",  "endpoint_fallback", "login_result",   "startup_region",
    "startup_restore",     "original_login"};
inline constexpr std::array<std::string_view, 5> kLoginTargets{
    "default_v4", "default_v6", "assigned", "current", "unclassified"};
inline constexpr std::array<std::string_view, 14> kLoginCompletionCauses{
    "completed",
    "cache_hit",
    "resolved",
    "system_fallback",
    "cache_miss",
    "not_applicable",
    "response_received",
    "connection_reused_or_unobserved",
    "cleanup_requested",
    "connection_error_retry",
    "login_succeeded",
    "login_failed",
    "system_dns_fallback",
    "dns_warmup_ready"};
inline constexpr std::array<std::string_view, 5> kLoginReportedReasons{
    "err_wrong_password", "err_no_account", "err_not_verified", "err_contact_support",
    "err_generic"};

// Highest endpoint attempt number kept; a larger or negative one is recorded as 0.
inline constexpr int kMaxLoginAttempt = 100;
// Longest response body (UTF-16 code units, counted before trimming) that is compared with the
// known server answers; a longer body gives no API cause.
inline constexpr std::size_t kMaxApiCauseBodyChars = 128;

// Traces one sign-in attempt, or one connection of the account API client, as "auth.stage"
// records: every step records "started" and then "completed" or "failed", with its duration,
// endpoint class, attempt number, socket address family and, for a failure, a classification
// from a closed vocabulary. No error text, host name or server message is ever copied into a
// record; a response body is only compared with five known answers.
//
// Every record holds, in this order: "stage" = "login_diagnostic", "source" = "app", "scope",
// "operationId", "phase", "target", "attempt", "status" ("started", "completed", "failed"),
// "durationMs" (since the last begin, or since construction), "addressFamily" (once known),
// then the fields of the status.
//
// Carrying the trace: a login's steps are coroutines that interleave with other work on the
// one thread, so a "current trace" kept in a global or thread-local would leak into unrelated
// steps across co_await. The trace is therefore passed explicitly: code that works for a
// traced login receives a LoginTrace (null when nothing is traced) as a parameter.
//
// All operations are synchronous, run on the main thread and never throw.
class AuthLoginDiagnostics {
public:
    // recorder: null records nothing (the caller passes the diagnostics service's recorder,
    // captured now, so the trace writes only into the recording in force at its creation).
    // scope: kept when in kLoginScopes, else "manual_login". The operation identifier is drawn
    // from the requested scope: "api_socket_<n>" for "api_socket_unmapped_request", else
    // "auth_login_<n>", each from its own process-wide counter.
    // clock: the stopwatch's clock; the system clock when null.
    explicit AuthLoginDiagnostics(LoginDiagnosticRecorder recorder = {},
                                  std::string_view scope = "manual_login",
                                  std::shared_ptr<async::Clock> clock = nullptr);
    AuthLoginDiagnostics(const AuthLoginDiagnostics&) = delete;
    AuthLoginDiagnostics& operator=(const AuthLoginDiagnostics&) = delete;

    const std::string& scope() const noexcept { return scope_; }
    const std::string& operationId() const noexcept { return operationId_; }
    const std::string& phase() const noexcept { return phase_; }
    const std::string& target() const noexcept { return target_; }
    int attempt() const noexcept { return attempt_; }
    const std::optional<std::string>& addressFamily() const noexcept { return addressFamily_; }

    // Sets the phase (a phase outside kLoginPhases becomes "prepare"), restarts the stopwatch
    // and records "started".
    void begin(std::string_view phase) noexcept;
    // Sets the attempt (0 when outside 0..kMaxLoginAttempt) and the target ("unclassified" when
    // outside kLoginTargets). Records nothing.
    void endpoint(int attempt, std::string_view target) noexcept;
    // Keeps "ipv4" or "ipv6" for every later record; any other text changes nothing.
    void recordSocketFamily(std::string_view family) noexcept;
    // Records "completed" with "httpStatus" (when within 100..599) and "cause" (when in
    // kLoginCompletionCauses).
    void complete(std::optional<std::string_view> cause = std::nullopt,
                  std::optional<int> httpStatus = std::nullopt) noexcept;
    // Records "failed" with "errorClass", and when known "httpStatus", "cause" (an API cause
    // from the response body, else "os_<errno>") and "reportedReason" (uiErrorKey when in
    // kLoginReportedReasons). See login_diagnostics.cpp for the error-class table.
    void failure(std::exception_ptr error,
                 std::optional<std::string_view> uiErrorKey = std::nullopt) noexcept;

private:
    void record(std::string_view status, const nlohmann::ordered_json& extra) noexcept;
    std::int64_t elapsedMs() const;

    LoginDiagnosticRecorder recorder_;
    std::shared_ptr<async::Clock> clock_;
    std::string scope_;
    std::string operationId_;
    std::string phase_ = "prepare";
    std::string target_ = "unclassified";
    int attempt_ = 0;
    async::MonoTime started_;
    std::optional<std::string> addressFamily_;
};

// The trace of a login in progress, handed down explicitly; null when nothing is traced.
using LoginTrace = std::shared_ptr<AuthLoginDiagnostics>;

}  // namespace zorv::diagnostics
