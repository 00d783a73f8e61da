// The runtime policy: the record's defaults, the loaded policy, and the policy in force.
#include <gtest/gtest.h>

#include <chrono>

#include "client/features/vpn/providers/vpn_runtime_policy.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;

// The expected values of one policy, compared field by field so that a failure names the field.
// The tests fill it by position, and five of its seven members are durations, so two swapped
// values still compile.
struct Fields {
    bool restrictedMode;
    async::Duration probeTimeout;
    async::Duration statusTimeout;
    int healthFailureThreshold;
    async::Duration healthInterval;
    async::Duration disconnectTimeout;
    async::Duration connectedGrace;
};

void expectFields(const VpnRuntimePolicy& policy, const Fields& expected) {
    EXPECT_EQ(policy.restrictedMode, expected.restrictedMode);
    EXPECT_EQ(policy.probeTimeout, expected.probeTimeout);
    EXPECT_EQ(policy.statusTimeout, expected.statusTimeout);
    EXPECT_EQ(policy.healthFailureThreshold, expected.healthFailureThreshold);
    EXPECT_EQ(policy.healthInterval, expected.healthInterval);
    EXPECT_EQ(policy.disconnectTimeout, expected.disconnectTimeout);
    EXPECT_EQ(policy.connectedGrace, expected.connectedGrace);
}

TEST(VpnRuntimePolicy, DefaultsAndTheLoadedPolicy) {
    {
        SCOPED_TRACE("record defaults");
        expectFields(VpnRuntimePolicy{}, {false, 4s, 4s, 1, 15s, 10s, 15s});
    }
    {
        SCOPED_TRACE("loaded");
        providers::ProviderContainer container;
        // The loaded policy differs from the record's defaults in two values: the probe timeout is
        // 8 s instead of 4 s, and the failure threshold is 3 instead of 1. The 10 s given to
        // runTask limit the load and are no policy field.
        expectFields(async::runTask(container.future(vpnRuntimePolicyProvider), 10s),
                     {false, 8s, 4s, 3, 15s, 10s, 15s});
    }
}

}  // namespace
}  // namespace zorv::vpn
