// The server list's pure derivations, as tables.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/servers/pages/server_list_rules.h"

namespace zorv::servers {
namespace {

using subscription::NodeList;
using subscription::ProxyNode;
using subscription::ProxyNodePtr;
using subscription::ProxyProtocol;
using subscription::SubscriptionState;
using vpn::ZorvShortcutSlot;
using vpn::ZorvShortcutSnapshotState;
using vpn::ZorvShortcutState;

ProxyNodePtr node(const std::string& label, const std::string& address, std::int64_t port = 443) {
    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::vless;
    f.label = label;
    f.address = address;
    f.port = port;
    return std::make_shared<const ProxyNode>(f);
}

// Reduces nodes to their labels so that a failed order check prints readable names. Labels must be
// distinct within a test, or a swap would go unnoticed.
std::vector<std::string> labels(const std::vector<ProxyNodePtr>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->label());
    return out;
}

// The catalog order holds until every node has a measured value. Then the nodes split into
// reachable and unreachable, and neither group is sorted inside, so rows don't jump around as
// single results arrive.
TEST(ServerListRulesTest, OrderByReachability) {
    const std::vector<ProxyNodePtr> nodes{node("A", "10.0.0.1"), node("B", "10.0.0.2"),
                                          node("C", "10.0.0.3"), node("D", "10.0.0.4")};
    struct Row {
        const char* name;
        // A node can be in four conditions: key absent, key present without a value (measuring),
        // -1 (unreachable), or zero and above (reachable). The first two both count as unfinished.
        PingMap latencies;
        std::vector<std::string> expected;
    };
    // In the "last latency arrives" row A and C are -1, B is 400 and D is 12. The result is B, D,
    // A, C: B stays ahead of the faster D because only reachability counts. A latency of 0 counts
    // as reachable.
    const std::vector<Row> rows{
        {"nothing measured yet", {}, {"A", "B", "C", "D"}},
        {"keys present, still measuring",
         {{"10.0.0.1:443", std::nullopt},
          {"10.0.0.2:443", std::nullopt},
          {"10.0.0.3:443", std::nullopt},
          {"10.0.0.4:443", std::nullopt}},
         {"A", "B", "C", "D"}},
        {"one still measuring keeps the catalog order",
         {{"10.0.0.1:443", -1}, {"10.0.0.2:443", 40}, {"10.0.0.3:443", -1},
          {"10.0.0.4:443", std::nullopt}},
         {"A", "B", "C", "D"}},
        {"one key absent keeps the catalog order",
         {{"10.0.0.1:443", -1}, {"10.0.0.2:443", 40}, {"10.0.0.3:443", -1}},
         {"A", "B", "C", "D"}},
        {"last latency arrives: reachable first, each group in catalog order",
         {{"10.0.0.1:443", -1}, {"10.0.0.2:443", 400}, {"10.0.0.3:443", -1},
          {"10.0.0.4:443", 12}},
         {"B", "D", "A", "C"}},
        {"not sorted by value",
         {{"10.0.0.1:443", 900}, {"10.0.0.2:443", 5}, {"10.0.0.3:443", 300},
          {"10.0.0.4:443", 0}},
         {"A", "B", "C", "D"}},
        {"all unreachable",
         {{"10.0.0.1:443", -1}, {"10.0.0.2:443", -1}, {"10.0.0.3:443", -1},
          {"10.0.0.4:443", -1}},
         {"A", "B", "C", "D"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(labels(orderByReachability(nodes, row.latencies)), row.expected);
    }
}

// The IPv6 variant has two keys. Its node key ends in "#v6", while its latency is looked up under
// the bare address and port, so a ping map filled with node keys would miss it.
TEST(ServerListRulesTest, IPv6VariantSharesNoLatencyKeySuffix) {
    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::vless;
    f.label = "JP";
    f.address = "jp.example.test";
    f.port = 443;
    const auto v6 = std::make_shared<const ProxyNode>(ProxyNode(f).toIpv6Variant("2001:db8::7"));
    EXPECT_EQ(latencyOf({{"2001:db8::7:443", 87}}, *v6), 87);
    EXPECT_EQ(subscription::nodeKey(*v6), "2001:db8::7:443#v6");
}

// Values from 0 to 149 give level 3, 150 to 299 level 2, and 300 upwards level 1. Level 0 in grey
// covers both no value and -1, and only the text, "..." or "---", tells them apart.
TEST(ServerListRulesTest, LatencyLevelColourAndText) {
    struct Row {
        std::optional<std::int64_t> latency;
        LatencyLook expected;
    };
    // The pairs 149/150 and 299/300 pin both thresholds from each side, so changing a comparison
    // from less-than to less-or-equal fails here.
    const std::vector<Row> rows{
        {std::nullopt, {0, LatencyColour::grey, "..."}},
        {-1, {0, LatencyColour::grey, "---"}},
        {0, {3, LatencyColour::green, "0ms"}},
        {87, {3, LatencyColour::green, "87ms"}},
        {149, {3, LatencyColour::green, "149ms"}},
        {150, {2, LatencyColour::orange, "150ms"}},
        {299, {2, LatencyColour::orange, "299ms"}},
        {300, {1, LatencyColour::red, "300ms"}},
        {2500, {1, LatencyColour::red, "2500ms"}},
    };
    for (const Row& row : rows) {
        // These rows have no name, so the latency itself labels a failure. The check comes first
        // because an empty optional must not be dereferenced.
        SCOPED_TRACE(row.latency ? std::to_string(*row.latency) : std::string("none"));
        EXPECT_EQ(latencyLook(row.latency), row.expected);
    }
    // Measuring: the key present without a value reads as no value.
    const auto n = node("A", "10.0.0.1");
    EXPECT_EQ(latencyOf({{"10.0.0.1:443", std::nullopt}}, *n), std::nullopt);
    // An absent key gives the same answer as a key without a value, so callers of latencyOf can't
    // tell "not started" from "measuring".
    EXPECT_EQ(latencyOf({}, *n), std::nullopt);
    EXPECT_EQ(latencyOf({{"10.0.0.1:443", 149}}, *n), 149);
    // Compares the characters; EXPECT_EQ on C strings would compare pointers.
    EXPECT_STREQ(colourHex(LatencyColour::grey), "#9CA3AF");
}

// The network is trimmed and lower-cased, and falls back to tcp when missing or blank: " WS "
// becomes "ws", "   " becomes "tcp". Reality wins over tls when both are set, and is reported even
// when tls is false.
TEST(ServerListRulesTest, AccessibilityValue) {
    struct Row {
        ProxyProtocol protocol;
        std::optional<std::string> network;
        bool tls;
        bool reality;
        std::string latencyText;
        // Without a badge the whole ";shortcut=" part is left out, not written with an empty
        // value.
        std::optional<std::string> badge;
        std::string expected;
    };
    const std::vector<Row> rows{
        {ProxyProtocol::vless, std::nullopt, false, false, "...", std::nullopt,
         "meta=vless|tcp|none;latency=..."},
        {ProxyProtocol::vmess, std::string(" WS "), true, false, "87ms", std::nullopt,
         "meta=vmess|ws|tls;latency=87ms"},
        {ProxyProtocol::vless, std::string("grpc"), true, true, "---", std::nullopt,
         "meta=vless|grpc|reality;latency=---"},
        {ProxyProtocol::trojan, std::string(""), true, false, "150ms", std::nullopt,
         "meta=trojan|tcp|tls;latency=150ms"},
        {ProxyProtocol::shadowsocks, std::string("   "), false, false, "300ms",
         std::string("Shortcut 2"), "meta=shadowsocks|tcp|none;latency=300ms;shortcut=Shortcut 2"},
        {ProxyProtocol::unknown, std::string("H2"), false, true, "5ms", std::nullopt,
         "meta=unknown|h2|reality;latency=5ms"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        ProxyNode::Fields f;
        f.protocol = row.protocol;
        f.label = "X";
        f.address = "10.0.0.9";
        f.port = 443;
        f.network = row.network;
        f.tls = row.tls;
        f.reality = row.reality;
        EXPECT_EQ(accessibilityValue(ProxyNode(f), row.latencyText, row.badge), row.expected);
    }
}

struct SlotRow {
    std::int64_t slot;
    const char* nodeKey;
    ZorvShortcutSnapshotState state;
};

// Turns flat rows into a shortcut state. The slot number goes in twice, as the map key and inside
// the slot, so the two agree. Give each row its own number.
ZorvShortcutState shortcuts(std::vector<SlotRow> rows, bool supported = true) {
    ZorvShortcutState state;
    state.supported = supported;
    for (const SlotRow& row : rows) {
        ZorvShortcutSlot slot;
        slot.slot = row.slot;
        slot.nodeKey = QString::fromLatin1(row.nodeKey);
        slot.state = row.state;
        state.slotsByNumber.emplace(row.slot, slot);
    }
    return state;
}

// A key earns a badge only if exactly one ready slot holds it. With slots 1 and 3 on "a:1" and
// slot 2 on "b:1", just "b:1" maps to 2. The three-slot row catches code that drops a key on its
// second sighting and adds it back on the third.
TEST(ServerListRulesTest, UniqueReadyShortcutSlots) {
    constexpr auto ready = ZorvShortcutSnapshotState::ready;
    constexpr auto preparing = ZorvShortcutSnapshotState::preparing;
    constexpr auto tombstoned = ZorvShortcutSnapshotState::tombstoned;
    struct Row {
        const char* name;
        std::optional<ZorvShortcutState> state;
        std::map<std::string, int> expected;
    };
    const std::vector<Row> rows{
        {"absent state", std::nullopt, {}},
        {"unsupported", shortcuts({{1, "a:1", ready}}, false), {}},
        {"one ready slot per key",
         shortcuts({{1, "a:1", ready}, {2, "b:1", ready}, {3, "c:1", ready}}),
         {{"a:1", 1}, {"b:1", 2}, {"c:1", 3}}},
        {"slots not ready are skipped",
         shortcuts({{1, "a:1", preparing}, {2, "b:1", ready}, {3, "c:1", tombstoned}}),
         {{"b:1", 2}}},
        {"two ready slots with one key: no badge", shortcuts({{1, "a:1", ready}, {2, "a:1", ready}}),
         {}},
        {"a third slot with the same key changes nothing",
         shortcuts({{1, "a:1", ready}, {2, "a:1", ready}, {3, "a:1", ready}}), {}},
        {"duplicate key dropped, other key kept",
         shortcuts({{1, "a:1", ready}, {2, "b:1", ready}, {3, "a:1", ready}}), {{"b:1", 2}}},
        {"a not-ready duplicate does not count",
         shortcuts({{1, "a:1", ready}, {2, "a:1", preparing}}), {{"a:1", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(uniqueReadyShortcutSlots(row.state), row.expected);
    }
}

// Selection is matched by key, not by object or label, so it survives a refresh that rebuilds the
// nodes. The index only decides between nodes that share a key.
TEST(ServerListRulesTest, SelectionByKey) {
    const auto a = node("A", "10.0.0.1");
    const auto b = node("B", "10.0.0.2");
    SubscriptionState state = SubscriptionState::empty();
    state.nodes = std::make_shared<const std::vector<ProxyNodePtr>>(std::vector{a, b});
    state.selectedIndex = 1;
    // A node object from before a refresh: same key, other object.
    state.selectedNode = node("B (old)", "10.0.0.2");
    EXPECT_FALSE(isSelectedNode(state, 0, false));
    EXPECT_TRUE(isSelectedNode(state, 1, false));
    EXPECT_FALSE(isSelectedNode(state, 1, true)) << "Secure DNS active";

    // Two nodes with one key: only the one at the selected index.
    const auto b2 = node("B2", "10.0.0.2");
    state.nodes = std::make_shared<const std::vector<ProxyNodePtr>>(std::vector{a, b, b2});
    state.selectedIndex = 2;
    EXPECT_FALSE(isSelectedNode(state, 1, false));
    EXPECT_TRUE(isSelectedNode(state, 2, false));
    // With no index to decide, the first node with the matching key wins, so exactly one row is
    // still marked.
    state.selectedIndex.reset();
    EXPECT_TRUE(isSelectedNode(state, 1, false));
    EXPECT_FALSE(isSelectedNode(state, 2, false));

    state.selectedNode = nullptr;
    EXPECT_FALSE(isSelectedNode(state, 1, false));
}

// Unlike selection, membership compares the fields: the copy is found at 1 because the entry
// before it differs in port.
TEST(ServerListRulesTest, MembershipByEqualFields) {
    const auto a = node("A", "10.0.0.1");
    const auto copy = node("A", "10.0.0.1");
    const auto other = node("A", "10.0.0.1", 8443);
    const std::vector<ProxyNodePtr> list{other, copy};
    EXPECT_EQ(indexOfNode(list, a), 1);
    // Same address and port as the copy, but another label, so a shared key is not enough here.
    EXPECT_EQ(indexOfNode(list, node("Z", "10.0.0.1")), std::nullopt);
    // Both entries have equal fields, so a plain field search would stop at 0. Identity is tried
    // over the whole list before equality.
    EXPECT_EQ(indexOfNode({a, copy}, copy), 1) << "the same object first";
}

}  // namespace
}  // namespace zorv::servers
