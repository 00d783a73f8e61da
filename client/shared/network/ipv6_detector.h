#pragma once

#include <memory>

#include "platform/net/network_interfaces.h"

namespace zorv::vpn {

// Tells whether the machine has a global IPv6 address, for the sign-in endpoint choice and the
// IPv6 setting's default.
class Ipv6Detector {
public:
    // `interfaces` lists the network interfaces (the system's when null).
    explicit Ipv6Detector(std::shared_ptr<net::NetworkInterfaceSource> interfaces = nullptr);

    // Synchronous; never throws. True at the first IPv6 address that is neither loopback,
    // link-local (fe80::/10) nor unique-local (fc00::/7); false when there is none or the
    // interfaces cannot be listed.
    bool hasGlobalIpv6() const;

private:
    std::shared_ptr<net::NetworkInterfaceSource> interfaces_;
};

}  // namespace zorv::vpn
