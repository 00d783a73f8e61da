/*
 * Maps connection kinds to fixed lower-case names and picks the sysfs-backed Connectivity, which
 * the caller owns alone.
 */
#include "platform/system/connectivity.h"

#include "platform/system/sysfs_connectivity.h"

namespace zorv::sys {

const char* connectionKindName(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Wifi:
            return "wifi";
        case ConnectionKind::Cellular:
            return "cellular";
        case ConnectionKind::Ethernet:
            return "ethernet";
        case ConnectionKind::Vpn:
            return "vpn";
        case ConnectionKind::Other:
            return "other";
        case ConnectionKind::None:
            return "none";
    }
    // A value outside the enum reads as "other", not "none", so it is not mistaken for having no
    // connection.
    return "other";
}

std::unique_ptr<Connectivity> createConnectivity() {
    return std::make_unique<SysfsConnectivity>();
}

}  // namespace zorv::sys
