/*
 * Checks the interface filter on a fixed list, then the same filtering through a fake source, and
 * finally the real system listing. The fixed list allows exact comparison as text, while the
 * system test asserts only what is expected of a loopback interface and of any listing.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/network_interfaces.h"
#include "platform/net/socket_error.h"
#include "tests/support/net_fakes.h"

namespace zorv::net {
namespace {

// The text must be a valid literal, since the parse result is dereferenced without a check.
InterfaceAddress addr(const char* text, int prefix) {
    return {*IpAddress::parse(text), prefix};
}

std::vector<NetworkInterface> fixture() {
    NetworkInterface lo{"lo", 1, true, true, true, {addr("127.0.0.1", 8), addr("::1", 128)}};
    NetworkInterface eth{"eth0",
                         2,
                         true,
                         true,
                         false,
                         {addr("192.168.1.5", 24), addr("169.254.9.9", 16), addr("fe80::1%2", 64),
                          addr("2001:db8::5", 64), addr("fd00::7", 8)}};
    // An interface without addresses shows whether the filter drops empty entries or keeps them as
    // "wg0[]".
    NetworkInterface wg{"wg0", 3, false, false, false, {}};
    return {lo, eth, wg};
}

// Interface names with their remaining addresses, e.g. "eth0[192.168.1.5/24]".
std::vector<std::string> render(const std::vector<NetworkInterface>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) {
        std::string s = i.name + "[";
        for (std::size_t k = 0; k < i.addresses.size(); ++k) {
            if (k) s += " ";
            s += i.addresses[k].address.toString() + "/" +
                 std::to_string(i.addresses[k].prefixLength);
        }
        out.push_back(s + "]");
    }
    return out;
}

struct FilterCase {
    const char* name;
    InterfaceFilter filter;
    std::vector<std::string> expected;
};

TEST(InterfaceFilter, KeepsOnlyWhatTheFilterAsksFor) {
    const FilterCase cases[] = {
        {"everything",
         {},
         {"lo[127.0.0.1/8 ::1/128]",
          "eth0[192.168.1.5/24 169.254.9.9/16 fe80::1%2/64 2001:db8::5/64 fd00::7/8]", "wg0[]"}},
        {"ipv6 without loopback and link-local",
         {false, false, AddressFamily::ipv6, false},
         {"eth0[2001:db8::5/64 fd00::7/8]", "wg0[]"}},
        {"ipv4, empty interfaces dropped",
         {true, true, AddressFamily::ipv4, true},
         {"lo[127.0.0.1/8]", "eth0[192.168.1.5/24 169.254.9.9/16]"}},
        {"no link-local, any family, skip empty",
         {true, false, std::nullopt, true},
         {"lo[127.0.0.1/8 ::1/128]", "eth0[192.168.1.5/24 2001:db8::5/64 fd00::7/8]"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(applyInterfaceFilter(fixture(), c.filter)), c.expected) << c.name;
    }
}

TEST(InterfaceFilter, FakeSourceFiltersAndFailsLikeTheSystemOne) {
    testing::FakeInterfaceSource source(fixture());
    EXPECT_EQ(render(source.list({false, false, AddressFamily::ipv6, true})),
              std::vector<std::string>{"eth0[2001:db8::5/64 fd00::7/8]"});
    // From here on the fake reports this system error, which must reach the caller unchanged next
    // to the fixed code.
    source.failWith(EMFILE);
    try {
        source.list();
        // Reached only if list did not throw. FAIL also ends the test at once.
        FAIL() << "listing should fail";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.code(), "interface_list_failed");
        EXPECT_EQ(e.osError(), EMFILE);
    }
}

TEST(SystemInterfaces, ListsTheLoopbackInterfaceWithItsAddress) {
    auto source = NetworkInterfaceSource::create();
    const auto all = source->list();
    const auto lo = std::find_if(all.begin(), all.end(), [](const auto& i) { return i.loopback; });
    // Has to stop the test when nothing was found, because the end iterator must not be
    // dereferenced below.
    ASSERT_NE(lo, all.end());
    EXPECT_TRUE(lo->up);
    EXPECT_GT(lo->index, 0u);
    const auto v4 = std::find_if(lo->addresses.begin(), lo->addresses.end(), [](const auto& a) {
        return a.address == IpAddress::v4(127, 0, 0, 1);
    });
    ASSERT_NE(v4, lo->addresses.end());
    EXPECT_EQ(v4->prefixLength, 8);
    // Interfaces appear once each, however many addresses they have.
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Comparing each pair once catches a listing that makes one entry per address instead of
        // grouping them by interface.
        for (std::size_t k = i + 1; k < all.size(); ++k) EXPECT_NE(all[i].name, all[k].name);
    }

    // Loopback is excluded here, so neither a loopback interface nor a loopback address on another
    // interface may remain.
    for (const auto& i : source->list({false, true, std::nullopt, false})) {
        EXPECT_FALSE(i.loopback) << i.name;
        for (const auto& a : i.addresses) EXPECT_FALSE(a.address.isLoopback()) << i.name;
    }
}

}  // namespace
}  // namespace zorv::net
