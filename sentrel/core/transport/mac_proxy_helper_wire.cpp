/*
 * Converts helper requests, replies, statuses and peers between structs and JSON, and checks
 * requests on both sides of the wire. decode() applies the size limit, parses, reads the fields
 * and then asks isValid(); encode() asks isValid() first and measures the finished text last. Both
 * report a refused request through failTransport with the same code, whereas decodeReply() lets
 * exceptions from parsing and field reading reach its caller.
 */
#include "core/transport/mac_proxy_helper_wire.h"

#include <limits>

#include "core/json_fields.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"

namespace sentrel {

namespace MacProxyHelperProduct {

// The comparison is exact and case-sensitive, so "Status" is refused. A new action must be added
// here and also fit the session rule in MacProxyHelperRequest::isValid().
bool isAllowedAction(std::string_view action) {
    return action == "status" || action == "acquire" || action == "restore" || action == "release";
}

std::string installedExecutable() {
    return std::string(installedExecutableDirectory) + "/" + std::string(helperLabel);
}

namespace {
// Builds a code signing requirement whose three clauses must all hold: a certificate chain
// anchored at Apple, the given identifier, and the team in the leaf certificate. Both values are
// placed between quotation marks unescaped, so neither may contain one.
std::string requirementFor(std::string_view identifier) {
    return std::string("anchor apple generic and identifier \"") + std::string(identifier) +
           "\" and certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) + "\"";
}
}  // namespace

std::string clientRequirement() { return requirementFor(appIdentifier); }
std::string helperRequirement() { return requirementFor(helperLabel); }

}  // namespace MacProxyHelperProduct

bool MacProxyHelperRequest::isValid() const {
    if (version != MacProxyHelperProduct::protocolVersion) return false;
    if (!MacProxyHelperProduct::isAllowedAction(action)) return false;
    // A "status" request must carry no session, while the other three actions need one in
    // canonical UUID form. "acquire" without a session is therefore invalid, and so is "status"
    // with one.
    if (action == "status") return !sessionId.has_value();
    return sessionId.has_value() && isCanonicalUuidText(*sessionId);
}

using json_fields::asBool;
using json_fields::asInteger;
using json_fields::asString;
using json_fields::optional;
using json_fields::required;

namespace {

std::uint32_t asUint32(const nlohmann::ordered_json& value, const char* key) {
    // The upper bound is 4294967295, the largest 32-bit value, so a number within the range passes
    // through the cast unchanged.
    return static_cast<std::uint32_t>(asInteger(value, key, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

nlohmann::ordered_json toJson(const MacProxyHelperRequest& request) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = request.version;
    json["action"] = request.action;
    // An absent optional leaves its key out instead of writing null; the status and reply writers
    // below do the same.
    if (request.sessionId) json["sessionId"] = *request.sessionId;
    return json;
}

nlohmann::ordered_json toJson(const MacProxyHelperStatus& status) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["state"] = status.state;
    if (status.sessionId) json["sessionId"] = *status.sessionId;
    if (status.ownerUID) json["ownerUID"] = *status.ownerUID;
    json["cleanupPending"] = status.cleanupPending;
    // Created before the loop so that a status without entries still writes an empty array, which
    // statusFromJson() insists on.
    json["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : status.entries) json["entries"].push_back(toJson(entry));
    if (status.reasonCode) json["reasonCode"] = *status.reasonCode;
    return json;
}

nlohmann::ordered_json toJson(const MacProxyHelperReply& reply) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = reply.version;
    json["helperVersion"] = reply.helperVersion;
    json["success"] = reply.success;
    if (reply.errorCode) json["errorCode"] = *reply.errorCode;
    // Written for failures as well as successes, because replyFromJson() requires a status in
    // either case.
    json["status"] = toJson(reply.status);
    return json;
}

nlohmann::ordered_json toJson(const MacProxyHelperPeer& peer) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["uid"] = peer.uid;
    json["auditSession"] = peer.auditSession;
    json["connectionID"] = peer.connectionID;
    return json;
}

// Reads fields and their types only. Whether the version, action and session fit together is left
// to isValid(), which decode() calls afterwards.
MacProxyHelperRequest requestFromJson(const nlohmann::ordered_json& json) {
    MacProxyHelperRequest request;
    request.version = asInteger(required(json, "version"), "version");
    request.action = asString(required(json, "action"), "action");
    if (const auto* session = optional(json, "sessionId")) request.sessionId = asString(*session, "sessionId");
    return request;
}

MacProxyHelperStatus statusFromJson(const nlohmann::ordered_json& json) {
    MacProxyHelperStatus status;
    status.state = asString(required(json, "state"), "state");
    if (const auto* session = optional(json, "sessionId")) status.sessionId = asString(*session, "sessionId");
    if (const auto* owner = optional(json, "ownerUID")) status.ownerUID = asUint32(*owner, "ownerUID");
    status.cleanupPending = asBool(required(json, "cleanupPending"), "cleanupPending");
    const auto& entries = required(json, "entries");
    // Iterating would not catch a wrong type: a JSON null loops zero times and would pass for an
    // empty list, and an object would yield its values.
    if (!entries.is_array()) throw MacProxyDecodeError("entries is not an array");
    for (const auto& entry : entries) status.entries.push_back(leaseEntryFromJson(entry));
    if (const auto* reason = optional(json, "reasonCode")) status.reasonCode = asString(*reason, "reasonCode");
    return status;
}

MacProxyHelperReply replyFromJson(const nlohmann::ordered_json& json) {
    MacProxyHelperReply reply;
    reply.version = asInteger(required(json, "version"), "version");
    reply.helperVersion = asInteger(required(json, "helperVersion"), "helperVersion");
    reply.success = asBool(required(json, "success"), "success");
    if (const auto* code = optional(json, "errorCode")) reply.errorCode = asString(*code, "errorCode");
    reply.status = statusFromJson(required(json, "status"));
    return reply;
}

MacProxyHelperPeer peerFromJson(const nlohmann::ordered_json& json) {
    MacProxyHelperPeer peer;
    peer.uid = asUint32(required(json, "uid"), "uid");
    peer.auditSession = asUint32(required(json, "auditSession"), "auditSession");
    peer.connectionID = asString(required(json, "connectionID"), "connectionID");
    return peer;
}

namespace MacProxyHelperWire {

MacProxyHelperRequest decode(std::string_view data) {
    // Checked before parsing, so that no work is spent on an oversized payload. A payload of
    // exactly maxPayloadBytes is still accepted.
    if (data.empty() || data.size() > MacProxyHelperProduct::maxPayloadBytes) {
        failTransport(codes::kHelperInvalidRequest);
    }
    MacProxyHelperRequest request;
    // Broken JSON, a missing field and a wrong type all end in the same code, so the sender does
    // not learn which of them it was.
    try {
        request = requestFromJson(json_fields::parseDocument(data));
    } catch (const std::exception&) {
        failTransport(codes::kHelperInvalidRequest);
    }
    // Well-formed JSON can still break the rules, for example an "acquire" that has no sessionId.
    if (!request.isValid()) failTransport(codes::kHelperInvalidRequest);
    return request;
}

std::string encode(const MacProxyHelperRequest& request) {
    if (!request.isValid()) failTransport(codes::kHelperInvalidRequest);
    std::string data = toJson(request).dump();
    // Measures the serialized bytes against the same limit as decode(), so a request that passes
    // here is not refused there for its size.
    if (data.size() > MacProxyHelperProduct::maxPayloadBytes) failTransport(codes::kHelperInvalidRequest);
    return data;
}

std::string encodeReply(const MacProxyHelperReply& reply) {
    // The indent of -1 gives compact text on one line. In strict mode dump() throws on a string
    // that is not valid UTF-8 instead of replacing the bad bytes, so callers must be ready for an
    // exception.
    return toJson(reply).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

MacProxyHelperReply decodeReply(std::string_view data) {
    return replyFromJson(json_fields::parseDocument(data));
}

}  // namespace MacProxyHelperWire

}  // namespace sentrel
