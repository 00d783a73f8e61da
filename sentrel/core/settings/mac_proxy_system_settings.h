#pragma once
// The settings store over the system's network configuration: the persistent preferences (read,
// compare-and-swap write under the preferences lock, guarded section) and the live view (the
// effective settings of services). Every operation opens fresh handles, so each sees the state
// stored at that moment; nothing is cached.
//
// Failure codes:
//   "mac_proxy_helper_root_required"     root mode, effective user id not 0 (write, guarded section,
//                                         authorizeForConnect; never readServices or the live side)
//   "mac_proxy_authorization_failed"     authorization mode, the configuration may not be changed
//                                         by this process
//   "mac_proxy_preferences_unavailable"  the preferences cannot be opened or listed
//   "mac_proxy_preferences_busy"         the preferences lock is held elsewhere (never waited for)
//   "mac_proxy_service_changed"          write: a service to write is gone or has no proxies
//   "mac_proxy_ownership_conflict"       a stored value differs from the expected one, a service to
//                                         verify is gone, or one that must be absent exists
//   "mac_proxy_write_failed"             write: a changed configuration cannot be set
//   "mac_proxy_restore_failed"           write: committing or applying fails (an apply of the
//                                         lease as well as a restoration)
//   "mac_proxy_verification_failed"      the live view cannot be read consistently
//
// Not safe for concurrent use: one caller at a time (the engine's serial lease queue).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings/mac_proxy_settings_store.h"
#include "core/settings/system_configuration/network_preferences.h"
#include "core/settings/system_configuration/system_configuration.h"

namespace sentrel {

class MacProxySystemSettings final : public MacProxySettingsStore {
public:
    // `authorizedRoot`: the helper's mode, which requires an effective user id of 0. Otherwise
    // (in-process lease mode) the right to change the settings is the right to write the
    // configuration directory. Removes the temporary files that writes of processes that died
    // left in the directory (SystemConfiguration::removeLeftTemporaryFiles).
    explicit MacProxySystemSettings(bool authorizedRoot = false,
                                    std::string directory = std::string(sysconfig::kDefaultDirectory));

    void authorizeForConnect() override;
    std::vector<MacProxyService> readServices() override;
    void write(const MacProxySettingsMap& values, const MacProxySettingsMap& expected) override;
    bool effectiveMatches(const MacProxySettingsMap& expected) override;
    MacProxyEffectiveSettingsSnapshot effectiveSnapshot(const std::set<std::string>& serviceIds) override;
    void withVerifiedPersistentValues(const MacProxySettingsMap& expected,
                                      const std::set<std::string>& absentServices,
                                      const std::function<void()>& perform) override;

    // A proxy dictionary read as the three protocols' endpoints; always has "HTTP", "HTTPS" and
    // "SOCKS". Malformed values become kMalformedValue (enable, port) or "" (host).
    static std::map<std::string, MacProxyEndpoint> endpoints(const nlohmann::ordered_json& dictionary);
    // Puts one endpoint into a proxy dictionary; an absent field removes its key. The enable
    // flag is stored as an integer.
    static void merge(const MacProxyEndpoint& endpoint, std::string_view name, nlohmann::ordered_json& into);
    // A live value read with its status: a dictionary as it is; nothing with "no key" gives
    // nothing; anything else fails with "mac_proxy_verification_failed".
    static std::optional<nlohmann::ordered_json> dynamicDictionary(const std::optional<nlohmann::ordered_json>& value,
                                                                   int status);

    // The stand-in's directory, step hook and clock.
    sysconfig::SystemConfiguration& systemConfiguration() { return configuration_; }

private:
    void authorize(bool interactionAllowed);
    std::unique_ptr<sysconfig::NetworkPreferences> preferences();
    static std::optional<std::int64_t> exactInteger(const nlohmann::ordered_json& number, std::int64_t lowest,
                                                    std::int64_t highest);

    sysconfig::SystemConfiguration configuration_;
    bool authorizedRoot_;
};

}  // namespace sentrel
