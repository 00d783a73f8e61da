// The macOS proxy-mode session: which proxy session is current, its cleanup states, the probes
// of its two loopback listeners at start-up, and the fail-open request.

#include "client/features/vpn/session/vpn_notifier.h"

namespace zorv::vpn {

const providers::Provider<MacProxyMonitorProbeFactory> vpnMacProxyStartupProbeProvider{
    "vpnMacProxyStartupProbe", [](providers::Ref& ref) {
        return macProxyMonitorProbeFactory(ref.read(macProxyHealthProbeFactoryProvider));
    }};

const providers::Provider<MacProxyMonitorProbeFactory> vpnMacProxyMonitorProbeProvider{
    "vpnMacProxyMonitorProbe", [](providers::Ref& ref) {
        return macProxyMonitorProbeFactory(ref.read(macProxyConnectedHealthProbeFactoryProvider));
    }};

bool VpnNotifier::isMacProxy() const {
    return false;
}

bool VpnNotifier::isMacProxyRecovery() const {
    return isMacOS_ && macSessionMode_ == std::string("proxy");
}

bool VpnNotifier::consumeMacProxyStatus(const VpnStatusPtr& status, bool publish, bool allowAdopt,
                                        bool nativeStatus) {
    (void)status;
    (void)publish;
    (void)allowAdopt;
    (void)nativeStatus;
    return false;
}

QCoro::Task<VpnStatusPtr> VpnNotifier::retryMacProxyCleanup(
    std::optional<std::string> expectedSessionId) {
    (void)expectedSessionId;
    co_return VpnStatusPtr{};
}

QCoro::Task<bool> VpnNotifier::quitWithPendingMacProxyCleanup() {
    co_return false;
}

QCoro::Task<InitialConnectivityResult> VpnNotifier::verifyMacProxyStartup(VpnStatusPtr status) {
    InitialConnectivityResult result;
    result.status = std::move(status);
    co_return result;
}

void VpnNotifier::recoverMacProxyHealth(const std::string& sessionId) {
    (void)sessionId;
}

void VpnNotifier::onProxyRecheck(const std::string& event) {
    (void)event;
}

}  // namespace zorv::vpn
