/*
 * Checks the pure rules that pick, compose and re-check catalog nodes, without starting a client.
 * Small helpers build nodes and lists in memory, and the static functions of SubscriptionNotifier
 * are then called with every hint passed in as an argument, so no case depends on another.
 * NodeList is a shared pointer, so comparing two lists asks whether they are the same object;
 * several cases rest on that difference between an equal copy and the list itself. The last test
 * alone uses a provider container, to show that a wake-up leaves the catalog unbuilt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/subscription/providers/subscription_wake.h"
#include "platform/async/run_task.h"
#include "platform/providers/provider_container.h"

namespace zorv::subscription {
namespace {

ProxyNodePtr node(std::string label, std::string address, std::int64_t port,
                  std::optional<std::string> v6Ip = std::nullopt) {
    ProxyNode::Fields fields;
    fields.protocol = ProxyProtocol::trojan;
    fields.label = std::move(label);
    fields.address = std::move(address);
    fields.port = port;
    fields.v6Ip = std::move(v6Ip);
    return std::make_shared<const ProxyNode>(fields);
}

// The source must carry a v6Ip, because the optional is dereferenced without a check. Each call
// gives a new object, so two variants of one node are never equal as pointers.
ProxyNodePtr variantOf(const ProxyNodePtr& source) {
    return std::make_shared<const ProxyNode>(source->toIpv6Variant(*source->v6Ip()));
}

// Each call allocates a new list. Passing the contents of an existing list keeps the node pointers
// and changes only the identity of the list, which is what the "equal copy" cases need.
NodeList listOf(std::vector<ProxyNodePtr> nodes) {
    return std::make_shared<const std::vector<ProxyNodePtr>>(std::move(nodes));
}

std::vector<std::string> keysOf(const NodeList& nodes) {
    std::vector<std::string> keys;
    for (const auto& n : *nodes) keys.push_back(nodeKey(*n));
    return keys;
}

// The catalog used by the selection table: B and B2 share one key; the last node is A's IPv6
// variant.
struct Catalog {
    ProxyNodePtr a = node("A", "a.example", 443, "2001:db8::5");
    ProxyNodePtr b = node("B", "b.example", 443);
    ProxyNodePtr b2 = node("B2", "b.example", 443);
    ProxyNodePtr c = node("C", "c.example", 8388);
    ProxyNodePtr aV6 = variantOf(a);
    // Members are initialized in the order they are declared, so the list must stay below the
    // nodes it collects, and aV6 below a. The positions are the expected indexes of the table: a
    // is 0, b is 1, b2 is 2, c is 3 and aV6 is 4.
    NodeList list = listOf({a, b, b2, c, aV6});
};

// How the previously selected node relates to the catalog. The two "OtherObject" values describe
// nodes built afresh, so a match by pointer can't make their cases pass.
enum class Previous { none, sameEndpointOtherObject, aVariantOtherObject, gone };

struct SelectionCase {
    // Used as the suffix of the gtest name, so it must be unique in the table and made of letters
    // and digits only.
    std::string name;
    std::optional<std::string> activeKey;
    Previous previous = Previous::none;
    std::optional<std::string> savedKey;
    std::optional<std::string> serverName;
    int expectedIndex = -1;  // -1: nothing selected
};

void PrintTo(const SelectionCase& c, std::ostream* out) {
    *out << c.name;
}

class SelectionRulesTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionRulesTest, ChoosesByPrecedence) {
    const SelectionCase& c = GetParam();
    Catalog catalog;
    ProxyNodePtr previous;
    switch (c.previous) {
        case Previous::none:
            break;
        case Previous::sameEndpointOtherObject:
            // The label differs from "C" on purpose: only address and port can lead to index 3.
            previous = node("old name", "c.example", 8388);
            break;
        case Previous::aVariantOtherObject:
            previous = variantOf(node("A", "a.example", 443, "2001:db8::5"));
            break;
        case Previous::gone:
            previous = node("gone", "gone.example", 1);
            break;
    }

    // All the hints go in together, and the result shows which of them was allowed to decide.
    const SubscriptionState state = SubscriptionNotifier::buildRestoredState(
        catalog.list, previous, c.activeKey, c.savedKey, c.serverName);

    // The state must hold the very list it was given, not a copy, since later checks compare lists
    // by identity.
    EXPECT_EQ(state.nodes, catalog.list);
    EXPECT_FALSE(state.errorKey.has_value());
    if (c.expectedIndex < 0) {
        EXPECT_FALSE(state.selectedIndex.has_value());
        EXPECT_EQ(state.selectedNode, nullptr);
    } else {
        EXPECT_EQ(state.selectedIndex, c.expectedIndex);
        // Index and node pointer are checked together, because a state whose two fields disagree
        // would point the user at one node and connect to another.
        EXPECT_EQ(state.selectedNode, (*catalog.list)[static_cast<std::size_t>(c.expectedIndex)]);
    }
}

// An active key settles the matter alone: "b.example:443" fits indexes 1 and 2, so nothing is
// selected although the previous node would give 3 and the saved key 0. Without an active key the
// previous node is tried, then the saved key. The server name counts only when there was no
// previous node: "C" gives 3 with none, but nothing when the previous node is gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectionRulesTest,
    ::testing::Values(SelectionCase{"ActiveKeyWinsOverSavedKey", "c.example:8388", Previous::none,
                                    "a.example:443", std::nullopt, 3},
                      SelectionCase{"SharedActiveKeySelectsNothingEvenWhenOthersMatch",
                                    "b.example:443", Previous::sameEndpointOtherObject,
                                    "a.example:443", "A", -1},
                      SelectionCase{"UnknownActiveKeyTriesNoOtherHint", "z.example:1",
                                    Previous::none, "a.example:443", "A", -1},
                      SelectionCase{"PreviousNodeMatchedByAddressAndPort", std::nullopt,
                                    Previous::sameEndpointOtherObject, std::nullopt, std::nullopt,
                                    3},
                      SelectionCase{"PreviousVariantMatchesOnlyTheVariant", std::nullopt,
                                    Previous::aVariantOtherObject, std::nullopt, std::nullopt, 4},
                      SelectionCase{"SavedKeyWhenPreviousNodeIsGone", std::nullopt, Previous::gone,
                                    "c.example:8388", std::nullopt, 3},
                      SelectionCase{"ServerNameWithoutPreviousNode", std::nullopt, Previous::none,
                                    std::nullopt, "C", 3},
                      SelectionCase{"ServerNameIgnoredWhenPreviousNodeGiven", std::nullopt,
                                    Previous::gone, std::nullopt, "C", -1},
                      SelectionCase{"SharedSavedKeySelectsNothing", std::nullopt, Previous::none,
                                    "b.example:443", std::nullopt, -1},
                      SelectionCase{"SavedVariantKey", std::nullopt, Previous::none,
                                    "2001:db8::5:443#v6", std::nullopt, 4}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

TEST(ComposeNodesTest, AddsEachVariantRightAfterItsNodeOnlyWhileEnabled) {
    const NodeList raw = listOf({node("A", "a.example", 443, "2001:db8::5"),
                                 node("B", "b.example", 443), node("C", "c.example", 443, "")});

    const NodeList composed = SubscriptionNotifier::composeNodes(raw, true);
    // Three nodes become four, as only A gains a variant. Its key takes the IPv6 address, keeps
    // port 443 and ends in "#v6", so it can't collide with the key of A.
    EXPECT_EQ(keysOf(composed), (std::vector<std::string>{"a.example:443", "2001:db8::5:443#v6",
                                                          "b.example:443", "c.example:443"}));
    // Original nodes are passed on as the same objects, so a pointer to a selected node stays
    // valid across composing.
    EXPECT_EQ((*composed)[0], (*raw)[0]);
    EXPECT_EQ((*composed)[1]->label(), "A [v6]");

    // Off, unknown, or nothing to compose: the very same list object.
    EXPECT_EQ(SubscriptionNotifier::composeNodes(raw, false), raw);
    EXPECT_EQ(SubscriptionNotifier::composeNodes(raw, std::nullopt), raw);
    const NodeList none = listOf({});
    EXPECT_EQ(SubscriptionNotifier::composeNodes(none, true), none);
}

TEST(SavedAccountSelectionTest, NeedsTheSameAccountAndTheVeryListObject) {
    Catalog catalog;
    // Holds the same node pointers in another list object, so list identity is the only thing that
    // can make the lookup below fail.
    const NodeList sameContent = listOf(*catalog.list);
    const QString sid = QStringLiteral("sid-a");
    const std::string key = "c.example:8388";

    const auto found = SubscriptionNotifier::findSavedAccountSelection(sid, catalog.list, sid,
                                                                       catalog.list, key, sid);
    ASSERT_TRUE(found.has_value());
    // The first part of the result is the index in the list; C stands at 3.
    EXPECT_EQ(found->first, 3);

    // Each call from here on changes one argument of the successful call: the list, the first
    // account, the third argument emptied, and last a key that two nodes share.
    EXPECT_FALSE(SubscriptionNotifier::findSavedAccountSelection(sid, catalog.list, sid,
                                                                 sameContent, key, sid));
    EXPECT_FALSE(SubscriptionNotifier::findSavedAccountSelection(
        QStringLiteral("sid-b"), catalog.list, sid, catalog.list, key, sid));
    EXPECT_FALSE(SubscriptionNotifier::findSavedAccountSelection(sid, catalog.list, std::nullopt,
                                                                 catalog.list, key, sid));
    EXPECT_FALSE(SubscriptionNotifier::findSavedAccountSelection(
        sid, catalog.list, sid, catalog.list, "b.example:443", sid));
}

TEST(FreshSourceCurrencyTest, EveryCapturedValueMustStillHold) {
    const NodeList list = listOf({node("A", "a.example", 443)});
    const QString sid = QStringLiteral("sid-a");
    const QString token = QStringLiteral("token-a");
    const QString other = QStringLiteral("other");

    // The first four arguments are the captured account, generation, list and token. The signed-in
    // account and token follow, then the current generation, list and published account. Here all
    // of them agree; each refusal below disturbs one side only.
    EXPECT_TRUE(isZorvShortcutFreshSourceCurrent(sid, 3, list, token, sid, token, 3, list, sid));
    // Generation moved, list replaced by an equal copy, another published account, another
    // signed-in account or token, nobody signed in.
    EXPECT_FALSE(isZorvShortcutFreshSourceCurrent(sid, 3, list, token, sid, token, 4, list, sid));
    EXPECT_FALSE(
        isZorvShortcutFreshSourceCurrent(sid, 3, list, token, sid, token, 3, listOf(*list), sid));
    EXPECT_FALSE(isZorvShortcutFreshSourceCurrent(sid, 3, list, token, sid, token, 3, list, other));
    EXPECT_FALSE(isZorvShortcutFreshSourceCurrent(sid, 3, list, token, other, token, 3, list, sid));
    EXPECT_FALSE(isZorvShortcutFreshSourceCurrent(sid, 3, list, token, sid, other, 3, list, sid));
    EXPECT_FALSE(isZorvShortcutFreshSourceCurrent(sid, 3, list, token, std::nullopt, std::nullopt,
                                                  3, list, sid));
}

// A replay's wake-up must never build a catalog that nobody asked for (it would fetch the
// subscription as a side effect of tidying preferences).
TEST(SavedSelectionWake, LeavesAnUnbuiltCatalogUnbuilt) {
    providers::ProviderContainer container;
    // The wake-up is run before the check, so a catalog built at any step of it would be noticed.
    async::runTask(wakeSavedAccountSelection(container), std::chrono::seconds(5));
    EXPECT_FALSE(container.exists(subscriptionNotifierProvider));
}

}  // namespace
}  // namespace zorv::subscription
