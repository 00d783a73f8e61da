/*
 * Seeds the state with one read of the core lifecycle object, falling back to Resumed when that
 * object is null.
 */
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"

#include "client/core/app_lifecycle_provider.h"

namespace zorv::vpn {

const providers::StateProvider<sys::LifecycleState> vpnAppLifecycleProvider{
    "vpnAppLifecycle", [](providers::Ref& ref) {
        const auto lifecycle = ref.read(core::appLifecycleProvider);
        return lifecycle ? lifecycle->state() : sys::LifecycleState::Resumed;
    }};

}  // namespace zorv::vpn
