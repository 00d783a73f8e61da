/*
 * Edits an in-memory copy of the stored preferences and moves it on in stages:
 * setProxyConfiguration() changes the copy, commitChanges() writes it to disk and remembers what
 * was written, and applyChanges() hands the remembered services to DynamicStore. The methods do
 * not check for the lock themselves, so a writer calls lock() and then synchronize() before it
 * edits.
 */
#include "core/settings/system_configuration/network_preferences.h"

#include "core/settings/system_configuration/dynamic_store.h"

namespace sentrel::sysconfig {

std::unique_ptr<NetworkPreferences> NetworkPreferences::create(const SystemConfiguration& configuration) {
    if (configuration.faults().preferencesUnavailable) return nullptr;
    return std::unique_ptr<NetworkPreferences>(new NetworkPreferences(configuration));
}

NetworkPreferences::NetworkPreferences(const SystemConfiguration& configuration)
    : configuration_(configuration), document_(configuration.readPreferences()) {}

NetworkPreferences::~NetworkPreferences() { unlock(); }

bool NetworkPreferences::lock() {
    // Asking flock again through a second descriptor would conflict with the lock this handle
    // already holds.
    if (lock_) return true;
    auto held = std::make_unique<FileLock>(configuration_.directory(), kPreferencesLockFile, FileLock::Wait::no);
    if (!held->held()) return false;
    lock_ = std::move(held);
    return true;
}

void NetworkPreferences::unlock() { lock_.reset(); }

void NetworkPreferences::synchronize() { document_ = configuration_.readPreferences(); }

const nlohmann::ordered_json* NetworkPreferences::services() const {
    // The const subscript needs an existing key; readPreferences() guarantees it by refusing
    // documents without a "services" array.
    return document_ ? &(*document_)["services"] : nullptr;
}

const nlohmann::ordered_json* NetworkPreferences::service(std::string_view id) const {
    return const_cast<NetworkPreferences*>(this)->mutableService(id);
}

nlohmann::ordered_json* NetworkPreferences::mutableService(std::string_view id) {
    if (!document_) return nullptr;
    for (auto& record : (*document_)["services"]) {
        // A record without a text id yields nothing and so matches no id, not even an empty one.
        // With duplicate ids the first record wins.
        if (serviceId(record) == id) return &record;
    }
    return nullptr;
}

bool NetworkPreferences::setProxyConfiguration(std::string_view id, const nlohmann::ordered_json& proxies) {
    if (configuration_.faults().setConfiguration) return false;
    auto* record = mutableService(id);
    if (record == nullptr) return false;
    (*record)["proxies"] = proxies;
    return true;
}

bool NetworkPreferences::commitChanges() {
    if (!document_ || configuration_.faults().commit) return false;
    if (!writeFileAtomically(configuration_.directory(), kPreferencesFile, document_->dump(2) + "\n")) {
        return false;
    }
    // Set only after a successful write, so later edits stay out of applyChanges() until they are
    // committed too.
    committed_ = document_;
    return true;
}

bool NetworkPreferences::applyChanges() {
    if (configuration_.faults().apply) return false;
    // Without a commit of its own the handle publishes what is stored.
    const auto published = committed_ ? committed_ : configuration_.readPreferences();
    if (!published) return false;
    return DynamicStore(configuration_).publish(published->at("services"));
}

}  // namespace sentrel::sysconfig
