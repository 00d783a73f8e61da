#pragma once

#include "platform/system/connectivity.h"

namespace zorv::sys {

// Connection kinds from the network interfaces in sysfs (/sys/class/net). An interface counts
// when it is up: operstate "up", or operstate "unknown" (tunnels report no carrier state) with
// the UP and RUNNING flags. Loopback never counts. Each interface is classed as:
//   wifi      a wireless device (DEVTYPE=wlan, or a "wireless" or "phy80211" entry);
//   cellular  a mobile broadband device (DEVTYPE=wwan, or link type RAWIP);
//   vpn       a tun/tap device, WireGuard, or a link without hardware type (ARPHRD_NONE);
//   ethernet  an Ethernet link backed by a device (not a bridge, veth or other virtual link);
//   other     anything else that is up.
// Every file read is bounded (kMaxAttributeBytes) and at most kMaxInterfaces are looked at;
// unreadable entries are skipped.
class SysfsConnectivity final : public Connectivity {
public:
    static constexpr char kNetClassDir[] = "/sys/class/net";
    static constexpr qint64 kMaxAttributeBytes = 4096;
    static constexpr int kMaxInterfaces = 1024;

    explicit SysfsConnectivity(QString netClassDir = QString::fromLatin1(kNetClassDir));

    std::vector<ConnectionKind> currentKinds() const override;

private:
    QString netClassDir_;
};

}  // namespace zorv::sys
