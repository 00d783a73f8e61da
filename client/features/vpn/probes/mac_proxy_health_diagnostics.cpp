/*
 * Turns the probe rounds of a proxy session into diagnostic records and keeps the first full
 * rounds of a check as evidence for a failure. begin() opens a check tied to one captured
 * recording. attempt() then stores and records rounds against it, while failed() and
 * failureContext() read what was stored, so without a begin() that succeeded these three yield
 * nothing. The guarded entry points swallow what the do... steps throw. Summary times and
 * suppressed counts outlive a check, and are reset when begin() meets a different recording
 * generation.
 */
#include "client/features/vpn/probes/mac_proxy_health_diagnostics.h"

#include <algorithm>
#include <array>
#include <utility>

#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/json/json_write.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticContextCapture;
using diagnostics::DiagnosticEvent;

// What the probe may put into an endpoint result. The probe already speaks only these words;
// checking again here keeps anything else (a host name, an error's text) out of the records
// whatever the probe does. A value outside them becomes the probe's own catch-all word.
constexpr std::array<std::string_view, 7> kErrorClasses{
    "socket",  "tls",       "proxy_handshake", "http_response", "response_validation",
    "timeout", "unexpected"};
// Must itself be one of the words above, since closed() returns the fallback without checking it.
constexpr std::string_view kFallbackErrorClass = "unexpected";

// Words for why an endpoint ended as it did. A cause missing from this list is still recorded, but
// as "probe_error", so a new cause of the probe has to be added here to stay visible.
constexpr std::array<std::string_view, 23> kCauses{"network_unreachable",
                                                   "connection_reset",
                                                   "connection_refused",
                                                   "host_unreachable",
                                                   "socket_error",
                                                   "tls_handshake_failed",
                                                   "proxy_handshake_eof",
                                                   "connect_rejected",
                                                   "socks_auth_rejected",
                                                   "socks_connect_rejected",
                                                   "malformed_proxy_response",
                                                   "invalid_http_headers",
                                                   "invalid_http_framing",
                                                   "response_limit",
                                                   "incomplete_response",
                                                   "unexpected_body",
                                                   "invalid_http_response",
                                                   "probe_error",
                                                   "unexpected_http_status",
                                                   "round_finished",
                                                   "sibling_succeeded",
                                                   "session_cancelled",
                                                   "round_deadline"};
constexpr std::string_view kFallbackCause = "probe_error";

constexpr std::array<std::string_view, 10> kTlsReasons{
    "reported_tls_certificate_verify",      "reported_tls_alert_internal",
    "reported_tls_alert_handshake_failure", "reported_tls_alert_protocol_version",
    "reported_tls_alert_unrecognized_name", "reported_tls_alert_bad_certificate",
    "reported_tls_alert_unknown_ca",        "reported_tls_wrong_version",
    "reported_tls_unexpected_eof",          "unavailable"};
constexpr std::string_view kFallbackTlsReason = "unavailable";

// Start-up plus the four wire names of MacProxyHealthCheckTrigger. A trigger added there but not
// here would open no check in doBegin(), so its rounds would leave no records, and its skipped
// triggers would go unrecorded too.
constexpr std::array<std::string_view, 5> kTriggers{kMacProxyStartupScope, "periodic", "app_resume",
                                                    "native_wake", "settings_change"};
// Kept apart from kTriggers because a failed verdict names what happens next, not what started the
// check. doFailed() writes nothing for another scope.
constexpr std::array<std::string_view, 2> kFailedScopes{kMacProxyAutomaticRecoveryScope,
                                                        kMacProxyManualRetryScope};

// Exact, case-sensitive comparison: "Timeout" does not match "timeout".
template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& words, std::string_view value) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

// Returns a view of either the caller's text or the fallback, so the caller's string must live
// until the result is copied. For example, "dns" checked against kCauses comes back as
// "probe_error".
template <std::size_t N>
std::string_view closed(const std::array<std::string_view, N>& words, std::string_view value,
                        std::string_view fallback) {
    return isIn(words, value) ? value : fallback;
}

// The rule of the probe: a target is the primary or else the fallback.
std::string_view targetId(std::string_view target) {
    return target == kMacProxyPrimaryTargetId ? kMacProxyPrimaryTargetId
                                              : kMacProxyFallbackTargetId;
}

std::string_view component(MacProxyListener listener) {
    return listener == MacProxyListener::socks ? "socks5" : "http_connect";
}

// A missed deadline counts like a plain failure. Other outcomes do not, so by themselves they
// cannot make a healthy round degraded.
bool isFailure(MacProxyProbeOutcome outcome) {
    return outcome == MacProxyProbeOutcome::failed || outcome == MacProxyProbeOutcome::deadline;
}

// Durations are clamped rather than dropped, so the key is always present: -5 becomes 0 and 120
// stays 120.
std::int64_t notNegative(std::int64_t value) {
    return std::max<std::int64_t>(value, 0);
}

}  // namespace

// Builds the map used both for endpoint records and for stored rounds. An optional field without a
// value leaves its key out instead of writing null. osError is deliberately absent, because the
// records share this map; doAttempt() adds it to the stored round alone.
json::Value macProxyEndpointMap(const MacProxyEndpointResult& endpoint) {
    json::Value map = json::Value::object();
    map["component"] = component(endpoint.listener);
    map["target"] = targetId(endpoint.target);
    map["phase"] = wireName(endpoint.phase);
    map["status"] = wireName(endpoint.outcome);
    map["durationMs"] = notNegative(endpoint.durationMs);
    if (endpoint.errorClass) {
        map["errorClass"] = closed(kErrorClasses, *endpoint.errorClass, kFallbackErrorClass);
    }
    if (endpoint.cause) map["cause"] = closed(kCauses, *endpoint.cause, kFallbackCause);
    // Counts only: a negative value would make the whole record unsafe.
    if (endpoint.httpStatus && *endpoint.httpStatus >= 0) map["httpStatus"] = *endpoint.httpStatus;
    if (endpoint.bodyBytes && *endpoint.bodyBytes >= 0) map["bodyBytes"] = *endpoint.bodyBytes;
    if (endpoint.tlsReason) {
        map["reportedReason"] = closed(kTlsReasons, *endpoint.tlsReason, kFallbackTlsReason);
    }
    return map;
}

MacProxyHealthDiagnostics::MacProxyHealthDiagnostics(MacProxyHealthDiagnosticsOptions options)
    : options_(std::move(options)) {
    // Both defaults are filled in here so that the later code can call clock and newId without
    // testing them. The clock has to be settled before started_ reads it.
    if (!options_.clock) options_.clock = async::Clock::system();
    if (!options_.newId) options_.newId = [] { return diagnostics::DiagnosticService::newId(); };
    // The zero point of now(). The summary times are durations since this moment, not times of
    // day.
    started_ = options_.clock->now();
}

// ---- guarded operations -------------------------------------------------------------------

void MacProxyHealthDiagnostics::begin(std::string_view trigger) noexcept {
    // If doBegin() throws while capturing or making an identifier, the old check is already gone
    // and no new one exists, so the attempts that follow write nothing.
    if (disposed_) return;
    try {
        doBegin(trigger);
    } catch (...) {
    }
}

void MacProxyHealthDiagnostics::attempt(const std::optional<MacProxyHealthResult>& result,
                                        int attempt, bool healthy) noexcept {
    // A throw abandons the rest of the attempt but undoes nothing: a round stored before it stays
    // in the check and can still reach failureContext().
    if (disposed_) return;
    try {
        doAttempt(result, attempt, healthy);
    } catch (...) {
    }
}

void MacProxyHealthDiagnostics::skipped(std::string_view scope) noexcept {
    if (disposed_) return;
    try {
        doSkipped(scope);
    } catch (...) {
    }
}

// Writes the verdict without closing the check, so failureContext() can be read before or after
// it.
void MacProxyHealthDiagnostics::failed(int attempt, std::string_view scope) noexcept {
    if (disposed_) return;
    try {
        doFailed(attempt, scope);
    } catch (...) {
    }
}

std::optional<json::Value> MacProxyHealthDiagnostics::failureContext() const noexcept {
    try {
        // A recording that has ended since begin() gives no context, even though the rounds are
        // still held.
        if (disposed_ || !currentCheck() || check_->rounds.empty()) return std::nullopt;
        // One healthy stored round is enough to withhold the context: failed then healthy gives
        // nothing, failed then failed gives both rounds. A round whose "healthy" is absent or not
        // a boolean is treated the same way, so doubt never reads as failure.
        for (const auto& round : check_->rounds) {
            const auto healthy = round.find("healthy");
            if (healthy == round.end() || !healthy->is_boolean() || healthy->get<bool>()) {
                return std::nullopt;
            }
        }
        json::Value context = json::Value::object();
        context["generation"] = check_->capture.generation;
        context["connectionId"] = options_.connectionId;
        context["operationId"] = check_->operationId;
        context["rounds"] = check_->rounds;
        // Measures the whole context as it would be serialized, identifiers included, in bytes and
        // not characters. Exactly 16384 bytes still passes.
        if (json::writeCompact(context).size() > kMacProxyFailureContextMaxBytes) {
            return std::nullopt;
        }
        return context;
    } catch (...) {
        // Callers cannot tell an error from having nothing to send; both arrive as an empty
        // optional.
        return std::nullopt;
    }
}

// Forgets the rounds but keeps the rate limits and the bound generation, so the next begin()
// carries on under the same limits without a new binding record.
void MacProxyHealthDiagnostics::cancelCheck() noexcept {
    check_.reset();
}

void MacProxyHealthDiagnostics::dispose() noexcept {
    // Nothing sets this back to false, so the object cannot be reopened.
    disposed_ = true;
    check_.reset();
}

// ---- steps ----------------------------------------------------------------------------------

void MacProxyHealthDiagnostics::doBegin(std::string_view trigger) {
    // Dropped before the trigger and the recording are checked. Otherwise a refused begin() would
    // leave the previous check open, and the rounds of the new one would be credited to it.
    check_.reset();
    if (!isIn(kTriggers, trigger)) return;
    auto capture = freshCapture();
    if (!capture) return;
    // The check gets an operation identifier of its own. The connect operation's identifier from
    // the options appears in the binding record alone.
    check_ = Check{*capture, freshId(), std::string(trigger), {}};

    // Within one recording the limits carry over from check to check. Resetting them at every
    // begin() would make every periodic check due for a summary.
    if (boundGeneration_ == capture->generation) return;
    // A new recording starts with no summary behind it, so its first healthy check is written at
    // once and counts from the earlier recording do not leak into it.
    lastHealthySummary_.reset();
    lastDegradedSummary_.reset();
    suppressedHealthy_ = 0;
    suppressedDegraded_ = 0;
    // Set before the write, so a binding record that gets lost is not repeated by the next check.
    boundGeneration_ = capture->generation;

    json::Value data = json::Value::object();
    data["stage"] = "mac_proxy_session_binding";
    data["status"] = "bound";
    data["source"] = kMacProxyHealthSource;
    data["connectionId"] = options_.connectionId;
    if (options_.operationId) data["operationId"] = *options_.operationId;
    data["scope"] = "native_session_to_app_attempt";
    write(*capture, DiagnosticEvent::vpnStage, data);
}

void MacProxyHealthDiagnostics::doAttempt(const std::optional<MacProxyHealthResult>& result,
                                          int attempt, bool healthy) {
    if (!currentCheck()) return;
    // Shared by all records of this attempt and by its stored round, which lets them be joined
    // later. It is made before anything is stored, so if newId throws the attempt leaves no trace.
    const std::string probeId = freshId();
    std::vector<json::Value> endpoints;
    bool someFailed = false;
    // Without a result there are no endpoints and nothing counts as failed, but a summary can
    // still be written below, with duration 0 and coverage "unavailable".
    if (result) {
        for (const auto& endpoint : result->endpoints) {
            endpoints.push_back(macProxyEndpointMap(endpoint));
            someFailed = someFailed || isFailure(endpoint.outcome);
        }
    }

    // Partial rounds, and rounds after the second, stay out of the failure context. They are still
    // recorded below like the others.
    if (result && result->endpoints.size() == kRoundEndpoints &&
        check_->rounds.size() < kMaxStoredRounds) {
        json::Value round = json::Value::object();
        round["probeId"] = probeId;
        round["attempt"] = attempt;
        round["trigger"] = check_->trigger;
        round["durationMs"] = notNegative(result->durationMs);
        round["healthy"] = healthy;
        round["endpoints"] = json::Value(endpoints);
        // The failure context goes to the native side, not through the record gate: it may
        // keep the OS error number of a socket or TLS failure.
        for (std::size_t i = 0; i < result->endpoints.size(); ++i) {
            // The index fits because endpoints was filled in the order of the result. The number
            // goes into the round's own copy of the array, so the endpoint records written from
            // endpoints never carry it.
            if (const auto& os = result->endpoints[i].osError)
                round["endpoints"][i]["osError"] = *os;
        }
        check_->rounds.push_back(std::move(round));
    }

    // The check passed although at least one endpoint failed or ran out of time. A failed check is
    // never degraded.
    const bool degraded = healthy && someFailed;
    const bool startup = check_->trigger == kMacProxyStartupScope;
    // Failures, start-up checks and second or later attempts are written without regard to the
    // rate limit; what remains is the routine first attempt that passed.
    const bool verbose = !healthy || startup || attempt >= 2;
    const auto at = now();
    // Due when nothing was written yet or a full interval has passed: after a summary at 100 s,
    // 159 s is too early and 160 s is due.
    const auto due = [&](const std::optional<async::Duration>& last) {
        return !last || at - *last >= kSummaryInterval;
    };

    bool writeEndpoints = false;
    bool writeSummary = false;
    std::int64_t suppressed = 0;
    // With degraded periodic checks at 0, 20, 40 and 60 s, the first is written, the next two are
    // counted, and the one at 60 s is written with suppressedProgress 2. The count is taken over
    // before it is cleared.
    if (degraded) {
        if (verbose || due(lastDegradedSummary_)) {
            writeEndpoints = writeSummary = true;
            suppressed = suppressedDegraded_;
            suppressedDegraded_ = 0;
            lastDegradedSummary_ = at;
        } else {
            ++suppressedDegraded_;
        }
    } else if (healthy && !verbose) {
        // A routine healthy check writes its summary but no endpoint records. The time of this
        // summary is set further down, together with that of other healthy ones.
        if (due(lastHealthySummary_)) {
            writeSummary = true;
            suppressed = suppressedHealthy_;
            suppressedHealthy_ = 0;
        } else {
            ++suppressedHealthy_;
        }
    } else {
        // Failed checks, and fully healthy ones that are verbose, are written whole.
        writeEndpoints = writeSummary = true;
    }

    const json::Value base = baseData(probeId, attempt);
    if (writeEndpoints) {
        for (const auto& endpoint : endpoints) {
            // A fresh copy for each endpoint, so an optional key such as "cause" cannot carry over
            // from the one before. The endpoint's keys do not overlap those of the base.
            json::Value data = base;
            for (const auto& [key, value] : endpoint.items()) data[key] = value;
            data["stage"] = "mac_proxy_probe";
            write(check_->capture, DiagnosticEvent::healthSample, data);
        }
    }
    if (writeSummary) {
        // Covers degraded and verbose summaries too, so any of them postpones the next routine
        // healthy one: after a degraded summary at 60 s, that is due from 120 s.
        if (healthy) lastHealthySummary_ = at;
        json::Value data = base;
        data["stage"] = "mac_proxy_health_check";
        data["status"] = !healthy ? "failed" : degraded ? "degraded" : "healthy";
        data["durationMs"] = result ? notNegative(result->durationMs) : 0;
        data["coverage"] = result ? "observed_endpoints" : "unavailable";
        data["suppressedProgress"] = suppressed;
        write(check_->capture, DiagnosticEvent::healthSample, data);
    }
    // A start-up check that passes at attempt 1 is "healthy"; any check that passes at attempt 2
    // or later is "recovered". A routine first attempt gets no verdict, and a failed one gets its
    // verdict from doFailed().
    if (healthy && (attempt >= 2 || startup)) {
        json::Value data = base;
        data["stage"] = "mac_proxy_health_verdict";
        data["status"] = attempt >= 2 ? "recovered" : "healthy";
        write(check_->capture, DiagnosticEvent::healthSample, data);
    }
}

void MacProxyHealthDiagnostics::doSkipped(std::string_view scope) {
    if (!isIn(kTriggers, scope)) return;
    // Takes its own capture instead of the running check's, as that check may belong to an earlier
    // recording or not exist at all.
    auto capture = freshCapture();
    if (!capture) return;
    json::Value data = json::Value::object();
    data["stage"] = "mac_proxy_health_check";
    data["status"] = "skipped_in_flight";
    data["scope"] = scope;
    data["source"] = kMacProxyHealthSource;
    data["connectionId"] = options_.connectionId;
    // The running check is named only when it belongs to the same recording; otherwise the
    // identifier would point to an operation this recording does not hold.
    if (currentCheck() && check_->capture.generation == capture->generation) {
        data["operationId"] = check_->operationId;
    }
    write(*capture, DiagnosticEvent::healthSample, data);
}

void MacProxyHealthDiagnostics::doFailed(int attempt, std::string_view scope) {
    if (!currentCheck() || !isIn(kFailedScopes, scope)) return;
    json::Value data = json::Value::object();
    data["stage"] = "mac_proxy_health_verdict";
    data["status"] = "failed";
    data["cause"] = "mac_proxy_health_failed";
    data["scope"] = scope;
    data["source"] = kMacProxyHealthSource;
    data["connectionId"] = options_.connectionId;
    data["operationId"] = check_->operationId;
    data["attempt"] = attempt;
    // Points to the last stored round, which need not be the last attempt, since partial rounds
    // and those past the limit are not stored. With no stored round the key is left out.
    if (!check_->rounds.empty()) data["probeId"] = check_->rounds.back()["probeId"];
    write(check_->capture, DiagnosticEvent::recoveryStage, data);
}

// ---- helpers --------------------------------------------------------------------------------

std::optional<DiagnosticContextCapture> MacProxyHealthDiagnostics::freshCapture() const {
    // No source, no recording and a recording that has already ended all give an empty optional,
    // so callers need a single test.
    if (!options_.captureContext) return std::nullopt;
    auto capture = options_.captureContext();
    if (!capture || !capture->isCurrent()) return std::nullopt;
    return capture;
}

std::string MacProxyHealthDiagnostics::freshId() const {
    return options_.newId();
}

async::Duration MacProxyHealthDiagnostics::now() const {
    return options_.clock->now() - started_;
}

// Asked again at every use, because the recording can end between begin() and a later attempt.
bool MacProxyHealthDiagnostics::currentCheck() const {
    return check_.has_value() && check_->capture.isCurrent();
}

// Needs an open check: check_ is read without a test, which doAttempt() has made beforehand.
json::Value MacProxyHealthDiagnostics::baseData(const std::string& probeId, int attempt) const {
    json::Value data = json::Value::object();
    data["connectionId"] = options_.connectionId;
    data["operationId"] = check_->operationId;
    data["probeId"] = probeId;
    data["attempt"] = attempt;
    data["mode"] = "proxy";
    data["source"] = kMacProxyHealthSource;
    data["scope"] = check_->trigger;
    return data;
}

void MacProxyHealthDiagnostics::write(const DiagnosticContextCapture& capture,
                                      DiagnosticEvent event, const json::Value& data) const {
    // Failures are contained per record, so one that cannot be written does not stop the summary
    // or verdict that follows it.
    if (!capture.recorder) return;
    try {
        capture.recorder(event, data);
    } catch (...) {
        // A record that cannot be written is lost; the session goes on.
    }
}

}  // namespace zorv::vpn
