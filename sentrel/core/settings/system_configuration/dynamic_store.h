#pragma once
// The live view of the network configuration: a map from key texts to values, the state the
// system actually uses. The preferences publish into it on apply; the network environment (the
// primary service of each address family) is set from outside and never by a publication.
//
// dynamic.json: {"values": {key: value, …},
//                "unreadable": {key: status, …},   keys that read as nothing with that status
//                "pending": [{"due": seconds | null, "services": [service records]}, …]}
// A missing file is an empty view. Every access holds dynamic.lock (waiting; the sections are
// short), and every read first folds in the pending publications that are due, in order; one
// that is not due (or held, "due": null) stops the folding, so publications never overtake.
//
// Folding a publication (the committed services at the time of the apply):
// - each enabled service with proxies gets "State:/Network/Service/<id>/Proxies" = a copy of its
//   proxy dictionary (a dictionary of another JSON type counts as empty); for every other
//   service listed the key is removed;
// - the global proxies ("State:/Network/Global/Proxies") become the proxies of the primary
//   service (the IPv4 "PrimaryService" first, then IPv6) with "__SCOPED__" = {interface:
//   proxies} of every enabled service that has an interface; without a primary service they
//   are removed.
// Keys a publication sets or removes lose their unreadable marker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings/system_configuration/system_configuration.h"

namespace sentrel::sysconfig {

// What one read answers: a value with kStatusOk, or nothing with kStatusNoKey (the key does not
// exist) or another status (the read failed).
struct DynamicValue {
    std::optional<nlohmann::ordered_json> value;
    int status = kStatusOk;
};

// The live view as one read found it: every key answers as copyValue would have at that moment.
class DynamicView {
public:
    // A view that could not be read: every key fails with kStatusFailed.
    DynamicView() = default;
    explicit DynamicView(nlohmann::ordered_json view) : view_(std::move(view)) {}

    DynamicValue value(std::string_view key) const;

private:
    std::optional<nlohmann::ordered_json> view_;
};

class DynamicStore {
public:
    explicit DynamicStore(const SystemConfiguration& configuration);

    // False when the live view cannot be opened at all (the "dynamicStoreUnavailable" switch).
    bool available() const;

    // Reading (folds due publications first).
    DynamicValue copyValue(std::string_view key) const;
    // The global proxies.
    DynamicValue copyProxies() const;
    // The whole view in one read (one hold of the lock, one fold of due publications), for a
    // reader that needs several keys as of the same moment.
    DynamicView read() const;

    // Editing the environment (tests, the network side). Each returns false when the view
    // cannot be stored.
    bool setValue(std::string_view key, const nlohmann::ordered_json& value) const;
    bool removeValue(std::string_view key) const;
    // The key reads as nothing with `status` until it is set, removed or published again.
    bool setUnreadable(std::string_view key, int status = kStatusFailed) const;

    // Publishes committed services (a preferences "services" list) subject to the live lag.
    bool publish(const nlohmann::ordered_json& services) const;
    // Folds every pending publication and then these services, ignoring the lag.
    bool publishNow(const nlohmann::ordered_json& services) const;
    // Folds every pending publication in order, due or not; answers how many there were.
    std::size_t releasePending() const;
    std::size_t pendingCount() const;

private:
    const SystemConfiguration& configuration_;
};

}  // namespace sentrel::sysconfig
