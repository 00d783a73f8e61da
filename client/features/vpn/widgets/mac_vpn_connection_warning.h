#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/providers/provider.h"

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

// ---- the parts of the gate ------------------------------------------------------------------

// The native question: are other VPN or proxy settings present on the Mac? true: they are;
// false or none: not known to be. The default invokes "hasExternalMacNetworkSettings" (no
// argument) on the VPN bridge method channel and passes the reply on (a boolean, else none).
using MacVpnExternalSettingsQuery = std::function<QCoro::Task<std::optional<bool>>()>;
extern const providers::Provider<MacVpnExternalSettingsQuery> macVpnExternalSettingsProvider;

// The native question gets at most this long; a later answer counts as none.
inline constexpr auto kMacVpnExternalSettingsLimit = std::chrono::milliseconds{500};

// The ten values that identify a connection attempt, in the Part's order.
struct VpnConnectionIdentity {
    VpnState state = VpnState::disconnected;
    bool isRecovering = false;
    bool needsRecovery = false;
    std::optional<std::string> activeMode;
    std::optional<std::string> activeNodeKey;
    std::optional<std::string> requestId;
    std::optional<std::string> coreInstanceId;
    bool requiresExplicitRetry = false;
    std::optional<bool> nativeStopped;
    bool shuttingDown = false;  // shutdownPhase is not idle

    bool operator==(const VpnConnectionIdentity&) const = default;
};
// None for no status.
std::optional<VpnConnectionIdentity> connectionIdentity(const VpnStatusPtr& status);

// What the gate's preconditions look at, gathered from the caller's provider container.
struct MacVpnWarningFacts {
    bool isMacOS = true;
    VpnStatusPtr status;               // the controller's status; null: none
    bool accountAndCatalogHeld = true;  // the container already holds both providers
    bool signedIn = true;
    bool blocked = false;
    bool hasTarget = false;
    bool hasSelectedNode = true;  // without a target
    bool targetListed = true;     // with a target
};

// Which precondition of the warning fails first (1 to 8, in the Part's order), or 0 when all
// hold and the warning decision runs.
int macVpnWarningBlocker(const MacVpnWarningFacts& facts);

// The decision, one per provider container (macVpnConnectionWarningProvider). Single flight: a
// call while a decision is open answers false at once.
class MacVpnConnectionWarning : public std::enable_shared_from_this<MacVpnConnectionWarning> {
public:
    QCoro::Task<bool> confirm(QQuickItem* caller,
                              std::shared_ptr<const subscription::ProxyNode> targetNode);
    bool busy() const { return busy_; }

private:
    static QCoro::Task<bool> run(std::shared_ptr<MacVpnConnectionWarning> self,
                                 QPointer<QQuickItem> caller,
                                 std::shared_ptr<const subscription::ProxyNode> targetNode);
    bool busy_ = false;
};

extern const providers::Provider<std::shared_ptr<MacVpnConnectionWarning>>
    macVpnConnectionWarningProvider;

// The warning dialog's object names and the type it is shown with.
inline constexpr char kMacVpnWarningDialogName[] = "mac.vpnWarning";
inline constexpr char kMacVpnWarningCancelName[] = "mac.vpnWarning.cancel";
inline constexpr char kMacVpnWarningContinueName[] = "mac.vpnWarning.continue";
inline constexpr char kConfirmationDialogType[] = "ConfirmationDialog";

}  // namespace zorv::vpn
