/*
 * Reads, swaps and verifies proxy settings by turning JSON proxy dictionaries into endpoints and
 * comparing those with what the caller expects. The write and the guarded section both take the
 * preferences lock, synchronize, compare, and only then store anything or run the callback. Live
 * checks rest on one snapshot of the dynamic store, which effectiveMatches then judges service by
 * service. Reading and merging a dictionary share one key scheme, so a change to the suffixes
 * affects both directions.
 */
#include "core/settings/mac_proxy_system_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/settings/system_configuration/dynamic_store.h"

namespace sentrel {
namespace {

using Json = nlohmann::ordered_json;

// A dictionary key is the protocol name followed by a suffix: "HTTP" gives "HTTPEnable",
// "HTTPProxy" and "HTTPPort".
constexpr std::string_view kEnableSuffix = "Enable";
constexpr std::string_view kHostSuffix = "Proxy";
constexpr std::string_view kPortSuffix = "Port";
constexpr std::int64_t kLowestPort = 1;
constexpr std::int64_t kHighestPort = 65535;

std::string key(std::string_view protocolName, std::string_view suffix) {
    return std::string(protocolName) + std::string(suffix);
}

// A proxy configuration that is missing or of another type counts as an empty dictionary.
Json dictionaryOf(const Json* proxies) {
    return proxies != nullptr && proxies->is_object() ? *proxies : Json::object();
}

// Gives nothing when either the service or the protocol is missing, which lets write compare
// presence as well as value.
std::optional<MacProxyEndpoint> lookup(const MacProxySettingsMap& map, const std::string& serviceId,
                                       const std::string& protocolName) {
    const auto service = map.find(serviceId);
    if (service == map.end()) return std::nullopt;
    const auto endpoint = service->second.find(protocolName);
    if (endpoint == service->second.end()) return std::nullopt;
    return endpoint->second;
}

// An absent flag counts as off, because an empty optional never equals 1.
bool isEnabled(const MacProxyEndpoint& endpoint) { return endpoint.enabled == 1; }

}  // namespace

MacProxySystemSettings::MacProxySystemSettings(bool authorizedRoot, std::string directory)
    : configuration_(std::move(directory)), authorizedRoot_(authorizedRoot) {
    // A write that a crash cut short leaves its temporary file, possibly a whole copy of the
    // leased settings; nothing ever reads one.
    (void)configuration_.removeLeftTemporaryFiles();
}

void MacProxySystemSettings::authorizeForConnect() { authorize(true); }

void MacProxySystemSettings::authorize(bool /*interactionAllowed*/) {
    if (authorizedRoot_) {
        // Root mode looks only at the effective user id; the directory's permissions are not
        // consulted.
        if (geteuid() != 0) failLease(codes::kHelperRootRequired);
        return;
    }
    // There is nobody to ask here: the right to change the network configuration is the right
    // to write its directory, checked again on every call.
    if (faccessat(AT_FDCWD, configuration_.directory().c_str(), W_OK, AT_EACCESS) != 0) {
        // AT_EACCESS makes the check use the effective ids, the ones that count when a file is
        // opened; without it faccessat would test the real ids.
        failLease(codes::kAuthorizationFailed);
    }
}

std::unique_ptr<sysconfig::NetworkPreferences> MacProxySystemSettings::preferences() {
    // Authorization comes before the handle is opened, so neither write nor the guarded section
    // reaches the lock without the right to change the settings.
    authorize(false);
    auto handle = sysconfig::NetworkPreferences::create(configuration_);
    if (!handle) failLease(codes::kPreferencesUnavailable);
    return handle;
}

std::vector<MacProxyService> MacProxySystemSettings::readServices() {
    // Opened directly instead of through preferences(), so listing the services needs no right to
    // change them.
    const auto handle = sysconfig::NetworkPreferences::create(configuration_);
    if (!handle) failLease(codes::kPreferencesUnavailable);
    const Json* services = handle->services();
    if (services == nullptr) failLease(codes::kPreferencesUnavailable);
    std::vector<MacProxyService> result;
    for (const auto& record : *services) {
        const Json* proxies = sysconfig::serviceProxies(record);
        // Only a service without any proxy configuration is skipped. One whose configuration has
        // the wrong JSON type stays in the list, with every field of its endpoints absent.
        if (proxies == nullptr) continue;
        auto id = sysconfig::serviceId(record);
        if (!id) continue;
        result.push_back(MacProxyService{std::move(*id), sysconfig::serviceEnabled(record),
                                         endpoints(dictionaryOf(proxies))});
    }
    return result;
}

// Accepts a number in any JSON representation as long as it is whole and in range: for a port,
// 8080 and 8080.0 both give 8080, while 8080.5 and 70000 give nothing. `highest` must not be
// negative, since the unsigned branch casts it.
std::optional<std::int64_t> MacProxySystemSettings::exactInteger(const Json& number, std::int64_t lowest,
                                                                 std::int64_t highest) {
    if (number.is_boolean() || !number.is_number()) return std::nullopt;
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        // Compared while still unsigned: a value above the signed 64-bit maximum could turn
        // negative in the cast and would then be judged as another number.
        if (value > static_cast<std::uint64_t>(highest)) return std::nullopt;
        const auto result = static_cast<std::int64_t>(value);
        return result >= lowest ? std::optional(result) : std::nullopt;
    }
    if (number.is_number_integer()) {
        const auto value = number.get<std::int64_t>();
        return value >= lowest && value <= highest ? std::optional(value) : std::nullopt;
    }
    const double value = number.get<double>();
    // Infinities and NaN must be gone before the cast at the end, which is undefined for values an
    // integer cannot hold. The range check that follows protects the cast in the same way.
    if (!std::isfinite(value) || value != std::trunc(value)) return std::nullopt;
    if (value < static_cast<double>(lowest) || value > static_cast<double>(highest)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::map<std::string, MacProxyEndpoint> MacProxySystemSettings::endpoints(const Json& dictionary) {
    const auto integer = [&](const std::string& name, std::int64_t lowest,
                             std::int64_t highest) -> std::optional<std::int64_t> {
        const auto it = dictionary.find(name);
        // Absent and malformed stay distinct, so a broken stored value cannot pass for a missing
        // one in a comparison. No "HTTPPort" key leaves the port absent, while a port of 0, 70000
        // or "8080" as text becomes kMalformedValue, as does an enable flag stored as true.
        if (it == dictionary.end()) return std::nullopt;
        if (!it->is_number()) return kMalformedValue;
        return exactInteger(*it, lowest, highest).value_or(kMalformedValue);
    };
    std::map<std::string, MacProxyEndpoint> result;
    for (const auto protocolName : kMacProxyProtocols) {
        MacProxyEndpoint endpoint;
        if (dictionary.is_object()) {
            endpoint.enabled = integer(key(protocolName, kEnableSuffix), 0, 1);
            const auto host = dictionary.find(key(protocolName, kHostSuffix));
            if (host != dictionary.end()) endpoint.host = host->is_string() ? host->get<std::string>() : std::string();
            endpoint.port = integer(key(protocolName, kPortSuffix), kLowestPort, kHighestPort);
        }
        // Added even when the dictionary held none of the keys, so callers find an entry for each
        // name in kMacProxyProtocols.
        result.emplace(std::string(protocolName), std::move(endpoint));
    }
    return result;
}

// Touches only the three keys of the named protocol; the other protocols and unrelated keys in the
// dictionary keep their values.
void MacProxySystemSettings::merge(const MacProxyEndpoint& endpoint, std::string_view name, Json& into) {
    if (!into.is_object()) into = Json::object();
    const auto put = [&](const std::string& field, const auto& value) {
        if (value) {
            into[field] = *value;
        } else {
            // The key is removed instead of being set to null, because endpoints() would read a
            // null port as malformed and a null host as an empty string, not as absent.
            into.erase(field);
        }
    };
    put(key(name, kEnableSuffix), endpoint.enabled);
    put(key(name, kHostSuffix), endpoint.host);
    put(key(name, kPortSuffix), endpoint.port);
}

void MacProxySystemSettings::write(const MacProxySettingsMap& values, const MacProxySettingsMap& expected) {
    // Nothing to write succeeds at once, before authorization and locking.
    if (values.empty()) return;
    const auto handle = preferences();
    if (!handle->lock()) failLease(codes::kPreferencesBusy);
    // The handle was opened before the lock was held, so another writer may have stored changes in
    // between. Synchronizing has to follow the lock, or the comparison below could run against old
    // values.
    handle->synchronize();
    configuration_.step("write.locked");

    // Every check precedes every change: nothing is set unless all services pass.
    std::vector<std::pair<std::string, Json>> changed;
    for (const auto& [serviceId, protocols] : values) {
        const Json* record = handle->service(serviceId);
        if (record == nullptr) failLease(codes::kServiceChanged);
        const Json* proxies = sysconfig::serviceProxies(*record);
        if (proxies == nullptr) failLease(codes::kServiceChanged);
        // Starts from the whole stored dictionary, so whatever the caller does not write is stored
        // back as it was.
        Json dictionary = dictionaryOf(proxies);
        // Taken before the first merge, so each protocol is compared with the stored value and not
        // with one merged in this loop.
        const auto current = endpoints(dictionary);
        for (const auto& [protocolName, endpoint] : protocols) {
            const auto stored = current.find(protocolName);
            const auto wanted = lookup(expected, serviceId, protocolName);
            const bool storedPresent = stored != current.end();
            // Presence must agree as well as value: a stored port of 8080 against an expected 9090
            // is a conflict. Because endpoints() supplies an entry for every known protocol,
            // leaving a written one out of `expected` is also a conflict, even when the dictionary
            // has none of its keys.
            if (storedPresent != wanted.has_value() || (storedPresent && stored->second != *wanted)) {
                failLease(codes::kOwnershipConflict);
            }
            merge(endpoint, protocolName, dictionary);
        }
        changed.emplace_back(serviceId, std::move(dictionary));
    }
    // Runs only after every service has passed, with the dictionaries prepared above, so a
    // conflict in the last service leaves the earlier ones unset.
    for (const auto& [serviceId, dictionary] : changed) {
        if (!handle->setProxyConfiguration(serviceId, dictionary)) failLease(codes::kWriteFailed);
    }
    configuration_.step("write.configured");
    if (!handle->commitChanges()) failLease(codes::kRestoreFailed);
    configuration_.step("write.committed");
    // A failed apply carries the same code as a failed commit but comes after the commit
    // succeeded, so the code alone does not tell a caller that the stored settings are unchanged.
    if (!handle->applyChanges()) failLease(codes::kRestoreFailed);
    configuration_.step("write.applied");
}

void MacProxySystemSettings::withVerifiedPersistentValues(const MacProxySettingsMap& expected,
                                                          const std::set<std::string>& absentServices,
                                                          const std::function<void()>& perform) {
    // The handle unlocks when it goes away, also while a failure leaves this function.
    const auto handle = preferences();
    if (!handle->lock()) failLease(codes::kPreferencesBusy);
    handle->synchronize();
    configuration_.step("guarded.locked");
    for (const auto& id : absentServices) {
        if (handle->service(id) != nullptr) failLease(codes::kOwnershipConflict);
    }
    for (const auto& [serviceId, protocols] : expected) {
        const Json* record = handle->service(serviceId);
        const Json* proxies = record == nullptr ? nullptr : sysconfig::serviceProxies(*record);
        // A service that is gone and one that lost its proxy configuration are treated alike here,
        // whereas write reports both as a changed service.
        if (proxies == nullptr) failLease(codes::kOwnershipConflict);
        const auto current = endpoints(dictionaryOf(proxies));
        for (const auto& [protocolName, endpoint] : protocols) {
            const auto stored = current.find(protocolName);
            if (stored == current.end() || stored->second != endpoint) failLease(codes::kOwnershipConflict);
        }
    }
    configuration_.step("guarded.verified");
    // The preferences lock is still held here, so the verified values cannot be replaced by a
    // writer that takes the lock while the callback runs. Such a writer fails as busy instead of
    // waiting, so the callback should be short.
    perform();
    configuration_.step("guarded.performed");
}

std::optional<Json> MacProxySystemSettings::dynamicDictionary(const std::optional<Json>& value, int status) {
    if (value) {
        if (value->is_object()) return value;
        failLease(codes::kVerificationFailed);
    }
    // Only this status means that the key does not exist. Other failures must not pass for
    // absence, or an unreadable key would look like a service without live proxies.
    if (status == sysconfig::kStatusNoKey) return std::nullopt;
    failLease(codes::kVerificationFailed);
}

// Finds the primary services first, then the global and scoped dictionaries, and last picks one
// dictionary per service: its own live key, else the scoped entry of an interface on which it is
// primary, else the global proxies.
MacProxyEffectiveSettingsSnapshot MacProxySystemSettings::effectiveSnapshot(const std::set<std::string>& serviceIds) {
    const sysconfig::DynamicStore store(configuration_);
    if (!store.available()) failLease(codes::kVerificationFailed);
    // One read of the live view serves every key below: the snapshot is of one moment, and the
    // view is read and parsed once instead of once per key.
    const sysconfig::DynamicView live = store.read();

    MacProxyEffectiveSettingsSnapshot snapshot;
    std::map<std::string, std::set<std::string>> primaryInterfaces;
    for (const auto family : sysconfig::kFamilies) {
        const auto read = live.value(sysconfig::globalStateKey(family));
        const auto state = dynamicDictionary(read.value, read.status);
        if (!state) continue;
        const auto service = state->find(sysconfig::kPrimaryServiceKey);
        // A family without a usable primary service adds nothing and is not a failure, so the set
        // of primary services can end up empty.
        if (service == state->end() || !service->is_string()) continue;
        const auto id = service->get<std::string>();
        // Both families may name the same service: the id is then kept once, while its interfaces
        // collect under it.
        snapshot.primaryServiceIds.insert(id);
        const auto interface = state->find(sysconfig::kPrimaryInterfaceKey);
        if (interface != state->end() && interface->is_string()) {
            primaryInterfaces[id].insert(interface->get<std::string>());
        }
    }

    std::optional<Json> global;
    std::map<std::string, Json> scoped;
    // The global proxies are required only when there is a primary service; without one they are
    // not consulted, and their absence is no failure.
    if (!snapshot.primaryServiceIds.empty()) {
        const auto read = live.value(sysconfig::kGlobalProxiesKey);
        if (!read.value || !read.value->is_object()) failLease(codes::kVerificationFailed);
        global = *read.value;
        const auto entry = global->find(sysconfig::kScopedKey);
        if (entry != global->end() && entry->is_object()) {
            bool dictionaries = true;
            for (const auto& [interface, proxies] : entry->items()) dictionaries = dictionaries && proxies.is_object();
            // One bad entry discards all scoped dictionaries: with "en0" an object and "en1" a
            // number, `scoped` stays empty and "en0" is not used either.
            if (dictionaries) {
                for (const auto& [interface, proxies] : entry->items()) scoped.emplace(interface, proxies);
            }
        }
    }

    std::set<std::string> visited = serviceIds;
    // Primary services are visited even when not requested, so the snapshot also carries their
    // endpoints where a source exists.
    visited.insert(snapshot.primaryServiceIds.begin(), snapshot.primaryServiceIds.end());
    for (const auto& id : visited) {
        const auto read = live.value(sysconfig::serviceProxiesKey(id));
        std::optional<Json> chosen = dynamicDictionary(read.value, read.status);
        if (!chosen) {
            // Of several scoped dictionaries, the first interface name in order serves.
            const auto interfaces = primaryInterfaces.find(id);
            if (interfaces != primaryInterfaces.end()) {
                for (const auto& interface : interfaces->second) {
                    const auto found = scoped.find(interface);
                    if (found != scoped.end()) {
                        chosen = found->second;
                        break;
                    }
                }
            }
        }
        // The global proxies describe a single primary service. With two different ones it would
        // be unclear whose they are, so they serve only when there is exactly one.
        if (!chosen && snapshot.primaryServiceIds.size() == 1) chosen = global;
        if (!chosen) {
            // A requested primary service must have live settings from some source.
            if (snapshot.primaryServiceIds.count(id) != 0 && serviceIds.count(id) != 0) {
                failLease(codes::kVerificationFailed);
            }
            // The service is left out of the snapshot; for one that is not primary,
            // effectiveMatches takes that as nothing in effect.
            continue;
        }
        snapshot.endpointsByService.emplace(id, endpoints(*chosen));
    }
    return snapshot;
}

// Applies two standards: a primary service must mirror the expected endpoints, while another
// service only must not show an enabled endpoint for which pointsAtZorv holds when the expected
// one is not isZorv.
bool MacProxySystemSettings::effectiveMatches(const MacProxySettingsMap& expected) {
    std::set<std::string> ids;
    for (const auto& [serviceId, protocols] : expected) ids.insert(serviceId);
    const auto snapshot = effectiveSnapshot(ids);
    for (const auto& [serviceId, protocols] : expected) {
        const bool primary = snapshot.primaryServiceIds.count(serviceId) != 0;
        const auto live = snapshot.endpointsByService.find(serviceId);
        if (live == snapshot.endpointsByService.end()) {
            if (primary) return false;
            continue;
        }
        for (const auto& [protocolName, wanted] : protocols) {
            const auto found = live->second.find(protocolName);
            const MacProxyEndpoint current = found == live->second.end() ? MacProxyEndpoint{} : found->second;
            // Malformed live values fail the match for primary and other services alike, before
            // any comparison.
            if (!current.hasWellFormedValues()) return false;
            if (primary) {
                // The system uses a primary service's settings: they must mirror the expected ones.
                if (isEnabled(wanted)) {
                    // Host and port matter only when the endpoint should be on. If it should be
                    // off, a live endpoint that is off matches even with a different host or port
                    // left in it.
                    if (!isEnabled(current) || current.host != wanted.host || current.port != wanted.port) return false;
                } else if (isEnabled(current)) {
                    return false;
                }
            } else if (!wanted.isZorv(protocolName) && isEnabled(current) && current.pointsAtZorv(protocolName)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace sentrel
