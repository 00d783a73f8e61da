/*
 * Translates the lease records to and from the JSON form of the journal. The journal functions
 * call the entry, process and launch functions for their parts, and each reader expects the keys
 * its writer produces, so a renamed key must change in both. Readers check form only; whether the
 * values make sense for a lease is decided by the controller when it loads the journal.
 */
#include "core/lease/mac_proxy_lease_records.h"

#include <limits>

#include "core/json_fields.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {
using json_fields::asInteger;
using json_fields::asString;
using json_fields::asUnsigned;
using json_fields::optional;
using json_fields::required;

// The comparison is exact and case-sensitive: "HTTP" matches, while "http" and an empty name do
// not.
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

// The start time is stored beside the pid because the system can give the same pid to a later
// process.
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
    // The array is written even when there are no entries, because the reader requires the key.
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : journal.entries) json["entries"].push_back(toJson(entry));
    // An unset process or launch is left out entirely, which the reader takes as not recorded.
    if (journal.process) json["process"] = toJson(*journal.process);
    if (journal.launch) json["launch"] = toJson(*journal.launch);
    return json;
}

// Both endpoints are required, so a lost baseline fails the decoding instead of turning into an
// empty endpoint that restore would then write.
MacProxyLeaseEntry leaseEntryFromJson(const nlohmann::ordered_json& json) {
    MacProxyLeaseEntry entry;
    entry.serviceId = asString(required(json, "serviceId"), "serviceId");
    entry.protocolName = asString(required(json, "protocolName"), "protocolName");
    entry.baseline = endpointFromJson(required(json, "baseline"));
    entry.owned = endpointFromJson(required(json, "owned"));
    return entry;
}

MacProxyProcessRecord processRecordFromJson(const nlohmann::ordered_json& json) {
    MacProxyProcessRecord record;
    // The limits make the narrowing cast lossless: 2147483648 is refused rather than wrapped to a
    // negative pid. Negative numbers within the range do pass.
    record.pid = static_cast<std::int32_t>(asInteger(required(json, "pid"), "pid",
                                                     std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max()));
    record.startSeconds = asUnsigned(required(json, "startSeconds"), "startSeconds");
    record.startMicroseconds = asUnsigned(required(json, "startMicroseconds"), "startMicroseconds");
    record.executablePath = asString(required(json, "executablePath"), "executablePath");
    record.configPath = asString(required(json, "configPath"), "configPath");
    return record;
}

MacProxyLaunchRecord launchRecordFromJson(const nlohmann::ordered_json& json) {
    MacProxyLaunchRecord record;
    record.executablePath = asString(required(json, "executablePath"), "executablePath");
    record.configPath = asString(required(json, "configPath"), "configPath");
    return record;
}

MacProxyLeaseJournal leaseJournalFromJson(const nlohmann::ordered_json& json) {
    MacProxyLeaseJournal journal;
    // Any integer in range is accepted here; the controller is what insists on version 1.
    journal.version = asInteger(required(json, "version"), "version");
    journal.sessionId = asString(required(json, "sessionId"), "sessionId");
    const auto& entries = required(json, "entries");
    // Looping over a JSON object would visit its values, so without this test an empty object
    // would pass as a lease with no entries.
    if (!entries.is_array()) throw MacProxyDecodeError("entries is not an array");
    // One undecodable entry throws out of the whole call, so a journal is never returned with some
    // of its entries dropped.
    for (const auto& entry : entries) journal.entries.push_back(leaseEntryFromJson(entry));
    // Process and launch are read independently, so a journal may carry either, both or neither.
    if (const auto* process = optional(json, "process")) journal.process = processRecordFromJson(*process);
    if (const auto* launch = optional(json, "launch")) journal.launch = launchRecordFromJson(*launch);
    return journal;
}

}  // namespace sentrel
