/*
 * Drives the account cleanup coordinator over an in-memory store, a fake VPN session, a fake
 * LAN-sharing control and a manual clock. A test seeds the node preferences and the cleanup
 * journal, settles authentication through markAuthResolved, starts a cleanup, a transition or a
 * replay, and then compares result flags, stored keys, call logs and wake-up counts. The fakes and
 * the store belong to the fixture, so they outlive a coordinator that is torn down and rebuilt.
 * The order of calls matters: some decisions are taken when the coordinator is called and others
 * when the queued work gets its turn, and gates placed in the queue tell the two apart.
 */
#include "client/features/auth/services/zorv_account_runtime_cleanup.h"
#include "tests/client/features/auth/services/zorv_account_runtime_cleanup_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using Reason = AccountRuntimeCleanupReason;
using Result = AccountRuntimeCleanupResult;
using namespace testing;

// Limit handed to runTask for a task being waited on. It is separate from the coordinator's own
// limits, which elapse when a test advances the manual clock.
constexpr auto kTaskLimit = 10s;
const QString kA = QStringLiteral("A");
const QString kB = QStringLiteral("B");
const QString kLegacyNode = QStringLiteral("1.2.3.4:443");
const QString kAccountNode = QStringLiteral("9.9.9.9:8388");
const QString kLegacyKey = QString::fromLatin1(kLegacyLastNodePreference);
// The id under which a cleanup called without an account leaves its journal record.
const QString kOrphaned = QString::fromLatin1(kShortcutOrphanedRuntimeAccount);

template <typename T>
T run(QCoro::Task<T> task) {
    return async::runTask(std::move(task), kTaskLimit);
}

// The future is taken by value so that the coroutine frame holds its own copy; a reference could
// dangle once the caller's lambda is gone and the task is still suspended.
QCoro::Task<void> waitFor(async::Future<void> gate) {
    co_await gate;
}

// The entry is copied into the coroutine, but the log is a bare pointer, so the vector has to
// outlive the task.
QCoro::Task<void> logStep(std::vector<std::string>* log, std::string entry) {
    log->push_back(std::move(entry));
    co_return;
}

// The unreachable co_return is what makes this function a coroutine. Without it the error would
// leave the call itself instead of being stored in the task and rethrown to whoever awaits it.
QCoro::Task<void> failingStep() {
    throw CodedError("step_failed");
    co_return;
}

// Owns the parts, the container and the coordinator for one test. The parts are built by their
// member initialisers, before SetUp hands them to the first container.
class CleanupCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // Suspended work is let go while the coordinator still exists, and the coordinator is dropped
    // before the container it came from. A test may already have completed one of these
    // completers, so completing twice has to be harmless.
    void TearDown() override {
        vpn->release.complete();  // a held disconnect ends with the test
        lan->answer.complete(true);  // and so does a silent revoke
        coordinator.reset();
        container.reset();
    }

    // The same parts go into each new container, so a coordinator built by restart() finds the
    // store as its predecessor left it, together with the fakes' logs, the clock's time and the
    // set of failing keys.
    void start() {
        container = makeCleanupContainer({store, vpn, lan, lifecycle, clock, wakes});
        coordinator = container->read(accountRuntimeCleanupCoordinatorProvider);
    }

    // The process ends: everything in memory is gone, the store's contents stay.
    void restart() {
        // The new coordinator knows no settled account until the test calls markAuthResolved
        // again.
        coordinator.reset();
        container.reset();
        start();
    }

    // Read from the current container on each call, so that a test does not hold on to preferences
    // from before a restart.
    std::shared_ptr<ZorvShortcutPreferences> shortcuts() {
        return container->read(zorvShortcutPreferencesProvider);
    }

    // Journal record as a previous cleanup would have left it.
    void seedRecord(const QString& sid, bool deletion) {
        // A record is owned by its own account, except the orphaned one, which is owned by the
        // signed-out marker.
        const QString owner = sid == kOrphaned ? QString::fromLatin1(kShortcutSignedOutOwner) : sid;
        const QString reason = QString::fromLatin1(deletion ? kShortcutCleanupDeleteAccount
                                                            : kShortcutCleanupSignedOut);
        // A failed assertion here leaves this helper but not the calling test, which goes on
        // without the record.
        ASSERT_TRUE(run(shortcuts()->writePendingCleanup(
            {sid, owner, zorvShortcutUUIDv4(), reason, deletion})));
    }
    // Reads the journal through the preferences rather than the coordinator, so the answer does
    // not depend on whether authentication is settled.
    std::optional<ZorvShortcutPendingCleanup> record(const QString& sid) {
        return run(shortcuts()->readPendingCleanup(sid));
    }
    void seedAccountNode(const QString& sid) {
        ASSERT_TRUE(run(shortcuts()->setLastNodeKey(sid, kAccountNode)));
    }
    // The account's last node, or none when its document is gone.
    std::optional<QString> accountNode(const QString& sid) {
        // The raw store is asked first, so that a deleted document shows as none whatever
        // readAccount makes of an account without one.
        if (!store->contains(shortcutNodePreferencesKey(sid))) return std::nullopt;
        return run(shortcuts()->readAccount(sid)).lastNodeKey;
    }

    // Waits for the result, so it suits cleanups that can finish unaided. A test that must advance
    // the clock, open a gate or change the authentication state in between calls the coordinator
    // directly and passes the task to run() later.
    Result cleanup(std::optional<QString> sid, Reason reason, bool deletePreferences = false) {
        return run(coordinator->cleanup(std::move(sid), reason, deletePreferences));
    }
    void replay() { run(coordinator->retryPendingIfSafe()); }
    // Holds the chain until the returned completer is completed.
    async::Completer<void> gateQueue() {
        async::Completer<void> gate;
        const auto future = gate.future();
        // Work queued after this call waits behind the gate, which separates the moment of a call
        // from the moment its work runs. The task is kept in queued_ because the caller gets just
        // the completer.
        queued_.push_back(coordinator->serialize([future]() { return waitFor(future); }));
        return gate;
    }
    // The clock is flushed first so that a wake-up still waiting on it is counted. The count runs
    // from the start of the test and is not reset between calls.
    int wakesAfterFlush() {
        clock->flush();
        return *wakes;
    }

    std::shared_ptr<KeyFailingPreferences> store = std::make_shared<KeyFailingPreferences>();
    std::shared_ptr<FakeVpn> vpn = std::make_shared<FakeVpn>();
    std::shared_ptr<FakeLan> lan = std::make_shared<FakeLan>();
    std::shared_ptr<zorv::testing::FakeAppLifecycle> lifecycle =
        std::make_shared<zorv::testing::FakeAppLifecycle>(sys::LifecycleState::Paused);
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::shared_ptr<int> wakes = std::make_shared<int>(0);
    std::unique_ptr<providers::ProviderContainer> container;
    std::shared_ptr<AccountRuntimeCleanupCoordinator> coordinator;

private:
    std::vector<QCoro::Task<void>> queued_;
};

// ---- where the node preferences end up after a successful cleanup ---------------------------

enum class Seed { none, plainRecord, deletionRecord };

// One row: who is signed in, how account A is cleaned up, which record an earlier run left, and
// where the two node values must end up.
struct SettleCase {
    const char* name;
    QString signedIn;  // the settled account at call time
    Reason reason;
    bool deletePreferences;
    Seed seed;
    bool legacyRemains;
    std::optional<QString> accountNodeAfter;  // none: the account's document is gone
};

// GoogleTest prints a parameter through this overload; without it a failure message would show the
// struct's raw bytes.
void PrintTo(const SettleCase& c, std::ostream* os) {
    *os << c.name;
}

class CleanupSettlesPreferences : public CleanupCoordinatorTest,
                                  public ::testing::WithParamInterface<SettleCase> {};

TEST_P(CleanupSettlesPreferences, AndReportsAllClear) {
    const auto& c = GetParam();
    store->setString(kLegacyKey, kLegacyNode);
    seedAccountNode(kA);
    if (c.seed != Seed::none) seedRecord(kA, c.seed == Seed::deletionRecord);
    coordinator->markAuthResolved(c.signedIn, true);

    EXPECT_TRUE(cleanup(kA, c.reason, c.deletePreferences).isAllClear());
    // Authentication is unsettled again before the checks, as it is after a sign-out. The values
    // below are read from the store and must not depend on it.
    coordinator->markAuthResolving();

    EXPECT_EQ(store->getString(kLegacyKey).has_value(), c.legacyRemains);
    EXPECT_EQ(accountNode(kA), c.accountNodeAfter);
    // Holds for the seeded rows too: a cleanup that succeeds also removes the record an earlier
    // run left.
    EXPECT_EQ(record(kA), std::nullopt);
    // The revoke is asked for once and with this one reason, whatever the reason of the cleanup
    // was.
    EXPECT_EQ(lan->reasons, std::vector<QString>{QStringLiteral("accountChanged")});
    EXPECT_EQ(vpn->log, std::vector<std::string>{"disconnect"});
}

// The last row shows that a stored deletion outranks a milder request: the call is a plain
// sign-out with deletePreferences false, yet A's document is gone afterwards. The legacy node
// stays in that row, unlike in the direct deletion of the current account, which drops it without
// copying it.
INSTANTIATE_TEST_SUITE_P(
    Accounts, CleanupSettlesPreferences,
    ::testing::Values(SettleCase{"SignOutOfCurrentHandsLegacyNodeOver", kA, Reason::manualSignOut,
                                 false, Seed::none, false, kLegacyNode},
                      SettleCase{"ForcedSignOutFinishesItsOldRecord", kA, Reason::terminalSignOut,
                                 false, Seed::plainRecord, false, kLegacyNode},
                      SettleCase{"DeletionOfCurrentDropsLegacyNodeUncopied", kA,
                                 Reason::accountDeleted, true, Seed::none, false, std::nullopt},
                      SettleCase{"SignOutOfOtherTouchesNoPreference", kB, Reason::manualSignOut,
                                 false, Seed::plainRecord, true, kAccountNode},
                      SettleCase{"DeletionOfOtherKeepsLegacyNode", kB, Reason::accountDeleted, true,
                                 Seed::none, true, std::nullopt},
                      SettleCase{"DeletionRecordTurnsSignOutIntoDeletion", kA,
                                 Reason::manualSignOut, false, Seed::deletionRecord, true,
                                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- result flags when something fails ------------------------------------------------------

struct FailureCase {
    const char* name;
    // When false, revoke must not be called at all, and the cleanup still counts as all clear.
    bool lanHolderExists;
    bool lanRevokes;
    bool vpnEnds;
    Seed seed;
    std::vector<QString> failingKeys;
    // The flags are positional. In the rows below the first turns false when the session stays up,
    // the second when the preference work or its record cannot be finished, and the third when the
    // LAN revoke fails.
    Result expected;
    std::optional<QString> recordReason;  // the journal entry left for account A
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CleanupReportsFailures : public CleanupCoordinatorTest,
                               public ::testing::WithParamInterface<FailureCase> {};

// Traced for LegacyNodeStuckIsJournaled: the store refuses to remove the legacy key, so the second
// flag is false and a signed_out record stays behind for A. A failed revoke or disconnect alone
// leaves no record, since the journal carries preference work.
TEST_P(CleanupReportsFailures, InItsFlagsAndJournal) {
    const auto& c = GetParam();
    lan->present = c.lanHolderExists;
    lan->revokes = c.lanRevokes;
    vpn->ends = c.vpnEnds;
    store->setString(kLegacyKey, kLegacyNode);
    seedAccountNode(kA);
    if (c.seed != Seed::none) seedRecord(kA, c.seed == Seed::deletionRecord);
    // Failures are switched on after the seeding. Earlier, the store would refuse the seeds
    // themselves: OldRecordCannotBeRemoved blocks the very key that seedRecord writes.
    for (const auto& key : c.failingKeys) store->failing.insert(key);
    coordinator->markAuthResolved(kA, true);

    const Result result = cleanup(kA, Reason::manualSignOut);

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(lan->reasons.size(), c.lanHolderExists ? 1u : 0u);
    // Reading still works for a failing key, because the store refuses just writes and removals.
    const auto after = record(kA);
    // Has to stop the test on a mismatch: the block below dereferences recordReason on the
    // strength of the record being present.
    ASSERT_EQ(after.has_value(), c.recordReason.has_value());
    if (after) {
        EXPECT_EQ(after->reason, *c.recordReason);
        // The stored flag and the stored reason must agree, so that a replay cannot take a
        // sign-out for a deletion.
        EXPECT_EQ(after->deletePreferences,
                  *c.recordReason == QLatin1String(kShortcutCleanupDeleteAccount));
        EXPECT_TRUE(isLowercaseUuidV4(after->expectedGeneration));
    }
}

const std::vector<QString> kNoKeys;

// FailedDeletionStaysADeletion calls a plain sign-out over a deletion record while A's document
// cannot be changed; the record that remains must still say delete_account, or the next replay
// would keep data that was to be deleted.
INSTANTIATE_TEST_SUITE_P(Failures, CleanupReportsFailures,
                         ::testing::Values(FailureCase{"NoLanHolderNeedsNoRevoke", false, true,
                                                       true, Seed::none, kNoKeys,
                                                       Result::allClear(), std::nullopt},
                                           FailureCase{"LanRevokeFailsButIsNotJournaled",
                                                       true,
                                                       false,
                                                       true,
                                                       Seed::none,
                                                       kNoKeys,
                                                       {true, true, false, true},
                                                       std::nullopt},
                                           FailureCase{"VpnStaysConnectedButIsNotJournaled",
                                                       true,
                                                       true,
                                                       false,
                                                       Seed::none,
                                                       kNoKeys,
                                                       {false, true, true, false},
                                                       std::nullopt},
                                           FailureCase{"LegacyNodeStuckIsJournaled",
                                                       true,
                                                       true,
                                                       true,
                                                       Seed::none,
                                                       {kLegacyKey},
                                                       {true, false, true, true},
                                                       QStringLiteral("signed_out")},
                                           FailureCase{"JournalWriteFailsIsNotQueued",
                                                       true,
                                                       true,
                                                       true,
                                                       Seed::none,
                                                       {kLegacyKey, shortcutPendingCleanupKey(kA)},
                                                       {true, false, true, false},
                                                       std::nullopt},
                                           FailureCase{"JournalWriteAndLanFail",
                                                       true,
                                                       false,
                                                       true,
                                                       Seed::none,
                                                       {kLegacyKey, shortcutPendingCleanupKey(kA)},
                                                       {true, false, false, true},
                                                       std::nullopt},
                                           FailureCase{"OldRecordCannotBeRemoved",
                                                       true,
                                                       true,
                                                       true,
                                                       Seed::plainRecord,
                                                       {shortcutPendingCleanupKey(kA)},
                                                       {true, false, true, true},
                                                       QStringLiteral("signed_out")},
                                           FailureCase{"FailedDeletionStaysADeletion",
                                                       true,
                                                       true,
                                                       true,
                                                       Seed::deletionRecord,
                                                       {shortcutNodePreferencesKey(kA)},
                                                       {true, false, true, true},
                                                       QStringLiteral("delete_account")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CleanupCoordinatorTest, VpnStillConnectedAfterTheLimitLeavesPreferenceStepsRunning) {
    // The disconnect is never released during the test, so the cleanup can finish only by reaching
    // its limit.
    vpn->hold = true;
    store->setString(kLegacyKey, kLegacyNode);
    coordinator->markAuthResolved(kA, true);

    // Started without waiting, because the limit runs on the manual clock: the fixture's cleanup()
    // would wait for time that nobody advances.
    auto pending = coordinator->cleanup(kA, Reason::manualSignOut);
    clock->advance(kCleanupDisconnectLimit);
    const Result result = run(std::move(pending));

    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas into further macro arguments.
    EXPECT_EQ(result, (Result{false, true, true, false}));
    // A had no document before, so this value can only have come from the legacy key.
    EXPECT_EQ(accountNode(kA), kLegacyNode);
    EXPECT_FALSE(store->contains(kLegacyKey));
}

// ---- a LAN-sharing revoke that never answers -------------------------------------------------

enum class RevokingStep { cleanup, transition };

// Also supplies the generated test names, so the strings must be unique and free of spaces and
// punctuation.
const char* nameOf(RevokingStep step) {
    return step == RevokingStep::cleanup ? "Cleanup" : "Transition";
}

void PrintTo(RevokingStep step, std::ostream* os) {
    *os << nameOf(step);
}

class SilentLanRevoke : public CleanupCoordinatorTest,
                        public ::testing::WithParamInterface<RevokingStep> {};

// Runs the same silent revoke through a sign-out of A and through a switch from A to B. Either
// must give up at the limit, finish the hand-over of the legacy node and let the next queued step
// start.
TEST_P(SilentLanRevoke, CountsAsNotRevokedAtItsLimitAndTheChainMovesOn) {
    lan->silent = true;
    store->setString(kLegacyKey, kLegacyNode);
    coordinator->markAuthResolved(kA, true);

    // The two calls return different task types, so each has its own optional and just one of them
    // is filled.
    std::optional<QCoro::Task<Result>> signOut;
    std::optional<QCoro::Task<void>> transition;
    if (GetParam() == RevokingStep::cleanup) {
        signOut.emplace(coordinator->cleanup(kA, Reason::manualSignOut));
    } else {
        transition.emplace(coordinator->transitionAuthorization(kB, true, kA, true));
    }
    auto next = coordinator->serialize([this]() { return logStep(&vpn->log, "next"); });
    // Shows that the step has reached the revoke and is waiting there before time moves; otherwise
    // advancing the clock might not touch the limit under test.
    ASSERT_EQ(lan->reasons.size(), 1u);
    EXPECT_TRUE(std::find(vpn->log.begin(), vpn->log.end(), "next") == vpn->log.end());

    clock->advance(kCleanupLanRevokeLimit);

    if (signOut) {
        EXPECT_EQ(run(std::move(*signOut)), (Result{true, true, false, true}));
    } else {
        run(std::move(*transition));
    }
    run(std::move(next));
    // Queued steps write to the same log as the disconnect, which makes their order relative to
    // each other visible.
    EXPECT_EQ(vpn->log.back(), "next");
    EXPECT_EQ(accountNode(kA), kLegacyNode);  // the preference work still ran
    EXPECT_FALSE(store->contains(kLegacyKey));
}

INSTANTIATE_TEST_SUITE_P(Steps, SilentLanRevoke,
                         ::testing::Values(RevokingStep::cleanup, RevokingStep::transition),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// ---- ordering and call-time decisions -------------------------------------------------------

TEST_F(CleanupCoordinatorTest, OverlappingWorkRunsOneAtATimeInCallOrder) {
    // Holding the disconnect keeps the first cleanup at the head of the chain while the other four
    // pieces of work are queued behind it.
    vpn->hold = true;
    coordinator->markAuthResolved(kA, true);
    auto signOut = coordinator->cleanup(kA, Reason::manualSignOut);
    auto marker = coordinator->serialize([this]() { return logStep(&vpn->log, "between"); });
    auto failing = coordinator->serialize([]() { return failingStep(); });
    auto deletion = coordinator->cleanup(kB, Reason::accountDeleted, true);
    auto last = coordinator->serialize([this]() { return logStep(&vpn->log, "last"); });

    EXPECT_EQ(vpn->log, std::vector<std::string>{"disconnect"});  // held: nothing else started
    // The hold flag stays set, but the second cleanup awaits the same future, which is now
    // complete, and therefore passes straight through.
    vpn->release.complete();

    EXPECT_TRUE(run(std::move(signOut)).isAllClear());
    run(std::move(marker));
    // The error must reach the one who queued the failing step and nobody else: the deletion and
    // the last step behind it still have to run.
    try {
        run(std::move(failing));
        ADD_FAILURE() << "the action's error is passed on";
    } catch (const CodedError& error) {
        EXPECT_EQ(error.code(), "step_failed");
    }
    EXPECT_TRUE(run(std::move(deletion)).isAllClear());
    run(std::move(last));
    // The second disconnect belongs to the deletion of B. It is requested although the first one
    // has already ended the session.
    EXPECT_EQ(vpn->log, (std::vector<std::string>{"disconnect", "between", "disconnect", "last"}));
}

TEST_F(CleanupCoordinatorTest, CleanupJudgesTheCurrentAccountWhenCalled) {
    store->setString(kLegacyKey, kLegacyNode);
    coordinator->markAuthResolved(kA, true);
    // With the gate in place the sign-out cannot start before authentication is unsettled. If the
    // coordinator looked up the current account when the work runs, it would find none, and the
    // legacy node would stay behind instead of reaching A.
    auto gate = gateQueue();

    auto signOut = coordinator->cleanup(kA, Reason::manualSignOut);
    coordinator->markAuthResolving();  // what sign-out does at once
    gate.complete();

    EXPECT_TRUE(run(std::move(signOut)).isAllClear());
    EXPECT_EQ(accountNode(kA), kLegacyNode);
    EXPECT_FALSE(store->contains(kLegacyKey));
}

// One row: the state before the call, the arguments of the transition, and whether the legacy node
// moves to the previous account and LAN sharing is revoked.
struct TransitionCase {
    const char* name;
    std::optional<QString> settledBefore;  // none: authentication not settled
    QString account;
    bool eligible;
    std::optional<QString> previous;
    bool handsLegacyToPrevious;
    bool revokesLan;
};

void PrintTo(const TransitionCase& c, std::ostream* os) {
    *os << c.name;
}

class TransitionAuthorization : public CleanupCoordinatorTest,
                                public ::testing::WithParamInterface<TransitionCase> {};

// No account document is seeded, so a previous account has a last node afterwards only if the
// legacy one was handed to it.
TEST_P(TransitionAuthorization, DecidesTheHandOverWhenCalled) {
    const auto& c = GetParam();
    store->setString(kLegacyKey, kLegacyNode);
    if (c.settledBefore) coordinator->markAuthResolved(*c.settledBefore, true);
    auto gate = gateQueue();

    auto transition = coordinator->transitionAuthorization(c.account, c.eligible, c.previous, true);
    // The new outcome is recorded before the gate opens. A decision taken late would see B settled
    // in SwitchFromSettledPrevious and refuse A the hand-over it is due.
    coordinator->markAuthResolved(c.account, c.eligible);  // the caller's next step
    gate.complete();
    run(std::move(transition));

    EXPECT_EQ(store->contains(kLegacyKey), !c.handsLegacyToPrevious);
    if (c.previous) {
        EXPECT_EQ(accountNode(*c.previous),
                  c.handsLegacyToPrevious ? std::optional(kLegacyNode) : std::nullopt);
    }
    EXPECT_EQ(lan->reasons.size(), c.revokesLan ? 1u : 0u);
}

// The hand-over needs evidence that the legacy node belongs to the previous account: either that
// account is settled, or nothing is settled and the account stays the same. With B settled and A
// as previous, the node stays put. The revoke follows another rule: it happens on a change of
// account or a loss of eligibility, but not when A simply continues.
INSTANTIATE_TEST_SUITE_P(
    Transitions, TransitionAuthorization,
    ::testing::Values(
        TransitionCase{"SwitchFromSettledPrevious", kA, kB, true, kA, true, true},
        TransitionCase{"SwitchWhileAnotherIsSettled", kB, kB, true, kA, false, true},
        TransitionCase{"SameAccountBeforeSettling", std::nullopt, kA, true, kA, true, false},
        TransitionCase{"SwitchBeforeSettling", std::nullopt, kB, true, kA, false, true},
        TransitionCase{"NoPreviousAccount", kA, kA, true, std::nullopt, false, false},
        TransitionCase{"EligibilityLapse", kA, kA, false, kA, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CleanupCoordinatorTest, AuthorisationAnswersFollowTheNewestOutcome) {
    EXPECT_FALSE(coordinator->canPersistAccountIntent(kA));  // nothing settled yet
    // Persisting needs both a matching account and eligibility; A settled as eligible answers yes
    // for A, no for B, and no for A once eligibility is withdrawn.
    coordinator->markAuthResolved(kA, true);
    EXPECT_TRUE(coordinator->canPersistAccountIntent(kA));
    EXPECT_FALSE(coordinator->canPersistAccountIntent(kB));
    coordinator->markAuthResolved(kA, false);
    EXPECT_FALSE(coordinator->canPersistAccountIntent(kA));
    // Being eligible without an account grants nothing, and an empty id must not match the absent
    // account.
    coordinator->markAuthResolved(std::nullopt, true);
    EXPECT_FALSE(coordinator->canPersistAccountIntent(QString()));
    EXPECT_FALSE(coordinator->shortcutRuntimeActive());

    coordinator->markAuthResolved(kA, true);
    auto gate = gateQueue();
    // Both calls are made while A is settled and eligible, yet must answer no, because they are
    // judged when their turn comes. This is the opposite of cleanup and transitions, which fix
    // their decision at the call.
    auto ready = coordinator->ensureAppConnectReady(kA);
    auto generation = coordinator->synchronizeAuthorization(kA, true);
    coordinator->markAuthResolving();  // a login starts before the barrier is reached
    gate.complete();
    EXPECT_FALSE(run(std::move(ready)));
    EXPECT_EQ(run(std::move(generation)), std::nullopt);
}

// ---- journal replay -------------------------------------------------------------------------

TEST_F(CleanupCoordinatorTest, JournalOfACrashedRunIsReplayedOnceAuthenticationSettles) {
    store->setString(kLegacyKey, kLegacyNode);
    // The refused removal stands in for the interruption: it leaves a record in the journal and
    // the legacy key in place.
    store->failing.insert(kLegacyKey);
    coordinator->markAuthResolved(kA, true);
    EXPECT_EQ(cleanup(kA, Reason::manualSignOut), (Result{true, false, true, true}));

    restart();
    // The failing keys belong to the store object, which survives the restart, so they have to be
    // cleared by hand.
    store->failing.clear();
    replay();  // not settled yet: nothing happens
    EXPECT_TRUE(record(kA).has_value());
    EXPECT_TRUE(store->contains(kLegacyKey));

    coordinator->markAuthResolved(kA, true);
    replay();
    EXPECT_EQ(record(kA), std::nullopt);
    EXPECT_EQ(accountNode(kA), kLegacyNode);
    EXPECT_FALSE(store->contains(kLegacyKey));
    // Finishing the signed-in account's sign-out record wakes the account selection once; the
    // earlier, unsettled replay added nothing.
    EXPECT_EQ(wakesAfterFlush(), 1);
}

TEST_F(CleanupCoordinatorTest, OrphanedRuntimeRecordClearsTheLegacyNodeOnReplay) {
    // No account is settled and none is named, so there is nobody to hand the node to. The
    // unfinished removal is journaled under the orphaned id instead.
    store->setString(kLegacyKey, kLegacyNode);
    store->failing.insert(kLegacyKey);
    EXPECT_EQ(cleanup(std::nullopt, Reason::terminalSignOut), (Result{true, false, true, true}));
    const auto orphan = record(kOrphaned);
    ASSERT_TRUE(orphan.has_value());
    EXPECT_EQ(orphan->expectedOwnerSid, QLatin1String(kShortcutSignedOutOwner));
    EXPECT_EQ(orphan->reason, QLatin1String(kShortcutCleanupSignedOut));
    EXPECT_FALSE(orphan->deletePreferences);

    store->failing.clear();
    // Settled as signed out: that is enough for the replay to go ahead, even with no account
    // present.
    coordinator->markAuthResolved(std::nullopt, false);
    replay();
    EXPECT_EQ(record(kOrphaned), std::nullopt);
    EXPECT_FALSE(store->contains(kLegacyKey));
    EXPECT_EQ(wakesAfterFlush(), 0);
}

TEST_F(CleanupCoordinatorTest, ReplayLeavesTheLegacyNodeToTheSignedInAccount) {
    const QString first = QStringLiteral("0");  // listed before "B"
    store->setString(kLegacyKey, kLegacyNode);
    seedAccountNode(first);
    seedRecord(first, true);
    seedRecord(kB, false);
    // Blocks the deletion of the first account's document, so that the replay meets a failure
    // before it gets to B.
    store->failing.insert(shortcutNodePreferencesKey(first));
    coordinator->markAuthResolved(kA, true);

    replay();
    EXPECT_TRUE(record(first).has_value());  // its deletion failed: kept for the next replay
    EXPECT_EQ(record(kB), std::nullopt);     // and the replay went on past it
    EXPECT_EQ(accountNode(kB), std::nullopt);
    // Neither record belongs to A, who is signed in, so the replay may not hand the legacy node to
    // B or drop it.
    EXPECT_EQ(store->getString(kLegacyKey), kLegacyNode);
    EXPECT_EQ(wakesAfterFlush(), 0);

    store->failing.clear();
    // Now A has a record of its own, and the second replay both finishes the deletion left over
    // and moves the legacy node to A.
    seedRecord(kA, false);
    replay();
    EXPECT_EQ(record(first), std::nullopt);
    EXPECT_EQ(accountNode(first), std::nullopt);
    EXPECT_EQ(record(kA), std::nullopt);
    EXPECT_EQ(accountNode(kA), kLegacyNode);
    EXPECT_FALSE(store->contains(kLegacyKey));
    // The count is cumulative: it was 0 after the first replay, so this single wake-up comes from
    // A's record.
    EXPECT_EQ(wakesAfterFlush(), 1);
}

// A legacy value no node key can be: left by an older build, or damaged on disk.
class UnusableLegacyNode : public CleanupCoordinatorTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(UnusableLegacyNode, CountsAsAbsentAndIsRemoved) {
    const QString junk = QString::fromUtf8(GetParam());
    seedAccountNode(kA);
    seedRecord(kA, false);
    store->setString(kLegacyKey, junk);
    coordinator->markAuthResolved(kA, true);

    replay();
    EXPECT_EQ(record(kA), std::nullopt);
    EXPECT_FALSE(store->contains(kLegacyKey));
    EXPECT_EQ(accountNode(kA), kAccountNode);  // nothing was handed over
    // The wake-up follows from finishing A's record, not from a hand-over, since none took place.
    EXPECT_EQ(wakesAfterFlush(), 1);

    // The replay removed the value, so it is put back for the direct cleanup.
    store->setString(kLegacyKey, junk);
    EXPECT_TRUE(cleanup(kA, Reason::manualSignOut).isAllClear());
    EXPECT_EQ(record(kA), std::nullopt);
    EXPECT_FALSE(store->contains(kLegacyKey));
    EXPECT_EQ(accountNode(kA), kAccountNode);
}

// The port rows sit at the edges: 0 is below the usable range, 65536 is one above the highest
// port, 65535, and 0443 has a leading zero. Tests are named by index because the values contain
// characters that are not allowed in test names.
INSTANTIATE_TEST_SUITE_P(Values, UnusableLegacyNode,
                         ::testing::Values("", "no-port", "1.2.3.4:0", "1.2.3.4:65536",
                                           "1.2.3.4:0443", "two words:443", ":443"),
                         [](const auto& info) { return "Value" + std::to_string(info.index); });

TEST_F(CleanupCoordinatorTest, DeletionRecordIsReplayedWithoutWakingTheSelection) {
    seedAccountNode(kA);
    seedRecord(kA, true);
    store->setString(kLegacyKey, kLegacyNode);
    coordinator->markAuthResolved(kA, true);
    // A is signed in, yet a deletion record neither moves nor removes the legacy node; it deletes
    // A's document and leaves the selection asleep.
    replay();
    EXPECT_EQ(record(kA), std::nullopt);
    EXPECT_EQ(accountNode(kA), std::nullopt);
    EXPECT_EQ(store->getString(kLegacyKey), kLegacyNode);
    EXPECT_EQ(wakesAfterFlush(), 0);
}

TEST_F(CleanupCoordinatorTest, DamagedJournalEntriesDoNotStopTheReplay) {
    seedRecord(kB, false);
    // One entry is damaged in its key and the other in its value, so neither kind may stop the
    // replay from reaching B's sound record.
    const QString badKey = QString::fromLatin1(kShortcutPendingCleanupPrefix) + "QQ";  // unpadded
    store->setString(badKey, QStringLiteral("{}"));
    store->setString(shortcutPendingCleanupKey(QStringLiteral("C")), QStringLiteral("not json"));
    coordinator->markAuthResolved(kA, true);

    replay();

    EXPECT_EQ(record(kB), std::nullopt);
    EXPECT_FALSE(store->contains(badKey));
    EXPECT_TRUE(run(shortcuts()->listPendingCleanups()).empty());
    // Damaged entries are moved under the quarantine prefix rather than dropped: two were planted,
    // so two must be found there.
    int setAside = 0;
    for (const auto& key : store->keys()) {
        if (key.startsWith(QLatin1String(kShortcutPendingQuarantinePrefix))) ++setAside;
    }
    EXPECT_EQ(setAside, 2);
}

TEST_F(CleanupCoordinatorTest, CleanupOfAnAccountWithADamagedRecordJournalsItAfresh) {
    store->setString(shortcutPendingCleanupKey(kA), QStringLiteral("{\"version\":1}"));
    store->setString(kLegacyKey, kLegacyNode);
    coordinator->markAuthResolved(kA, true);

    // The second flag is false although the node was handed over, because the damaged record was
    // in the way. A fresh, readable record takes its place, and the replay below can finish and
    // remove it.
    EXPECT_EQ(cleanup(kA, Reason::manualSignOut), (Result{true, false, true, true}));
    const auto fresh = record(kA);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->reason, QLatin1String(kShortcutCleanupSignedOut));
    EXPECT_EQ(accountNode(kA), kLegacyNode);  // the hand-over itself went through

    replay();
    EXPECT_EQ(record(kA), std::nullopt);
}

}  // namespace
}  // namespace zorv::vpn
