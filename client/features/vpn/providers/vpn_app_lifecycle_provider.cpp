#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"

#include "client/app/app_lifecycle_provider.h"

namespace zorv::vpn {

const providers::StateProvider<sys::LifecycleState> vpnAppLifecycleProvider{
    "vpnAppLifecycle", [](providers::Ref& ref) {
        const auto lifecycle = ref.read(app::appLifecycleProvider);
        return lifecycle ? lifecycle->state() : sys::LifecycleState::Resumed;
    }};

}  // namespace zorv::vpn
