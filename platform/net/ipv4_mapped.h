#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/net/ip_address.h"

namespace zorv::net {

// True for an IPv4-mapped IPv6 address (::ffff:a.b.c.d): ten zero bytes, two 0xff bytes, then
// the IPv4 address. A scope id makes it something else.
inline bool isIpv4Mapped(const IpAddress& address) {
    const auto& b = address.bytes();
    return address.isV6() && address.scopeId() == 0 &&
           std::all_of(b.begin(), b.begin() + 10, [](auto byte) { return byte == 0; }) &&
           b[10] == 0xff && b[11] == 0xff;
}

// The IPv4 address an IPv4-mapped IPv6 address stands for; any other address as it is. A host
// that reports an IPv4 interface address in its mapped form still means the IPv4 address: the
// listener binds it, the status names it, and records compare it, all in dotted form.
inline IpAddress withoutIpv4Mapping(const IpAddress& address) {
    if (!isIpv4Mapped(address)) return address;
    const auto& b = address.bytes();
    return IpAddress::v4(b[12], b[13], b[14], b[15]);
}

// `text` in dotted IPv4 form when it is an IPv4-mapped IPv6 literal ("::ffff:10.0.0.1",
// "::FFFF:a00:1"); any other text unchanged.
inline std::string withoutIpv4Mapping(std::string_view text) {
    const auto parsed = IpAddress::parse(text);
    if (!parsed || !isIpv4Mapped(*parsed)) return std::string(text);
    return withoutIpv4Mapping(*parsed).toString();
}

}  // namespace zorv::net
