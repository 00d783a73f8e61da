/*
 * Converts the lease journal and its nested records to JSON and back. Writing builds ordered
 * objects, so keys come out in the order they are assigned. Reading goes through the small key
 * helpers, which check presence, type and range and throw MacProxyDecodeError at the first
 * mismatch, so a caller gets a whole record or none. That error is not a MacProxyLeaseError, so
 * leaseCodeOr answers its fallback for it. The key names in each toJson and its reader must stay
 * equal, or saved journals stop loading.
 */
#include "core/mac_proxy_lease_records.h"

#include <limits>

#include "core/mac_proxy_errors.h"

namespace sentrel {
namespace {

// An explicit null counts as missing. The result refers into `json` and is valid only as long as
// that document is.
const nlohmann::ordered_json& required(const nlohmann::ordered_json& json, const char* key) {
    if (!json.is_object()) throw MacProxyDecodeError("record is not an object");
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) throw MacProxyDecodeError(std::string("missing key: ") + key);
    return *it;
}

std::string requiredString(const nlohmann::ordered_json& json, const char* key) {
    const auto& value = required(json, key);
    if (!value.is_string()) throw MacProxyDecodeError(std::string("not a string: ") + key);
    return value.get<std::string>();
}

// An integer key whose value must lie in [low, high] (as signed) or, for unsigned fields,
// in [0, UINT64_MAX].
std::int64_t requiredSigned(const nlohmann::ordered_json& json, const char* key, std::int64_t low,
                            std::int64_t high) {
    const auto& value = required(json, key);
    // Must come before the is_number_integer test, which is true for unsigned values too. Parsed
    // numbers without a minus sign arrive here: a pid of 2147483648 exceeds the high bound
    // 2147483647 and is refused. `low` is not checked in this branch, so it must not be above
    // zero, and `high` must not be negative because the cast would make it huge.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high)) throw MacProxyDecodeError(std::string("out of range: ") + key);
        return static_cast<std::int64_t>(v);
    }
    // Reached by negative parsed numbers and by values stored from a signed field, such as the pid
    // written by toJson. A fraction such as 1.0 is no integer and falls through to the error.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < low || v > high) throw MacProxyDecodeError(std::string("out of range: ") + key);
        return v;
    }
    throw MacProxyDecodeError(std::string("not an integer: ") + key);
}

std::uint64_t requiredUnsigned(const nlohmann::ordered_json& json, const char* key) {
    const auto& value = required(json, key);
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A signed value can still be valid here when the JSON was built in memory; only a negative
    // one is refused.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) throw MacProxyDecodeError(std::string("out of range: ") + key);
        return static_cast<std::uint64_t>(v);
    }
    throw MacProxyDecodeError(std::string("not an integer: ") + key);
}

// Missing and null both give nullptr. A value that is present but of the wrong type is returned,
// and the record reader then rejects it.
const nlohmann::ordered_json* optionalKey(const nlohmann::ordered_json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

// Exact comparison: case and surrounding spaces count.
bool isMacProxyProtocol(std::string_view name) {
    for (auto protocol : kMacProxyProtocols) {
        if (protocol == name) return true;
    }
    return false;
}

nlohmann::ordered_json toJson(const MacProxyLeaseEntry& entry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["serviceId"] = entry.serviceId;
    json["protocolName"] = entry.protocolName;
    json["baseline"] = toJson(entry.baseline);
    json["owned"] = toJson(entry.owned);
    return json;
}

nlohmann::ordered_json toJson(const MacProxyProcessRecord& record) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["pid"] = record.pid;
    json["startSeconds"] = record.startSeconds;
    json["startMicroseconds"] = record.startMicroseconds;
    json["executablePath"] = record.executablePath;
    json["configPath"] = record.configPath;
    return json;
}

nlohmann::ordered_json toJson(const MacProxyLaunchRecord& record) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["executablePath"] = record.executablePath;
    json["configPath"] = record.configPath;
    return json;
}

nlohmann::ordered_json toJson(const MacProxyLeaseJournal& journal) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = journal.version;
    json["sessionId"] = journal.sessionId;
    // Set before the loop so that a journal without entries is written as [], since the reader
    // rejects a missing or null "entries".
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : journal.entries) json["entries"].push_back(toJson(entry));
    // An absent process or launch leaves its key out, which optionalKey reads back as absent.
    if (journal.process) json["process"] = toJson(*journal.process);
    if (journal.launch) json["launch"] = toJson(*journal.launch);
    return json;
}

MacProxyLeaseEntry leaseEntryFromJson(const nlohmann::ordered_json& json) {
    MacProxyLeaseEntry entry;
    entry.serviceId = requiredString(json, "serviceId");
    entry.protocolName = requiredString(json, "protocolName");
    entry.baseline = endpointFromJson(required(json, "baseline"));
    entry.owned = endpointFromJson(required(json, "owned"));
    return entry;
}

MacProxyProcessRecord processRecordFromJson(const nlohmann::ordered_json& json) {
    MacProxyProcessRecord record;
    // The bounds are those of std::int32_t, so the cast cannot change the value.
    record.pid = static_cast<std::int32_t>(requiredSigned(json, "pid", std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max()));
    record.startSeconds = requiredUnsigned(json, "startSeconds");
    record.startMicroseconds = requiredUnsigned(json, "startMicroseconds");
    record.executablePath = requiredString(json, "executablePath");
    record.configPath = requiredString(json, "configPath");
    return record;
}

MacProxyLaunchRecord launchRecordFromJson(const nlohmann::ordered_json& json) {
    MacProxyLaunchRecord record;
    record.executablePath = requiredString(json, "executablePath");
    record.configPath = requiredString(json, "configPath");
    return record;
}

MacProxyLeaseJournal leaseJournalFromJson(const nlohmann::ordered_json& json) {
    MacProxyLeaseJournal journal;
    // Accepts the full 64-bit range; the number is not compared with a supported version here.
    journal.version = requiredSigned(json, "version", std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max());
    journal.sessionId = requiredString(json, "sessionId");
    const auto& entries = required(json, "entries");
    // Checked first because iterating over a JSON object would visit its values as if they were
    // entries.
    if (!entries.is_array()) throw MacProxyDecodeError("entries is not an array");
    for (const auto& entry : entries) journal.entries.push_back(leaseEntryFromJson(entry));
    // Optional applies to the whole record only: once "process" is present, each of its five keys
    // is required.
    if (const auto* process = optionalKey(json, "process")) journal.process = processRecordFromJson(*process);
    if (const auto* launch = optionalKey(json, "launch")) journal.launch = launchRecordFromJson(*launch);
    return journal;
}

}  // namespace sentrel
