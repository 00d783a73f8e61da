// The tunnel state for the region detector, read through a short-lived bridge.

#include "client/features/vpn/bridge/geo_tunnel_state_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "client/shared/network/geo_detector.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "tests/support/fake_native_host.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using async::Completer;

// Hard limit of every coroutine a test drives; the manual clock makes the real work instant.
constexpr std::chrono::milliseconds kTestLimit{5000};

// One scripted native reply and the state it must map to. The name also becomes the suffix of the
// generated test name.
struct TunnelCase {
    const char* name;
    testing::FakeNativeHost::Reply reply;
    GeoTunnelState expected;
};

class GeoTunnelRead : public ::testing::TestWithParam<TunnelCase> {};

// The factory counts the bridges it makes, so the test also proves that one read builds one bridge
// and sends one native call, even when that call fails or is never answered.
TEST_P(GeoTunnelRead, MapsTheNativeStatus) {
    const auto& c = GetParam();
    auto clock = std::make_shared<async::ManualClock>();
    testing::FakeNativeHost host(*clock);
    host.on(kVpnBridgeChannel, "getStatus", c.reply);
    int bridges = 0;
    auto factory = [&]() {
        ++bridges;
        return std::make_unique<VpnBridgeImpl>(clock, host);
    };

    // The read starts before the clock moves, and the completer keeps its result. Advancing to the
    // timeout then either delivers a prompt reply or ends the wait with unknown, so a "connected"
    // reply delayed by 600ms is not reported as active.
    Completer<GeoTunnelState> state;
    async::forwardTo(readGeoTunnelState(clock, factory), state);
    clock->advance(kGeoTunnelStateTimeout);
    EXPECT_EQ(async::runTask(async::toTask(state.future()), kTestLimit), c.expected);
    EXPECT_EQ(bridges, 1);
    EXPECT_EQ(host.callsTo(kVpnBridgeChannel).size(), 1u);
    // Answers a call that is still waiting, as in the never case, then runs past the bridge's own
    // call limit. Work left over from the abandoned call thus runs while the clock and host still
    // exist.
    host.answerWaiting(testing::FakeNativeHost::Reply::value(nullptr));
    clock->advance(kPolledCallLimit);
}

using Reply = testing::FakeNativeHost::Reply;
channels::Value stateMap(const char* state) {
    return channels::Value{{"state", state}};
}

// A tunnel on its way up or down counts as active. Errors, missing handlers and maps with a
// non-text state such as 7 give unknown, not inactive.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeoTunnelRead,
    ::testing::Values(
        TunnelCase{"connected", Reply::value(stateMap("connected")), GeoTunnelState::active},
        TunnelCase{"connecting", Reply::value(stateMap("connecting")), GeoTunnelState::active},
        TunnelCase{"disconnecting", Reply::value(stateMap("disconnecting")),
                   GeoTunnelState::active},
        TunnelCase{"disconnected", Reply::value(stateMap("disconnected")),
                   GeoTunnelState::inactive},
        TunnelCase{"error", Reply::value(stateMap("error")), GeoTunnelState::inactive},
        TunnelCase{"platform_error", Reply::error("boom"), GeoTunnelState::unknown},
        TunnelCase{"not_implemented", Reply::notImplemented(), GeoTunnelState::unknown},
        TunnelCase{"rejected_map", Reply::value(channels::Value{{"state", 7}}),
                   GeoTunnelState::unknown},
        TunnelCase{"too_late", Reply::value(stateMap("connected")).after(600ms),
                   GeoTunnelState::unknown},
        TunnelCase{"never", Reply::never(), GeoTunnelState::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// With no bridge at all the read still completes normally: the factory's exception becomes unknown
// and does not reach the caller.
TEST(GeoTunnelReadFactory, ThrowingFactoryGivesUnknown) {
    auto clock = std::make_shared<async::ManualClock>();
    auto factory = []() -> std::unique_ptr<VpnBridgeImpl> { throw CodedError("no_messenger"); };
    EXPECT_EQ(async::runTask(readGeoTunnelState(clock, factory), kTestLimit),
              GeoTunnelState::unknown);
}

}  // namespace
}  // namespace zorv::vpn
