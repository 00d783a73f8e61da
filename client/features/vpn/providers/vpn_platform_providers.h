#pragma once

#include "platform/providers/provider.h"

namespace zorv::vpn {

// Whether the platform identity is iOS. The identity is fixed when the app is built; this
// build has the macOS identity, so the answer is false and every feature that exists only
// under the iOS identity (the Control Center shortcut catalog, for one) stays inactive.
extern const providers::Provider<bool> vpnPlatformIsIOSProvider;

}  // namespace zorv::vpn
