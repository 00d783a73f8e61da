/*
 * Checks the functions that turn shortcut state into what the settings page shows: slot texts and
 * icons, the question asked before a node goes into a slot, the nodes offered, and the page body.
 * The slot tables build their records with slotOf and pass them straight to the functions, with no
 * provider container or native host. The last test raises one flag on a single state value between
 * its checks, so its expectations depend on their order.
 */
#include "client/features/shortcuts/pages/shortcut_settings_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/features/shortcuts/shortcut_test_world.h"

namespace zorv::vpn::shortcut_test {
namespace {

// The display name is fixed to Tokyo so that subtitles are predictable. Fields not set here, such
// as the revision, keep their defaults, because no expectation in these tests depends on them.
ZorvShortcutSlot slotOf(std::int64_t n, const char* key, ZorvShortcutSnapshotState state,
                        std::optional<QString> reason = std::nullopt) {
    ZorvShortcutSlot slot;
    slot.slot = n;
    slot.accountSid = QString::fromLatin1(kSid);
    slot.nodeKey = QString::fromLatin1(key);
    slot.displayName = QStringLiteral("Tokyo");
    slot.state = state;
    slot.unavailableReason = std::move(reason);
    return slot;
}

TEST(ShortcutSettingsView, SlotSubtitles) {
    using S = ZorvShortcutSnapshotState;
    struct Case {
        const char* name;
        std::optional<ZorvShortcutSlot> record;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, "Not set up. Tap to choose a server."},
        {"tombstoned", slotOf(1, "h:1", S::tombstoned), "Not set up. Tap to choose a server."},
        {"ready", slotOf(1, "h:1", S::ready), "Tokyo"},
        {"preparing", slotOf(1, "h:1", S::preparing), "Tokyo · Getting ready"},
        {"ipv6", slotOf(1, "h:1", S::unavailable, QStringLiteral("ipv6_disabled")),
         "Tokyo · IPv6 servers are hidden"},
        {"missing", slotOf(1, "h:1", S::unavailable, QStringLiteral("node_missing")),
         "Tokyo · Server is no longer in your list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for a slot without a record. Otherwise it points into the case
        // itself, which outlives the loop body.
        const ZorvShortcutSlot* record = c.record ? &*c.record : nullptr;
        EXPECT_EQ(shortcutSlotSubtitle(QStringLiteral("en"), record).toStdString(), c.expected);
        // An unavailable slot still counts as live; only a missing record or a tombstone does not.
        EXPECT_EQ(isLiveShortcutSlot(record),
                  c.record && c.record->state != S::tombstoned);
    }
    EXPECT_EQ(shortcutSlotTitle(QStringLiteral("en"), 2), QStringLiteral("Shortcut 2"));
    EXPECT_EQ(shortcutSlotIcon(3), QStringLiteral("assets/icon/zorv_control_shortcut_3.svg"));
}

TEST(ShortcutSettingsView, ChoiceQuestions) {
    using S = ZorvShortcutSnapshotState;
    using K = ShortcutChoiceQuestion::Kind;
    ZorvShortcutState state = ZorvShortcutState::signedOut();
    state.slotsByNumber[1] = slotOf(1, "a:1", S::ready);
    state.slotsByNumber[2] = slotOf(2, "b:1", S::tombstoned);
    // Unavailable but still live, so choosing c:1 for slot 1 is a move from 3, even though slot 1
    // holds a:1 and would otherwise ask to replace.
    state.slotsByNumber[3] = slotOf(3, "c:1", S::unavailable, QStringLiteral("node_missing"));
    struct Case {
        const char* name;
        const char* key;
        std::int64_t slot;
        K kind;
        std::optional<std::int64_t> from;
    };
    const std::vector<Case> cases = {
        {"held by live slot 3", "c:1", 1, K::move, 3},
        {"same node again", "a:1", 1, K::none, std::nullopt},
        {"tombstone is never a source", "b:1", 3, K::replace, std::nullopt},
        {"into an empty slot", "d:1", 2, K::none, std::nullopt},
        {"replacing another node", "d:1", 1, K::replace, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto question = shortcutChoiceQuestion(state, QString::fromLatin1(c.key), c.slot);
        EXPECT_EQ(question.kind, c.kind);
        EXPECT_EQ(question.from, c.from);
    }
}

TEST(ShortcutSettingsView, CandidatesAndBody) {
    ZorvShortcutState state = ZorvShortcutState::signedOut();
    state.authoritativeNodes = listOf({makeNode("Tokyo", "10.0.0.1")});
    // One node is listed, yet none is offered until the catalog is marked fresh.
    EXPECT_TRUE(shortcutCandidateNodes(state).empty());
    state.catalogKnownFresh = true;
    EXPECT_EQ(shortcutCandidateNodes(state).size(), 1u);

    using V = providers::AsyncValue<ZorvShortcutState>;
    EXPECT_EQ(shortcutPageBody(V::loading()), QStringLiteral("loading"));
    EXPECT_EQ(shortcutPageBody(V::error(std::make_exception_ptr(CodedError("x")))),
              QStringLiteral("unavailable"));
    EXPECT_EQ(shortcutPageBody(V::data(ZorvShortcutState::unsupported())),
              QStringLiteral("unavailable"));
    EXPECT_EQ(shortcutPageBody(V::data(state)), QStringLiteral("slots"));
    // Unsupported shares the "unavailable" body with an error, but here the help must be hidden as
    // well.
    EXPECT_FALSE(shortcutPageShowsHelp(V::data(ZorvShortcutState::unsupported())));
    EXPECT_TRUE(shortcutPageShowsHelp(V::data(state)));
}

}  // namespace
}  // namespace zorv::vpn::shortcut_test
