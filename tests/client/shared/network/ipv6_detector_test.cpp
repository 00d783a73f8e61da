/*
 * Checks how the detector boils a list of network interfaces down to one yes or no about global
 * IPv6. Each table row builds its interfaces from plain address text and passes them through a
 * fake interface source, and the detector's answer is compared with the one in the row. A separate
 * test makes such a source fail and expects the plain answer false.
 */
#include <gtest/gtest.h>

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include "client/shared/network/ipv6_detector.h"
#include "tests/support/net_fakes.h"

namespace zorv::vpn {
namespace {

net::NetworkInterface interfaceWith(std::string name, std::vector<std::string> addresses,
                                    bool loopback = false) {
    net::NetworkInterface interface;
    interface.name = std::move(name);
    interface.up = interface.running = true;
    interface.loopback = loopback;
    for (const auto& text : addresses) {
        auto address = net::IpAddress::parse(text);
        EXPECT_TRUE(address.has_value()) << text;
        // A text that does not parse has already failed the expectation above, so it is left out
        // here instead of reading an empty optional.
        if (address) interface.addresses.push_back({*address, 64});
    }
    return interface;
}

struct Ipv6Case {
    const char* name;
    std::vector<net::NetworkInterface> interfaces;
    bool expected;
};

class Ipv6DetectorTable : public ::testing::TestWithParam<Ipv6Case> {};

TEST_P(Ipv6DetectorTable, FindsOnlyGlobalAddresses) {
    auto source = std::make_shared<testing::FakeInterfaceSource>(GetParam().interfaces);
    EXPECT_EQ(Ipv6Detector(source).hasGlobalIpv6(), GetParam().expected);
}

// The fc00::/7 range fixes only the top seven bits, so both fd00::1 and FC12::9 fall in it, in
// either letter case. Link-local addresses come with a zone suffix such as %2, and IPv4 addresses
// never count, not even a public one like 203.0.113.7.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6DetectorTable,
    ::testing::Values(
        Ipv6Case{"no_interfaces", {}, false},
        Ipv6Case{"unique_local_and_link_local",
                 {interfaceWith("eth0", {"192.168.1.2", "fd00::1", "fe80::1%2", "FC12::9"})},
                 false},
        Ipv6Case{"loopback_only", {interfaceWith("lo", {"127.0.0.1", "::1"}, true)}, false},
        Ipv6Case{"ipv4_only", {interfaceWith("eth0", {"10.0.0.2", "203.0.113.7"})}, false},
        Ipv6Case{"one_global", {interfaceWith("eth0", {"fd00::1", "2001:db8::5"})}, true},
        Ipv6Case{"global_on_second_interface",
                 {interfaceWith("eth0", {"fe80::2%3"}), interfaceWith("wlan0", {"2a00:1450::1"})},
                 true},
        // 00fd::1 prints as "fd::1" but is not in fc00::/7.
        Ipv6Case{"text_prefix_is_not_unique_local", {interfaceWith("eth0", {"fd::1"})}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ipv6Detector, ListingFailureGivesFalse) {
    auto source = std::make_shared<testing::FakeInterfaceSource>(
        std::vector{interfaceWith("eth0", {"2001:db8::5"})});
    // The source still holds 2001:db8::5, an address that gives true in the table, so a false here
    // can come only from the failed listing.
    source->failWith(EACCES);
    EXPECT_FALSE(Ipv6Detector(source).hasGlobalIpv6());
}

}  // namespace
}  // namespace zorv::vpn
