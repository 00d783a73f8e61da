#pragma once
// The live (effective) proxy settings of some services at one moment, with the two
// confirmation questions a restoration asks of them.

#include <map>
#include <set>
#include <string>

#include "core/lease/mac_proxy_endpoint.h"

namespace sentrel {

// service identifier -> protocol names to test
using MacProxyProtocolSelection = std::map<std::string, std::set<std::string>>;

struct MacProxyEffectiveSettingsSnapshot {
    std::set<std::string> primaryServiceIds;
    MacProxySettingsMap endpointsByService;

    // No tested protocol has the owned endpoint in effect.
    bool confirmsNoZorv(const MacProxyProtocolSelection& selection) const;
    // The tested protocols are off on primary services and not in effect at the owned endpoint
    // elsewhere.
    bool confirmsDisabled(const MacProxyProtocolSelection& selection) const;

    bool operator==(const MacProxyEffectiveSettingsSnapshot&) const = default;
};

}  // namespace sentrel
