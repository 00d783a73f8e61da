#include "host/vpn/vpn_bridge_host.h"

namespace zorv::host {

void VpnBridgeHost::serve(NativeChannelRouter& router) {
    router.handle(kVpnBridgeChannel, "getStatus", [](MethodCall, MethodReply reply) {
        channels::Value status = channels::Value::object();
        status["state"] = "disconnected";
        status["nativeStopped"] = true;
        reply.success(status);
    });
}

}  // namespace zorv::host
