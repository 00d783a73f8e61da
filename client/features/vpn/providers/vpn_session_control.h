#pragma once

#include <QString>
#include <memory>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// What the account, catalog and mode code needs of the VPN session controller: end the running
// session and read the status it last published. The session controller (VpnNotifier)
// implements it and is the provider's value; tests put a control of their own in its place.
class VpnSessionControl {
public:
    virtual ~VpnSessionControl() = default;

    // Ends the running session; never fails towards the caller. `cause` is the stop cause the
    // controller records ("explicit_stop" unless the caller names another).
    virtual QCoro::Task<void> disconnect(QString cause = QStringLiteral("explicit_stop")) = 0;
    // The status the controller last published; null while it is still loading.
    virtual VpnStatusPtr currentStatus() const = 0;
};

// A control with no session behind it: disconnect ends at once and the status is a disconnected
// one (for neighbours' tests that need no session).
std::shared_ptr<VpnSessionControl> inactiveVpnSessionControl();

// The session control every caller reads: the session controller of the container.
extern const providers::Provider<std::shared_ptr<VpnSessionControl>> vpnSessionControlProvider;

}  // namespace zorv::vpn
