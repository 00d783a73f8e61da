#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"

namespace zorv::vpn {

std::optional<QCoro::Task<bool>> checkMacVpnConnectionWarning(
    QQuickItem* /*caller*/, std::shared_ptr<const subscription::ProxyNode> /*targetNode*/) {
    return std::nullopt;
}

}  // namespace zorv::vpn
