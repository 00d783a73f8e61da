/*
 * Holds the proxy node value, its JSON cache form and the texts derived from it. A node is filled
 * once from a set of fields and then only read; a changed node, such as the IPv6 variant, is a new
 * object built from copied fields. Two flags outside those fields mark the IPv6 variant and the
 * pseudo-node, and they can be set only through the private constructor. The node key depends on
 * the first flag, which the JSON form does not carry.
 */
#include "client/features/subscription/models/proxy_node.h"

#include <array>
#include <utility>

#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::subscription {

namespace {

using json::textOrNull;

// Read in both directions, by wireName for writing and by proxyProtocolFromName for reading, so a
// changed name makes nodes in existing caches read back as unknown. The array size is fixed at 5
// and must grow with a new protocol.
constexpr std::array<std::pair<ProxyProtocol, std::string_view>, 5> kProtocolNames{{
    {ProxyProtocol::shadowsocks, "shadowsocks"},
    {ProxyProtocol::vmess, "vmess"},
    {ProxyProtocol::vless, "vless"},
    {ProxyProtocol::trojan, "trojan"},
    {ProxyProtocol::unknown, "unknown"},
}};

std::optional<std::string> optionalText(const json::Value& source, std::string_view key) {
    return json::optionalString(source, key);
}

}  // namespace

std::string_view wireName(ProxyProtocol protocol) {
    for (const auto& [value, name] : kProtocolNames) {
        if (value == protocol) return name;
    }
    return "unknown";
}

std::string textForm(ProxyProtocol protocol) {
    return "ProxyProtocol." + std::string(wireName(protocol));
}

ProxyProtocol proxyProtocolFromName(std::string_view name) {
    for (const auto& [value, valueName] : kProtocolNames) {
        if (valueName == name) return value;
    }
    return ProxyProtocol::unknown;
}

ProxyNode::ProxyNode(Fields fields) : ProxyNode(std::move(fields), false, false) {}

ProxyNode::ProxyNode(Fields fields, bool isIpv6Variant, bool isSecureDnsPseudoNode)
    : f_(std::move(fields)),
      isIpv6Variant_(isIpv6Variant),
      isSecureDnsPseudoNode_(isSecureDnsPseudoNode) {}

ProxyNode ProxyNode::fromJson(const json::Value& source) {
    // Called only for its check: a source that is not an object throws here, before a field is
    // read.
    json::asObject(source);
    Fields f;
    const auto protocol = optionalText(source, "protocol");
    f.protocol = protocol ? proxyProtocolFromName(*protocol) : ProxyProtocol::unknown;
    f.label = optionalText(source, "label").value_or(std::string());
    f.address = optionalText(source, "address").value_or(std::string());
    f.port = json::optionalInt(source, "port").value_or(0);
    f.password = optionalText(source, "password");
    f.method = optionalText(source, "method");
    f.uuid = optionalText(source, "uuid");
    f.alterId = json::optionalInt(source, "alterId");
    f.network = optionalText(source, "network");
    f.path = optionalText(source, "path");
    f.host = optionalText(source, "host");
    f.tls = json::optionalBool(source, "tls").value_or(false);
    f.flow = optionalText(source, "flow");
    f.sni = optionalText(source, "sni");
    f.fingerprint = optionalText(source, "fingerprint");
    f.alpn = optionalText(source, "alpn");
    f.reality = json::optionalBool(source, "reality").value_or(false);
    f.realityPublicKey = optionalText(source, "realityPublicKey");
    f.realityShortId = optionalText(source, "realityShortId");
    f.v6Ip = optionalText(source, "v6Ip");
    f.overageOnly = json::optionalBool(source, "overageOnly").value_or(false);
    // The public constructor leaves both flags false, so a variant that goes through toJson and
    // back loses the "#v6" of its key, though its label still ends in " [v6]".
    return ProxyNode(std::move(f));
}

json::Value ProxyNode::toJson() const {
    json::Value out = json::Value::object();
    out["protocol"] = std::string(wireName(f_.protocol));
    out["label"] = f_.label;
    out["address"] = f_.address;
    out["port"] = f_.port;
    out["password"] = textOrNull(f_.password);
    out["method"] = textOrNull(f_.method);
    out["uuid"] = textOrNull(f_.uuid);
    // Written as null when absent, so that reading it back tells a missing alterId from a stored
    // 0.
    out["alterId"] = f_.alterId ? json::Value(*f_.alterId) : json::Value(nullptr);
    out["network"] = textOrNull(f_.network);
    out["path"] = textOrNull(f_.path);
    out["host"] = textOrNull(f_.host);
    out["tls"] = f_.tls;
    out["flow"] = textOrNull(f_.flow);
    out["sni"] = textOrNull(f_.sni);
    out["fingerprint"] = textOrNull(f_.fingerprint);
    out["alpn"] = textOrNull(f_.alpn);
    out["reality"] = f_.reality;
    out["realityPublicKey"] = textOrNull(f_.realityPublicKey);
    out["realityShortId"] = textOrNull(f_.realityShortId);
    out["v6Ip"] = textOrNull(f_.v6Ip);
    out["overageOnly"] = f_.overageOnly;
    return out;
}

// With address "a.example", no host and sni "b.example", the copy gets host "v6-a.example" and sni
// "v6-b.example". Calling it on a variant would add the label suffix and the prefixes a second
// time.
ProxyNode ProxyNode::toIpv6Variant(std::string ipv6Address) const {
    Fields v = f_;
    v.label = f_.label + " [v6]";
    v.address = std::move(ipv6Address);
    // The fallback reads f_, not v, because v.address already holds the IPv6 address by now.
    v.host = "v6-" + f_.host.value_or(f_.address);
    v.sni = "v6-" + f_.sni.value_or(f_.address);
    v.v6Ip.reset();
    return ProxyNode(std::move(v), true, false);
}

// The static is initialised once, even with concurrent first calls, which is what makes comparing
// its pointer meaningful. The node is constructed here and then moved into make_shared, which has
// no access to the private constructor.
const ProxyNodePtr& secureDnsPseudoNode() {
    static const ProxyNodePtr node = [] {
        ProxyNode::Fields f;
        f.label = "Secure DNS";
        return std::make_shared<const ProxyNode>(ProxyNode(std::move(f), false, true));
    }();
    return node;
}

// Port 443 at "a.example" gives "a.example:443", and a variant with the same address and port
// "a.example:443#v6". An IPv6 address gets no brackets, so the port is what follows the last
// colon.
std::string nodeKey(const ProxyNode& node) {
    std::string key = node.address();
    key += ':';
    key += std::to_string(node.port());
    if (node.isIpv6Variant()) key += "#v6";
    return key;
}

bool isLiteralIp(std::string_view address) {
    // Must come first, since address[0] below may not be read on an empty view.
    if (address.empty()) return false;
    // A host name such as "1a.example" also counts as literal because of its first digit, while
    // "a1.example" does not.
    return address.find(':') != std::string_view::npos || (address[0] >= '0' && address[0] <= '9');
}

// Built from protocol, label, address and port alone, so the password and uuid do not reach the
// log through it.
std::string textForm(const ProxyNode& node) {
    return textForm(node.protocol()) + " " + node.label() + " (" + node.address() + ":" +
           std::to_string(node.port()) + ")";
}

}  // namespace zorv::subscription
