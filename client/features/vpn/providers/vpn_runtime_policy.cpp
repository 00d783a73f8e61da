/*
 * Loads the standard policy and copies it out to watchers, who get an 8 s probe timeout and a
 * threshold of 3 once loaded, 4 s and 1 before.
 */
#include "client/features/vpn/providers/vpn_runtime_policy.h"

#include "platform/providers/provider_container.h"

namespace zorv::vpn {

const providers::FutureProvider<VpnRuntimePolicy> vpnRuntimePolicyProvider{
    "vpnRuntimePolicy", [](providers::Ref) -> QCoro::Task<VpnRuntimePolicy> {
        co_return VpnRuntimePolicy::standard();
    }};

VpnRuntimePolicy watchRuntimePolicy(providers::Ref& ref) {
    const auto loaded = ref.watch(vpnRuntimePolicyProvider);
    if (const VpnRuntimePolicy* policy = loaded.valueOrNull()) return *policy;
    return VpnRuntimePolicy{};
}

}  // namespace zorv::vpn
