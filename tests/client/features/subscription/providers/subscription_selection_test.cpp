// Selection of the node catalog: the build's restore hints, the user's choice and how it is
// saved, adoption of the running session's node and the re-selection after a cleanup replay.

#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "host/account_service/account_service_server.h"
#include "tests/client/features/subscription/providers/catalog_fixture.h"

namespace zorv::subscription::testing {
namespace {

// Gives the tests access to the key saved per account, next to the global one. Most cases look at
// both stores, because a choice made by the user writes both while a restore writes neither.
class CatalogSelectionTest : public CatalogTest {
protected:
    std::shared_ptr<vpn::ZorvShortcutPreferences> shortcutPreferences() {
        return container_->read(vpn::zorvShortcutPreferencesProvider);
    }
    QString demoSid() { return demoUser().sid(); }
    // Writes the account's key only and leaves the global one empty, so a global key found later
    // proves that the catalog itself has saved. A failed ASSERT ends just this helper, not the
    // calling test.
    void saveAccountKey(const QString& key) {
        ASSERT_TRUE(run(shortcutPreferences()->setLastNodeKey(demoSid(), key)));
    }
    // A cleanup of another account that has not finished.
    void leavePendingCleanup() {
        vpn::ZorvShortcutPendingCleanup record;
        // Deliberately not the demo account: a pending cleanup holds back hints and saves even
        // when it concerns somebody else.
        record.accountSid = QStringLiteral("earlier-account");
        record.expectedOwnerSid = QString::fromLatin1(vpn::kShortcutSignedOutOwner);
        record.expectedGeneration = vpn::zorvShortcutUUIDv4();
        record.reason = QString::fromLatin1(vpn::kShortcutCleanupSignedOut);
        ASSERT_TRUE(run(shortcutPreferences()->writePendingCleanup(record)));
    }
};

// The saved key (port 18388) and the running session (port 18444) disagree. The session wins, and
// its key replaces the saved one in both stores. Both hints are set before load(), since the build
// is what reads them.
TEST_F(CatalogSelectionTest, BuildSelectsAndSavesTheRunningSessionsNode) {
    saveAccountKey(QStringLiteral("127.0.0.1:18388"));
    setStatus({{"state", "connected"}, {"activeNodeKey", "127.0.0.1:18444"}});

    const SubscriptionState loaded = load();

    EXPECT_EQ(selectedKey(loaded), "127.0.0.1:18444");
    EXPECT_EQ(accountSavedKey(demoSid()),
              std::optional<QString>(QStringLiteral("127.0.0.1:18444")));
    EXPECT_EQ(globalSavedKey(), std::optional<QString>(QStringLiteral("127.0.0.1:18444")));
}

// Restoring is not a choice: the node is selected, yet the empty global key shows that nothing was
// written back.
TEST_F(CatalogSelectionTest, BuildWithSavedKeyOnlySelectsWithoutSaving) {
    saveAccountKey(QStringLiteral("127.0.0.1:18443"));

    EXPECT_EQ(selectedKey(load()), "127.0.0.1:18443");
    EXPECT_FALSE(globalSavedKey().has_value());
}

// A saved key, an active key and a server name are all offered, and none may be used while the
// cleanup is open. The list itself still loads with its four nodes.
TEST_F(CatalogSelectionTest, PendingCleanupMeansNoHintsAndNoSave) {
    saveAccountKey(QStringLiteral("127.0.0.1:18388"));
    leavePendingCleanup();
    setStatus(
        {{"state", "connected"}, {"activeNodeKey", "127.0.0.1:18444"}, {"serverName", "vless"}});

    const SubscriptionState loaded = load();

    EXPECT_EQ(loaded.nodes->size(), 4u);
    EXPECT_EQ(selectedKey(loaded), "-");
    EXPECT_FALSE(globalSavedKey().has_value());
    // The account's key must stay at port 18388: neither erased nor overwritten with the session's
    // 18444.
    EXPECT_EQ(accountSavedKey(demoSid()),
              std::optional<QString>(QStringLiteral("127.0.0.1:18388")));
}

TEST_F(CatalogSelectionTest, OnlyTheLatestOfTwoQuickChoicesIsSaved) {
    load();
    // Set after load(), so that just the two choices below wait in the coordinator until they are
    // released one by one.
    coordinator_->holdSteps = true;

    auto first = catalog()->selectNode(0);
    auto second = catalog()->selectNode(1);
    EXPECT_EQ(selectedKey(state()), "127.0.0.1:18443");  // published before any wait

    // The first choice gets its turn when the second has already replaced it, so it must finish
    // without writing. Had it saved, the stores would briefly name a node that is no longer
    // selected.
    ASSERT_TRUE(coordinator_->releaseNext());
    run(std::move(first));
    EXPECT_FALSE(globalSavedKey().has_value());
    EXPECT_FALSE(accountSavedKey(demoSid()).has_value());

    ASSERT_TRUE(coordinator_->releaseNext());
    run(std::move(second));
    EXPECT_EQ(globalSavedKey(), std::optional<QString>(QStringLiteral("127.0.0.1:18443")));
    EXPECT_EQ(accountSavedKey(demoSid()),
              std::optional<QString>(QStringLiteral("127.0.0.1:18443")));
}

// The reasons why a choice is not saved, each tried with the same expectations.
enum class Refusal { cannotPersist, nodeKeyRefused, pendingCleanup };

class RefusedSaveTest : public CatalogSelectionTest,
                        public ::testing::WithParamInterface<Refusal> {};

// Refusing the save must not refuse the choice: the selected index changes in each case, while
// both stores stay empty.
TEST_P(RefusedSaveTest, WritesNeitherKey) {
    // The first link has no port: its node key ends in ":0", which no store accepts.
    setDemoLinks({"trojan://pw@noport.example#P", "trojan://pw@b.example:443#B"});
    load();
    int index = 1;
    switch (GetParam()) {
        case Refusal::cannotPersist:
            coordinator_->canPersist = [](const QString&) { return false; };
            break;
        case Refusal::nodeKeyRefused:
            // Picks the node without a port. The other cases use index 1, whose key is valid, so
            // that only their own reason can stop the save.
            index = 0;
            break;
        case Refusal::pendingCleanup:
            // Written after load(), so the cleanup meets the save alone and not the build of the
            // list.
            leavePendingCleanup();
            break;
    }

    run(catalog()->selectNode(index));

    EXPECT_EQ(state().selectedIndex, std::optional<int>(index));
    EXPECT_FALSE(globalSavedKey().has_value());
    EXPECT_FALSE(accountSavedKey(demoSid()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedSaveTest,
                         ::testing::Values(Refusal::cannotPersist, Refusal::nodeKeyRefused,
                                           Refusal::pendingCleanup),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             switch (info.param) {
                                 case Refusal::cannotPersist:
                                     return "CoordinatorRefuses";
                                 case Refusal::nodeKeyRefused:
                                     return "PortZero";
                                 case Refusal::pendingCleanup:
                                     return "CleanupPending";
                             }
                             // Reached by no listed value, but the compiler doesn't take a switch
                             // over an enum as complete and wants a return here.
                             return "Unknown";
                         });

TEST_F(CatalogSelectionTest, IndexOutsideTheListChangesNothing) {
    load();
    // Selects something first; with nothing selected, a call that wrongly cleared the selection
    // would go unnoticed.
    run(catalog()->selectNode(2));
    const SubscriptionState before = state();

    // Four nodes make 3 the last valid index, so 4 is the first one beyond the end.
    run(catalog()->selectNode(4));

    EXPECT_EQ(state(), before);
}

TEST_F(CatalogSelectionTest, SavedAccountSelectionIsRestoredOnlyOnTheFreshList) {
    load();
    // Saved after the list was built, so the selection can come only from the explicit restore
    // below.
    saveAccountKey(QStringLiteral("127.0.0.1:18445"));

    const ProxyNodePtr restored = run(catalog()->restoreSavedAccountSelection());
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(nodeKey(*restored), "127.0.0.1:18445");
    EXPECT_EQ(state().selectedNode, restored);

    // After a refresh that fell back to the cache there is no fresh list to restore on.
    host::account::EndpointFaults faults;
    faults.serverErrorStatus = 502;
    service_.endpoint().setFaults(faults);
    run(catalog()->refresh());
    // Confirms that the refresh really fell back; otherwise the null result below would prove
    // nothing.
    ASSERT_EQ(state().errorKey, std::optional<std::string>(kErrUsingCache));
    EXPECT_EQ(run(catalog()->restoreSavedAccountSelection()), nullptr);
}

// A node key holds address and port but not the password, so S1 and S2 share one key and neither
// can be told to be the running node. The selection made before then stays as it was.
TEST_F(CatalogSelectionTest, AdoptsOnlyAUniqueNodeKey) {
    setDemoLinks({"trojan://pw@a.example:443#A", "trojan://pw@shared.example:443#S1",
                  "trojan://other@shared.example:443#S2"});
    load();
    run(catalog()->selectNode(1));
    const auto always = [] { return true; };

    EXPECT_EQ(run(catalog()->adoptActiveNodeKey("shared.example:443", always)), nullptr);
    EXPECT_EQ(state().selectedIndex, std::optional<int>(1));

    // The key is unique here, so the callback returning false is the only thing that prevents the
    // adoption.
    EXPECT_EQ(run(catalog()->adoptActiveNodeKey("a.example:443", [] { return false; })), nullptr);

    const ProxyNodePtr adopted = run(catalog()->adoptActiveNodeKey("a.example:443", always));
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(state().selectedNode, adopted);
    // Adoption saves like a choice by the user does, unlike a plain restore.
    EXPECT_EQ(globalSavedKey(), std::optional<QString>(QStringLiteral("a.example:443")));
}

TEST_F(CatalogSelectionTest, SignOutEmptiesTheCatalog) {
    // Makes sure there was a full list to lose, so the empty one below is the effect of signing
    // out.
    ASSERT_EQ(load().nodes->size(), 4u);

    signIn(std::nullopt);
    const SubscriptionState signedOut = load();

    EXPECT_TRUE(signedOut.nodes->empty());
    // Being signed out is a normal state with an empty list, not a failed load.
    EXPECT_FALSE(signedOut.errorKey.has_value());
    EXPECT_EQ(run(catalog()->restoreSavedAccountSelection()), nullptr);
}

}  // namespace
}  // namespace zorv::subscription::testing
