/*
 * Lists interfaces by walking the linked list from getifaddrs, which has an entry per address
 * rather than per interface. Entries with the same name are merged into one record, in order of
 * first appearance, and netmasks become prefix lengths. The finished listing then goes through
 * applyInterfaceFilter, which is separate from the system call so that other sources can share it.
 */
#include "platform/net/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/net/socket_error.h"

namespace zorv::net {

namespace {

// Bounds of a listing: interfaces kept and addresses kept per interface.
constexpr std::size_t kMaxInterfaces = 256;
constexpr std::size_t kMaxAddressesPerInterface = 64;

int prefixFromMask(const sockaddr* mask, AddressFamily family) {
    if (!mask) return 0;
    int bits = 0;
    if (family == AddressFamily::ipv4 && mask->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, mask, sizeof sin);
        bits = std::popcount(static_cast<std::uint32_t>(sin.sin_addr.s_addr));
    } else if (family == AddressFamily::ipv6 && mask->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, mask, sizeof sin6);
        for (unsigned char byte : sin6.sin6_addr.s6_addr) bits += std::popcount(byte);
    }
    return bits;
}

class GetifaddrsSource final : public NetworkInterfaceSource {
public:
    std::vector<NetworkInterface> list(const InterfaceFilter& filter) override {
        ifaddrs* head = nullptr;
        if (::getifaddrs(&head) != 0) throw SocketError("interface_list_failed", errno);
        std::vector<NetworkInterface> out;
        for (ifaddrs* it = head; it; it = it->ifa_next) {
            if (!it->ifa_name) continue;
            auto found = std::find_if(out.begin(), out.end(), [&](const NetworkInterface& i) {
                return i.name == it->ifa_name;
            });
            if (found == out.end()) {
                // Once the limit is reached new names are skipped, but the walk goes on, so
                // interfaces already kept still gain their later addresses.
                if (out.size() >= kMaxInterfaces) continue;
                NetworkInterface added;
                added.name = it->ifa_name;
                added.index = ::if_nametoindex(it->ifa_name);
                added.up = (it->ifa_flags & IFF_UP) != 0;
                added.running = (it->ifa_flags & IFF_RUNNING) != 0;
                added.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
                out.push_back(std::move(added));
                found = out.end() - 1;
            }
            // The record was added before its address is read, so an interface without an IP
            // address is listed too, with an empty address list.
            const auto address = SocketAddress::fromSockaddr(it->ifa_addr);
            if (!address || found->addresses.size() >= kMaxAddressesPerInterface) continue;
            found->addresses.push_back(InterfaceAddress{
                address->ip, prefixFromMask(it->ifa_netmask, address->ip.family())});
        }
        ::freeifaddrs(head);
        return applyInterfaceFilter(std::move(out), filter);
    }
};

}  // namespace

std::vector<NetworkInterface> applyInterfaceFilter(std::vector<NetworkInterface> interfaces,
                                                   const InterfaceFilter& filter) {
    std::vector<NetworkInterface> out;
    for (auto& interface : interfaces) {
        // A loopback interface goes as a whole, whatever addresses it has; the check below also
        // removes loopback addresses from other interfaces.
        if (!filter.includeLoopback && interface.loopback) continue;
        std::erase_if(interface.addresses, [&](const InterfaceAddress& a) {
            if (filter.family && a.address.family() != *filter.family) return true;
            if (!filter.includeLoopback && a.address.isLoopback()) return true;
            if (!filter.includeLinkLocal && a.address.isLinkLocal()) return true;
            return false;
        });
        // Must follow the erasing above: an interface whose only address was fe80::1 counts as
        // empty when link-local addresses are excluded.
        if (filter.skipEmpty && interface.addresses.empty()) continue;
        out.push_back(std::move(interface));
    }
    return out;
}

std::shared_ptr<NetworkInterfaceSource> NetworkInterfaceSource::create() {
    return std::make_shared<GetifaddrsSource>();
}

}  // namespace zorv::net
