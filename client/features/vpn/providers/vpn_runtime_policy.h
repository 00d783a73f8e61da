#pragma once

#include <chrono>
#include <optional>

#include "platform/async/clock.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// The session's timing policy, as far as the probes need it.
struct VpnRuntimePolicy {
    // Budget of the connectivity probe's HTTPS sequence and of the in-tunnel HTTPS
    // observation. The default is the short budget that stands in while no policy has been
    // delivered yet.
    async::Duration probeTimeout = std::chrono::seconds{4};

    // The policy the client loads.
    static VpnRuntimePolicy standard();
};

// The delivered policy; none while it is not available yet. This build delivers the standard
// policy at once.
extern const providers::Provider<std::optional<VpnRuntimePolicy>> vpnRuntimePolicyProvider;

// The policy in force: the delivered one, else the default (watches vpnRuntimePolicyProvider).
VpnRuntimePolicy watchRuntimePolicy(providers::Ref& ref);

}  // namespace zorv::vpn
