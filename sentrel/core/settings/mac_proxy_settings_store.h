#pragma once
// The lease controller's only view of the system proxy settings: the persistent preferences
// (read, compare-and-swap write, a guarded section over verified values) and the live state.
// Every failure is a MacProxyLeaseError with a code.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_endpoint.h"
#include "core/lease/mac_proxy_lease_records.h"
#include "core/settings/mac_proxy_effective_settings_snapshot.h"

namespace sentrel {

class MacProxySettingsStore {
public:
    virtual ~MacProxySettingsStore() = default;

    // The right to change the network settings.
    virtual void authorizeForConnect() = 0;
    // Every network service that has a proxy configuration, enabled or not, in the store's order;
    // every listed service has an endpoint for each of the three protocols.
    virtual std::vector<MacProxyService> readServices() = 0;
    // Writes `values` only when, for every written service and protocol, the stored value equals
    // the one in `expected` (absent equals only absent); nothing is stored unless all pass.
    virtual void write(const MacProxySettingsMap& values, const MacProxySettingsMap& expected) = 0;
    // The live state agrees with `expected`.
    virtual bool effectiveMatches(const MacProxySettingsMap& expected) = 0;
    // The live settings of the given services (default: "mac_proxy_verification_failed").
    virtual MacProxyEffectiveSettingsSnapshot effectiveSnapshot(const std::set<std::string>& serviceIds);
    // Runs `perform` only while the stored settings hold `expected` and none of `absentServices`
    // exists; otherwise "mac_proxy_ownership_conflict". The default checks readServices() and
    // takes no lock.
    virtual void withVerifiedPersistentValues(const MacProxySettingsMap& expected,
                                              const std::set<std::string>& absentServices,
                                              const std::function<void()>& perform);
};

}  // namespace sentrel
