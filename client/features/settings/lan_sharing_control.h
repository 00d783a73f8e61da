#pragma once

#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/providers/provider.h"

namespace zorv::lan {

// What account changes need of LAN sharing: revoke every shared session. The LAN-sharing
// state holder implements it; until it exists, the inactive control stands in.
class LanSharingControl {
public:
    virtual ~LanSharingControl() = default;

    // Whether the sharing state holder has been created (a revoke never creates it).
    virtual bool exists() const = 0;
    // Clears the sharing session and revokes every session registered with the native side:
    // true when all were revoked or none was active, false when a native revoke failed or the
    // holder is gone. `reason` becomes the state's error text ("sessionRevoked" by default).
    virtual QCoro::Task<bool> revoke(QString reason = QStringLiteral("sessionRevoked")) = 0;
};

// No sharing holder exists, so there is nothing to revoke.
std::shared_ptr<LanSharingControl> inactiveLanSharingControl();

// Whether the platform offers LAN sharing (true for this macOS build).
extern const providers::Provider<bool> lanSharingPlatformProvider;
// The sharing control every caller reads; start-up overrides it with the sharing state holder.
extern const providers::Provider<std::shared_ptr<LanSharingControl>> lanSharingControlProvider;

}  // namespace zorv::lan
