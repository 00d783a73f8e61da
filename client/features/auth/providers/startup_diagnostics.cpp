/*
 * Gathers what start-up learns in two forms: a record of optional findings that turns into JSON,
 * and a list of step codes. writeTrail ties the list to diagnostics: it appends the code, looks it
 * up in a fixed table and records the stage and status found there. The record is shared by
 * pointer and edited in place, while the list is copied and republished on each change. Resetting
 * one leaves the other untouched.
 */
#include "client/features/auth/providers/startup_diagnostics.h"

#include <array>
#include <utility>

namespace zorv::auth {

namespace {

struct TrailEntry {
    const char* code;
    TrailStage stage;
};

// The size is written out: one row too many does not compile, while one too few leaves a null code
// at the end, which reads as an empty string and would match an empty code.
constexpr std::array<TrailEntry, 18> kTrailTable{{
    {trail::kEndpointAssigned, {"endpoint", "assigned"}},
    {trail::kEndpointV4, {"endpoint", "default_v4"}},
    {trail::kAlternativeV4, {"endpoint_fallback", "default_v4"}},
    {trail::kAlternativeV6, {"endpoint_fallback", "default_v6"}},
    {trail::kAlternativeAssigned, {"endpoint_fallback", "assigned"}},
    {trail::kDohResolved, {"api_dns", "resolved"}},
    {trail::kDohFailed, {"api_dns", "failed"}},
    {trail::kJwtCached, {"credentials", "cached"}},
    {trail::kJwtMissing, {"credentials", "missing"}},
    {trail::kNoCredentials, {"credentials", "missing"}},
    {trail::kCheckOk, {"session_check", "authenticated"}},
    {trail::kCheckUnauthorized, {"session_check", "unauthorized"}},
    {trail::kCheckNetworkFailed, {"session_check", "network_failed"}},
    {trail::kLoginOk, {"login", "authenticated"}},
    {trail::kLoginFailed, {"login", "failed"}},
    {trail::kLoginTimeout, {"login", "timeout"}},
    {trail::kRestoreTimeout, {"restore", "timeout"}},
    {trail::kOffline, {"restore", "offline"}},
}};

}  // namespace

json::Value StartupDiagnostics::toJson() const {
    json::Value out = json::Value::object();
    if (region) out["region"] = *region;
    if (regionSource) out["regionSource"] = *regionSource;
    if (endpoint) out["endpoint"] = *endpoint;
    // Tests whether a result exists, not what it is: a failed warm-up is written as false, and no
    // key means that none was noted.
    if (doh) out["doh"] = *doh;
    if (jwt) out["jwt"] = *jwt;
    if (check) out["check"] = *check;
    if (login) out["login"] = *login;
    out["offline"] = offline;
    out["timeout"] = timeout;
    return out;
}

const providers::NotifierProvider<StartupDiagnosticsNotifier> startupDiagnosticsProvider{
    "startupDiagnostics"};
const providers::NotifierProvider<StartupTrailNotifier> startupTrailProvider{"startupTrail"};

std::shared_ptr<StartupDiagnostics> StartupDiagnosticsNotifier::build(providers::Ref&) {
    return std::make_shared<StartupDiagnostics>();
}

std::shared_ptr<StartupDiagnostics> StartupDiagnosticsNotifier::reset() {
    auto fresh = std::make_shared<StartupDiagnostics>();
    setState(fresh);
    // The caller gets the very record just published, so its later writes reach the provider's
    // readers. A record held from before the reset is cut off from them.
    return fresh;
}

std::vector<QString> StartupTrailNotifier::build(providers::Ref&) { return {}; }

void StartupTrailNotifier::add(const QString& code) {
    auto next = state();
    next.push_back(code);
    setState(std::move(next));
}

void StartupTrailNotifier::reset() { setState({}); }

std::optional<TrailStage> trailStageOf(const QString& code) {
    for (const auto& entry : kTrailTable) {
        // The codes hold non-ASCII marks, so they must be decoded as UTF-8 to compare equal. The
        // match is exact, case included.
        if (code == QString::fromUtf8(entry.code)) return entry.stage;
    }
    return std::nullopt;
}

void writeTrail(StartupTrailNotifier& trail, const diagnostics::DiagnosticRecorder& record,
                const QString& code) {
    // Comes before the lookup, so a code without a pair, or a call with an empty recorder, still
    // shows in the trail.
    trail.add(code);
    const auto stage = trailStageOf(code);
    if (!stage || !record) return;
    json::Value data = json::Value::object();
    data["stage"] = stage->stage;
    data["status"] = stage->status;
    data["source"] = "app";
    try {
        record(diagnostics::DiagnosticEvent::authStage, data);
    } catch (...) {
        // A record is never worth failing a sign-in step for.
    }
}

}  // namespace zorv::auth
