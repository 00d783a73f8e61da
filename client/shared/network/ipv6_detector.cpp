#include "client/shared/network/ipv6_detector.h"

#include <cstdint>
#include <utility>

namespace zorv::vpn {

namespace {

// fc00::/7. Judged on the address bytes rather than on the text, whose compressed form of an
// address such as 00fd::1 ("fd::1") would also begin with "fd".
bool isUniqueLocal(const net::IpAddress& address) {
    return (address.bytes()[0] & 0xfeU) == 0xfcU;
}

}  // namespace

Ipv6Detector::Ipv6Detector(std::shared_ptr<net::NetworkInterfaceSource> interfaces)
    : interfaces_(interfaces ? std::move(interfaces) : net::NetworkInterfaceSource::create()) {}

bool Ipv6Detector::hasGlobalIpv6() const {
    try {
        net::InterfaceFilter filter;
        filter.includeLoopback = false;
        filter.includeLinkLocal = false;
        filter.family = net::AddressFamily::ipv6;
        for (const auto& interface : interfaces_->list(filter)) {
            for (const auto& entry : interface.addresses) {
                const auto& address = entry.address;
                // The filter already drops these; a source that ignores it must not count them.
                if (!address.isV6() || address.isLoopback() || address.isLinkLocal()) continue;
                if (isUniqueLocal(address)) continue;
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

}  // namespace zorv::vpn
