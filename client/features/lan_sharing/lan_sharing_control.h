#pragma once

#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/providers/provider.h"

namespace zorv::lan {

// What account changes need of LAN sharing: revoke every shared session. The LAN-sharing
// controller (AllowLanNotifier) implements it.
class LanSharingControl {
public:
    virtual ~LanSharingControl() = default;

    // Whether the sharing controller has been created (a revoke never creates it).
    virtual bool exists() const = 0;
    // Clears the sharing session and revokes every session registered with the native side:
    // true when all were revoked or none was active, false when a native revoke failed or the
    // controller is gone. `reason` becomes the state's error code ("sessionRevoked" by default).
    virtual QCoro::Task<bool> revoke(QString reason = QStringLiteral("sessionRevoked")) = 0;
};

// No sharing controller exists, so there is nothing to revoke.
std::shared_ptr<LanSharingControl> inactiveLanSharingControl();

// The container's place for its sharing controller: the controller attaches itself when it is
// built, so account cleanup reaches it without ever creating it.
class LanSharingControlSlot final : public LanSharingControl {
public:
    void attach(std::weak_ptr<LanSharingControl> controller) { controller_ = std::move(controller); }
    bool exists() const override { return !controller_.expired(); }
    QCoro::Task<bool> revoke(QString reason = QStringLiteral("sessionRevoked")) override;

private:
    std::weak_ptr<LanSharingControl> controller_;
};

// Whether the platform offers LAN sharing (true for this macOS build).
extern const providers::Provider<bool> lanSharingPlatformProvider;
// Whether the platform can reattach to a LAN host held in native code (false on this build).
extern const providers::Provider<bool> lanHostRecoveryPlatformProvider;
// The container's slot (one per container).
extern const providers::Provider<std::shared_ptr<LanSharingControlSlot>>
    lanSharingControlSlotProvider;
// The sharing control every caller reads: the slot, filled once the controller exists.
extern const providers::Provider<std::shared_ptr<LanSharingControl>> lanSharingControlProvider;

}  // namespace zorv::lan
