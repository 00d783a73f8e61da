/*
 * Keeps the live view in one JSON file and guards it with a separate lock file. An edit loads the
 * view, folds in the publications that are due, applies its own change and stores the result, all
 * under one hold of the lock; a read folds in the same way and answers from its copy in memory.
 * Publications wait in a queue inside the view until they are due or are forced through. Folding
 * one rewrites the per-service keys first and then the global proxies, which depend on the primary
 * service already recorded in the view.
 */
#include "core/settings/system_configuration/dynamic_store.h"

#include <cerrno>

namespace sentrel::sysconfig {
namespace {

using Json = nlohmann::ordered_json;

// The view as stored; nothing when the file exists but does not hold a view.
std::optional<Json> loadView(const SystemConfiguration& configuration) {
    const std::string path = configuration.path(kDynamicFile);
    // Only a missing file counts as an empty view. Any other read error gives nothing, which makes
    // edit stop instead of storing an empty view over the existing file.
    const auto content = readWholeFile(path);
    Json view = Json::object();
    if (content) {
        // With exceptions turned off, invalid text yields a discarded value, tested on the next
        // line, instead of a throw.
        view = Json::parse(*content, nullptr, false);
        if (view.is_discarded() || !view.is_object()) return std::nullopt;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    // Fills in missing sections so that later code can index them without checking; a section that
    // exists with the wrong type rejects the whole view.
    if (!view.contains("values")) view["values"] = Json::object();
    if (!view.contains("unreadable")) view["unreadable"] = Json::object();
    if (!view.contains("pending")) view["pending"] = Json::array();
    if (!view["values"].is_object() || !view["unreadable"].is_object() || !view["pending"].is_array()) {
        return std::nullopt;
    }
    return view;
}

// The caller must hold the view's lock from load to store, or a change made by another process in
// between would be lost.
bool storeView(const SystemConfiguration& configuration, const Json& view) {
    return writeFileAtomically(configuration.directory(), kDynamicFile, view.dump(2) + "\n");
}

void setKey(Json& view, const std::string& key, Json value) {
    view["values"][key] = std::move(value);
    // A key has either a value or a marker. Lookups test the marker first, so one left behind
    // would hide the new value.
    view["unreadable"].erase(key);
}

void removeKey(Json& view, const std::string& key) {
    view["values"].erase(key);
    view["unreadable"].erase(key);
}

Json proxiesOf(const Json& service) {
    const Json* proxies = serviceProxies(service);
    return proxies != nullptr && proxies->is_object() ? *proxies : Json::object();
}

std::optional<std::string> primaryServiceOf(const Json& view) {
    const Json& values = view["values"];
    for (const auto family : kFamilies) {
        const auto state = values.find(globalStateKey(family));
        // A family with no usable state or primary service is passed over, and the next one may
        // still supply the answer.
        if (state == values.end() || !state->is_object()) continue;
        const auto primary = state->find(kPrimaryServiceKey);
        if (primary != state->end() && primary->is_string()) return primary->get<std::string>();
    }
    return std::nullopt;
}

void fold(Json& view, const Json& services) {
    if (!services.is_array()) return;
    Json scoped = Json::object();
    for (const auto& service : services) {
        if (!service.is_object()) continue;
        const auto id = serviceId(service);
        if (!id) continue;
        const bool live = serviceEnabled(service) && serviceProxies(service) != nullptr;
        if (live) {
            setKey(view, serviceProxiesKey(*id), proxiesOf(service));
        } else {
            removeKey(view, serviceProxiesKey(*id));
        }
        const auto interface = serviceInterface(service);
        // Unlike the per-service key, a scoped entry does not require proxies: an enabled service
        // without them adds an empty dictionary for its interface. When two enabled services share
        // an interface, the later one in the list wins.
        if (serviceEnabled(service) && interface) scoped[*interface] = proxiesOf(service);
    }
    // The primary service comes from the view and not from the published list, so the environment
    // must be set before a publication for the global proxies to follow it.
    const auto primary = primaryServiceOf(view);
    if (!primary) {
        removeKey(view, std::string(kGlobalProxiesKey));
        return;
    }
    // Stays empty when the primary service is disabled or not in the list; the global key is then
    // still set, holding just the scoped dictionaries.
    Json global = Json::object();
    for (const auto& service : services) {
        if (service.is_object() && serviceId(service) == primary && serviceEnabled(service)) {
            global = proxiesOf(service);
            break;
        }
    }
    // Assigned after the primary's proxies are copied, so it replaces an entry of the same name
    // from that dictionary.
    global[std::string(kScopedKey)] = std::move(scoped);
    setKey(view, std::string(kGlobalProxiesKey), std::move(global));
}

// Folds pending publications in order while they are due (or all with `everything`); answers
// how many were folded.
std::size_t foldPending(Json& view, double now, bool everything) {
    Json& pending = view["pending"];
    std::size_t folded = 0;
    while (!pending.empty()) {
        const Json& first = pending.front();
        const auto due = first.find("due");
        // A null due time is not a number and so is never due. At time 10, a queue with due times
        // 5, null and 3 folds just the first entry: the held one stops the loop, and the third
        // waits behind it.
        const bool isDue = due != first.end() && due->is_number() && due->get<double>() <= now;
        if (!everything && !isDue) break;
        const auto services = first.find("services");
        if (services != first.end()) fold(view, *services);
        // Erased last, because `first` and `services` still refer into this entry while it is
        // being folded.
        pending.erase(pending.begin());
        ++folded;
    }
    return folded;
}

// Runs `change` on the locked view and stores it; false when the view cannot be read or stored.
template <typename Change>
bool edit(const SystemConfiguration& configuration, Change change) {
    FileLock lock(configuration.directory(), kDynamicLockFile, FileLock::Wait::yes);
    auto view = loadView(configuration);
    if (!view) return false;
    // Due publications go in before the change; otherwise an older one, folded later, could
    // overwrite what this edit sets.
    foldPending(*view, configuration.now(), false);
    change(*view);
    return storeView(configuration, *view);
}

}  // namespace

DynamicStore::DynamicStore(const SystemConfiguration& configuration) : configuration_(configuration) {}

// Looks at the switch alone and does not open the file; a damaged file shows up later as
// kStatusFailed from each key.
bool DynamicStore::available() const { return !configuration_.faults().dynamicStoreUnavailable; }

DynamicValue DynamicStore::copyValue(std::string_view key) const { return read().value(key); }

DynamicView DynamicStore::read() const {
    FileLock lock(configuration_.directory(), kDynamicLockFile, FileLock::Wait::yes);
    auto view = loadView(configuration_);
    if (!view) return DynamicView();
    // A reader that cannot store the folded view still answers from it.
    if (foldPending(*view, configuration_.now(), false) > 0) storeView(configuration_, *view);
    return DynamicView(std::move(*view));
}

DynamicValue DynamicView::value(std::string_view key) const {
    if (!view_) return {std::nullopt, kStatusFailed};
    const std::string name(key);
    const Json& unreadableKeys = view_->at("unreadable");
    const auto unreadable = unreadableKeys.find(name);
    if (unreadable != unreadableKeys.end()) {
        // A marker that is not an integer still makes the key unreadable, with the general failure
        // status.
        const int status = unreadable->is_number_integer() ? unreadable->get<int>() : kStatusFailed;
        return {std::nullopt, status};
    }
    const Json& values = view_->at("values");
    const auto value = values.find(name);
    if (value == values.end()) return {std::nullopt, kStatusNoKey};
    return {*value, kStatusOk};
}

DynamicValue DynamicStore::copyProxies() const { return copyValue(kGlobalProxiesKey); }

bool DynamicStore::setValue(std::string_view key, const nlohmann::ordered_json& value) const {
    return edit(configuration_, [&](Json& view) { setKey(view, std::string(key), value); });
}

bool DynamicStore::removeValue(std::string_view key) const {
    return edit(configuration_, [&](Json& view) { removeKey(view, std::string(key)); });
}

bool DynamicStore::setUnreadable(std::string_view key, int status) const {
    return edit(configuration_, [&](Json& view) {
        view["values"].erase(std::string(key));
        view["unreadable"][std::string(key)] = status;
    });
}

bool DynamicStore::publish(const nlohmann::ordered_json& services) const {
    const LiveLag lag = configuration_.liveLag();
    const double now = configuration_.now();
    Json due = nullptr;
    // At time 100 with a delay of 2 the publication is due at 102. Under a hold or a negative
    // delay it stays null and waits for publishNow or releasePending.
    if (!lag.hold && lag.delaySeconds >= 0) due = now + lag.delaySeconds;
    return edit(configuration_, [&](Json& view) {
        view["pending"].push_back(Json{{"due", due}, {"services", services}});
        // Folds with the same `now` that set the due time, so a publication without delay takes
        // effect within this edit, unless an earlier entry still blocks the queue.
        foldPending(view, now, false);
    });
}

bool DynamicStore::publishNow(const nlohmann::ordered_json& services) const {
    return edit(configuration_, [&](Json& view) {
        // Older publications are folded first so that these services have the last word; the time
        // of 0 plays no part when everything is folded.
        foldPending(view, 0, true);
        fold(view, services);
    });
}

std::size_t DynamicStore::releasePending() const {
    std::size_t released = 0;
    edit(configuration_, [&](Json& view) { released = foldPending(view, 0, true); });
    return released;
}

// Counts without folding, so entries that are already due but not yet folded are included and the
// file is left as it is. An unreadable view also answers 0.
std::size_t DynamicStore::pendingCount() const {
    FileLock lock(configuration_.directory(), kDynamicLockFile, FileLock::Wait::yes);
    const auto view = loadView(configuration_);
    return view ? (*view)["pending"].size() : 0;
}

}  // namespace sentrel::sysconfig
