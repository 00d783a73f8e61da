#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/shortcuts/zorv_shortcut_bridge.h"
#include "client/features/subscription/models/proxy_node.h"
#include "platform/providers/notifier_provider.h"

namespace zorv::vpn {

// The state of the Control Center shortcut feature as this build knows it. The native catalog
// of shortcuts does not exist on this platform, so the state is always the unsupported one.
struct ZorvShortcutState {
    // The native shortcut catalog exists on this device.
    bool supported = false;
    // Slot number -> slot, in slot order (empty while unsupported).
    std::map<std::int64_t, ZorvShortcutSlot> slotsByNumber;

    bool operator==(const ZorvShortcutState&) const = default;
};

// The node that the shortcut controls last connected through, to be selected again in the app.
struct ZorvShortcutRecentNodeRestore {
    QString nodeKey;
    subscription::ProxyNodePtr node;
};

// What a reconcile of the shortcut catalog with a fresh node list hands back; empty when there
// is nothing to restore.
struct ZorvShortcutFreshRestoreResult {
    std::optional<ZorvShortcutRecentNodeRestore> restore;

    bool isEmpty() const { return !restore.has_value(); }
};

// The shortcut state holder. While the feature is unsupported (always, on this platform) the
// state is the unsupported one and a reconcile gives the empty result at once, touching
// neither the catalog nor the preferences.
class ZorvShortcutNotifier : public providers::AsyncNotifier<ZorvShortcutState> {
public:
    using CurrencyTest = std::function<bool()>;

    // Reconciles the shortcut catalog with `nodes`, the catalog's fresh list. Both tests are
    // evaluated after every wait; when either fails the result is empty. Never fails.
    virtual QCoro::Task<ZorvShortcutFreshRestoreResult> reconcileFresh(
        subscription::NodeList nodes, CurrencyTest freshSourceIsCurrent,
        CurrencyTest stageIsCurrent);

protected:
    QCoro::Task<ZorvShortcutState> build(providers::Ref ref) override;
};

extern const providers::AsyncNotifierProvider<ZorvShortcutNotifier> zorvShortcutProvider;

}  // namespace zorv::vpn
