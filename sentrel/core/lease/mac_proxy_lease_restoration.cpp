// The restoration half of the lease controller: one pass that gives the user's proxy settings
// back where the lease still holds them, and the loop that repeats it until nothing is left or
// the time is up. An entry leaves the journal only after the persistent and the live settings
// both confirm its outcome, and the journal is saved while the preferences lock proves that the
// confirmed values are still the stored ones.

#include <algorithm>
#include <map>
#include <utility>

#include "core/lease/mac_proxy_lease_controller.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {
namespace {

using ServiceIndex = std::map<std::string, const MacProxyService*>;

ServiceIndex indexById(const std::vector<MacProxyService>& services) {
    ServiceIndex index;
    for (const auto& service : services) index.emplace(service.id, &service);
    return index;
}

// The stored value of a listed service, or the empty endpoint when it has none.
MacProxyEndpoint currentValue(const MacProxyService& service, const std::string& protocol) {
    const auto found = service.endpoints.find(protocol);
    return found == service.endpoints.end() ? MacProxyEndpoint{} : found->second;
}

MacProxyProtocolSelection allProtocolsOf(const std::string& serviceId) {
    std::set<std::string> protocols;
    for (const auto protocol : kMacProxyProtocols) protocols.emplace(protocol);
    return {{serviceId, protocols}};
}

MacProxySettingsMap single(const std::string& serviceId, const std::string& protocol,
                           const MacProxyEndpoint& endpoint) {
    return {{serviceId, {{protocol, endpoint}}}};
}

bool hasKey(const MacProxySettingsMap& map, const std::string& serviceId,
            const std::string& protocol) {
    const auto service = map.find(serviceId);
    return service != map.end() && service->second.count(protocol) != 0;
}

bool isSwitchedOn(const MacProxyEndpoint& endpoint) {
    return endpoint.enabled && *endpoint.enabled == 1;
}

// Whether the live value L shows the confirmed value V as the final state of the setting.
bool liveAccepts(const MacProxyEndpoint& live, const MacProxyEndpoint& value,
                 const std::string& protocol, bool primary) {
    if (!live.hasWellFormedValues()) return false;
    if (primary) {
        if (isSwitchedOn(value))
            return isSwitchedOn(live) && live.host == value.host && live.port == value.port;
        return !isSwitchedOn(live);
    }
    return !(isSwitchedOn(live) && live.pointsAtZorv(protocol));
}

double boundedTimeout(double timeout) {
    return timeout > 0 ? timeout : 0.0;
}

}  // namespace

void MacProxyLeaseController::restoreOnce() {
    if (!journal_) return;
    const MacProxyLeaseJournal starting = *journal_;

    const auto services = settings_->readServices();
    const auto byId = indexById(services);

    std::vector<MacProxyLeaseEntry> remaining;
    MacProxySettingsMap writeTargets;
    MacProxySettingsMap expectedValues;
    MacProxySettingsMap confirmed;
    std::set<std::string> absentServices;
    std::vector<std::pair<MacProxyLeaseEntry, MacProxyEndpoint>> disabledCandidates;
    bool conflict = false;

    // Classification: the first matching case decides.
    for (const auto& entry : starting.entries) {
        const auto& serviceId = entry.serviceId;
        const auto& protocol = entry.protocolName;
        const auto service = byId.find(serviceId);
        if (service == byId.end()) {
            // The service is gone; its entries may go once nothing live still uses our endpoint.
            const auto live = settings_->effectiveSnapshot({serviceId});
            if (live.confirmsNoZorv(allProtocolsOf(serviceId))) {
                absentServices.insert(serviceId);
            } else {
                remaining.push_back(entry);
            }
            continue;
        }
        const auto current = currentValue(*service->second, protocol);
        if (!current.hasWellFormedValues() || !entry.baseline.hasWellFormedValues() ||
            !entry.owned.hasWellFormedValues()) {
            remaining.push_back(entry);
            lastErrorCode_ = std::string(codes::kSettingsInvalid);
            continue;
        }
        if (current == entry.baseline) {
            if (settings_->effectiveMatches(single(serviceId, protocol, entry.baseline))) {
                confirmed[serviceId][protocol] = current;
            } else {
                // Stored but not yet live: write it once more so that the system applies it.
                remaining.push_back(entry);
                writeTargets[serviceId][protocol] = entry.baseline;
                expectedValues[serviceId][protocol] = current;
            }
            continue;
        }
        if (current.enabled && *current.enabled == 0 && current.host == entry.owned.host &&
            current.port == entry.owned.port) {
            disabledCandidates.emplace_back(entry, current);
            continue;
        }
        if (current == entry.owned) {
            remaining.push_back(entry);
            writeTargets[serviceId][protocol] = entry.baseline;
            expectedValues[serviceId][protocol] = current;
            continue;
        }
        if (isSwitchedOn(current) && current.host && current.port && !current.isZorv(protocol)) {
            // Somebody else's proxy: never overwritten, accepted once the system uses it.
            if (settings_->effectiveMatches(single(serviceId, protocol, current))) {
                confirmed[serviceId][protocol] = current;
            } else {
                remaining.push_back(entry);
                lastErrorCode_ = std::string(codes::kRestoreFailed);
            }
            continue;
        }
        remaining.push_back(entry);
        conflict = true;
    }

    // Write phase: one compare-and-swap write for every service, then check what it left.
    if (!writeTargets.empty()) {
        settings_->write(writeTargets, expectedValues);
        const auto reread = settings_->readServices();
        const auto rereadById = indexById(reread);
        std::vector<MacProxyLeaseEntry> kept;
        for (const auto& entry : remaining) {
            const auto& serviceId = entry.serviceId;
            const auto& protocol = entry.protocolName;
            if (!hasKey(writeTargets, serviceId, protocol)) {
                kept.push_back(entry);
                continue;
            }
            const auto service = rereadById.find(serviceId);
            if (service == rereadById.end()) {
                const auto live = settings_->effectiveSnapshot({serviceId});
                if (live.confirmsNoZorv(allProtocolsOf(serviceId))) {
                    absentServices.insert(serviceId);
                } else {
                    kept.push_back(entry);
                }
                continue;
            }
            const auto value = currentValue(*service->second, protocol);
            if (value != entry.baseline) {
                kept.push_back(entry);
                continue;
            }
            if (!isSwitchedOn(entry.baseline)) {
                disabledCandidates.emplace_back(entry, value);
                continue;
            }
            if (settings_->effectiveMatches(single(serviceId, protocol, entry.baseline))) {
                confirmed[serviceId][protocol] = value;
            } else {
                kept.push_back(entry);
            }
        }
        remaining = std::move(kept);
    }

    // Switched-off settings: the stored value must not have moved since it was read, and the
    // system must show the protocol off.
    if (!disabledCandidates.empty()) {
        std::set<std::string> journalServices;
        for (const auto& entry : starting.entries) journalServices.insert(entry.serviceId);
        const auto live = settings_->effectiveSnapshot(journalServices);
        const auto reread = settings_->readServices();
        const auto rereadById = indexById(reread);
        for (const auto& [entry, expected] : disabledCandidates) {
            const auto service = rereadById.find(entry.serviceId);
            bool unchanged = false;
            if (service != rereadById.end()) {
                const auto stored = service->second->endpoints.find(entry.protocolName);
                unchanged =
                    stored != service->second->endpoints.end() && stored->second == expected;
            }
            if (!unchanged) {
                remaining.push_back(entry);
                lastErrorCode_ = std::string(codes::kOwnershipConflict);
                conflict = true;
                continue;
            }
            if (live.confirmsDisabled({{entry.serviceId, {entry.protocolName}}})) {
                confirmed[entry.serviceId][entry.protocolName] = expected;
            } else {
                remaining.push_back(entry);
                lastErrorCode_ = std::string(codes::kEffectiveSettingsUnverified);
            }
        }
    }

    // Live verification of everything the pass is about to forget.
    if (!confirmed.empty() || !absentServices.empty()) {
        std::set<std::string> ids = absentServices;
        for (const auto& [serviceId, protocols] : confirmed) ids.insert(serviceId);
        const auto live = settings_->effectiveSnapshot(ids);

        for (const auto& serviceId : std::set<std::string>(absentServices)) {
            if (live.confirmsNoZorv(allProtocolsOf(serviceId))) continue;
            absentServices.erase(serviceId);
            std::set<std::string> kept;
            for (const auto& entry : remaining) {
                if (entry.serviceId == serviceId) kept.insert(entry.protocolName);
            }
            for (const auto& entry : starting.entries) {
                if (entry.serviceId == serviceId && kept.insert(entry.protocolName).second) {
                    remaining.push_back(entry);
                }
            }
            lastErrorCode_ = std::string(codes::kEffectiveSettingsUnverified);
        }

        for (auto service = confirmed.begin(); service != confirmed.end();) {
            const auto& serviceId = service->first;
            const bool primary = live.primaryServiceIds.count(serviceId) != 0;
            const auto liveService = live.endpointsByService.find(serviceId);
            for (auto value = service->second.begin(); value != service->second.end();) {
                const auto& protocol = value->first;
                MacProxyEndpoint liveValue;
                if (liveService != live.endpointsByService.end()) {
                    const auto found = liveService->second.find(protocol);
                    if (found != liveService->second.end()) liveValue = found->second;
                }
                if (liveAccepts(liveValue, value->second, protocol, primary)) {
                    ++value;
                    continue;
                }
                const auto entry = std::find_if(starting.entries.begin(), starting.entries.end(),
                                                [&](const MacProxyLeaseEntry& candidate) {
                                                    return candidate.serviceId == serviceId &&
                                                           candidate.protocolName == protocol;
                                                });
                if (entry != starting.entries.end()) remaining.push_back(*entry);
                lastErrorCode_ = std::string(codes::kEffectiveSettingsUnverified);
                value = service->second.erase(value);
            }
            service = service->second.empty() ? confirmed.erase(service) : std::next(service);
        }
    }

    // Commit: the journal changes all at once, and only while the stored settings still hold
    // every confirmed value and every absent service is still gone.
    MacProxyLeaseJournal next = starting;
    next.entries = std::move(remaining);
    settings_->withVerifiedPersistentValues(confirmed, absentServices,
                                            [&] { journalStore_->save(next); });
    journal_ = std::move(next);
    if (conflict) lastErrorCode_ = std::string(codes::kOwnershipConflict);
}

bool MacProxyLeaseController::restore(double timeout) {
    lastErrorCode_.reset();
    if (!journal_ || journal_->entries.empty()) return true;
    const double deadline = now_() + boundedTimeout(timeout);
    while (true) {
        // Each pass answers for itself: a code left by an earlier pass (say a compare-and-swap
        // race that the next pass already got past) must not end this call early.
        lastErrorCode_.reset();
        try {
            restoreOnce();
            if (!journal_ || journal_->entries.empty()) return true;
            // A setting we must not touch, or cannot read, will not change by waiting here.
            if (lastErrorCode_ == codes::kOwnershipConflict ||
                lastErrorCode_ == codes::kSettingsInvalid) {
                return false;
            }
        } catch (...) {
            lastErrorCode_ =
                leaseCodeOr(std::current_exception(), std::string(codes::kRestoreFailed));
        }
        const double current = now_();
        if (current >= deadline) break;
        pause_(std::min(std::max(deadline - current, 0.0), 0.1));
        if (!(now_() < deadline)) break;
    }
    if (!lastErrorCode_) lastErrorCode_ = std::string(codes::kRestoreFailed);
    return false;
}

}  // namespace sentrel
