/*
 * Supplies the fallbacks for a store that overrides only the required operations: a live snapshot
 * that always fails, and a guarded section that holds one readServices() result against the
 * caller's expectations before it runs the callback.
 */
#include "core/settings/mac_proxy_settings_store.h"

#include <map>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {

MacProxyEffectiveSettingsSnapshot MacProxySettingsStore::effectiveSnapshot(const std::set<std::string>&) {
    failLease(codes::kVerificationFailed);
}

void MacProxySettingsStore::withVerifiedPersistentValues(const MacProxySettingsMap& expected,
                                                         const std::set<std::string>& absentServices,
                                                         const std::function<void()>& perform) {
    const auto services = readServices();
    std::map<std::string, const MacProxyService*> byId;
    // The map points into `services`, which must stay unchanged while it is used; of records with
    // the same id, the first one counts.
    for (const auto& service : services) byId.emplace(service.id, &service);
    for (const auto& id : absentServices) {
        if (byId.count(id) != 0) failLease(codes::kOwnershipConflict);
    }
    for (const auto& [serviceId, protocols] : expected) {
        const auto service = byId.find(serviceId);
        if (service == byId.end()) failLease(codes::kOwnershipConflict);
        for (const auto& [protocol, endpoint] : protocols) {
            const auto current = service->second->endpoints.find(protocol);
            // A protocol missing from the record is a conflict just like a different endpoint.
            if (current == service->second->endpoints.end() || current->second != endpoint) {
                failLease(codes::kOwnershipConflict);
            }
        }
    }
    perform();
}

}  // namespace sentrel
