#pragma once

#include "platform/providers/state_provider.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::vpn {

// The application's lifecycle state as the root view publishes it, for the session controller
// and the LAN-sharing session. Starts as the state the platform reports (resumed when there is
// no lifecycle to ask); the root view sets every reported state, repeated ones included.
extern const providers::StateProvider<sys::LifecycleState> vpnAppLifecycleProvider;

}  // namespace zorv::vpn
