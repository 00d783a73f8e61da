#pragma once

#include <chrono>

#include "platform/async/clock.h"
#include "platform/providers/future_provider.h"

namespace zorv::vpn {

// The session's timing policy. A constant record: the client never changes one, it only takes
// the loaded policy or, while none is loaded, this record's defaults.
//
// Only probeTimeout and healthFailureThreshold are read so far; the other fields are carried
// along unread, so the policy stays whole for the parts of the session that come to use them.
struct VpnRuntimePolicy {
    // Carried, unread.
    bool restrictedMode = false;
    // Budget of the connectivity probe's HTTPS sequence and of the in-tunnel HTTPS
    // observation. The default is the short budget that stands in while no policy is loaded.
    async::Duration probeTimeout = std::chrono::seconds{4};
    // Carried, unread.
    async::Duration statusTimeout = std::chrono::seconds{4};
    // The threshold of the session's health checks.
    int healthFailureThreshold = 1;
    // Carried, unread.
    async::Duration healthInterval = std::chrono::seconds{15};
    async::Duration disconnectTimeout = std::chrono::seconds{10};
    async::Duration connectedGrace = std::chrono::seconds{15};

    // The policy the client loads.
    static constexpr VpnRuntimePolicy standard() {
        VpnRuntimePolicy policy;
        policy.probeTimeout = std::chrono::seconds{8};
        policy.healthFailureThreshold = 3;
        return policy;
    }

    friend bool operator==(const VpnRuntimePolicy&, const VpnRuntimePolicy&) = default;
};

// The loaded policy: loading until it is there. This build loads the standard policy at once.
extern const providers::FutureProvider<VpnRuntimePolicy> vpnRuntimePolicyProvider;

// The policy in force: the loaded one, else the record's defaults while it is loading or
// failed (watches vpnRuntimePolicyProvider, so a build that calls it follows the load).
VpnRuntimePolicy watchRuntimePolicy(providers::Ref& ref);

}  // namespace zorv::vpn
