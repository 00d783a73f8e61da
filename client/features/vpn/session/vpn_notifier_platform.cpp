// Hooks of the other platform identities. Under this build's identity they answer at once.

#include "client/features/vpn/session/vpn_notifier.h"

namespace zorv::vpn {

void VpnNotifier::cancelTunRepair(const char* reason) {
    (void)reason;
}
void VpnNotifier::beginWindowsDiagnosticAttempt() {}
void VpnNotifier::clearWindowsDiagnosticError() {}
bool VpnNotifier::consumeNativeTerminal(const VpnStatusPtr&, bool) {
    return false;
}
bool VpnNotifier::consumeNativeDesiredOff(const VpnStatusPtr&, bool) {
    return false;
}
void VpnNotifier::captureAndroidLanHostToken(const VpnStatusPtr&) {}
void VpnNotifier::armExternalConnectingWatchdog(const VpnStatusPtr&) {}
void VpnNotifier::cancelExternalConnectingWatchdog() {}
void VpnNotifier::revokeAndroidColdStartAuthorization() {}

}  // namespace zorv::vpn
