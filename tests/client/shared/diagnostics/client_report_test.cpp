// The device summary: key order, the network word, and which facts are read again.

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/shared/diagnostics/client_report.h"
#include "tests/support/system_fake_connectivity.h"
#include "tests/support/system_fake_device_info.h"

namespace zorv::diagnostics {
namespace {

using sys::ConnectionKind;
using Json = nlohmann::ordered_json;

// ordered_json iterates in insertion order, so comparing the returned vector checks which keys are
// present and also their sequence.
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    return keys;
}

// Makes the network read fail with an exception instead of an empty list. An empty list is a valid
// answer and yields "none", so it cannot stand for a failed read.
class ThrowingConnectivity final : public sys::Connectivity {
public:
    std::vector<ConnectionKind> currentKinds() const override {
        throw std::runtime_error("interface list unreadable");
    }
};

// The report is declared last because members are initialised in declaration order and it takes
// both fakes. Tests keep the shared pointers so they can change what a fake answers after the
// report exists.
struct Fixture {
    std::shared_ptr<testing::FakeDeviceInfo> device = std::make_shared<testing::FakeDeviceInfo>();
    std::shared_ptr<testing::FakeConnectivity> connectivity =
        std::make_shared<testing::FakeConnectivity>();
    ClientReport report{device, connectivity};
};

TEST(ClientReport, HoldsEveryFactInOrderUnderTheBuildIdentity) {
    Fixture f;
    const Json info = f.report.deviceInfo();
    // Comparing the dumped text pins the key order as well as the values, which comparing single
    // keys would not.
    EXPECT_EQ(info.dump(),
              R"({"os":"macos","osVersion":"12","platform":"macos-universal","appVersion":"1.0.0",)"
              R"("build":"1","deviceModel":"Test Model","network":"wifi"})");
}

struct NetworkCase {
    const char* name;
    std::vector<ConnectionKind> kinds;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NetworkCase. It makes a failing case print its name.
void PrintTo(const NetworkCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientReportNetwork : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(ClientReportNetwork, TakesTheFirstKindThatApplies) {
    Fixture f;
    f.connectivity->kinds = GetParam().kinds;
    EXPECT_EQ(f.report.deviceInfo()["network"], GetParam().expected);
}

// An empty list and a lone None both give "none", while a pair yields one word: Wifi with Vpn
// gives "wifi". The case names become part of the test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ClientReportNetwork,
    ::testing::Values(
        NetworkCase{"NoLinkAtAll", {}, "none"},
        NetworkCase{"NoneKind", {ConnectionKind::None}, "none"},
        NetworkCase{"WifiCarryingVpn", {ConnectionKind::Wifi, ConnectionKind::Vpn}, "wifi"},
        NetworkCase{"CellularBeforeEthernet",
                    {ConnectionKind::Cellular, ConnectionKind::Ethernet},
                    "cellular"},
        NetworkCase{
            "EthernetBeforeVpn", {ConnectionKind::Ethernet, ConnectionKind::Vpn}, "ethernet"},
        NetworkCase{"VpnAlone", {ConnectionKind::Vpn, ConnectionKind::Other}, "vpn"},
        NetworkCase{"OtherOnly", {ConnectionKind::Other}, "other"}),
    [](const auto& info) { return std::string(info.param.name); });

// The fakes change between two calls on one report, so the second result shows which facts were
// kept. The counters confirm it: two network reads, one read each of version and model.
TEST(ClientReport, ReadsTheNetworkEveryTimeAndFixedFactsOnce) {
    Fixture f;
    EXPECT_EQ(f.report.deviceInfo()["network"], "wifi");
    f.connectivity->kinds = {ConnectionKind::None};
    f.device->app = sys::AppVersion{QStringLiteral("9.9.9"), QStringLiteral("99")};
    f.device->model = QStringLiteral("Other Model");

    const Json second = f.report.deviceInfo();
    EXPECT_EQ(second["network"], "none") << "the network kind must not go stale";
    EXPECT_EQ(second["appVersion"], "1.0.0");
    EXPECT_EQ(second["deviceModel"], "Test Model");
    EXPECT_EQ(f.device->appVersionCalls, 1);
    EXPECT_EQ(f.device->deviceModelCalls, 1);
    EXPECT_EQ(f.connectivity->calls, 2);
}

TEST(ClientReport, LeavesFailedFactsOutAndReadsThemAgainLater) {
    Fixture f;
    f.device->app.reset();
    f.device->model.reset();
    ClientReport report{f.device, std::make_shared<ThrowingConnectivity>()};

    const Json first = report.deviceInfo();
    // The missing version drops both "appVersion" and "build", and the throwing network read drops
    // just its own key instead of failing the whole summary.
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"os", "osVersion", "platform"}));

    f.device->app = sys::AppVersion{QStringLiteral("2.0.0"), QStringLiteral("7")};
    f.device->model = QStringLiteral("Mac14,2");
    const Json second = report.deviceInfo();
    // Facts that arrive late still take their usual place in the order. "network" stays absent
    // because this report's connectivity keeps throwing.
    EXPECT_EQ(keysOf(second), (std::vector<std::string>{"os", "osVersion", "platform", "appVersion",
                                                        "build", "deviceModel"}));
    EXPECT_EQ(second["build"], "7");
    EXPECT_EQ(second["deviceModel"], "Mac14,2");

    report.deviceInfo();
    // The first call got no answer, the second got one and the third reused it, so the count stays
    // at 2 after three calls.
    EXPECT_EQ(f.device->appVersionCalls, 2) << "a fact read once is kept";
    EXPECT_EQ(f.device->deviceModelCalls, 2);
}

// An empty string is an answer, unlike the reset optional in the test above. It is kept, so the
// second call omits the key without another device read.
TEST(ClientReport, AnEmptyModelIsLeftOutWithoutAskingAgain) {
    Fixture f;
    f.device->model = QString();
    EXPECT_FALSE(f.report.deviceInfo().contains("deviceModel"));
    EXPECT_FALSE(f.report.deviceInfo().contains("deviceModel"));
    EXPECT_EQ(f.device->deviceModelCalls, 1);
}

}  // namespace
}  // namespace zorv::diagnostics
