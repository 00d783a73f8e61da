/*
 * Builds the ordered JSON summary of device, app and network. deviceInfo() first lets
 * readStaticFacts() fill whichever cached members are still empty, then writes the keys and asks
 * network() for a fresh reading. Platform reads go through readOrNothing, so a source that throws
 * leaves a value missing instead of failing the summary.
 */
#include "client/shared/diagnostics/client_report.h"

#include <algorithm>
#include <utility>

#include "client/shared/config/build_config.h"

namespace zorv::diagnostics {

namespace {
// The account service and the diagnostics reader know this client as the macOS build; the
// identity follows the build, not the machine the development host happens to run on.
constexpr const char* kReportedOs = "macos";

bool holds(const std::vector<sys::ConnectionKind>& kinds, sys::ConnectionKind kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// A source that throws counts as a failed read: the summary never fails.
template <typename Read>
auto readOrNothing(Read read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (...) {
        return std::nullopt;
    }
}
}  // namespace

ClientReport::ClientReport(std::shared_ptr<const sys::DeviceInfo> device,
                           std::shared_ptr<const sys::Connectivity> connectivity)
    : device_(std::move(device)), connectivity_(std::move(connectivity)) {}

ClientReport& ClientReport::shared() {
    static ClientReport report(sys::createDeviceInfo(), sys::createConnectivity());
    return report;
}

std::string ClientReport::networkType(const std::vector<sys::ConnectionKind>& kinds) {
    using K = sys::ConnectionKind;
    // The loop runs over the preference list, not over `kinds`, so the order in which the platform
    // reports links does not matter: {Vpn, Ethernet} gives "ethernet".
    for (K kind : {K::Wifi, K::Cellular, K::Ethernet, K::Vpn}) {
        if (holds(kinds, kind)) return sys::connectionKindName(kind);
    }
    // Reached only when no preferred kind was found, so {None, Vpn} has already returned "vpn",
    // while {None, Other} ends here as "none".
    if (kinds.empty() || holds(kinds, K::None)) return sys::connectionKindName(K::None);
    return sys::connectionKindName(K::Other);
}

void ClientReport::readStaticFacts() {
    if (!device_) return;
    // A throw assigns an empty optional, which keeps the member unset and makes the next call read
    // again.
    if (!osVersion_) osVersion_ = readOrNothing([&] { return device_->osVersion().toStdString(); });
    if (!appVersion_) {
        if (auto read = readOrNothing([&] { return device_->appVersion(); })) appVersion_ = *read;
    }
    if (!deviceModel_) {
        if (auto read = readOrNothing([&] { return device_->deviceModel(); })) deviceModel_ = *read;
    }
}

std::optional<std::string> ClientReport::network() const {
    // Without a source the key is left out; an empty list of kinds is a real answer and gives
    // "none".
    if (!connectivity_) return std::nullopt;
    return readOrNothing([&] { return networkType(connectivity_->currentKinds()); });
}

nlohmann::ordered_json ClientReport::deviceInfo() {
    readStaticFacts();
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["os"] = kReportedOs;
    // This key stays present after a failed read, with an empty text.
    info["osVersion"] = osVersion_.value_or(std::string());
    info["platform"] = std::string(config::BuildConfig::buildVariant());
    if (appVersion_) {
        info["appVersion"] = appVersion_->version.toStdString();
        info["build"] = appVersion_->buildNumber.toStdString();
    }
    // Emptiness is tested here and not while reading, so an empty model still counts as known and
    // is not read again.
    if (deviceModel_ && !deviceModel_->isEmpty()) info["deviceModel"] = deviceModel_->toStdString();
    if (auto kind = network()) info["network"] = *kind;
    return info;
}

}  // namespace zorv::diagnostics
