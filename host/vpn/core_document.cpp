/*
 * Turns the JSON document the app builds into one the installed core can start with. It parses the
 * text, refuses with a coded error what that core cannot run, then edits the rest in place:
 * sniffing detectors are dropped, untagged inbounds get a tag, and a local statistics service is
 * added. The refusals come before the first edit, and the edits that add members to the document
 * itself come last, because references into it are held until then. The result is compact JSON
 * text.
 */
#include "host/vpn/core_document.h"

#include <array>
#include <set>

#include "host/vpn/vpn_host_codes.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"

namespace zorv::host {

namespace {

using json::Value;

// Far above any document the app builds (a few kilobytes), and the channel frame's own bound.
constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;

// What Debian's core 4.34 knows as outbound protocols and transports.
const std::set<std::string> kKnownOutboundProtocols = {
    "blackhole",   "dns",   "freedom", "http",  "loopback", "mtproto",
    "shadowsocks", "socks", "trojan",  "vless", "vmess"};
const std::set<std::string> kMissingTransports = {"grpc", "gun", "httpupgrade", "splithttp",
                                                  "xhttp"};
const std::set<std::string> kMissingSecurity = {"reality", "xtls"};
// Sniffing detectors the core refuses to start with.
const std::set<std::string> kRefusedSniffers = {"quic", "fakedns"};

// Being noreturn, it lets callers use what they have just tested, such as a pointer checked for
// null, without an else branch.
[[noreturn]] void refuse(const char* code) {
    throw CodedError(code);
}

const std::string* textMember(const Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Every entry is checked to be an object, so callers can look up and set members on entries
// freely. An empty list passes. The returned reference points into `document`.
Value& listMember(Value& document, const char* key) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_array()) refuse(vpn_codes::kConfigInvalid);
    for (const Value& entry : *it) {
        if (!entry.is_object()) refuse(vpn_codes::kConfigInvalid);
    }
    return *it;
}

// Looks through settings.vnext[].users[].flow. Parts with an unexpected shape are skipped and
// count as having no flow, and so does an empty string; one non-empty flow on any user is enough.
bool hasFlow(const Value& outbound) {
    const auto settings = outbound.find("settings");
    if (settings == outbound.end() || !settings->is_object()) return false;
    const auto vnext = settings->find("vnext");
    if (vnext == settings->end() || !vnext->is_array()) return false;
    for (const Value& server : *vnext) {
        const auto users = server.is_object() ? server.find("users") : server.end();
        if (!server.is_object() || users == server.end() || !users->is_array()) continue;
        for (const Value& user : *users) {
            const std::string* flow = user.is_object() ? textMember(user, "flow") : nullptr;
            if (flow != nullptr && !flow->empty()) return true;
        }
    }
    return false;
}

}  // namespace

void checkRunnableOutbound(const Value& outbound) {
    const std::string* protocol = textMember(outbound, "protocol");
    if (protocol == nullptr || !kKnownOutboundProtocols.contains(*protocol))
        refuse(vpn_codes::kUnsupportedNode);
    if (hasFlow(outbound)) refuse(vpn_codes::kUnsupportedNode);
    const auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object()) return;
    if (const std::string* network = textMember(*stream, "network");
        network != nullptr && kMissingTransports.contains(*network))
        refuse(vpn_codes::kUnsupportedNode);
    if (const std::string* security = textMember(*stream, "security");
        security != nullptr && kMissingSecurity.contains(*security))
        refuse(vpn_codes::kUnsupportedNode);
    // The presence of either block is enough to refuse, whatever `security` says or if it is
    // absent.
    if (stream->contains("realitySettings") || stream->contains("xtlsSettings"))
        refuse(vpn_codes::kUnsupportedNode);
}

namespace {

// Builds a new list instead of erasing while iterating: ["http", "tls", "quic"] becomes ["http",
// "tls"]. Entries that are not strings are kept as they are.
void dropRefusedSniffers(Value& inbound) {
    auto sniffing = inbound.find("sniffing");
    if (sniffing == inbound.end() || !sniffing->is_object()) return;
    auto detectors = sniffing->find("destOverride");
    if (detectors == sniffing->end() || !detectors->is_array()) return;
    Value kept = Value::array();
    for (const Value& detector : *detectors) {
        if (detector.is_string() && kRefusedSniffers.contains(detector.get<std::string>()))
            continue;
        kept.push_back(detector);
    }
    *detectors = std::move(kept);
}

// Keys are added to `document` here, which may move its members: nothing is held across.
void addStatistics(Value& document, int statsPort) {
    Value listener = Value::object();
    listener["listen"] = "127.0.0.1";
    listener["port"] = statsPort;
    listener["protocol"] = "dokodemo-door";
    listener["settings"] = Value::object();
    listener["settings"]["address"] = "127.0.0.1";
    // The same tag appears on this listener, on the api object and in the routing rule; the three
    // must match for requests on this port to reach the service.
    listener["tag"] = kStatsApiTag;
    document["inbounds"].push_back(std::move(listener));

    // `stats` and `api` replace whatever the app wrote, while `policy` and `routing` are merged,
    // so the app's own policies and rules survive.
    document["stats"] = Value::object();
    Value api = Value::object();
    api["tag"] = kStatsApiTag;
    api["services"] = Value::array({"StatsService"});
    document["api"] = std::move(api);

    Value& policy = document["policy"];
    if (!policy.is_object()) policy = Value::object();
    Value& system = policy["system"];
    if (!system.is_object()) system = Value::object();
    system["statsInboundUplink"] = true;
    system["statsInboundDownlink"] = true;

    // First, so that no rule of the app's sends the service's own traffic elsewhere.
    Value& routing = document["routing"];
    if (!routing.is_object()) routing = Value::object();
    Value& rules = routing["rules"];
    if (!rules.is_array()) rules = Value::array();
    Value rule = Value::object();
    rule["type"] = "field";
    rule["inboundTag"] = Value::array({kStatsApiTag});
    rule["outboundTag"] = kStatsApiTag;
    rules.insert(rules.begin(), std::move(rule));
}

}  // namespace

PreparedCoreDocument prepareCoreDocument(std::string_view appDocument, int statsPort) {
    Value document;
    try {
        document = json::parse(appDocument, kMaxDocumentBytes);
    } catch (const json::JsonError&) {
        refuse(vpn_codes::kConfigInvalid);
    }
    if (!document.is_object()) refuse(vpn_codes::kConfigInvalid);
    Value& inbounds = listMember(document, "inbounds");
    const Value& outbounds = listMember(document, "outbounds");

    for (const Value& inbound : inbounds) {
        const std::string* protocol = textMember(inbound, "protocol");
        if (protocol != nullptr && *protocol == "tun") refuse(vpn_codes::kTunModeUnsupported);
    }
    for (const Value& outbound : outbounds) checkRunnableOutbound(outbound);

    int untagged = 0;
    for (Value& inbound : inbounds) {
        dropRefusedSniffers(inbound);
        const std::string* tag = textMember(inbound, "tag");
        // The core names inbound counters by tag and keeps none for an untagged inbound. Only
        // untagged ones are numbered: with the tags "socks", none and "", the second becomes
        // "zorv-in-1" and the third "zorv-in-2".
        if (tag == nullptr || tag->empty())
            inbound["tag"] = "zorv-in-" + std::to_string(++untagged);
    }
    // Runs after the loops because it appends to `inbounds` and adds top-level members, after
    // which `inbounds` and `outbounds` above must not be used.
    addStatistics(document, statsPort);
    return PreparedCoreDocument{json::writeCompact(document)};
}

}  // namespace zorv::host
