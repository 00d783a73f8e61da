#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/features/subscription/models/proxy_node.h"
#include "platform/json/json_error.h"

namespace zorv::subscription {

// The account's subscription as the account service sends it, turned into nodes.
class SubscriptionRepository {
public:
    // The nodes of a subscription body, in the order of its lines. The body is base64 of a
    // list of share links, one per line, or that list as plain text (used whenever the trimmed
    // body does not decode, padded, as strict base64 of UTF-8). Links of the schemes "ss://",
    // "vmess://", "vless://" and "trojan://" (exact letter case) are read; empty lines, other
    // schemes and links that cannot be read are dropped, and the other lines still count.
    // Never fails; every call gives a new list object.
    static NodeList parse(std::string_view body);

private:
    // The node of one trimmed, non-empty line, or nothing.
    static std::optional<ProxyNode> parseLine(std::string_view line);
    static std::optional<ProxyNode> parseShadowsocks(std::string_view rest);
    static std::optional<ProxyNode> parseVmess(std::string_view rest);
    static std::optional<ProxyNode> parseVless(std::string_view link);
    static std::optional<ProxyNode> parseTrojan(std::string_view link);

    // "[host]:port" (the character after "]" is not looked at) or "host:port" split at the last
    // ":"; the port must be an integer (no range check).
    static std::optional<std::pair<std::string, std::int64_t>> parseHostPort(std::string_view text);
    // True for the boolean true, the number 1 and the texts "1" and "true".
    static bool isFlagSet(const json::Value& value);
};

}  // namespace zorv::subscription
