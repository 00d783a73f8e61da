#include "client/features/vpn/providers/vpn_runtime_policy.h"

namespace zorv::vpn {

VpnRuntimePolicy VpnRuntimePolicy::standard() {
    VpnRuntimePolicy policy;
    policy.probeTimeout = std::chrono::seconds{8};
    return policy;
}

const providers::Provider<std::optional<VpnRuntimePolicy>> vpnRuntimePolicyProvider{
    "vpnRuntimePolicy",
    [](providers::Ref&) { return std::optional<VpnRuntimePolicy>(VpnRuntimePolicy::standard()); }};

VpnRuntimePolicy watchRuntimePolicy(providers::Ref& ref) {
    return ref.watch(vpnRuntimePolicyProvider).value_or(VpnRuntimePolicy{});
}

}  // namespace zorv::vpn
