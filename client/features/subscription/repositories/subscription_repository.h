#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/subscription/repositories/subscription_parser.h"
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
    // The nodes of a list's text; `decoded` when it is a decoded body, which must then be UTF-8
    // as a whole (nothing, else), where each line of a body as received is checked on its own.
    static NodeList parseText(std::string_view text, bool decoded);
    // `text` cut at line feeds into as many runs as there are cores to read them, up to 8, of
    // at least 1,024 lines each; one run when it is shorter.
    static std::vector<std::string_view> splitIntoRuns(std::string_view text);
    // The nodes of the lines of one run, in order; `checkLines` when each line's UTF-8 is still
    // to be checked.
    static std::shared_ptr<std::vector<ProxyNode>> parseRun(std::string_view text, bool checkLines);
    // The fields of the node of one trimmed, non-empty line, or nothing. Fields rather than
    // nodes, so that each is moved once into the node that the list shares.
    static std::optional<ProxyNode::Fields> parseLine(std::string_view line);
    static std::optional<ProxyNode::Fields> parseShadowsocks(std::string_view rest);
    static std::optional<ProxyNode::Fields> parseVmess(std::string_view rest);
    // A vmess document's fields from its members as the flat-object reader gives them, with
    // the same outcome as the full JSON reader's path.
    static std::optional<ProxyNode::Fields> vmessFromMembers(
        const std::vector<share_link::FlatJsonMember>& members);
    static std::optional<ProxyNode::Fields> parseVless(std::string_view link);
    static std::optional<ProxyNode::Fields> parseTrojan(std::string_view link);

    // "[host]:port" (the character after "]" is not looked at) or "host:port" split at the last
    // ":"; the port must be an integer (no range check).
    static std::optional<std::pair<std::string, std::int64_t>> parseHostPort(std::string_view text);
    // True for the boolean true, the number 1 and the texts "1" and "true".
    static bool isFlagSet(const json::Value& value);
};

}  // namespace zorv::subscription
