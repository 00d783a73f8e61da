#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace zorv::net {

enum class AddressFamily { ipv4, ipv6 };

// An IPv4 or IPv6 address (a value). IPv6 addresses may carry a scope id (the interface index
// of a link-local address); it takes part in comparisons.
class IpAddress {
public:
    // 0.0.0.0
    IpAddress() = default;

    // Parses a dotted-quad IPv4 literal or an IPv6 literal (no brackets); an IPv6 literal may
    // end in "%<number>" for its scope id. Anything else gives nothing.
    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scopeId = 0);
    static IpAddress loopback(AddressFamily family);
    static IpAddress any(AddressFamily family);

    AddressFamily family() const { return family_; }
    bool isV4() const { return family_ == AddressFamily::ipv4; }
    bool isV6() const { return family_ == AddressFamily::ipv6; }
    // Network-order bytes: 4 for IPv4 (the rest zero), 16 for IPv6.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::uint32_t scopeId() const { return scopeId_; }

    bool isLoopback() const;   // 127.0.0.0/8, ::1
    bool isLinkLocal() const;  // 169.254.0.0/16, fe80::/10
    bool isUnspecified() const;

    // The standard text form ("127.0.0.1", "::1", "fe80::1%2"), lower case, compressed.
    std::string toString() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    AddressFamily family_ = AddressFamily::ipv4;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint32_t scopeId_ = 0;
};

// An address and a port.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    // Fills `out` and returns the length to pass to connect/sendto.
    unsigned toSockaddr(sockaddr_storage& out) const;
    // Reads an AF_INET or AF_INET6 socket address; other families give nothing.
    static std::optional<SocketAddress> fromSockaddr(const sockaddr* address);

    // "127.0.0.1:53", "[::1]:443".
    std::string toString() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace zorv::net
