/*
 * Fills the lifecycle fields of a request and hands it to the bridge's own connect or disconnect.
 */
#include "client/features/vpn/bridge/vpn_bridge.h"

namespace zorv::vpn {

// Plain functions returning the bridge's own task: nothing of theirs outlives the call.
QCoro::Task<void> connectWithLifecycle(VpnBridge& bridge, VpnConnectRequest request,
                                       json::Value lifecycleDiagnosticContext) {
    // Replaces any context the request already carried.
    request.lifecycleDiagnosticContext = std::move(lifecycleDiagnosticContext);
    return bridge.connect(std::move(request));
}

QCoro::Task<void> disconnectWithLifecycle(VpnBridge& bridge, std::string cause,
                                          json::Value lifecycleDiagnosticContext,
                                          std::optional<std::string> requestId,
                                          std::optional<std::string> parentStartId) {
    // The cause and the context are set every time, so a stop made here has members to send even
    // without ids. The ids alone may be absent, and without a requestId the stop is unowned.
    VpnDisconnectRequest request;
    request.requestId = std::move(requestId);
    request.parentStartId = std::move(parentStartId);
    request.cause = std::move(cause);
    request.lifecycleDiagnosticContext = std::move(lifecycleDiagnosticContext);
    return bridge.disconnect(std::move(request));
}

}  // namespace zorv::vpn
