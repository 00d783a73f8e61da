#include "core/settings/mac_proxy_effective_settings_snapshot.h"

namespace sentrel {
namespace {

// The owned loopback endpoint in effect: enabled exactly 1, host exactly the loopback address,
// port present and the owned port of the protocol.
bool ownedInEffect(const MacProxyEndpoint& endpoint, const std::string& protocolName) {
    return endpoint.enabled == 1 && endpoint.pointsAtZorv(protocolName);
}

}  // namespace

bool MacProxyEffectiveSettingsSnapshot::confirmsNoZorv(const MacProxyProtocolSelection& selection) const {
    for (const auto& [serviceId, protocols] : selection) {
        const auto entry = endpointsByService.find(serviceId);
        if (entry == endpointsByService.end()) {
            // A primary service always has live settings; none yet means not confirmed.
            if (primaryServiceIds.count(serviceId) != 0) return false;
            continue;
        }
        for (const auto& protocolName : protocols) {
            const auto endpoint = entry->second.find(protocolName);
            if (endpoint == entry->second.end()) continue;
            if (!endpoint->second.hasWellFormedValues()) return false;
            if (ownedInEffect(endpoint->second, protocolName)) return false;
        }
    }
    return true;
}

bool MacProxyEffectiveSettingsSnapshot::confirmsDisabled(const MacProxyProtocolSelection& selection) const {
    for (const auto& [serviceId, protocols] : selection) {
        const bool primary = primaryServiceIds.count(serviceId) != 0;
        const auto entry = endpointsByService.find(serviceId);
        if (entry == endpointsByService.end()) {
            if (primary) return false;
            continue;
        }
        for (const auto& protocolName : protocols) {
            const auto found = entry->second.find(protocolName);
            const MacProxyEndpoint endpoint = found == entry->second.end() ? MacProxyEndpoint{} : found->second;
            if (!endpoint.hasWellFormedValues()) return false;
            if (primary) {
                // The system routes through a primary service: any proxy still on counts.
                if (endpoint.enabled == 1) return false;
            } else if (ownedInEffect(endpoint, protocolName)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace sentrel
