/*
 * Supplies the shared default resolver settings and assembles DNS-over-HTTPS URLs from an address
 * and a path.
 */
#include "client/shared/network/resolver_settings.h"

namespace zorv::vpn {

const ResolverSettings& ResolverSettings::builtIn() {
    static const ResolverSettings settings;
    return settings;
}

std::string dohUrl(const ResolverAddress& address, std::string_view path) {
    std::string url = "https://";
    // Only IPv6 literals contain a colon; brackets keep theirs apart from the port separator, so
    // ::1 becomes [::1].
    if (address.ip.find(':') != std::string::npos) {
        url += "[" + address.ip + "]";
    } else {
        url += address.ip;
    }
    if (address.dohPort != kDefaultDohPort) url += ":" + std::to_string(address.dohPort);
    url += path;
    return url;
}

}  // namespace zorv::vpn
