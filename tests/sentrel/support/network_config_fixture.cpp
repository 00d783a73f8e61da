/*
 * Keeps a stored preferences document and its live view in step for tests. Changes to an opened
 * directory's document run through one path: editPreferences() reads the document, hands it to an
 * edit callback, and store() writes it back and then publishes its services as the Publication
 * asks. The service and proxy helpers are callbacks on that path, with editProxies() nested inside
 * editPreferences(). The live helpers work on a DynamicStore made anew for each call; the fixture
 * itself keeps just the configuration and a copy of the lag settings.
 */
#include "support/network_config_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace sentrel::test {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("network config fixture: " + what); }

void writeJson(const std::string& directory, std::string_view name, const Json& json) {
    if (!sysconfig::writeFileAtomically(directory, name, json.dump(2) + "\n")) fail("cannot write " + std::string(name));
}

// The pointer leads into `document`, so it is good just while that document lives and its service
// array is not resized. With duplicate ids the first match counts.
Json* findService(Json& document, const std::string& id) {
    for (auto& service : document["services"]) {
        if (sysconfig::serviceId(service) == id) return &service;
    }
    return nullptr;
}

}  // namespace

// Endpoint fields are laid over `extra` and win over the same key there, while an absent field
// leaves the key from `extra` standing. For "HTTP" with port 8080 and no host, "HTTPPort" becomes
// 8080 and an "HTTPProxy" in `extra` stays. An `extra` that is no object is dropped.
Json proxyDictionary(const std::map<std::string, MacProxyEndpoint>& endpoints, const Json& extra) {
    Json dictionary = extra.is_object() ? extra : Json::object();
    for (const auto& [protocolName, endpoint] : endpoints) {
        if (endpoint.enabled) dictionary[protocolName + "Enable"] = *endpoint.enabled;
        if (endpoint.host) dictionary[protocolName + "Proxy"] = *endpoint.host;
        if (endpoint.port) dictionary[protocolName + "Port"] = *endpoint.port;
    }
    return dictionary;
}

NetworkConfigFixture::NetworkConfigFixture(std::string directory) : configuration_(std::move(directory)) {
    // Taken over from the directory, so that a later setLiveLag() or holdLive() changes one field
    // and writes the other back as it was found.
    lag_ = configuration_.liveLag();
    std::error_code error;
    std::filesystem::create_directories(configuration_.directory(), error);
    if (error) fail("cannot create " + configuration_.directory());
    // chmod sets the mode regardless of the umask, which the directory creation above is subject
    // to. A directory that already has preferences keeps its own mode.
    if (!configuration_.readPreferences()) {
        ::chmod(configuration_.directory().c_str(), 0755);
        writeJson(configuration_.directory(), sysconfig::kPreferencesFile, Json{{"services", Json::array()}});
    }
}

void NetworkConfigFixture::store(const Json& document, Publication publication) {
    writeJson(directory(), sysconfig::kPreferencesFile, document);
    // An edit must leave the "services" key in place, even under Publication::none, because at()
    // throws without it.
    const Json& services = document.at("services");
    const bool published = publication == Publication::immediate ? live().publishNow(services)
                           : publication == Publication::lagged  ? live().publish(services)
                                                                  : true;
    if (!published) fail("cannot publish");
}

void NetworkConfigFixture::addService(const Service& service, Publication publication) {
    editPreferences(
        [&](Json& document) {
            Json record = Json::object();
            record["id"] = service.id;
            record["name"] = service.name.empty() ? service.id : service.name;
            record["enabled"] = service.enabled;
            if (service.interface) record["interface"] = *service.interface;
            if (service.proxies) record["proxies"] = *service.proxies;
            // A taken id is not checked for: a second service with the same id is appended, and
            // findService() and removeService() then reach the first one alone.
            document["services"].push_back(std::move(record));
        },
        false, publication);
}

// Interface and proxies are stored here even when empty; leaving either key out takes the Service
// form. The empty name makes the id serve as the name.
void NetworkConfigFixture::addService(const std::string& id, bool enabled, const std::string& interface,
                                      const Json& proxies, Publication publication) {
    addService(Service{id, enabled, interface, proxies, {}}, publication);
}

void NetworkConfigFixture::removeService(const std::string& id, Publication publication) {
    editPreferences(
        [&](Json& document) {
            auto& services = document["services"];
            for (auto it = services.begin(); it != services.end(); ++it) {
                if (sysconfig::serviceId(*it) == id) {
                    services.erase(it);
                    // erase() invalidates the iterator, so the loop must end here.
                    break;
                }
            }
        },
        false, publication);
    // A service that is gone has no live state either.
    if (publication != Publication::none) removeLive(sysconfig::serviceProxiesKey(id));
}

Json NetworkConfigFixture::preferences() const {
    auto document = configuration_.readPreferences();
    if (!document) fail("preferences unreadable");
    return *document;
}

std::optional<Json> NetworkConfigFixture::proxies(const std::string& id) const {
    auto document = preferences();
    const Json* service = findService(document, id);
    if (service == nullptr) return std::nullopt;
    const Json* proxies = sysconfig::serviceProxies(*service);
    if (proxies == nullptr) return std::nullopt;
    return *proxies;
}

void NetworkConfigFixture::editPreferences(const std::function<void(Json&)>& edit, bool underLock,
                                           Publication publication) {
    // Declared outside the if, so that a lock taken lives until store() has written and published.
    // Without `underLock` the lock is not looked at, whoever holds it. When `edit` throws, nothing
    // has been written yet.
    std::unique_ptr<sysconfig::FileLock> lock;
    if (underLock) {
        lock = holdPreferencesLock();
        if (!lock->held()) fail("preferences lock busy");
    }
    Json document = preferences();
    edit(document);
    store(document, publication);
}

void NetworkConfigFixture::editProxies(const std::string& id, const std::function<void(Json&)>& edit, bool underLock,
                                       Publication publication) {
    editPreferences(
        [&](Json& document) {
            Json* service = findService(document, id);
            if (service == nullptr) fail("no service " + id);
            if (!service->contains("proxies")) (*service)["proxies"] = Json::object();
            edit((*service)["proxies"]);
        },
        underLock, publication);
}

void NetworkConfigFixture::setProxies(const std::string& id, const Json& proxies, bool underLock,
                                      Publication publication) {
    editProxies(id, [&](Json& current) { current = proxies; }, underLock, publication);
}

// With Wait::no the returned object may not hold the lock, so callers check held() first, as
// editPreferences() does.
std::unique_ptr<sysconfig::FileLock> NetworkConfigFixture::holdPreferencesLock() const {
    return std::make_unique<sysconfig::FileLock>(directory(), sysconfig::kPreferencesLockFile,
                                                 sysconfig::FileLock::Wait::no);
}

void NetworkConfigFixture::setPrimary(std::string_view family, const std::string& serviceId,
                                      const std::optional<std::string>& interface) {
    Json state = Json::object();
    state[std::string(sysconfig::kPrimaryServiceKey)] = serviceId;
    if (interface) state[std::string(sysconfig::kPrimaryInterfaceKey)] = *interface;
    // The state goes in before the publication that has to see it. publishNow() takes the whole
    // stored service list, so edits stored with Publication::none are published here too.
    setLive(sysconfig::globalStateKey(family), state);
    publishNow();
}

void NetworkConfigFixture::clearPrimary(std::string_view family) {
    removeLive(sysconfig::globalStateKey(family));
    publishNow();
}

void NetworkConfigFixture::publishNow() {
    if (!live().publishNow(preferences()["services"])) fail("cannot publish");
}

void NetworkConfigFixture::setLiveLag(double delaySeconds) {
    lag_.delaySeconds = delaySeconds;
    writeJson(directory(), sysconfig::kLiveFile, lag_.toJson());
}

void NetworkConfigFixture::holdLive(bool hold) {
    lag_.hold = hold;
    writeJson(directory(), sysconfig::kLiveFile, lag_.toJson());
}

std::size_t NetworkConfigFixture::releaseLive() { return live().releasePending(); }

std::size_t NetworkConfigFixture::pendingLive() const { return live().pendingCount(); }

sysconfig::DynamicValue NetworkConfigFixture::readLive(std::string_view key) const { return live().copyValue(key); }

std::optional<Json> NetworkConfigFixture::liveProxies(const std::string& serviceId) const {
    return readLive(sysconfig::serviceProxiesKey(serviceId)).value;
}

void NetworkConfigFixture::setLive(std::string_view key, const Json& value) {
    if (!live().setValue(key, value)) fail("cannot set live key");
}

void NetworkConfigFixture::removeLive(std::string_view key) {
    if (!live().removeValue(key)) fail("cannot remove live key");
}

void NetworkConfigFixture::setLiveUnreadable(std::string_view key, int status) {
    if (!live().setUnreadable(key, status)) fail("cannot mark live key");
}

void NetworkConfigFixture::setFaults(const sysconfig::Faults& faults) {
    // Writes the complete set of switches, so those of an earlier call do not add up with these.
    writeJson(directory(), sysconfig::kFaultsFile, faults.toJson());
}

}  // namespace sentrel::test
