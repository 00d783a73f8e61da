#pragma once

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/connectivity.h"
#include "platform/system/device_info.h"

namespace zorv::diagnostics {

// The summary of the device, the app and the current network that travels with the account
// requests and the diagnostics environment record.
//
// deviceInfo() is synchronous, never fails and gives a new map each call, keys in this order:
//   "os"          the platform identity of this client build ("macos")
//   "osVersion"   the operating system's version text
//   "platform"    BuildConfig::buildVariant()
//   "appVersion", "build"   version and build number (both left out when they cannot be read)
//   "deviceModel" the model identifier (left out when it cannot be read or is empty)
//   "network"     "wifi", "cellular", "ethernet", "vpn", "none" or "other" (left out when the
//                 connection kinds cannot be read)
// Facts that cannot change while the process runs are read once and kept after the first
// successful read; a read that failed is tried again on the next call. The network kind is read
// on every call, since the device moves between networks while the app runs.
class ClientReport {
public:
    ClientReport(std::shared_ptr<const sys::DeviceInfo> device,
                 std::shared_ptr<const sys::Connectivity> connectivity);

    // The process-wide report over the platform's device and connectivity facts.
    static ClientReport& shared();

    nlohmann::ordered_json deviceInfo();

    // The network word for a list of current connection kinds: the first of Wi-Fi, cellular,
    // Ethernet and VPN that the list holds; "none" for an empty list or one holding None; else
    // "other". A Wi-Fi link carrying a VPN is therefore "wifi".
    static std::string networkType(const std::vector<sys::ConnectionKind>& kinds);

private:
    std::optional<std::string> network() const;
    void readStaticFacts();

    std::shared_ptr<const sys::DeviceInfo> device_;
    std::shared_ptr<const sys::Connectivity> connectivity_;
    std::optional<std::string> osVersion_;
    std::optional<sys::AppVersion> appVersion_;
    // Known once a read succeeded; may then be empty (a device without a model name).
    std::optional<QString> deviceModel_;
};

}  // namespace zorv::diagnostics
