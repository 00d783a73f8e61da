/*
 * Spells a record kind in two forms, the dotted wire name and the prefixed enumerator name, each
 * through its own switch that has to gain a case when a kind is added.
 */
#include "client/shared/diagnostics/diagnostic_event.h"

namespace zorv::diagnostics {

const char* wireName(DiagnosticEvent event) {
    switch (event) {
        case DiagnosticEvent::appStart:
            return "app.start";
        case DiagnosticEvent::authStage:
            return "auth.stage";
        case DiagnosticEvent::dnsResolve:
            return "dns.resolve";
        case DiagnosticEvent::healthSample:
            return "health.sample";
        case DiagnosticEvent::recoveryStage:
            return "recovery.stage";
        case DiagnosticEvent::vpnStage:
            return "vpn.stage";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast; it takes
    // the name of vpnStage, so the caller gets a valid string and not a null pointer.
    return "vpn.stage";
}

std::string textForm(DiagnosticEvent event) {
    const char* name = "vpnStage";
    switch (event) {
        case DiagnosticEvent::appStart:
            name = "appStart";
            break;
        case DiagnosticEvent::authStage:
            name = "authStage";
            break;
        case DiagnosticEvent::dnsResolve:
            name = "dnsResolve";
            break;
        case DiagnosticEvent::healthSample:
            name = "healthSample";
            break;
        case DiagnosticEvent::recoveryStage:
            name = "recoveryStage";
            break;
        case DiagnosticEvent::vpnStage:
            name = "vpnStage";
            break;
    }
    return std::string("DiagnosticEvent.") + name;
}

}  // namespace zorv::diagnostics
