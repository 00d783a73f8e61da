#pragma once

#include "platform/providers/provider.h"

namespace zorv::vpn {

// The platform identity, fixed when the app is built. This build has the macOS identity: the
// macOS provider answers true, the iOS and Android ones false (the Windows one lives beside the
// bridge, vpnPlatformIsWindowsProvider), and nothing overrides them in the app. Every feature
// that exists only under another identity (the Control Center shortcut catalog, the Android
// cold-start recovery) therefore stays inactive.
extern const providers::Provider<bool> vpnPlatformIsIOSProvider;
extern const providers::Provider<bool> vpnPlatformIsMacOSProvider;
extern const providers::Provider<bool> vpnPlatformIsAndroidProvider;

}  // namespace zorv::vpn
