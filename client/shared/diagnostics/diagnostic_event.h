#pragma once

#include <string>

namespace zorv::diagnostics {

// The kind of a diagnostic record. The envelope sent to the native recorder carries the wire
// name ("vpn.stage"), never the enumerator's own name.
enum class DiagnosticEvent {
    appStart,
    authStage,
    dnsResolve,
    healthSample,
    recoveryStage,
    vpnStage,
};

// "app.start", "auth.stage", "dns.resolve", "health.sample", "recovery.stage", "vpn.stage".
const char* wireName(DiagnosticEvent event);
// "DiagnosticEvent.<name>", e.g. "DiagnosticEvent.vpnStage".
std::string textForm(DiagnosticEvent event);

}  // namespace zorv::diagnostics
