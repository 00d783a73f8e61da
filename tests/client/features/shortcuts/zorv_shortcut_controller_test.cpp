#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "tests/client/features/shortcuts/shortcut_test_world.h"

namespace zorv::vpn::shortcut_test {
namespace {

using subscription::NodeList;
using subscription::ProxyNodePtr;

const ProxyNodePtr kTokyo = makeNode("Tokyo", "10.0.0.1");
const ProxyNodePtr kOsaka = makeNode("Osaka", "10.0.0.2");
const ProxyNodePtr kSeoul = makeNode("Seoul", "10.0.0.3");
// Same name and address as kTokyo, differing only in the IPv6 flag. Its key is taken from
// subscription::nodeKey where needed instead of being written out.
const ProxyNodePtr kTokyoV6 = makeNode("Tokyo", "10.0.0.1", 443, true);

// Renders a slot document from slot number to {node key, display name}. std::map yields the slots
// in ascending order, and the tests compare the result with the stored text character by
// character, so field order and spacing matter. Strings are inserted without JSON escaping, so
// keys and names must not contain quotes or backslashes. An empty map gives
// {"version":2,"slots":{}}.
std::string doc(const std::map<int, std::pair<std::string, std::string>>& bySlot) {
    std::string text = R"({"version":2,"slots":{)";
    bool first = true;
    for (const auto& [slot, intent] : bySlot) {
        if (!first) text += ",";
        first = false;
        // The variant flag is derived from a "#v6" suffix on the key. The size test comes first
        // because size() - 3 is unsigned and would wrap on a shorter key.
        const bool v6 = intent.first.size() > 3 &&
                        intent.first.compare(intent.first.size() - 3, 3, "#v6") == 0;
        text += "\"" + std::to_string(slot) + R"(":{"nodeKey":")" + intent.first +
                R"(","displayName":")" + intent.second + R"(","isIpv6Variant":)" +
                (v6 ? "true" : "false") + "}";
    }
    return text + "}}";
}

// "slot:state[:reason]" of each assignment a commit sends, in order.
std::vector<std::string> shapeOf(const Value& commit) {
    std::vector<std::string> out;
    for (const auto& a : commit["assignments"]) {
        std::string entry = std::to_string(a["slot"].get<int>()) + ":" + a["nodeKey"].get<std::string>() +
                            ":" + a["state"].get<std::string>();
        // The reason is null for a ready slot, and get<std::string>() on a null value would throw,
        // hence the check.
        if (!a["unavailableReason"].is_null()) entry += ":" + a["unavailableReason"].get<std::string>();
        entry += "@" + std::to_string(a["expectedRevision"].get<std::int64_t>());
        out.push_back(entry);
    }
    return out;
}

// The fixture is itself a ShortcutWorld, so single-scenario tests use members such as catalog,
// preparer and notifier directly. Arrange them before build() when the build is meant to see them.
class ZorvShortcutControllerTest : public ::testing::Test, public ShortcutWorld {
protected:
    // Both callbacks answer true throughout, so this helper covers the case where neither check
    // stops the run. Tests that need other answers call reconcileFresh themselves.
    ZorvShortcutFreshRestoreResult reconcile(NodeList nodes) {
        return run(notifier->reconcileFresh(std::move(nodes), [] { return true; },
                                            [] { return true; }));
    }
    std::vector<Value> commits() const {
        std::vector<Value> out;
        // Copies the arguments out of the recorded calls, so the returned values stay usable while
        // further calls are recorded.
        for (const auto& call : callsOf(kReconcileShortcutCatalog)) out.push_back(*call.args);
        return out;
    }
    // Signed in, catalog built and reconciled with `nodes`, so the list is known fresh.
    void freshWith(NodeList nodes) {
        build();
        reconcile(std::move(nodes));
        // A failed ASSERT here returns from this helper only and the calling test carries on. That
        // is why a caller may still check a slot pointer before using it.
        ASSERT_NE(state(), nullptr);
        ASSERT_TRUE(state()->catalogKnownFresh);
    }
    std::optional<QString> assign(ProxyNodePtr node, std::int64_t slot,
                                  std::optional<std::int64_t> replacing = std::nullopt) {
        return run(notifier->assign(std::move(node), slot, replacing));
    }
    std::optional<QString> clear(std::int64_t slot) { return run(notifier->clear(slot)); }
};

// ---- build --------------------------------------------------------------------------------

TEST_F(ZorvShortcutControllerTest, BuildPublishesTheCatalogSlotsOfTheAccountAndGeneration) {
    // Only the first record matches both the account and the current generation. Slot 2 belongs to
    // another account and slot 3 to this account under "old-gen", so one slot of three is
    // published.
    catalog.assignments = Value::array({FakeCatalog::record(1, "10.0.0.1:443", "Tokyo"),
                                        FakeCatalog::record(2, "10.0.0.2:443", "Osaka", "ready", 1,
                                                            nullptr, "someone-else"),
                                        FakeCatalog::record(3, "10.0.0.3:443", "Seoul", "ready", 1,
                                                            nullptr, kSid, "old-gen")});
    build();
    ASSERT_NE(state(), nullptr);
    EXPECT_TRUE(state()->supported);
    EXPECT_EQ(state()->accountGeneration, QStringLiteral("gen-1"));
    ASSERT_EQ(state()->slotsByNumber.size(), 1u);
    EXPECT_EQ(state()->slot(1)->nodeKey, QStringLiteral("10.0.0.1:443"));
    // Building reads the catalog but has no node list to check it against; a successful reconcile
    // is what sets this flag.
    EXPECT_FALSE(state()->catalogKnownFresh);
}

TEST_F(ZorvShortcutControllerTest, BuildStatesWithoutAccountOrGeneration) {
    struct Case {
        const char* name;
        bool signedIn;
        bool generation;
    };
    for (const Case& c : {Case{"signed out", false, true}, Case{"no generation", true, false}}) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        if (!c.signedIn) world.account.reset();
        if (!c.generation) world.coordinator->generation.reset();
        world.build();
        ASSERT_NE(world.state(), nullptr);
        // A missing generation is published exactly like a missing account, and in both cases no
        // native method is called.
        EXPECT_EQ(*world.state(), ZorvShortcutState::signedOut());
        EXPECT_TRUE(world.methods().empty());
    }
}

// ---- reconcile ----------------------------------------------------------------------------

TEST_F(ZorvShortcutControllerTest, ReconcileMaterialisesEachIntentAgainstTheFreshList) {
    struct Case {
        const char* name;
        std::vector<ProxyNodePtr> nodes;
        bool ipv6;
        std::string intentKey;
        std::string expected;
    };
    const std::string kV6Key = subscription::nodeKey(*kTokyoV6);
    // Each row stores one intent for slot 1 and leaves the catalog without a record for it, which
    // is why every expected shape ends in "@0". Absent nodes and IPv6 nodes that are switched off
    // keep their slot, marked unavailable with a reason, instead of being dropped from the commit.
    const std::vector<Case> cases = {
        {"present", {kTokyo, kOsaka}, true, "10.0.0.1:443", "1:10.0.0.1:443:ready@0"},
        {"missing", {kOsaka}, true, "10.0.0.1:443", "1:10.0.0.1:443:unavailable:node_missing@0"},
        // Every copy of a duplicated key is dropped, so the key counts as missing.
        {"duplicate key",
         {kTokyo, makeNode("Tokyo bis", "10.0.0.1"), kOsaka},
         true,
         "10.0.0.1:443",
         "1:10.0.0.1:443:unavailable:node_missing@0"},
        {"IPv6 off", {kTokyoV6}, false, kV6Key, "1:" + kV6Key + ":unavailable:ipv6_disabled@0"},
        {"IPv6 on", {kTokyoV6}, true, kV6Key, "1:" + kV6Key + ":ready@0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        world.ipv6 = c.ipv6;
        world.putSharedDocument(doc({{1, {c.intentKey, "Tokyo"}}}));
        world.build();
        const auto result = world.run(world.notifier->reconcileFresh(
            listOf(c.nodes), [] { return true; }, [] { return true; }));
        EXPECT_TRUE(result.isEmpty());
        const auto commits = world.callsOf(kReconcileShortcutCatalog);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ(shapeOf(*commits[0].args), std::vector<std::string>{c.expected});
        ASSERT_NE(world.state(), nullptr);
        EXPECT_TRUE(world.state()->catalogKnownFresh);
        EXPECT_FALSE(world.state()->busy);
        // The published list keeps all nodes it was given, including both copies of a duplicated
        // key (three in that row) and an IPv6 node while IPv6 is off. Only the lookup for slots
        // leaves them out.
        EXPECT_EQ(world.state()->nodes().size(), c.nodes.size());
    }
}

TEST_F(ZorvShortcutControllerTest, PreparingCatalogIsKeptFirstAndTombstonesAreLeftAlone) {
    // The catalog starts inside an unfinished transaction, with three different revisions so that
    // the shapes below show which record each number came from.
    catalog.catalogState = "preparing";
    catalog.transactionId = "old-tx";
    catalog.assignments =
        Value::array({FakeCatalog::record(1, "10.0.0.1:443", "Tokyo", "ready", 4),
                      FakeCatalog::record(2, "10.0.0.2:443", "Osaka", "tombstoned", 6),
                      FakeCatalog::record(3, "10.0.0.3:443", "Seoul", "ready", 8)});
    // Slot 3 is no longer wanted; slot 2's tombstone has a new intent.
    putSharedDocument(doc({{1, {"10.0.0.1:443", "Tokyo"}}, {2, {"10.0.0.2:443", "Osaka"}}}));
    build();
    EXPECT_EQ(state()->slotsByNumber.size(), 3u);  // read from the open transaction's list
    reconcile(listOf({kTokyo, kOsaka, kSeoul}));

    const auto sent = commits();
    ASSERT_EQ(sent.size(), 2u);
    // The open transaction is first closed by committing the live slots as they stand, slot 3
    // included although it is no longer wanted. The tombstone in slot 2 is not part of that
    // commit.
    EXPECT_EQ(sent[0]["lastAction"], "keep");
    EXPECT_EQ(shapeOf(sent[0]),
              (std::vector<std::string>{"1:10.0.0.1:443:ready@4", "3:10.0.0.3:443:ready@8"}));
    const auto clears = callsOf(kClearShortcutAssignment);
    // Slot 3 is the single clear: it is live and has no intent. Slot 2 is already a tombstone and
    // is simply reassigned by the second commit.
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ((*clears[0].args)["slot"], 3);
    // The fake catalog renumbers on commit: slot 1 now carries the keep commit's revision.
    EXPECT_EQ(shapeOf(sent[1]),
              (std::vector<std::string>{"1:10.0.0.1:443:ready@11", "2:10.0.0.2:443:ready@6"}));
    // The full order matters: the keep commit precedes the clear, the clear precedes the new
    // begin, and the reconcile state is read again after each of those first two changes so that
    // the next one uses current revisions. The assignments are read once more at the end.
    EXPECT_EQ(methods(), (std::vector<std::string>{
                             kReadShortcutAssignments, kReadShortcutReconcileState, kBeginShortcutCatalogReconcile,
                             kReconcileShortcutCatalog, kReadShortcutReconcileState,
                             kClearShortcutAssignment, kReadShortcutReconcileState,
                             kBeginShortcutCatalogReconcile, kReconcileShortcutCatalog,
                             kReadShortcutAssignments}));
}

TEST_F(ZorvShortcutControllerTest, TombstoneIsNeverClearedAndItsRevisionGoesWithTheIntent) {
    catalog.assignments =
        Value::array({FakeCatalog::record(2, "10.0.0.2:443", "Osaka", "tombstoned", 6)});
    // The intent names a different node from the tombstone. The slot takes the new key but still
    // sends the tombstone's revision 6, not the 0 used for a slot without a record.
    putSharedDocument(doc({{2, {"10.0.0.3:443", "Seoul"}}}));
    build();
    reconcile(listOf({kSeoul}));
    EXPECT_TRUE(callsOf(kClearShortcutAssignment).empty());
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(shapeOf(commits()[0]), std::vector<std::string>{"2:10.0.0.3:443:ready@6"});
}

TEST_F(ZorvShortcutControllerTest, LastSuccessDecidesBetweenUpdateAndRestore) {
    struct Case {
        const char* name;
        Value lastSuccess;
        std::string action;
        bool restored;
    };
    const std::vector<Case> cases = {
        {"no last success", nullptr, "keep", true},
        {"last success gone", FakeCatalog::last("10.9.9.9:443"), "remove", true},
        {"last success present", FakeCatalog::last("10.0.0.2:443"), "update", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        world.catalog.lastSuccess = c.lastSuccess;
        world.store->setValue(shortcutNodePreferencesKey(QString::fromLatin1(kSid)),
                              QStringLiteral(R"({"version":1,"slots":{},"lastNodeKey":"10.0.0.1:443"})"));
        world.build();
        const auto result = world.run(world.notifier->reconcileFresh(
            listOf({kTokyo, kOsaka}), [] { return true; }, [] { return true; }));
        const auto commits = world.callsOf(kReconcileShortcutCatalog);
        ASSERT_EQ(commits.size(), 1u);
        EXPECT_EQ((*commits[0].args)["lastAction"], c.action);
        EXPECT_EQ(result.restore.has_value(), c.restored);
        // A restore also stages the recent node natively, once, with the configuration prepared
        // for its key. An update stages nothing.
        EXPECT_EQ(world.callsOf(kStageShortcutRecentNode).size(), c.restored ? 1u : 0u);
        if (c.restored) {
            EXPECT_EQ(result.restore->nodeKey, QStringLiteral("10.0.0.1:443"));
            EXPECT_EQ((*world.callsOf(kStageShortcutRecentNode)[0].args)["configJson"],
                      "cfg:10.0.0.1:443");
        } else {
            // An update carries the connection time and expected revision along with the key and
            // name, so refreshing the entry does not lose when the node was last connected.
            const Value& last = (*commits[0].args)["lastSuccess"];
            EXPECT_EQ(last["nodeKey"], "10.0.0.2:443");
            EXPECT_EQ(last["displayName"], "Osaka");
            EXPECT_EQ(last["connectedAtMs"], 777);
            EXPECT_EQ(last["expectedRevision"], 5);
        }
    }
}

TEST_F(ZorvShortcutControllerTest, PreparationIsSharedPerNodeKeyWithinOneReconcile) {
    // The last success and slot 1 point at the same node, so two parts of the commit need its
    // configuration. The recorded list must hold the key once; preparing separately for each would
    // record it twice.
    catalog.lastSuccess = FakeCatalog::last("10.0.0.1:443");
    putSharedDocument(doc({{1, {"10.0.0.1:443", "Tokyo"}}}));
    build();
    reconcile(listOf({kTokyo}));
    EXPECT_EQ(preparer->prepared, std::vector<std::string>{"10.0.0.1:443"});
}

TEST_F(ZorvShortcutControllerTest, StopsBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(ShortcutWorld&)> arrange;
    };
    const std::vector<Case> cases = {
        {"fallback region",
         [](ShortcutWorld& w) { w.decision = kFallbackGeoDecision; }},
        {"pending cleanup",
         [](ShortcutWorld& w) {
             w.store->setValue(shortcutPendingCleanupKey(QStringLiteral("old")),
                               QStringLiteral(R"({"version":1,"accountSid":"old",)"
                                              R"("expectedOwnerSid":"old",)"
                                              R"("expectedGeneration":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                                              R"("reason":"signed_out","deletePreferences":false})"));
         }},
        {"damaged slot document", [](ShortcutWorld& w) { w.putSharedDocument("{"); }},
        {"persisting refused", [](ShortcutWorld& w) { w.coordinator->persist = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        c.arrange(world);
        world.build();
        // The snapshot is taken after the build, so anything the build itself reads or publishes
        // is excluded from the comparison.
        const ZorvShortcutState before = *world.state();
        const auto calls = world.methods().size();
        const auto result = world.run(world.notifier->reconcileFresh(
            listOf({kTokyo}), [] { return true; }, [] { return true; }));
        EXPECT_TRUE(result.isEmpty());
        // Full equality means these early stops leave neither a busy flag nor an error key behind,
        // unlike the preparation failure tested below.
        EXPECT_EQ(*world.state(), before);
        EXPECT_EQ(world.methods().size(), calls);
        EXPECT_TRUE(world.preparer->prepared.empty());
    }
}

TEST_F(ZorvShortcutControllerTest, FailureMarksTheStateUnverifiedWithAnError) {
    putSharedDocument(doc({{1, {"10.0.0.1:443", "Tokyo"}}}));
    // A first successful reconcile is needed so the failing one has a fresh flag and a node list
    // to take away.
    freshWith(listOf({kTokyo}));
    preparer->failing.insert("10.0.0.1:443");
    reconcile(listOf({kTokyo}));
    EXPECT_FALSE(state()->busy);
    EXPECT_FALSE(state()->catalogKnownFresh);
    // The old list is dropped with the flag, so no assignment can be made from nodes that the
    // failed run did not confirm.
    EXPECT_TRUE(state()->nodes().empty());
    EXPECT_EQ(state()->errorKey, QStringLiteral("shortcut_prepare_failed"));
}

TEST_F(ZorvShortcutControllerTest, NewerReconcileOvertakesTheRunningOne) {
    putSharedDocument(doc({{1, {"10.0.0.1:443", "Tokyo"}}}));
    build();
    // The gate holds the first run inside preparation. settle() lets it get there, which the busy
    // check confirms, before the second run is started.
    preparer->gate.emplace();
    auto first = notifier->reconcileFresh(listOf({kTokyo}), [] { return true; }, [] { return true; });
    settle();
    EXPECT_TRUE(state()->busy);
    auto second =
        notifier->reconcileFresh(listOf({kTokyo}), [] { return true; }, [] { return true; });
    // Completing the gate releases the waiting run; removing it afterwards lets later preparations
    // pass without waiting. Resetting it without completing would leave the first run with nothing
    // to resume it.
    preparer->gate->complete();
    preparer->gate.reset();
    EXPECT_TRUE(run(std::move(first)).isEmpty());
    run(std::move(second));
    // The first ended quietly at its next check; the second committed.
    EXPECT_EQ(commits().size(), 1u);
    EXPECT_FALSE(state()->busy);
    // Being overtaken is not reported as a failure: the first run returns an empty result and sets
    // no error key.
    EXPECT_FALSE(state()->errorKey.has_value());
    EXPECT_TRUE(state()->catalogKnownFresh);
}

TEST_F(ZorvShortcutControllerTest, ReentryFromInsideAStepIsRefusedInsteadOfWaitingForEver) {
    build();
    int sourceChecks = 0;
    std::optional<QCoro::Task<ZorvShortcutFreshRestoreResult>> inner;
    auto source = [&]() {
        // The step's own first check runs the nested call.
        if (++sourceChecks == 2) {
            inner.emplace(notifier->reconcileFresh(listOf({kTokyo}), [] { return true; },
                                                   [] { return true; }));
            // The task is created outside EXPECT_THROW and run inside it, so the refusal has to
            // come out of the task, not out of the call.
            auto again = notifier->assign(kTokyo, 1, std::nullopt);
            EXPECT_THROW(run(std::move(again)), CodedError);
        }
        return true;
    };
    run(notifier->reconcileFresh(listOf({kTokyo}), source, [] { return true; }));
    // Without this check the test could pass without nesting anything, should the source be asked
    // fewer than twice. The inner task is kept outside the lambda so it can be finished after the
    // outer run.
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(run(std::move(*inner)).isEmpty());
}

// ---- assign and clear ---------------------------------------------------------------------

TEST_F(ZorvShortcutControllerTest, AssignResults) {
    struct Case {
        const char* name;
        std::vector<ProxyNodePtr> fresh;
        ProxyNodePtr node;
        std::int64_t slot;
        std::optional<std::int64_t> replacing;
        std::optional<std::string> expected;
        std::string documentAfter;
    };
    const std::string initial = doc({{2, {"10.0.0.2:443", "Osaka"}}});
    // All rows start with Osaka in slot 2. Moving it to slot 1 needs replacing = 2; without that
    // the answer is shortcut_duplicate. Slot 4 is tried with a node that is also not in the list
    // and still answers shortcut_invalid, so the slot range is judged before the list.
    const std::vector<Case> cases = {
        {"same node again", {kTokyo, kOsaka}, kOsaka, 2, std::nullopt, std::nullopt, initial},
        {"held elsewhere", {kTokyo, kOsaka}, kOsaka, 1, std::nullopt, "shortcut_duplicate", initial},
        {"moved", {kTokyo, kOsaka}, kOsaka, 1, 2, std::nullopt,
         doc({{1, {"10.0.0.2:443", "Osaka"}}})},
        {"replacing a slot the document lacks", {kTokyo, kOsaka}, kTokyo, 1, 3, "shortcut_invalid",
         initial},
        {"twice in the list", {kTokyo, makeNode("Tokyo bis", "10.0.0.1"), kOsaka}, kTokyo, 1,
         std::nullopt, "shortcut_fresh_required", initial},
        {"not in the list", {kOsaka}, kTokyo, 1, std::nullopt, "shortcut_fresh_required", initial},
        {"slot 4", {kOsaka}, kTokyo, 4, std::nullopt, "shortcut_invalid", initial},
        {"new slot", {kTokyo, kOsaka}, kTokyo, 3, std::nullopt, std::nullopt,
         doc({{2, {"10.0.0.2:443", "Osaka"}}, {3, {"10.0.0.1:443", "Tokyo"}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        world.putSharedDocument(initial);
        world.build();
        world.run(world.notifier->reconcileFresh(listOf(c.fresh), [] { return true; },
                                                 [] { return true; }));
        // The reconcile has already prepared Osaka for slot 2, so the record is emptied to count
        // only what the assignment prepares.
        world.preparer->prepared.clear();
        const auto result = world.run(world.notifier->assign(c.node, c.slot, c.replacing));
        EXPECT_EQ(result ? std::optional(result->toStdString()) : std::nullopt, c.expected);
        EXPECT_EQ(world.sharedDocument(), c.documentAfter);
        // An accepted assignment writes and prepares once, even when the same node is assigned to
        // its own slot again and the document stays the same. A refused one stops before both.
        EXPECT_EQ(world.callsOf(kWriteShortcutAssignment).size(), c.expected ? 0u : 1u);
        EXPECT_EQ(world.preparer->prepared.size(), c.expected ? 0u : 1u);
        EXPECT_FALSE(world.state()->busy);
    }
}

TEST_F(ZorvShortcutControllerTest, MoveSendsTheReplacedSlotToTheCatalog) {
    putSharedDocument(doc({{2, {"10.0.0.2:443", "Osaka"}}}));
    freshWith(listOf({kTokyo, kOsaka}));
    ASSERT_NE(state()->slot(2), nullptr);
    // Read before the move, because the reconcile commit renumbers the slot and the move removes
    // it from the state.
    const std::int64_t revision = state()->slot(2)->revision;
    EXPECT_EQ(assign(kOsaka, 1, 2), std::nullopt);
    const Value record = *callsOf(kWriteShortcutAssignment).at(0).args;
    EXPECT_EQ(record["slot"], 1);
    // Slot 1 has no record yet, so it expects 0, while the replaced slot sends the revision saved
    // above. One native write covers both sides of the move.
    EXPECT_EQ(record["expectedRevision"], 0);
    EXPECT_EQ(record["replacingSlot"], 2);
    EXPECT_EQ(record["replacingExpectedRevision"], revision);
    EXPECT_EQ(record["xrayConfig"], "cfg:10.0.0.2:443");
    EXPECT_EQ(state()->slotsByNumber.size(), 1u);
    EXPECT_EQ(state()->slot(1)->nodeKey, QStringLiteral("10.0.0.2:443"));
    EXPECT_TRUE(state()->catalogKnownFresh);
}

TEST_F(ZorvShortcutControllerTest, AssignNeedsAFreshList) {
    build();
    // The build alone does not make the list fresh, so the assignment is refused before any native
    // write.
    EXPECT_EQ(assign(kTokyo, 1), QStringLiteral("shortcut_fresh_required"));
    EXPECT_TRUE(callsOf(kWriteShortcutAssignment).empty());
}

TEST_F(ZorvShortcutControllerTest, ReconcileArrivingDuringPreparationOvertakesTheAssignment) {
    const std::string initial = doc({{2, {"10.0.0.2:443", "Osaka"}}});
    putSharedDocument(initial);
    freshWith(listOf({kTokyo, kOsaka}));
    // Set only after freshWith, whose reconcile prepares Osaka for slot 2 and would otherwise wait
    // on the gate.
    preparer->gate.emplace();
    auto assigning = notifier->assign(kTokyo, 1, std::nullopt);
    settle();
    ASSERT_TRUE(state()->busy);
    auto reconciling =
        notifier->reconcileFresh(listOf({kTokyo, kOsaka}), [] { return true; }, [] { return true; });
    preparer->gate->complete();
    preparer->gate.reset();
    // The overtaken assignment does report an error, unlike an overtaken reconcile. It stops
    // before either write, so the document and the catalog keep their earlier contents.
    EXPECT_EQ(run(std::move(assigning)), QStringLiteral("shortcut_fresh_required"));
    run(std::move(reconciling));
    EXPECT_EQ(sharedDocument(), initial);
    EXPECT_TRUE(callsOf(kWriteShortcutAssignment).empty());
    EXPECT_FALSE(state()->busy);
}

TEST_F(ZorvShortcutControllerTest, AssignFailuresSetTheErrorKey) {
    struct Case {
        const char* name;
        std::function<void(ShortcutWorld&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"preparation fails", [](ShortcutWorld& w) { w.preparer->failing.insert("10.0.0.1:443"); },
         "shortcut_prepare_failed"},
        {"native write answers nothing", [](ShortcutWorld& w) { w.catalog.writeReply = false; },
         "shortcut_prepare_failed"},
        {"slot document write fails", [](ShortcutWorld& w) { w.store->setFailWrites(true); },
         "shortcut_write_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        world.putSharedDocument(doc({}));
        world.build();
        world.run(world.notifier->reconcileFresh(listOf({kTokyo}), [] { return true; },
                                                 [] { return true; }));
        // The failure is armed after the reconcile, so it falls within the assignment and not in
        // the setup.
        c.arrange(world);
        const auto result = world.run(world.notifier->assign(kTokyo, 1, std::nullopt));
        // The same key is returned to the caller and kept in the state. A native write without an
        // answer counts as a preparation failure; only a failed document write gives
        // shortcut_write_failed.
        EXPECT_EQ(result, QString::fromStdString(c.expected));
        EXPECT_EQ(world.state()->errorKey, QString::fromStdString(c.expected));
        EXPECT_FALSE(world.state()->busy);
    }
}

TEST_F(ZorvShortcutControllerTest, AssignForABlockedAccountIsNotEligible) {
    account = makeUser(kSid, true);
    build();
    // No reconcile has run, which would by itself give shortcut_fresh_required, so this answer
    // shows that the account is judged before the freshness of the list.
    EXPECT_EQ(assign(kTokyo, 1), QStringLiteral("shortcut_not_eligible"));
}

TEST_F(ZorvShortcutControllerTest, ClearResults) {
    struct Case {
        const char* name;
        Value catalogRecords;
        std::string document;
        std::int64_t slot;
        std::size_t nativeClears;
        std::string documentAfter;
    };
    const std::string held = doc({{1, {"10.0.0.1:443", "Tokyo"}}});
    const std::string empty = doc({});
    // Clearing works straight after a build, with no fresh list. The native clear is sent only for
    // a live record, but the intent leaves the document even when the catalog has no record or
    // just a tombstone. Slot 4 changes nothing and still returns no error.
    const std::vector<Case> cases = {
        {"live slot", Value::array({FakeCatalog::record(1, "10.0.0.1:443", "Tokyo")}), held, 1, 1,
         empty},
        {"document only", Value::array(), held, 1, 0, empty},
        {"tombstoned", Value::array({FakeCatalog::record(1, "10.0.0.1:443", "Tokyo", "tombstoned")}),
         held, 1, 0, empty},
        {"slot 4", Value::array(), held, 4, 0, held},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        world.catalog.assignments = c.catalogRecords;
        world.putSharedDocument(c.document);
        world.build();
        EXPECT_EQ(world.run(world.notifier->clear(c.slot)), std::nullopt);
        EXPECT_EQ(world.callsOf(kClearShortcutAssignment).size(), c.nativeClears);
        EXPECT_EQ(world.sharedDocument(), c.documentAfter);
        EXPECT_FALSE(world.state()->busy);
    }
}

TEST_F(ZorvShortcutControllerTest, ClearOfALiveSlotSendsItsRevision) {
    catalog.assignments = Value::array({FakeCatalog::record(3, "10.0.0.3:443", "Seoul", "ready", 9)});
    putSharedDocument(doc({{3, {"10.0.0.3:443", "Seoul"}}}));
    build();
    EXPECT_EQ(clear(3), std::nullopt);
    const Value record = *callsOf(kClearShortcutAssignment).at(0).args;
    EXPECT_EQ(record["nodeKey"], "10.0.0.3:443");
    // The revision comes from the record the build read, here 9, with the node key beside it to
    // identify what is being cleared.
    EXPECT_EQ(record["expectedRevision"], 9);
    EXPECT_TRUE(state()->slotsByNumber.empty());
}

// ---- the macOS identity -------------------------------------------------------------------

TEST(ZorvShortcutControllerMacOS, EveryOperationAnswersUnsupportedWithoutTouchingAnything) {
    struct Case {
        const char* name;
        bool signedIn;
    };
    for (const Case& c : {Case{"signed in", true}, Case{"signed out", false}}) {
        SCOPED_TRACE(c.name);
        ShortcutWorld world;
        world.ios = false;
        if (!c.signedIn) world.account.reset();
        world.putSharedDocument(doc({{1, {"10.0.0.1:443", "Tokyo"}}}));
        // Counted after the document is seeded, so the later comparison covers only writes made by
        // the controller.
        const int writesBefore = world.store->writeCount();
        world.build();
        ASSERT_NE(world.state(), nullptr);
        // The platform outranks the account: the signed-out row also publishes the unsupported
        // state, not the signed-out one.
        EXPECT_EQ(*world.state(), ZorvShortcutState::unsupported());

        const auto result = world.run(world.notifier->reconcileFresh(
            listOf({kTokyo}), [] { return true; }, [] { return true; }));
        EXPECT_TRUE(result.isEmpty());
        EXPECT_EQ(world.run(world.notifier->assign(kTokyo, 1, std::nullopt)),
                  QStringLiteral("shortcut_unavailable"));
        const auto cleared = world.run(world.notifier->clear(1));
        // Clearing while signed out returns no error, whereas assigning returns
        // shortcut_unavailable in both rows.
        EXPECT_EQ(cleared, c.signedIn ? std::optional(QStringLiteral("shortcut_unavailable"))
                                      : std::nullopt);

        EXPECT_TRUE(world.host.calls().empty());
        EXPECT_EQ(world.store->writeCount(), writesBefore);
        EXPECT_EQ(world.store->reloadCount(), 0);
        EXPECT_TRUE(world.preparer->prepared.empty());
        EXPECT_EQ(*world.state(), ZorvShortcutState::unsupported());
        // The serialisation is still passed, so the order with account cleanups holds.
        EXPECT_EQ(world.coordinator->serialized, 3);
    }
}

TEST(ZorvShortcutControllerMacOS, BuildSettlesWhileTheCoordinatorIsBusy) {
    // Node selection waits for this state; a long account cleanup must not hold it up.
    ShortcutWorld world;
    world.ios = false;
    async::Completer<void> hold;
    // Occupies the coordinator until hold is completed, standing in for a long cleanup that is
    // still running when the build starts.
    auto blocking = world.coordinator->serialize([&hold]() -> QCoro::Task<void> {
        auto released = hold.future();
        co_await released;
    });
    world.build();
    ASSERT_NE(world.state(), nullptr);
    EXPECT_FALSE(world.state()->supported);
    // The step holds a reference to hold, so it is released and run to its end before the locals
    // are destroyed.
    hold.complete();
    world.run(std::move(blocking));
}

}  // namespace
}  // namespace zorv::vpn::shortcut_test
