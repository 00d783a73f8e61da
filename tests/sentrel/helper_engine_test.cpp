// The helper's lease engine: its states, owner checks, refusals, connection loss, start-up
// recovery and retries, over in-memory settings and journal stores and a manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/lease/mac_proxy_helper_engine.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"
#include "support/manual_clock.h"
#include "support/memory_journal_store.h"
#include "support/memory_settings_store.h"

namespace sentrel {
namespace {

using test::ManualClock;
using test::MemoryJournalStore;
using test::MemorySettingsStore;
using Call = MemorySettingsStore::Call;

// The proxy the user had before any lease. Because WIFI starts with it, a restoration must bring
// back these very values; clearing the setting would not be enough.
const MacProxyEndpoint kCorporate{1, "10.0.0.2", 3128};
// This peer and the next differ only in the connection name, so when one is refused what the other
// may do, the connection alone decides. kOtherUser differs in its uid as well.
const MacProxyHelperPeer kOwner{501, 100, "conn-1"};
const MacProxyHelperPeer kOwnerOtherConnection{501, 100, "conn-2"};
const MacProxyHelperPeer kOtherUser{502, 200, "conn-3"};

class HelperEngineTest : public ::testing::Test {
protected:
    // WIFI has a proxy to bring back, ETH is enabled with nothing set, and VPN is disabled, so
    // acquisitions pass it over while the start-up scan still looks at it.
    HelperEngineTest() {
        settings_->addService("WIFI", true, {{"HTTP", kCorporate}});
        settings_->addService("ETH", true);
        settings_->addService("VPN", false);
        settings_->setPrimaryServices({"WIFI"});
        journal_->requireOwner(true);
    }

    // Built at the first call, so a test can still replace settings_ or journal_ before it; after
    // that, engine_ must be reset for the replacement to count. Building does not run the
    // recovery, and it throws when the recorded lease is refused.
    MacProxyHelperEngine& engine() {
        if (!engine_) {
            // The callbacks read the fixture through this each time they run, so a test can change
            // listenersUid_ or the clock under an engine that already exists.
            engine_ = std::make_unique<MacProxyHelperEngine>(
                settings_, journal_, [this] { return clock_.now(); }, [this](double s) { clock_.pause(s); },
                [this](std::uint32_t uid) { return listenersUid_ && *listenersUid_ == uid; });
        }
        return *engine_;
    }

    // Runs the start-up recovery first, since before it handle() answers every request with
    // kHelperRecovering. Its outcome is dropped: a test that cares about it calls
    // recoverOnStartup() itself.
    MacProxyHelperEngine& started() {
        (void)engine().recoverOnStartup();
        return engine();
    }

    std::optional<std::string> code(const MacProxyHelperReply& reply) { return reply.errorCode; }

    // A sample of the leased settings and not all of them: one that had a proxy, which must return
    // exactly, and two that were empty, one on each enabled service.
    bool settingsAreBaselines() {
        return settings_->stored("WIFI", "HTTP") == kCorporate && settings_->stored("WIFI", "SOCKS").isEmpty() &&
               settings_->stored("ETH", "HTTPS").isEmpty();
    }

    std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<MemoryJournalStore> journal_ = std::make_shared<MemoryJournalStore>();
    ManualClock clock_;
    // The uid that the listener check accepts. It matches kOwner, so acquisitions by user 501
    // pass; an empty value stands for no listeners at all.
    std::optional<std::uint32_t> listenersUid_ = 501;
    // Declared after the stores and the clock, so it is destroyed before them; its callbacks use
    // the clock and must not outlive it.
    std::unique_ptr<MacProxyHelperEngine> engine_;
    const std::string session_ = randomUuidText();
};

TEST_F(HelperEngineTest, NothingIsAnsweredBeforeTheStartUpRecoveryBegan) {
    const auto early = engine().handle("status", std::nullopt, kOwner);
    // Even a status request, which changes nothing, is refused at this stage, though the reply
    // still carries a state to show.
    EXPECT_EQ(early.errorCode, codes::kHelperRecovering);
    EXPECT_EQ(early.status.state, "recovering");
    EXPECT_TRUE(early.status.cleanupPending);

    const auto first = engine().recoverOnStartup();
    EXPECT_TRUE(first.success);
    EXPECT_EQ(first.status.state, "idle");
    const int reads = settings_->calls(Call::readServices);
    EXPECT_EQ(engine().recoverOnStartup().status.state, "idle");
    // The number of reads has not moved, so a repeated start-up call answers from the state
    // already reached and does not scan the settings again.
    EXPECT_EQ(settings_->calls(Call::readServices), reads);
}

TEST_F(HelperEngineTest, MalformedRequestsAreRefusedBeforeAnyState) {
    started();
    // Each row has one flaw, except the first and the last two. A connection name may have 1 to
    // 256 characters, status takes no session while acquire needs one, and a session id must be an
    // upper-case UUID with its dashes. The last two rows are well formed and get as far as the
    // lease check, where no lease matches them.
    struct Case {
        const char* action;
        std::optional<std::string> session;
        std::string connection;
        std::optional<std::string_view> code;
    } cases[] = {
        {"status", std::nullopt, std::string(256, 'c'), std::nullopt},
        {"status", std::nullopt, std::string(257, 'c'), codes::kHelperInvalidRequest},
        {"status", std::nullopt, "", codes::kHelperInvalidRequest},
        {"status", session_, "c", codes::kHelperInvalidRequest},
        {"stop", session_, "c", codes::kHelperInvalidRequest},
        {"acquire", std::nullopt, "c", codes::kHelperInvalidRequest},
        {"release", "0f8fad5b-d9cb-469f-a165-70867728950e", "c", codes::kHelperInvalidRequest},
        {"restore", "0F8FAD5BD9CB469FA16570867728950E", "c", codes::kHelperInvalidRequest},
        {"restore", session_, "c", codes::kSessionMismatch},
        {"release", session_, "c", codes::kSessionMismatch},
    };
    for (const auto& c : cases) {
        // The uid is the one the listeners belong to, so no row is refused on account of its user.
        const auto reply = engine().handle(c.action, c.session, {501, 1, c.connection});
        EXPECT_EQ(reply.errorCode, c.code ? std::optional<std::string>(std::string(*c.code)) : std::nullopt)
            << c.action << " " << c.connection.size();
        EXPECT_EQ(reply.status.state, "idle");
    }
    // No refused request got as far as recording a lease, the malformed acquire included.
    EXPECT_EQ(journal_->saveCalls(), 0);
}

TEST_F(HelperEngineTest, ALeaseFromAcquisitionToReleaseWithOwnerChecks) {
    started();
    const auto acquired = engine().handle("acquire", session_, kOwner);
    ASSERT_TRUE(acquired.success) << acquired.errorCode.value_or("");
    EXPECT_EQ(acquired.status.state, "active");
    // Two enabled services times three protocols (HTTP, HTTPS and SOCKS) make six entries. The
    // disabled VPN adds none; otherwise there would be nine.
    EXPECT_EQ(acquired.status.entries.size(), 6u);
    EXPECT_TRUE(settings_->stored("WIFI", "HTTP").isZorv("HTTP"));
    const auto writes = settings_->writes().size();

    // The same connection asking again changes nothing; any other connection is busy.
    EXPECT_TRUE(engine().handle("acquire", session_, kOwner).success);
    EXPECT_EQ(settings_->writes().size(), writes);
    EXPECT_EQ(code(engine().handle("acquire", session_, kOwnerOtherConnection)), codes::kOwnerBusy);
    EXPECT_EQ(code(engine().handle("acquire", randomUuidText(), kOwnerOtherConnection)), codes::kOwnerBusy);
    EXPECT_EQ(code(engine().handle("restore", session_, kOwnerOtherConnection)), codes::kOwnerBusy);
    EXPECT_EQ(code(engine().handle("release", session_, kOtherUser)), codes::kOwnerBusy);
    // The refusals differ on purpose: a connection that does not own the lease gets kOwnerBusy
    // even with the right session id, while the owner with a wrong id gets kSessionMismatch.
    EXPECT_EQ(code(engine().handle("restore", randomUuidText(), kOwner)), codes::kSessionMismatch);

    // The owner's user sees the lease from any connection; another user sees only the state.
    const auto mine = engine().handle("status", std::nullopt, kOwnerOtherConnection);
    EXPECT_EQ(mine.status.entries.size(), 6u);
    EXPECT_EQ(mine.status.sessionId, session_);
    EXPECT_EQ(mine.status.ownerUID, 501u);
    const auto theirs = engine().handle("status", std::nullopt, kOtherUser);
    EXPECT_EQ(theirs.status.state, "active");
    EXPECT_TRUE(theirs.status.entries.empty());
    EXPECT_FALSE(theirs.status.sessionId);
    EXPECT_FALSE(theirs.status.ownerUID);

    const auto restored = engine().handle("restore", session_, kOwner);
    EXPECT_TRUE(restored.success);
    // Restoring and releasing are two steps. The settings are back now, but the lease is still
    // held and recorded; the release below clears the journal and its owner and leads to idle.
    EXPECT_EQ(restored.status.state, "restored");
    EXPECT_TRUE(settingsAreBaselines());
    EXPECT_TRUE(journal_->currentLease().has_value());

    const auto released = engine().handle("release", session_, kOwner);
    EXPECT_TRUE(released.success);
    EXPECT_EQ(released.status.state, "idle");
    EXPECT_FALSE(journal_->stored().has_value());
    EXPECT_FALSE(journal_->owner().has_value());
    EXPECT_TRUE(engine().handle("acquire", randomUuidText(), kOtherUser).errorCode.has_value());  // listeners are 501's
}

TEST_F(HelperEngineTest, ListenersOfAnotherUserOrNoneAreRefusedWithoutAnyChange) {
    started();
    for (std::optional<std::uint32_t> uid : {std::optional<std::uint32_t>(502), std::optional<std::uint32_t>()}) {
        listenersUid_ = uid;
        const auto reply = engine().handle("acquire", session_, kOwner);
        EXPECT_EQ(reply.errorCode, codes::kListenersUnavailable);
        // The listeners are checked before a lease begins, so this refusal leaves the engine idle,
        // with no reason code and nothing to clean up, unlike a failure within the acquisition.
        EXPECT_EQ(reply.status.state, "idle");
        EXPECT_FALSE(reply.status.reasonCode);
    }
    EXPECT_EQ(journal_->saveCalls(), 0);
    EXPECT_TRUE(settings_->writes().empty());
}

TEST_F(HelperEngineTest, AcquisitionFailuresLeaveTheEngineInErrorWithTheCode) {
    // The expected code must appear both in the reply and as the status's reason. A store error
    // that carries its own code passes through unchanged; one with an empty code is reported as
    // kApplyFailed.
    struct Case {
        const char* name;
        std::function<void(MemorySettingsStore&)> arrange;
        std::string code;
    } cases[] = {
        {"no enabled service", [](MemorySettingsStore& s) { s.setEnabled("WIFI", false); s.setEnabled("ETH", false); },
         std::string(codes::kNoServices)},
        {"error without code", [](MemorySettingsStore& s) { s.failNext(Call::write, ""); }, std::string(codes::kApplyFailed)},
        {"commit fails", [](MemorySettingsStore& s) { s.failNext(Call::write, std::string(codes::kRestoreFailed)); },
         std::string(codes::kRestoreFailed)},
        {"already at the loopback listener",
         [](MemorySettingsStore& s) { s.setStored("ETH", "HTTPS", MacProxyEndpoint::zorv("HTTPS")); },
         std::string(codes::kCleanupPending)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets new stores and a new engine. The reset has to come before started(), or
        // the old engine would go on working with the stores of the case before.
        settings_ = std::make_shared<MemorySettingsStore>();
        settings_->addService("WIFI", true, {{"HTTP", kCorporate}});
        settings_->addService("ETH", true);
        journal_ = std::make_shared<MemoryJournalStore>();
        journal_->requireOwner(true);
        engine_.reset();
        started();
        // Arranged after the start-up recovery, so that the acquisition meets the trouble. Set
        // earlier, the loopback entry on ETH would be taken for residue by the start-up scan, and
        // the armed faults could be used up there.
        c.arrange(*settings_);
        const auto reply = engine().handle("acquire", session_, kOwner);
        EXPECT_EQ(reply.errorCode, c.code);
        EXPECT_EQ(reply.status.reasonCode, c.code);
        EXPECT_EQ(reply.status.state, "error");
        // Leaving the error state takes a clean-up, and until then the lease keeps its owner,
        // whose restore and release below must both succeed.
        EXPECT_TRUE(reply.status.cleanupPending);
        // A new acquisition waits for the clean-up; the owner's restore and release end it.
        EXPECT_EQ(code(engine().handle("acquire", randomUuidText(), kOwner)), codes::kOwnerBusy);
        const auto restored = engine().handle("restore", session_, kOwner);
        EXPECT_TRUE(restored.success) << restored.errorCode.value_or("");
        EXPECT_TRUE(engine().handle("release", session_, kOwner).success);
        EXPECT_FALSE(journal_->stored().has_value());
    }
}

TEST_F(HelperEngineTest, AFailedJournalSaveLeavesNoLeaseBehind) {
    started();
    journal_->failNextSave(std::string(codes::kJournalWriteFailed));
    const auto reply = engine().handle("acquire", session_, kOwner);
    EXPECT_EQ(reply.errorCode, codes::kJournalWriteFailed);
    // Nothing was recorded, so the lease is finished at once and the engine is free again.
    EXPECT_EQ(reply.status.state, "idle");
    // The recorded owner has to go as well, so that the same session can be acquired again
    // straight away without a restore or a release.
    EXPECT_FALSE(journal_->owner().has_value());
    EXPECT_TRUE(engine().handle("acquire", session_, kOwner).success);
}

TEST_F(HelperEngineTest, TheOwnerLeavingRestoresAndReleasesWhateverTheState) {
    started();
    ASSERT_TRUE(engine().handle("acquire", session_, kOwner).success);
    // Another connection of the owner's user ending changes nothing.
    EXPECT_TRUE(engine().connectionClosed(kOwnerOtherConnection).success);
    EXPECT_EQ(engine().state(), "active");

    // A connection's loss comes in two steps. The mark makes the engine refuse or cancel that
    // connection's requests at once; connectionClosed() then does the slow part, restoring the
    // settings and releasing the lease.
    engine().markConnectionClosed(kOwner);
    const auto closed = engine().connectionClosed(kOwner);
    EXPECT_TRUE(closed.success);
    EXPECT_EQ(closed.status.state, "idle");
    EXPECT_TRUE(settingsAreBaselines());
    EXPECT_FALSE(journal_->stored().has_value());
    // A request that arrives after its own connection ended is not applied.
    EXPECT_EQ(code(engine().handle("acquire", randomUuidText(), kOwner)), codes::kStartCancelled);
}

TEST_F(HelperEngineTest, TheOwnerLeavingWhileItsAcquisitionAppliesCancelsIt) {
    started();
    // The hook runs in the middle of handle(), so markConnectionClosed() has to work while a
    // request is being carried out. If it waited for the request to end, this test would hang.
    settings_->beforeCall(Call::write, [this] { engine_->markConnectionClosed(kOwner); });
    const auto reply = engine().handle("acquire", session_, kOwner);
    // The connection ended after the write; the next test point stops the verification.
    EXPECT_EQ(reply.errorCode, codes::kStartCancelled);
    // The cancelled request does not undo its own write. It leaves the lease in error, and the
    // report of the closed connection below restores the settings and clears the journal.
    EXPECT_EQ(reply.status.state, "error");
    const auto closed = engine().connectionClosed(kOwner);
    EXPECT_EQ(closed.status.state, "idle");
    EXPECT_TRUE(settingsAreBaselines());
    EXPECT_FALSE(journal_->stored().has_value());
}

TEST_F(HelperEngineTest, ClosedConnectionsStayBoundedWhileTheOnesThatMatterAreKept) {
    started();
    // Ended while a request it sent earlier still waits in the queue: its loss is not reported yet.
    const MacProxyHelperPeer waiting{501, 100, "waiting"};
    // Marked but not reported: connectionClosed() is held back until the end of the test, so this
    // connection must not be forgotten in the meantime.
    engine().markConnectionClosed(waiting);

    // A long-running daemon: many more connections come and go than it remembers.
    const std::size_t remembered = MacProxyHelperEngine::kRememberedReportedConnections;
    std::string latest;
    // Three times the bound, so the memory is filled and then has to drop entries many times over.
    for (std::size_t i = 0; i < 3 * remembered; ++i) {
        latest = "gone-" + std::to_string(i);
        engine().markConnectionClosed({501, 100, latest});
        ASSERT_TRUE(engine().connectionClosed({501, 100, latest}).success);
    }
    // The bound covers reported connections only. If it were 4, 12 would come and go, 4 of them
    // would be kept, and the unreported one would make 5.
    EXPECT_EQ(engine().closedConnectionCount(), remembered + 1);

    // However many ended after it, the queued request of the unreported connection is refused.
    EXPECT_EQ(code(engine().handle("acquire", session_, waiting)), codes::kStartCancelled);
    // The connection reported last is still remembered, so making room costs older ones their
    // place.
    EXPECT_EQ(code(engine().handle("acquire", session_, {501, 100, latest})), codes::kStartCancelled);
    EXPECT_EQ(journal_->saveCalls(), 0);
    EXPECT_TRUE(settings_->writes().empty());

    // Its report turns it into a remembered one; the count does not grow.
    EXPECT_TRUE(engine().connectionClosed(waiting).success);
    // Once reported, the connection counts towards the bound like the rest, so the total falls by
    // one: from 5 to 4 if the bound were 4.
    EXPECT_EQ(engine().closedConnectionCount(), remembered);
    EXPECT_EQ(code(engine().handle("acquire", session_, waiting)), codes::kStartCancelled);
    // A connection that never ended is not held up by the remembered ones.
    EXPECT_TRUE(engine().handle("acquire", session_, kOwner).success);
}

TEST_F(HelperEngineTest, AnOrphanedLeaseInErrorIsOpenToAnyConnectionOfTheOwnersUser) {
    started();
    ASSERT_TRUE(engine().handle("acquire", session_, kOwner).success);
    // The user switched the proxy off and changed its host: the restoration must not touch it.
    settings_->setStored("WIFI", "HTTP", {0, "10.1.1.1", 2081});
    // The value now stored is neither the lease's own nor the baseline. Writing the baseline over
    // it would lose the user's change, so the restoration reports a conflict and the lease stays.
    const auto conflict = engine().handle("restore", session_, kOwner);
    EXPECT_EQ(conflict.errorCode, codes::kOwnershipConflict);
    // A release cannot skip the restoration: while settings are still to be put back, even the
    // owner is refused.
    EXPECT_EQ(code(engine().handle("release", session_, kOwner)), codes::kCleanupPending);
    // The same user on another connection is turned away as long as the owner's connection lives,
    // although the lease is already in error.
    EXPECT_EQ(code(engine().handle("restore", session_, kOwnerOtherConnection)), codes::kOwnerBusy);

    engine().markConnectionClosed(kOwner);
    // The owner's leaving tries the restoration once more and meets the same conflict. The lease
    // stays in error, but from here on no living connection owns it.
    EXPECT_EQ(engine().connectionClosed(kOwner).status.state, "error");
    // Puts back the value the lease had applied, which ends the conflict: the restoration can
    // again recognise the setting as its own.
    settings_->setStored("WIFI", "HTTP", MacProxyEndpoint::zorv("HTTP"));
    // The orphaned lease is opened by uid and not to everybody: user 502 is still refused, while
    // the next call from user 501 goes through.
    EXPECT_EQ(code(engine().handle("restore", session_, kOtherUser)), codes::kOwnerBusy);
    const auto restored = engine().handle("restore", session_, kOwnerOtherConnection);
    EXPECT_TRUE(restored.success) << restored.errorCode.value_or("");
    EXPECT_TRUE(engine().handle("release", session_, kOwnerOtherConnection).success);
    EXPECT_EQ(engine().state(), "idle");
}

TEST_F(HelperEngineTest, StartUpRestoresARecordedLeaseAndTheTimerRetriesAFailure) {
    MacProxyLeaseJournal recorded;
    recorded.sessionId = session_;
    // Records an empty baseline and the loopback endpoint the lease applied. The setting stored
    // next has to equal that applied value, or the recovery would find a conflict where a plain
    // restoration is wanted.
    recorded.entries.push_back({"ETH", "SOCKS", {}, MacProxyEndpoint::zorv("SOCKS")});
    settings_->setStored("ETH", "SOCKS", MacProxyEndpoint::zorv("SOCKS"));
    // Replaced before the first call of engine(), so the engine finds this lease and its owner
    // when it is built.
    journal_ = std::make_shared<MemoryJournalStore>(recorded, kOwner);
    journal_->requireOwner(true);
    settings_->setLockedByOther(true);

    const auto first = engine().recoverOnStartup();
    EXPECT_EQ(first.status.state, "error");
    EXPECT_EQ(first.errorCode, codes::kPreferencesBusy);
    // Meanwhile the owner's user may act on the orphaned lease; a new lease must wait.
    EXPECT_EQ(code(engine().handle("acquire", randomUuidText(), kOtherUser)), codes::kOwnerBusy);
    // The settings are still locked, so this retry fails as well; the lease must survive it and
    // wait for the next tick.
    EXPECT_EQ(engine().retryPendingCleanup().status.state, "error");

    settings_->setLockedByOther(false);
    const auto retried = engine().retryPendingCleanup();
    EXPECT_TRUE(retried.success);
    EXPECT_EQ(retried.status.state, "idle");
    EXPECT_TRUE(settings_->stored("ETH", "SOCKS").isEmpty());
    EXPECT_FALSE(journal_->stored().has_value());
    // A tick with nothing to retry changes nothing.
    const int reads = settings_->calls(Call::readServices);
    // Once idle, a tick must not even read the services, since the timer may go on firing with
    // nothing left to do.
    EXPECT_EQ(engine().retryPendingCleanup().status.state, "idle");
    EXPECT_EQ(settings_->calls(Call::readServices), reads);
}

TEST_F(HelperEngineTest, AFailedStartUpScanBlocksNewLeasesUntilATickSucceeds) {
    // No journal mentions this entry, so only a scan of the settings themselves can find it, and
    // that scan has to include disabled services.
    settings_->setStored("VPN", "SOCKS", MacProxyEndpoint::zorv("SOCKS"));  // residue on a disabled service
    settings_->failNext(Call::readServices, std::string(codes::kPreferencesUnavailable));
    const auto first = engine().recoverOnStartup();
    EXPECT_EQ(first.errorCode, codes::kPreferencesUnavailable);
    EXPECT_EQ(first.status.state, "error");
    // No lease exists here, so the refusal is kCleanupPending and not kOwnerBusy: the engine does
    // not yet know what an earlier run left in the settings.
    EXPECT_EQ(code(engine().handle("acquire", session_, kOwner)), codes::kCleanupPending);

    const auto tick = engine().retryPendingCleanup();
    EXPECT_EQ(tick.status.state, "idle");
    // Without a journal there is no baseline to return to, so the residue is only switched off:
    // the enabled value becomes 0 while host and port stay as they were.
    EXPECT_EQ(settings_->stored("VPN", "SOCKS"), (MacProxyEndpoint{0, "127.0.0.1", 2080}));
    EXPECT_FALSE(journal_->stored().has_value());
    EXPECT_TRUE(engine().handle("acquire", session_, kOwner).success);
}

TEST_F(HelperEngineTest, AFailedFinishIsRetriedUntilTheJournalIsGone) {
    started();
    ASSERT_TRUE(engine().handle("acquire", session_, kOwner).success);
    ASSERT_TRUE(engine().handle("restore", session_, kOwner).success);
    // The settings are already restored at this point; only deleting the record fails. The engine
    // must not call itself idle while a finished lease is still on record.
    journal_->failNextRemove(std::string(codes::kJournalWriteFailed));
    const auto release = engine().handle("release", session_, kOwner);
    EXPECT_EQ(release.errorCode, codes::kJournalWriteFailed);
    EXPECT_EQ(release.status.state, "error");
    // The tick completes the release on its own; the owner does not have to ask again.
    const auto tick = engine().retryPendingCleanup();
    EXPECT_EQ(tick.status.state, "idle");
    EXPECT_FALSE(journal_->stored().has_value());
}

TEST_F(HelperEngineTest, ARecordedLeaseTheHelperDidNotWriteIsRefused) {
    MacProxyLeaseJournal lowerCase;
    lowerCase.sessionId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    MacProxyLeaseJournal withProcess;
    withProcess.sessionId = session_;
    withProcess.process = MacProxyProcessRecord{1, 1, 1, "/bin/core", "/tmp/c"};
    // Three records to be refused: a session id in lower case, a process record in the lease, and
    // a well-formed id with no owner stored beside it.
    for (const auto& [journal, owner] : {std::pair{lowerCase, std::optional(kOwner)},
                                         std::pair{withProcess, std::optional(kOwner)},
                                         std::pair{MacProxyLeaseJournal{1, session_, {}, {}, {}}, std::optional<MacProxyHelperPeer>()}}) {
        journal_ = std::make_shared<MemoryJournalStore>(journal, owner);
        // The old engine must go first, or engine() would hand it back without looking at the new
        // journal.
        engine_.reset();
        try {
            // The refusal comes from the constructor, before any recovery. make_unique then throws
            // before the assignment, so engine_ stays empty for the next round.
            engine();
            ADD_FAILURE() << "accepted " << journal.sessionId;
        } catch (const MacProxyLeaseError& error) {
            EXPECT_EQ(error.code(), codes::kHelperJournalInvalid);
        }
    }
}

}  // namespace
}  // namespace sentrel
