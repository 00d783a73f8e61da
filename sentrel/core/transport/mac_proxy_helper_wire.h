#pragma once
// What the helper and its client agree on: product constants, the request, status and reply
// records with their JSON forms, the caller identity, and the request codec.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lease/mac_proxy_lease_records.h"

namespace sentrel {

namespace MacProxyHelperProduct {
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::int64_t helperVersion = 4;
inline constexpr std::size_t maxPayloadBytes = 65536;
inline constexpr std::string_view appIdentifier = "com.velmarshnetworks.pellaroApp";
inline constexpr std::string_view helperLabel = "com.velmarshnetworks.Sentrel";
inline constexpr std::string_view helperBundleName = helperLabel;
inline constexpr std::string_view teamIdentifier = "MWQ3R8XJN5";
inline constexpr std::string_view journalDirectory = "/Library/Application Support/ZorvNetworks/ProxyLease";
inline constexpr std::string_view installedExecutableDirectory = "/Library/PrivilegedHelperTools";

bool isAllowedAction(std::string_view action);
std::string installedExecutable();
// The code-signing requirement a caller must meet, and the one the helper itself meets.
std::string clientRequirement();
std::string helperRequirement();
}  // namespace MacProxyHelperProduct

struct MacProxyHelperRequest {
    std::int64_t version = MacProxyHelperProduct::protocolVersion;
    std::string action;
    std::optional<std::string> sessionId;

    MacProxyHelperRequest() = default;
    MacProxyHelperRequest(std::string action, std::optional<std::string> sessionId)
        : action(std::move(action)), sessionId(std::move(sessionId)) {}

    bool isValid() const;
};

struct MacProxyHelperStatus {
    std::string state;
    std::optional<std::string> sessionId;
    std::optional<std::uint32_t> ownerUID;
    bool cleanupPending = false;
    std::vector<MacProxyLeaseEntry> entries;
    std::optional<std::string> reasonCode;
};

struct MacProxyHelperReply {
    std::int64_t version = MacProxyHelperProduct::protocolVersion;
    std::int64_t helperVersion = MacProxyHelperProduct::helperVersion;
    bool success = true;
    std::optional<std::string> errorCode;
    MacProxyHelperStatus status;
};

// The identity of one connection to the helper.
struct MacProxyHelperPeer {
    std::uint32_t uid = 0;
    std::uint32_t auditSession = 0;
    std::string connectionID;

    bool operator==(const MacProxyHelperPeer&) const = default;
};

nlohmann::ordered_json toJson(const MacProxyHelperRequest& request);
nlohmann::ordered_json toJson(const MacProxyHelperStatus& status);
nlohmann::ordered_json toJson(const MacProxyHelperReply& reply);
nlohmann::ordered_json toJson(const MacProxyHelperPeer& peer);
// Decoders throw MacProxyDecodeError.
MacProxyHelperRequest requestFromJson(const nlohmann::ordered_json& json);
MacProxyHelperStatus statusFromJson(const nlohmann::ordered_json& json);
MacProxyHelperReply replyFromJson(const nlohmann::ordered_json& json);
MacProxyHelperPeer peerFromJson(const nlohmann::ordered_json& json);

namespace MacProxyHelperWire {
// 1 to 65536 bytes of JSON of a valid request, else "mac_proxy_helper_invalid_request".
MacProxyHelperRequest decode(std::string_view data);
// A valid request's JSON of at most 65536 bytes, else "mac_proxy_helper_invalid_request".
std::string encode(const MacProxyHelperRequest& request);
// The reply's compact JSON (its size is the caller's to check).
std::string encodeReply(const MacProxyHelperReply& reply);
// Throws MacProxyDecodeError (or the JSON parser's error) when the data is no reply.
MacProxyHelperReply decodeReply(std::string_view data);
}  // namespace MacProxyHelperWire

}  // namespace sentrel
