/*
 * Turns catalog nodes, the latency map and the shortcut state into what a server row shows: signal
 * bars, row order, accessibility text, shortcut badge and selection mark. latencyOf is the common
 * way into the map, and its three outcomes (no value, kUnreachable, a measured number) decide both
 * the look and the order. The functions keep no state between calls. Nodes are matched in three
 * ways that can't be swapped: pingKey for latencies, nodeKey for the selection, and object or
 * field equality in indexOfNode.
 */
#include "client/features/servers/pages/server_list_rules.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace zorv::servers {

using subscription::ProxyNode;
using subscription::ProxyNodePtr;

std::optional<std::int64_t> latencyOf(const PingMap& latencies, const ProxyNode& node) {
    const auto found = latencies.find(pingKey(node));
    if (found == latencies.end()) return std::nullopt;
    return found->second;
}

LatencyLook latencyLook(std::optional<std::int64_t> latency) {
    if (!latency) return {0, LatencyColour::grey, "..."};
    // Has to come before the thresholds: kUnreachable is -1, which is also below kGoodLatencyMs
    // and would earn three green bars.
    if (*latency == kUnreachable) return {0, LatencyColour::grey, "---"};
    const std::string text = std::to_string(*latency) + "ms";
    if (*latency < kGoodLatencyMs) return {3, LatencyColour::green, text};
    if (*latency < kFairLatencyMs) return {2, LatencyColour::orange, text};
    return {1, LatencyColour::red, text};
}

const char* colourHex(LatencyColour colour) {
    switch (colour) {
    case LatencyColour::green: return "#22C55E";
    case LatencyColour::orange: return "#F59E0B";
    case LatencyColour::red: return "#EF4444";
    // Grey shares the return after the switch, so a value outside the enum also gets a colour
    // instead of running off the end.
    case LatencyColour::grey: break;
    }
    return "#9CA3AF";
}

std::vector<ProxyNodePtr> orderByReachability(const std::vector<ProxyNodePtr>& nodes,
                                              const PingMap& latencies) {
    // One node without a value keeps the whole list as it is. With A at -1, B at 80 and C still
    // measuring the result is A, B, C; once C has 200 it is B, C, A. The entries are dereferenced
    // unchecked, so the list must hold no null.
    for (const ProxyNodePtr& node : nodes) {
        if (!latencyOf(latencies, *node)) return nodes;
    }
    std::vector<ProxyNodePtr> reachable;
    std::vector<ProxyNodePtr> unreachable;
    // Dereferencing the optional is sound here because the loop above left the function if any
    // node had no value.
    for (const ProxyNodePtr& node : nodes) {
        (*latencyOf(latencies, *node) == kUnreachable ? unreachable : reachable).push_back(node);
    }
    reachable.insert(reachable.end(), unreachable.begin(), unreachable.end());
    return reachable;
}

std::string accessibilityMeta(const ProxyNode& node) {
    std::string network;
    if (node.network()) {
        const std::string& raw = *node.network();
        // The parameter is unsigned char because std::isspace is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
        auto begin = std::find_if_not(raw.begin(), raw.end(), isSpace);
        // base() of the reverse iterator is one past the last non-space character. For a text of
        // spaces only, begin stands at the end and this at the start, so nothing is assigned and
        // "tcp" is used; " WS " becomes "ws".
        auto end = std::find_if_not(raw.rbegin(), raw.rend(), isSpace).base();
        if (begin < end) network.assign(begin, end);
        for (char& c : network) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (network.empty()) network = "tcp";
    const char* security = node.reality() ? "reality" : (node.tls() ? "tls" : "none");
    return std::string(subscription::wireName(node.protocol())) + "|" + network + "|" + security;
}

std::string accessibilityValue(const ProxyNode& node, const std::string& latencyText,
                               const std::optional<std::string>& badgeText) {
    std::string value = "meta=" + accessibilityMeta(node) + ";latency=" + latencyText;
    if (badgeText) value += ";shortcut=" + *badgeText;
    return value;
}

std::map<std::string, int> uniqueReadyShortcutSlots(
    const std::optional<vpn::ZorvShortcutState>& state) {
    std::map<std::string, int> badges;
    if (!state || !state->supported) return badges;
    std::set<std::string> duplicated;
    for (const auto& [number, slot] : state->slotsByNumber) {
        if (slot.state != vpn::ZorvShortcutSnapshotState::ready) continue;
        const std::string key = slot.nodeKey.toStdString();
        // Remembers keys whose badge was already withdrawn. With slots 1, 2 and 3 ready on one
        // key, 1 adds the badge, 2 erases it, and without this test 3 would add it again.
        if (duplicated.contains(key)) continue;
        const auto found = badges.find(key);
        if (found == badges.end()) {
            badges.emplace(key, static_cast<int>(number));
        } else {
            badges.erase(found);
            duplicated.insert(key);
        }
    }
    return badges;
}

bool sameNode(const ProxyNode& a, const ProxyNode& b) {
    return a.toJson() == b.toJson() && a.v6Ip() == b.v6Ip() &&
           a.isIpv6Variant() == b.isIpv6Variant() &&
           a.isSecureDnsPseudoNode() == b.isSecureDnsPseudoNode();
}

std::optional<int> indexOfNode(const std::vector<ProxyNodePtr>& nodes, const ProxyNodePtr& node) {
    if (!node) return std::nullopt;
    // The search by object covers the whole list before any field is compared. If equal nodes
    // stand at 0 and 2 and `node` is the object at 2, the answer is 2, not 0.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i] == node) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i] && sameNode(*nodes[i], *node)) return static_cast<int>(i);
    }
    return std::nullopt;
}

bool isSelectedNode(const subscription::SubscriptionState& state, int catalogIndex,
                    bool secureDnsActive) {
    if (secureDnsActive || !state.selectedNode || !state.nodes) return false;
    const auto& nodes = *state.nodes;
    if (catalogIndex < 0 || static_cast<std::size_t>(catalogIndex) >= nodes.size()) return false;
    const std::string key = subscription::nodeKey(*state.selectedNode);
    // Past this line at least one node has the selected key, so `first` is sure to be set when it
    // is dereferenced at the end.
    if (subscription::nodeKey(*nodes[static_cast<std::size_t>(catalogIndex)]) != key) return false;
    // The key is the node's identity; when several rows share it, one of them carries the mark.
    std::optional<int> first;
    bool atSelectedIndex = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (subscription::nodeKey(*nodes[i]) != key) continue;
        if (!first) first = static_cast<int>(i);
        if (state.selectedIndex && *state.selectedIndex == static_cast<int>(i))
            atSelectedIndex = true;
    }
    // With keys K, X, K a selectedIndex of 2 marks row 2. A selectedIndex of 1, one outside the
    // list or none at all matches no K, and the mark falls to row 0.
    if (atSelectedIndex) return *state.selectedIndex == catalogIndex;
    return *first == catalogIndex;
}

}  // namespace zorv::servers
