#pragma once

// The server list's derivations that need no screen: the row order, the latency look, the
// accessibility value, the shortcut badge map and the selection test.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/features/servers/ping_provider.h"
#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/subscription/providers/subscription_provider.h"

namespace zorv::servers {

// Colours of a latency level.
enum class LatencyColour { grey, green, orange, red };

// How a node's latency is shown: the number of coloured signal bars (0 to 3), their colour and
// the latency text.
struct LatencyLook {
    int level = 0;
    LatencyColour colour = LatencyColour::grey;
    std::string text;

    bool operator==(const LatencyLook&) const = default;
};

// Thresholds of the signal bars: below 150 ms three bars, below 300 ms two, from 300 ms one.
inline constexpr std::int64_t kGoodLatencyMs = 150;
inline constexpr std::int64_t kFairLatencyMs = 300;

// The node's latency in the map: none while its key is absent or still measuring.
std::optional<std::int64_t> latencyOf(const PingMap& latencies,
                                      const subscription::ProxyNode& node);

// No value: level 0, grey, "..."; -1: level 0, grey, "---"; below 150: 3 green; 150 to 299:
// 2 orange; 300 and more: 1 red; the text of a measured value is the number followed by "ms".
LatencyLook latencyLook(std::optional<std::int64_t> latency);

// "#RRGGBB" of a level colour.
const char* colourHex(LatencyColour colour);

// The catalog order while any node's latency key has no value in the map; otherwise the
// reachable nodes (latency not -1) in catalog order followed by the unreachable ones in
// catalog order. Never sorted by value.
std::vector<subscription::ProxyNodePtr> orderByReachability(
    const std::vector<subscription::ProxyNodePtr>& nodes, const PingMap& latencies);

// protocol "|" network "|" security: the protocol's name; the network trimmed and lower-cased,
// "tcp" when absent or empty; "reality", else "tls", else "none".
std::string accessibilityMeta(const subscription::ProxyNode& node);

// "meta=" + accessibilityMeta + ";latency=" + latencyText, then ";shortcut=" + badgeText when
// the row has a badge.
std::string accessibilityValue(const subscription::ProxyNode& node, const std::string& latencyText,
                               const std::optional<std::string>& badgeText);

// Node key -> slot number for every node key that exactly one ready slot holds; empty when the
// state is absent or unsupported. Slots are walked in slot order; a key met twice is dropped
// and stays dropped.
std::map<std::string, int> uniqueReadyShortcutSlots(
    const std::optional<vpn::ZorvShortcutState>& state);

// Whether two nodes are equal in every field (the membership test of the screens).
bool sameNode(const subscription::ProxyNode& a, const subscription::ProxyNode& b);

// The position of `node` in `nodes`: the same object first, else the first node equal in every
// field; none when neither is there.
std::optional<int> indexOfNode(const std::vector<subscription::ProxyNodePtr>& nodes,
                               const subscription::ProxyNodePtr& node);

// Whether the catalog node at `catalogIndex` is the catalog's selected one. Compared by node
// key, not by object, so that the mark survives a refresh that delivered new node objects.
// When several nodes of the list share the selected key, only the one at the selected index
// (or, failing that, the first of them) carries the mark. False while Secure DNS is active.
bool isSelectedNode(const subscription::SubscriptionState& state, int catalogIndex,
                    bool secureDnsActive);

}  // namespace zorv::servers
