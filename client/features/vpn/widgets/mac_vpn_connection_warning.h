#pragma once

#include <QPointer>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QQuickItem;

namespace zorv::subscription {
class ProxyNode;
}

namespace zorv::vpn {

// The gate between a connect the user starts by hand and the session controller: on macOS,
// when other VPN or proxy settings are present, the user confirms before the connect goes on.
//
// `caller` is the QML item of the control that asked (its provider container, page and route
// are found from it; once it is destroyed the decision answers false). `targetNode` is the node
// the user picked, or none for "the selected node".
//
// Returns none when no warning applies, so the caller proceeds at once; otherwise a task whose
// answer says whether to proceed (the caller then proceeds only on true and while it is still
// shown).
std::optional<QCoro::Task<bool>> checkMacVpnConnectionWarning(
    QQuickItem* caller, std::shared_ptr<const subscription::ProxyNode> targetNode = nullptr);

}  // namespace zorv::vpn
