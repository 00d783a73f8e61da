/*
 * Imitates the system's proxy settings with two layers: the stored services that writes change,
 * and the live values that the effective reads see. A change of the stored layer goes through one
 * function that publishes it at once, after some reads or not at all. The calls of the store
 * interface first pass a common entry step that counts them, runs hooks and throws armed faults,
 * so a test can change the world or fail a call just before it does its work. Methods call one
 * another and run hooks with the mutex held, so it has to be recursive.
 */
#include "support/memory_settings_store.h"

#include <stdexcept>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel::test {
namespace {

// Fills in only the protocols that are not there; values already given stay.
std::map<std::string, MacProxyEndpoint> withAllProtocols(
    std::map<std::string, MacProxyEndpoint> endpoints) {
    for (const auto protocol : kMacProxyProtocols) endpoints.try_emplace(std::string(protocol));
    return endpoints;
}

bool isSwitchedOn(const MacProxyEndpoint& endpoint) {
    return endpoint.enabled && *endpoint.enabled == 1;
}

}  // namespace

void MemorySettingsStore::addService(const std::string& id, bool enabled,
                                     const std::map<std::string, MacProxyEndpoint>& endpoints) {
    std::lock_guard lock(mutex_);
    MacProxyService service{id, enabled, withAllProtocols(endpoints)};
    if (auto* existing = find(id)) {
        *existing = std::move(service);
    } else {
        services_.push_back(std::move(service));
    }
    storedChanged();
}

void MemorySettingsStore::removeService(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(services_, [&](const MacProxyService& service) { return service.id == id; });
    storedChanged();
}

void MemorySettingsStore::setEnabled(const std::string& id, bool enabled) {
    std::lock_guard lock(mutex_);
    // An unknown id changes nothing, but the publishing step below still runs.
    if (auto* service = find(id)) service->enabled = enabled;
    storedChanged();
}

void MemorySettingsStore::setStored(const std::string& id, const std::string& protocol,
                                    const MacProxyEndpoint& endpoint) {
    std::lock_guard lock(mutex_);
    auto* service = find(id);
    if (service == nullptr) throw std::logic_error("no such service: " + id);
    service->endpoints[protocol] = endpoint;
    storedChanged();
}

MacProxyEndpoint MemorySettingsStore::stored(const std::string& id,
                                             const std::string& protocol) const {
    std::lock_guard lock(mutex_);
    const auto* service = find(id);
    if (service == nullptr) throw std::logic_error("no such service: " + id);
    const auto found = service->endpoints.find(protocol);
    return found == service->endpoints.end() ? MacProxyEndpoint{} : found->second;
}

bool MemorySettingsStore::hasService(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return find(id) != nullptr;
}

std::vector<MacProxyService> MemorySettingsStore::services() const {
    std::lock_guard lock(mutex_);
    return services_;
}

// A publication still waiting is dropped: changes made before stay out of the live values until a
// later publication brings them in.
void MemorySettingsStore::setPublishing(Publishing mode, int lagReads) {
    std::lock_guard lock(mutex_);
    publishing_ = mode;
    lagReads_ = lagReads < 0 ? 0 : lagReads;
    pendingPublish_ = false;
    pendingReads_ = 0;
}

void MemorySettingsStore::publishNow() {
    std::lock_guard lock(mutex_);
    // Built afresh from the stored services, so values set with `setLive` are lost and a disabled
    // service has no live values at all.
    live_.clear();
    for (const auto& service : services_) {
        if (service.enabled) live_[service.id] = service.endpoints;
    }
    pendingPublish_ = false;
}

void MemorySettingsStore::setLive(const std::string& id, const std::string& protocol,
                                  const MacProxyEndpoint& endpoint) {
    std::lock_guard lock(mutex_);
    live_[id][protocol] = endpoint;
}

void MemorySettingsStore::clearLive(const std::string& id) {
    std::lock_guard lock(mutex_);
    live_.erase(id);
}

// No value means the service is not live; an empty endpoint means it is live but has nothing for
// this protocol. Asking here does not count as a read for the publishing lag.
std::optional<MacProxyEndpoint> MemorySettingsStore::live(const std::string& id,
                                                          const std::string& protocol) const {
    std::lock_guard lock(mutex_);
    const auto service = live_.find(id);
    if (service == live_.end()) return std::nullopt;
    const auto found = service->second.find(protocol);
    if (found == service->second.end()) return MacProxyEndpoint{};
    return found->second;
}

void MemorySettingsStore::setPrimaryServices(std::set<std::string> ids) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(ids);
}

void MemorySettingsStore::failNext(Call call, const std::string& code, int times) {
    std::lock_guard lock(mutex_);
    faults_[call] = Fault{code, times};
}

void MemorySettingsStore::beforeCall(Call call, std::function<void()> hook, int skip) {
    std::lock_guard lock(mutex_);
    // With a `skip` of 2 the hook lets two calls of this kind pass and runs in the third, once.
    hooks_.push_back(Hook{call, skip, std::move(hook)});
}

void MemorySettingsStore::setLockedByOther(bool locked) {
    std::lock_guard lock(mutex_);
    lockedByOther_ = locked;
}

int MemorySettingsStore::calls(Call call) const {
    std::lock_guard lock(mutex_);
    const auto found = calls_.find(call);
    return found == calls_.end() ? 0 : found->second;
}

// Counting comes first, so a call that fails is counted too. Hooks run before the fault check, so
// a hook can arm a fault for the very call it runs in.
void MemorySettingsStore::enter(Call call) {
    ++calls_[call];
    std::vector<std::function<void()>> due;
    for (auto hook = hooks_.begin(); hook != hooks_.end();) {
        if (hook->call != call) {
            ++hook;
        } else if (hook->skip > 0) {
            --hook->skip;
            ++hook;
        } else {
            // Due hooks are collected and run after the loop, because a hook may add another one
            // and that would invalidate the iterator.
            due.push_back(std::move(hook->run));
            hook = hooks_.erase(hook);
        }
    }
    for (auto& run : due) run();
    const auto fault = faults_.find(call);
    if (fault != faults_.end() && fault->second.times > 0) {
        const std::string code = fault->second.code;
        if (--fault->second.times == 0) faults_.erase(fault);
        if (code.empty()) throw std::runtime_error("injected failure");
        failLease(code);
    }
}

void MemorySettingsStore::storedChanged() {
    switch (publishing_) {
        case Publishing::immediate:
            publishNow();
            break;
        case Publishing::afterReads:
            pendingPublish_ = true;
            // A further change while one is waiting starts the count again.
            pendingReads_ = lagReads_;
            break;
        case Publishing::never:
            break;
    }
}

// With a lag of 2, the first two effective reads after a change still see the old values; the
// third publishes and already sees the new ones. With 0 the first read does. The caller must hold
// the lock.
void MemorySettingsStore::liveRead() {
    if (!pendingPublish_) return;
    if (pendingReads_ > 0) {
        --pendingReads_;
        return;
    }
    publishNow();
}

MacProxyService* MemorySettingsStore::find(const std::string& id) {
    for (auto& service : services_) {
        if (service.id == id) return &service;
    }
    return nullptr;
}

const MacProxyService* MemorySettingsStore::find(const std::string& id) const {
    for (const auto& service : services_) {
        if (service.id == id) return &service;
    }
    return nullptr;
}

void MemorySettingsStore::authorizeForConnect() {
    std::lock_guard lock(mutex_);
    enter(Call::authorize);
}

std::vector<MacProxyService> MemorySettingsStore::readServices() {
    std::lock_guard lock(mutex_);
    enter(Call::readServices);
    return services_;
}

void MemorySettingsStore::write(const MacProxySettingsMap& values,
                                const MacProxySettingsMap& expected) {
    std::lock_guard lock(mutex_);
    enter(Call::write);
    // An empty write was counted and may have failed, but it is not recorded and does not meet the
    // busy check.
    if (values.empty()) return;
    if (lockedByOther_) failLease(codes::kPreferencesBusy);
    // Every check comes before any change: all or nothing.
    for (const auto& [serviceId, protocols] : values) {
        const auto* service = find(serviceId);
        if (service == nullptr) failLease(codes::kServiceChanged);
        const auto expectedService = expected.find(serviceId);
        for (const auto& [protocol, value] : protocols) {
            const auto current = service->endpoints.find(protocol);
            // Stays empty when `expected` names no value, which then demands that the stored
            // service has none for this protocol either. An expected port of 8080 against a stored
            // 3128 ends the call with an ownership conflict.
            std::optional<MacProxyEndpoint> wanted;
            if (expectedService != expected.end()) {
                const auto found = expectedService->second.find(protocol);
                if (found != expectedService->second.end()) wanted = found->second;
            }
            const bool currentPresent = current != service->endpoints.end();
            if (currentPresent != wanted.has_value() ||
                (currentPresent && current->second != *wanted)) {
                failLease(codes::kOwnershipConflict);
            }
        }
    }
    for (const auto& [serviceId, protocols] : values) {
        auto* service = find(serviceId);
        for (const auto& [protocol, value] : protocols) service->endpoints[protocol] = value;
    }
    writes_.push_back(WriteRecord{values, expected});
    storedChanged();
}

MacProxyEffectiveSettingsSnapshot MemorySettingsStore::snapshotLocked(
    const std::set<std::string>& serviceIds) {
    liveRead();
    MacProxyEffectiveSettingsSnapshot snapshot;
    snapshot.primaryServiceIds = primary_;
    // Primary services are added even when not asked for. A service without live values is left
    // out of the map, which callers must tell apart from one with empty endpoints.
    std::set<std::string> ids = serviceIds;
    ids.insert(primary_.begin(), primary_.end());
    for (const auto& id : ids) {
        const auto found = live_.find(id);
        if (found != live_.end()) snapshot.endpointsByService[id] = withAllProtocols(found->second);
    }
    return snapshot;
}

MacProxyEffectiveSettingsSnapshot MemorySettingsStore::effectiveSnapshot(
    const std::set<std::string>& serviceIds) {
    std::lock_guard lock(mutex_);
    enter(Call::effectiveSnapshot);
    return snapshotLocked(serviceIds);
}

// A primary service must show what is wanted; another one fails only on malformed values or when
// it is switched on and `pointsAtZorv` although that is not wanted. For a wanted
// proxy.example:3128 that is switched on, a live port of 8080 fails on a primary service and can
// pass on another.
bool MemorySettingsStore::effectiveMatches(const MacProxySettingsMap& expected) {
    std::lock_guard lock(mutex_);
    enter(Call::effectiveMatches);
    std::set<std::string> ids;
    for (const auto& [serviceId, protocols] : expected) ids.insert(serviceId);
    const auto snapshot = snapshotLocked(ids);
    for (const auto& [serviceId, protocols] : expected) {
        const bool primary = snapshot.primaryServiceIds.count(serviceId) != 0;
        const auto liveService = snapshot.endpointsByService.find(serviceId);
        if (liveService == snapshot.endpointsByService.end()) {
            // A service that is not live, such as a disabled one, cannot contradict the
            // expectation unless it is primary.
            if (primary) return false;
            continue;
        }
        for (const auto& [protocol, wanted] : protocols) {
            const auto found = liveService->second.find(protocol);
            const MacProxyEndpoint live =
                found == liveService->second.end() ? MacProxyEndpoint{} : found->second;
            if (!live.hasWellFormedValues()) return false;
            if (primary) {
                if (isSwitchedOn(wanted)) {
                    if (!isSwitchedOn(live) || live.host != wanted.host || live.port != wanted.port)
                        return false;
                } else if (isSwitchedOn(live)) {
                    // With the proxy wanted off, only the switch counts; a host or port left in
                    // the live value does not matter.
                    return false;
                }
            } else if (!wanted.isZorv(protocol) && isSwitchedOn(live) &&
                       live.pointsAtZorv(protocol)) {
                return false;
            }
        }
    }
    return true;
}

void MemorySettingsStore::withVerifiedPersistentValues(const MacProxySettingsMap& expected,
                                                       const std::set<std::string>& absentServices,
                                                       const std::function<void()>& perform) {
    // Stays held while `perform` runs, so no other thread can change the values between the check
    // and the action.
    std::lock_guard lock(mutex_);
    enter(Call::withVerifiedPersistentValues);
    if (lockedByOther_) failLease(codes::kPreferencesBusy);
    for (const auto& id : absentServices) {
        if (find(id) != nullptr) failLease(codes::kOwnershipConflict);
    }
    for (const auto& [serviceId, protocols] : expected) {
        // Only the protocols named in `expected` are compared; others of the same service may have
        // any value.
        const auto* service = find(serviceId);
        if (service == nullptr) failLease(codes::kOwnershipConflict);
        for (const auto& [protocol, value] : protocols) {
            const auto current = service->endpoints.find(protocol);
            if (current == service->endpoints.end() || current->second != value) {
                failLease(codes::kOwnershipConflict);
            }
        }
    }
    // Clears the flag on the way out even when `perform` throws.
    struct GuardFlag {
        bool& flag;
        explicit GuardFlag(bool& f) : flag(f) { flag = true; }
        ~GuardFlag() { flag = false; }
    } guard(inGuardedSection_);
    perform();
}

}  // namespace sentrel::test
