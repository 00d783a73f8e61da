#pragma once
// A configuration directory of the network-configuration stand-in, prepared and changed the way
// the tests need: services with raw proxy dictionaries, primary services, a foreign editor, the
// preferences lock held from the test, the live view's lag, and fault switches. Every change
// goes to the files, so a helper running in another process on the same directory sees it.
// Failures of the fixture itself throw std::runtime_error.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/lease/mac_proxy_endpoint.h"
#include "core/settings/system_configuration/dynamic_store.h"
#include "core/settings/system_configuration/system_configuration.h"

namespace sentrel::test {

// A proxy dictionary holding these endpoints (integers for enable and port, text for the host;
// absent fields leave their keys out), plus `extra` keys such as "ExceptionsList".
nlohmann::ordered_json proxyDictionary(const std::map<std::string, MacProxyEndpoint>& endpoints,
                                       const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

class NetworkConfigFixture {
public:
    struct Service {
        std::string id;
        bool enabled = true;
        std::optional<std::string> interface;
        // The raw "proxies" value; nothing: the service has no proxy protocol.
        std::optional<nlohmann::ordered_json> proxies = nlohmann::ordered_json::object();
        std::string name;
    };

    // How a change of the stored preferences reaches the live view.
    enum class Publication {
        immediate,  // at once, ignoring the lag (the fixture's default: tests start in sync)
        lagged,     // like an apply, subject to the lag set with setLiveLag/holdLive
        none,       // not at all
    };

    // Opens `directory`, creating it (mode 0755) with an empty service list when it has no
    // preferences yet. Existing contents are kept, so a second fixture can attach to the same
    // directory.
    explicit NetworkConfigFixture(std::string directory);

    const std::string& directory() const { return configuration_.directory(); }
    // The fixture's view of the directory (its clock dates lagging publications).
    sysconfig::SystemConfiguration& configuration() { return configuration_; }

    // Persistent preferences.
    void addService(const Service& service, Publication publication = Publication::immediate);
    void addService(const std::string& id, bool enabled, const std::string& interface,
                    const nlohmann::ordered_json& proxies, Publication publication = Publication::immediate);
    void removeService(const std::string& id, Publication publication = Publication::immediate);
    // The whole stored document.
    nlohmann::ordered_json preferences() const;
    // A service's raw stored proxy dictionary; nothing when the service or its proxies are missing.
    std::optional<nlohmann::ordered_json> proxies(const std::string& id) const;

    // A foreign editor: changes the stored document directly, optionally while it holds the
    // preferences lock (which fails the fixture when someone else holds it).
    void editPreferences(const std::function<void(nlohmann::ordered_json& document)>& edit,
                         bool underLock = false, Publication publication = Publication::immediate);
    void editProxies(const std::string& id, const std::function<void(nlohmann::ordered_json& proxies)>& edit,
                     bool underLock = false, Publication publication = Publication::immediate);
    void setProxies(const std::string& id, const nlohmann::ordered_json& proxies, bool underLock = false,
                    Publication publication = Publication::immediate);

    // Holds the preferences lock until the returned object goes away (a second open file
    // description, so it conflicts with handles of this process too).
    std::unique_ptr<sysconfig::FileLock> holdPreferencesLock() const;

    // The network environment: the primary service of "IPv4" or "IPv6", with its interface when
    // given. The global proxies are published again for the new primary.
    void setPrimary(std::string_view family, const std::string& serviceId,
                    const std::optional<std::string>& interface = std::nullopt);
    void clearPrimary(std::string_view family);
    // Publishes the stored preferences to the live view at once.
    void publishNow();

    // Live lag: seconds after an apply (0 at once, negative never), or held until released.
    void setLiveLag(double delaySeconds);
    void holdLive(bool hold = true);
    // Folds every pending publication; answers how many there were.
    std::size_t releaseLive();
    std::size_t pendingLive() const;

    // The live view, key by key.
    sysconfig::DynamicValue readLive(std::string_view key) const;
    // A service's live proxy dictionary; nothing when the key is missing or unreadable.
    std::optional<nlohmann::ordered_json> liveProxies(const std::string& serviceId) const;
    void setLive(std::string_view key, const nlohmann::ordered_json& value);
    void removeLive(std::string_view key);
    // The key reads as nothing with `status` (not the "no key" status by default).
    void setLiveUnreadable(std::string_view key, int status = sysconfig::kStatusFailed);

    // Fault switches, read by every process at each operation.
    void setFaults(const sysconfig::Faults& faults);
    void clearFaults() { setFaults({}); }

private:
    void store(const nlohmann::ordered_json& document, Publication publication);
    sysconfig::DynamicStore live() const { return sysconfig::DynamicStore(configuration_); }

    sysconfig::SystemConfiguration configuration_;
    sysconfig::LiveLag lag_;
};

}  // namespace sentrel::test
