#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "platform/json/json_error.h"
#include "platform/providers/notifier_provider.h"

namespace zorv::auth {

// What the region detection and the session restore found at start-up. One mutable record
// shared through startupDiagnosticsProvider: writers change its fields in place, which
// publishes nothing. Never persisted; it lives until the next reset.
struct StartupDiagnostics {
    std::optional<std::string> region;        // "global" or "china" (welcome screen)
    std::optional<std::string> regionSource;  // the region detector's last source (welcome screen)
    std::optional<std::string> endpoint;      // host of the endpoint being tried
    std::optional<bool> doh;                  // result of the last resolver warm-up
    std::optional<bool> jwt;                  // an API token was stored
    std::optional<std::string> check;         // "ok", "401" or "net_fail"
    std::optional<std::string> login;         // "ok", "fail" or "timeout"
    bool offline = false;                     // restored in offline mode
    bool timeout = false;                     // the restore's time limit ran out

    // "region", "regionSource", "endpoint", "doh", "jwt", "check", "login" when set, in that
    // order, then "offline" and "timeout" always.
    json::Value toJson() const;
};

// Holds the start-up record; the state is the record itself (shared, changed in place).
class StartupDiagnosticsNotifier : public providers::Notifier<std::shared_ptr<StartupDiagnostics>> {
public:
    // Publishes a fresh record (both flags false) and returns it.
    std::shared_ptr<StartupDiagnostics> reset();

protected:
    std::shared_ptr<StartupDiagnostics> build(providers::Ref& ref) override;
};

extern const providers::NotifierProvider<StartupDiagnosticsNotifier> startupDiagnosticsProvider;

// The start-up trail: short fixed step codes (never translated) that the welcome screen shows
// while it waits. Every change publishes a new list.
class StartupTrailNotifier : public providers::Notifier<std::vector<QString>> {
public:
    void add(const QString& code);
    void reset();

protected:
    std::vector<QString> build(providers::Ref& ref) override;
};

extern const providers::NotifierProvider<StartupTrailNotifier> startupTrailProvider;

// Trail codes of the sign-in steps.
namespace trail {
inline constexpr char kEndpointAssigned[] = "EP:assigned";
inline constexpr char kEndpointV4[] = "EP:v4";
inline constexpr char kAlternativeV4[] = "alt:v4";
inline constexpr char kAlternativeV6[] = "alt:v6";
inline constexpr char kAlternativeAssigned[] = "alt:assigned";
inline constexpr char kDohResolved[] = "DoH\u2713";
inline constexpr char kDohFailed[] = "DoH\u2717";
inline constexpr char kJwtCached[] = "JWT\u2713";
inline constexpr char kJwtMissing[] = "JWT\u2013";
inline constexpr char kNoCredentials[] = "noCreds";
inline constexpr char kCheckOk[] = "chk\u2713";
inline constexpr char kCheckUnauthorized[] = "chk:401";
inline constexpr char kCheckNetworkFailed[] = "chk\u2717net";
inline constexpr char kLoginOk[] = "login\u2713";
inline constexpr char kLoginFailed[] = "login\u2717";
inline constexpr char kLoginTimeout[] = "login\u2717to";
inline constexpr char kRestoreTimeout[] = "\u23f110s";
inline constexpr char kOffline[] = "offline";
}  // namespace trail

// The "auth.stage" pair of a sign-in trail code.
struct TrailStage {
    const char* stage;
    const char* status;
};

// The pair of `code`, or nothing for a code outside the sign-in steps (the welcome screen's).
std::optional<TrailStage> trailStageOf(const QString& code);

// Appends `code` to the trail and, when the code has an "auth.stage" pair, records
// {"stage", "status", "source": "app"} through `record` (which may be empty).
void writeTrail(StartupTrailNotifier& trail, const diagnostics::DiagnosticRecorder& record,
                const QString& code);

}  // namespace zorv::auth
