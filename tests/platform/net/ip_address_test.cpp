/*
 * Checks that address literals are parsed strictly and printed in one canonical form, and that an
 * address with a port survives conversion to the system's socket structures and back. Both
 * directions are compared by equality of the address objects as well as by text.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net/ip_address.h"

namespace zorv::net {
namespace {

// The defaults let a rejected literal be written with just its text and false.
struct ParseCase {
    const char* text;
    bool valid;
    AddressFamily family = AddressFamily::ipv4;
    const char* canonical = "";
    bool loopback = false;
    bool linkLocal = false;
    std::uint32_t scope = 0;
};

class IpAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IpAddressParse, ReadsLiteralsAndRejectsEverythingElse) {
    const auto& c = GetParam();
    const auto parsed = IpAddress::parse(c.text);
    // This must be an ASSERT: the lines below dereference the result, which would be undefined for
    // an empty optional.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid) return;
    EXPECT_EQ(parsed->family(), c.family);
    EXPECT_EQ(parsed->toString(), c.canonical);
    EXPECT_EQ(parsed->isLoopback(), c.loopback);
    EXPECT_EQ(parsed->isLinkLocal(), c.linkLocal);
    EXPECT_EQ(parsed->scopeId(), c.scope);
    // The text form reads back to the same address.
    EXPECT_EQ(IpAddress::parse(parsed->toString()), parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IpAddressParse,
    ::testing::Values(
        ParseCase{"127.0.0.1", true, AddressFamily::ipv4, "127.0.0.1", true},
        ParseCase{"127.255.0.9", true, AddressFamily::ipv4, "127.255.0.9", true},
        ParseCase{"169.254.10.1", true, AddressFamily::ipv4, "169.254.10.1", false, true},
        ParseCase{"8.8.8.8", true, AddressFamily::ipv4, "8.8.8.8"},
        ParseCase{"::1", true, AddressFamily::ipv6, "::1", true},
        ParseCase{"0:0:0:0:0:0:0:1", true, AddressFamily::ipv6, "::1", true},
        ParseCase{"FE80::A%7", true, AddressFamily::ipv6, "fe80::a%7", false, true, 7},
        ParseCase{"febf::1", true, AddressFamily::ipv6, "febf::1", false, true},
        ParseCase{"fec0::1", true, AddressFamily::ipv6, "fec0::1"},
        ParseCase{"2001:db8::5", true, AddressFamily::ipv6, "2001:db8::5"},
        ParseCase{"::ffff:127.0.0.1", true, AddressFamily::ipv6, "::ffff:127.0.0.1"},
        ParseCase{"", false}, ParseCase{"1.2.3", false}, ParseCase{"256.1.1.1", false},
        ParseCase{" 1.2.3.4", false}, ParseCase{"1.2.3.4:80", false}, ParseCase{"[::1]", false},
        ParseCase{"::1%", false}, ParseCase{"::1%eth0", false},
        ParseCase{"fe80::1%99999999999", false}, ParseCase{"localhost", false},
        ParseCase{"1111:2222:3333:4444:5555:6666:7777:8888:9999", false},
        ParseCase{"11111111111111111111111111111111111111111111111111111111111111111", false}));

TEST(SocketAddress, RoundTripsThroughTheSystemForm) {
    const SocketAddress cases[] = {
        {*IpAddress::parse("127.0.0.1"), 53},
        {*IpAddress::parse("10.1.2.3"), 65535},
        {*IpAddress::parse("::1"), 443},
        {*IpAddress::parse("fe80::1%3"), 8080},
    };
    for (const auto& address : cases) {
        // sockaddr_storage is large enough for either family, and the returned length tells which
        // structure was filled in.
        sockaddr_storage storage{};
        const unsigned length = address.toSockaddr(storage);
        EXPECT_EQ(length, address.ip.isV4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        const auto back = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, address) << address.toString();
    }
    EXPECT_EQ((SocketAddress{*IpAddress::parse("127.0.0.1"), 53}.toString()), "127.0.0.1:53");
    // The brackets keep the port's colon apart from those of the address.
    EXPECT_EQ((SocketAddress{*IpAddress::parse("::1"), 443}.toString()), "[::1]:443");
    // A family that is neither IPv4 nor IPv6 must give an empty result.
    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_FALSE(SocketAddress::fromSockaddr(&other).has_value());
}

}  // namespace
}  // namespace zorv::net
