#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/ip_address.h"

namespace zorv::net {

struct InterfaceAddress {
    IpAddress address;  // IPv6 link-local addresses carry the interface's scope id
    int prefixLength = 0;
};

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool running = false;
    bool loopback = false;
    std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6 only, in the system's order
};

// Which interfaces and addresses a listing keeps.
struct InterfaceFilter {
    bool includeLoopback = true;          // loopback interfaces and loopback addresses
    bool includeLinkLocal = true;         // 169.254.0.0/16 and fe80::/10 addresses
    std::optional<AddressFamily> family;  // only addresses of this family
    // Drop interfaces left without an address by the filters above.
    bool skipEmpty = false;
};

// The network interfaces of the device and their addresses.
class NetworkInterfaceSource {
public:
    virtual ~NetworkInterfaceSource() = default;

    // Synchronous. Interfaces in the system's order (by first appearance). Fails with
    // SocketError interface_list_failed (errno) when the system cannot list them.
    virtual std::vector<NetworkInterface> list(const InterfaceFilter& filter = {}) = 0;

    // The production source (getifaddrs).
    static std::shared_ptr<NetworkInterfaceSource> create();
};

// Applies `filter` to a listing; used by every source, fakes included.
std::vector<NetworkInterface> applyInterfaceFilter(std::vector<NetworkInterface> interfaces,
                                                   const InterfaceFilter& filter);

}  // namespace zorv::net
