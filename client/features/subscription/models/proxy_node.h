#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_error.h"

namespace zorv::subscription {

// Protocol of a proxy server. The cache form of a value is its name.
enum class ProxyProtocol { shadowsocks, vmess, vless, trojan, unknown };

// "shadowsocks", "vmess", "vless", "trojan", "unknown".
std::string_view wireName(ProxyProtocol protocol);
// "ProxyProtocol." followed by the name.
std::string textForm(ProxyProtocol protocol);
// The value whose name is exactly `name` (letter case counts); `unknown` for any other text.
ProxyProtocol proxyProtocolFromName(std::string_view name);

// One proxy server of the account's subscription. Immutable, and without value equality: a
// node is the same node only as the same object, so nodes travel as ProxyNodePtr and lists of
// them as NodeList, both compared by pointer.
//
// Text is UTF-8. Optional fields are absent when the source had none.
class ProxyNode {
public:
    // Every field that the maker does not name is absent (text and integers) or false.
    struct Fields {
        ProxyProtocol protocol = ProxyProtocol::unknown;
        std::string label;
        std::string address;
        std::int64_t port = 0;
        std::optional<std::string> password;
        std::optional<std::string> method;
        std::optional<std::string> uuid;
        std::optional<std::int64_t> alterId;
        std::optional<std::string> network;
        std::optional<std::string> path;
        std::optional<std::string> host;
        bool tls = false;
        std::optional<std::string> flow;
        std::optional<std::string> sni;
        std::optional<std::string> fingerprint;
        std::optional<std::string> alpn;
        bool reality = false;
        std::optional<std::string> realityPublicKey;
        std::optional<std::string> realityShortId;
        std::optional<std::string> v6Ip;
        bool overageOnly = false;
    };

    // A plain node: neither an IPv6 variant nor the Secure DNS pseudo-node.
    explicit ProxyNode(Fields fields);

    // From the cache form. A missing key or null takes its default (unknown protocol, empty
    // texts, port 0, absent optionals, false flags); a protocol text that names no value (other
    // letter case included) is `unknown`. A value of the wrong JSON kind (a number for a text,
    // a text or a decimal for "port" or "alterId", a non-boolean flag) or a source that is not
    // an object fails with json::JsonError ("json_wrong_type"; "json_out_of_range" for an
    // integer beyond 64 bits). The variant and pseudo-node flags come back false.
    static ProxyNode fromJson(const json::Value& source);

    // The cache form: exactly 21 keys in a fixed order, absent values as null. The two derived
    // flags are not written.
    json::Value toJson() const;

    // The copy that reaches the same server over IPv6 at `ipv6Address`: label with " [v6]",
    // host and sni prefixed with "v6-" (falling back to the IPv4 address when absent), no v6Ip,
    // everything else unchanged.
    ProxyNode toIpv6Variant(std::string ipv6Address) const;

    ProxyProtocol protocol() const { return f_.protocol; }
    const std::string& label() const { return f_.label; }
    const std::string& address() const { return f_.address; }
    std::int64_t port() const { return f_.port; }
    const std::optional<std::string>& password() const { return f_.password; }
    const std::optional<std::string>& method() const { return f_.method; }
    const std::optional<std::string>& uuid() const { return f_.uuid; }
    const std::optional<std::int64_t>& alterId() const { return f_.alterId; }
    const std::optional<std::string>& network() const { return f_.network; }
    const std::optional<std::string>& path() const { return f_.path; }
    const std::optional<std::string>& host() const { return f_.host; }
    bool tls() const { return f_.tls; }
    const std::optional<std::string>& flow() const { return f_.flow; }
    const std::optional<std::string>& sni() const { return f_.sni; }
    const std::optional<std::string>& fingerprint() const { return f_.fingerprint; }
    const std::optional<std::string>& alpn() const { return f_.alpn; }
    bool reality() const { return f_.reality; }
    const std::optional<std::string>& realityPublicKey() const { return f_.realityPublicKey; }
    const std::optional<std::string>& realityShortId() const { return f_.realityShortId; }
    const std::optional<std::string>& v6Ip() const { return f_.v6Ip; }
    bool overageOnly() const { return f_.overageOnly; }
    bool isIpv6Variant() const { return isIpv6Variant_; }
    bool isSecureDnsPseudoNode() const { return isSecureDnsPseudoNode_; }

    // All stored fields, e.g. to make a changed copy.
    const Fields& fields() const { return f_; }

private:
    ProxyNode(Fields fields, bool isIpv6Variant, bool isSecureDnsPseudoNode);
    friend const std::shared_ptr<const ProxyNode>& secureDnsPseudoNode();

    Fields f_;
    bool isIpv6Variant_ = false;
    bool isSecureDnsPseudoNode_ = false;
};

using ProxyNodePtr = std::shared_ptr<const ProxyNode>;
using NodeList = std::shared_ptr<const std::vector<ProxyNodePtr>>;

// The one node that stands for the DNS-only mode: protocol unknown, label "Secure DNS", empty
// address, port 0. Always the same object; never part of a fetched catalog.
const ProxyNodePtr& secureDnsPseudoNode();

// The identity of a node everywhere in the system: address, ":", decimal port, and "#v6" for an
// IPv6 variant. Labels and credentials do not enter it, so several nodes can share one key.
std::string nodeKey(const ProxyNode& node);

// True when `address` is non-empty and contains ":" or begins with a decimal digit. A first-
// character test, not an address check: it only tells the latency measurement which addresses
// need no name resolution.
bool isLiteralIp(std::string_view address);

// For log text only: "ProxyProtocol.vmess label (address:port)".
std::string textForm(const ProxyNode& node);

}  // namespace zorv::subscription
