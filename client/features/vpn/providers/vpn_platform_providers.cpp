/*
 * Binds each platform flag to a constant closure that ignores its Ref, so the answers depend on no
 * other provider and only the macOS one is true.
 */
#include "client/features/vpn/providers/vpn_platform_providers.h"

namespace zorv::vpn {

const providers::Provider<bool> vpnPlatformIsIOSProvider{"vpnPlatformIsIOS",
                                                         [](providers::Ref&) { return false; }};
const providers::Provider<bool> vpnPlatformIsMacOSProvider{"vpnPlatformIsMacOS",
                                                           [](providers::Ref&) { return true; }};
const providers::Provider<bool> vpnPlatformIsAndroidProvider{
    "vpnPlatformIsAndroid", [](providers::Ref&) { return false; }};

}  // namespace zorv::vpn
