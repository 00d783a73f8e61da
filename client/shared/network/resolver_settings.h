#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::vpn {

// Standard ports of the public resolvers.
inline constexpr std::uint16_t kDefaultDohPort = 443;
inline constexpr std::uint16_t kDefaultDnsTcpPort = 53;

// Paths of the DNS-over-HTTPS JSON interfaces of the public resolvers.
inline constexpr std::string_view kDohResolvePath = "/resolve";
inline constexpr std::string_view kDohDnsQueryPath = "/dns-query";

// One public resolver address and the ports it is asked on. The address is an IP literal;
// the ports are the standard ones in production and local test servers' ports in tests.
struct ResolverAddress {
    std::string ip;
    std::uint16_t dohPort = kDefaultDohPort;
    std::uint16_t dnsTcpPort = kDefaultDnsTcpPort;
};

// The public resolvers the client talks to, named by party and address family, and the name
// that the region probe asks for. Values are fixed when the client is built; tests replace
// them to point at loopback servers.
struct ResolverSettings {
    ResolverAddress googleDnsIpv4First{"8.8.8.8"};
    ResolverAddress googleDnsIpv4Second{"8.8.4.4"};
    ResolverAddress cloudflareDnsIpv4First{"1.1.1.1"};
    ResolverAddress aliDnsIpv4First{"223.5.5.5"};
    ResolverAddress aliDnsIpv4Second{"223.6.6.6"};
    ResolverAddress dnsPodIpv4First{"119.29.29.29"};
    ResolverAddress dnsPodIpv4Second{"119.28.28.28"};
    ResolverAddress dnsPodIpv4Third{"182.254.116.116"};

    // A reserved example name: asking for it reveals nothing about the user.
    std::string geoProbeName = "example.com";

    // The values this client was built with.
    static const ResolverSettings& builtIn();
};

// "https://" + address (bracketed when IPv6) + (":" + port unless 443) + path, e.g.
// "https://223.5.5.5/resolve".
std::string dohUrl(const ResolverAddress& address, std::string_view path);

}  // namespace zorv::vpn
