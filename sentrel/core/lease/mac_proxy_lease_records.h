#pragma once
// The lease's value records: services as the settings store reads them, leased entries, the
// durable lease journal, and the process and launch records of the in-process mode.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/lease/mac_proxy_endpoint.h"

namespace sentrel {

// "HTTP", "HTTPS", "SOCKS", in this order.
inline constexpr std::string_view kMacProxyProtocols[] = {"HTTP", "HTTPS", "SOCKS"};
bool isMacProxyProtocol(std::string_view name);

struct MacProxyService {
    std::string id;
    bool enabled = false;
    std::map<std::string, MacProxyEndpoint> endpoints;
};

struct MacProxyLeaseEntry {
    std::string serviceId;
    std::string protocolName;
    MacProxyEndpoint baseline;
    MacProxyEndpoint owned;

    bool operator==(const MacProxyLeaseEntry&) const = default;
};

struct MacProxyProcessRecord {
    std::int32_t pid = 0;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
    std::string executablePath;
    std::string configPath;

    bool operator==(const MacProxyProcessRecord&) const = default;
};

struct MacProxyLaunchRecord {
    std::string executablePath;
    std::string configPath;

    bool operator==(const MacProxyLaunchRecord&) const = default;
};

struct MacProxyLeaseJournal {
    std::int64_t version = 1;
    std::string sessionId;
    std::vector<MacProxyLeaseEntry> entries;
    std::optional<MacProxyProcessRecord> process;
    std::optional<MacProxyLaunchRecord> launch;
};

enum class MacProxyProcessMatch { owned, gone, replaced, unknown };

// JSON forms. Decoding checks syntax and types only (required keys present and not null,
// integers in the field's range, unknown keys ignored) and throws MacProxyDecodeError.
nlohmann::ordered_json toJson(const MacProxyLeaseEntry& entry);
nlohmann::ordered_json toJson(const MacProxyProcessRecord& record);
nlohmann::ordered_json toJson(const MacProxyLaunchRecord& record);
nlohmann::ordered_json toJson(const MacProxyLeaseJournal& journal);
MacProxyLeaseEntry leaseEntryFromJson(const nlohmann::ordered_json& json);
MacProxyProcessRecord processRecordFromJson(const nlohmann::ordered_json& json);
MacProxyLaunchRecord launchRecordFromJson(const nlohmann::ordered_json& json);
MacProxyLeaseJournal leaseJournalFromJson(const nlohmann::ordered_json& json);

}  // namespace sentrel
