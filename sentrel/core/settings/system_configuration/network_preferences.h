#pragma once
// A handle on the persistent network preferences (preferences.json), for one operation.
// The handle reads the stored document when it is created and again on synchronize(); changes
// to a service's proxy configuration stay in the handle until commit() stores them and apply()
// publishes the committed state to the live view. A handle that goes away unlocks and drops
// whatever it did not commit.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings/system_configuration/system_configuration.h"

namespace sentrel::sysconfig {

class NetworkPreferences {
public:
    // Nothing when the preferences cannot be opened (the "preferencesUnavailable" switch).
    static std::unique_ptr<NetworkPreferences> create(const SystemConfiguration& configuration);
    ~NetworkPreferences();
    NetworkPreferences(const NetworkPreferences&) = delete;
    NetworkPreferences& operator=(const NetworkPreferences&) = delete;

    // The preferences lock, taken without waiting: false when another handle or process holds it.
    bool lock();
    void unlock();
    // Reads the stored document again, dropping uncommitted changes.
    void synchronize();

    // The services list of the handle's document; nothing when the stored document could not be
    // read as a list of services.
    const nlohmann::ordered_json* services() const;
    // The service record with that identifier; nothing when there is none.
    const nlohmann::ordered_json* service(std::string_view id) const;
    // Replaces the service's "proxies" in the handle only; false when the service is gone or the
    // "setConfiguration" switch is on.
    bool setProxyConfiguration(std::string_view id, const nlohmann::ordered_json& proxies);
    // Stores the handle's document atomically; false on failure or with the "commit" switch.
    bool commitChanges();
    // Publishes the last committed document to the live view; false on failure or with the
    // "apply" switch.
    bool applyChanges();

private:
    explicit NetworkPreferences(const SystemConfiguration& configuration);
    nlohmann::ordered_json* mutableService(std::string_view id);

    const SystemConfiguration& configuration_;
    std::optional<nlohmann::ordered_json> document_;
    std::optional<nlohmann::ordered_json> committed_;
    std::unique_ptr<FileLock> lock_;
};

}  // namespace sentrel::sysconfig
