#pragma once

#include <memory>

#include "client/features/vpn/bridge/vpn_bridge.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// Whether the platform identity is Windows: false in this (macOS identity) build.
extern const providers::Provider<bool> vpnPlatformIsWindowsProvider;

// The bridge every caller holds: a VpnBridgeImpl on the default messenger and the system
// clock, disposed with the provider. Tests override it with a bridge of their own.
extern const providers::Provider<std::shared_ptr<VpnBridge>> vpnBridgeProvider;

}  // namespace zorv::vpn
