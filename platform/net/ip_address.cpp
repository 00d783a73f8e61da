/*
 * Converts IP addresses and ports between text, raw bytes and the socket API's structures. Both
 * families share one byte array in network order, of which IPv4 uses the first four bytes and
 * leaves the rest zero. The factories build on a default-constructed address, which is the
 * all-zero IPv4 one. Ports stay in host order here and are swapped only on the way to or from a
 * sockaddr.
 */
#include "platform/net/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace zorv::net {

namespace {
// Longest text inet_pton may see for an IPv6 literal, scope suffix excluded.
constexpr std::size_t kMaxLiteralChars = INET6_ADDRSTRLEN;
}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // The 11 extra characters leave room for '%' and the ten digits of the largest 32-bit scope,
    // 4294967295. The literal's own length is checked again below, before it is copied into `buf`.
    if (text.empty() || text.size() > kMaxLiteralChars + 11) return std::nullopt;
    char buf[kMaxLiteralChars + 1];
    // Without a colon the text can only be IPv4, so a '%' suffix there is left for inet_pton to
    // refuse.
    if (text.find(':') == std::string_view::npos) {
        if (text.size() > kMaxLiteralChars) return std::nullopt;
        // inet_pton needs a terminated string, which a string_view does not promise; `buf` has one
        // byte more than the longest literal for the NUL.
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
        in_addr v4{};
        if (inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
        IpAddress out;
        std::memcpy(out.bytes_.data(), &v4, 4);
        return out;
    }
    std::uint32_t scope = 0;
    std::string_view literal = text;
    if (auto pct = text.find('%'); pct != std::string_view::npos) {
        const std::string_view digits = text.substr(pct + 1);
        const char* end = digits.data() + digits.size();
        auto [ptr, ec] = std::from_chars(digits.data(), end, scope);
        // from_chars stops at the first non-digit, so comparing `ptr` with `end` refuses "%1x".
        // Only numeric scopes pass: an interface name such as "%eth0" fails, as does a number
        // above 32 bits.
        if (digits.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
        literal = text.substr(0, pct);
    }
    if (literal.size() > kMaxLiteralChars) return std::nullopt;
    std::memcpy(buf, literal.data(), literal.size());
    buf[literal.size()] = '\0';
    in6_addr v6{};
    if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6, 16);
    return IpAddress::v6(bytes, scope);
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress out;
    out.bytes_ = {a, b, c, d};
    return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scopeId) {
    IpAddress out;
    out.family_ = AddressFamily::ipv6;
    out.bytes_ = bytes;
    out.scopeId_ = scopeId;
    return out;
}

IpAddress IpAddress::loopback(AddressFamily family) {
    if (family == AddressFamily::ipv4) return v4(127, 0, 0, 1);
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return v6(bytes);
}

IpAddress IpAddress::any(AddressFamily family) {
    if (family == AddressFamily::ipv4) return IpAddress();
    return v6({});
}

bool IpAddress::isLoopback() const {
    if (isV4()) return bytes_[0] == 127;
    for (int i = 0; i < 15; ++i) {
        if (bytes_[i] != 0) return false;
    }
    return bytes_[15] == 1;
}

bool IpAddress::isLinkLocal() const {
    if (isV4()) return bytes_[0] == 169 && bytes_[1] == 254;
    // fe80::/10 fixes ten bits, so the mask keeps the top two of the second byte: fe80 to febf
    // match, fec0 does not.
    return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::isUnspecified() const {
    // Looping over the full array works for IPv4 too, since its unused bytes are zero.
    for (auto b : bytes_) {
        if (b != 0) return false;
    }
    return true;
}

std::string IpAddress::toString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (isV4()) {
        inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
        return buf;
    }
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    std::string out = buf;
    if (scopeId_ != 0) out += "%" + std::to_string(scopeId_);
    return out;
}

// Returns the length of the structure it filled, which calls such as bind and connect need beside
// the storage.
unsigned SocketAddress::toSockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (ip.isV4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, ip.bytes().data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_scope_id = ip.scopeId();
    std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
    return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in sin;
        // Copied out rather than read through a cast pointer, which avoids alignment trouble. The
        // caller's buffer must hold the full structure for its family.
        std::memcpy(&sin, address, sizeof sin);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&sin.sin_addr);
        return SocketAddress{IpAddress::v4(b[0], b[1], b[2], b[3]), ntohs(sin.sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, address, sizeof sin6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
        return SocketAddress{IpAddress::v6(bytes, sin6.sin6_scope_id), ntohs(sin6.sin6_port)};
    }
    return std::nullopt;
}

std::string SocketAddress::toString() const {
    if (ip.isV4()) return ip.toString() + ":" + std::to_string(port);
    // The brackets keep the port apart from the address's own colons, as in [::1]:443.
    return "[" + ip.toString() + "]:" + std::to_string(port);
}

}  // namespace zorv::net
