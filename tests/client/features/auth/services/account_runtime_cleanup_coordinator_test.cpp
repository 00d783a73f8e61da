/*
 * Tests the cleanup reasons and results as plain values, then the inactive coordinator, which has
 * no runtime to clean up and answers at once. Its answers depend mainly on whether the account is
 * an empty string, and its cleanup reports all clear for the accounts and reasons tried. serialize
 * is checked separately because it runs the caller's own action and must hand back that action's
 * value or error.
 */
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using Reason = AccountRuntimeCleanupReason;

constexpr auto kTestLimit = 10s;

// Words are not unique to a reason: manual and terminal sign-out both give "signed_out", so a
// reason can't be recovered from its word.
TEST(AccountRuntimeCleanupReason, JournalWords) {
    const std::vector<std::pair<Reason, std::string>> cases = {
        {Reason::accountChanged, "account_changed"}, {Reason::accountDeleted, "delete_account"},
        {Reason::notEligible, "not_eligible"},       {Reason::manualSignOut, "signed_out"},
        {Reason::terminalSignOut, "signed_out"},
    };
    for (const auto& [reason, word] : cases) EXPECT_EQ(journalWord(reason), word);
}

TEST(AccountRuntimeCleanupResult, OnlyTheAllClearValueIsAllClear) {
    EXPECT_TRUE(AccountRuntimeCleanupResult{}.isAllClear());
    EXPECT_EQ(AccountRuntimeCleanupResult::allClear(),
              (AccountRuntimeCleanupResult{true, true, true, false}));
    EXPECT_EQ(AccountRuntimeCleanupResult::abandoned(),
              (AccountRuntimeCleanupResult{false, false, false, true}));
    // Goes through all 16 combinations, one bit per field in declaration order. 7 is binary 0111:
    // the first three fields true and the last false, the only all-clear mix. 15 also sets the
    // last field and so must fail.
    for (int bits = 0; bits < 16; ++bits) {
        const AccountRuntimeCleanupResult result{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0,
                                                 (bits & 8) != 0};
        EXPECT_EQ(result.isAllClear(), bits == 7) << bits;
    }
}

TEST(InactiveAccountRuntimeCleanupCoordinator, AnswersOfEveryOperation) {
    providers::ProviderContainer container;
    const auto coordinator = container.read(accountRuntimeCleanupCoordinatorProvider);
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(coordinator, inactiveAccountRuntimeCleanupCoordinator());  // one shared constant

    coordinator->markAuthResolving();  // changes nothing: persistence stays allowed
    EXPECT_TRUE(coordinator->canPersistAccountIntent(QStringLiteral("A")));
    // Resolving with no account doesn't open persistence for an empty account name, which is still
    // refused.
    coordinator->markAuthResolved(std::nullopt, false);
    EXPECT_FALSE(coordinator->canPersistAccountIntent(QString()));
    EXPECT_FALSE(coordinator->shortcutRuntimeActive());

    EXPECT_TRUE(runTask(coordinator->ensureAppConnectReady(QStringLiteral("A")), kTestLimit));
    EXPECT_FALSE(runTask(coordinator->ensureAppConnectReady(QString()), kTestLimit));
    EXPECT_EQ(runTask(coordinator->synchronizeAuthorization(QStringLiteral("A"), true), kTestLimit),
              std::nullopt);
    runTask(
        coordinator->transitionAuthorization(QStringLiteral("B"), false, QStringLiteral("A"), true),
        kTestLimit);
    runTask(coordinator->retryPendingIfSafe(), kTestLimit);

    const std::vector<std::optional<QString>> accounts = {QStringLiteral("A"), QString(),
                                                          std::nullopt};
    // Covers nine pairs of account and reason, including an empty and an absent account.
    // Preferences are to be deleted only when the account itself was deleted.
    for (const auto& account : accounts) {
        for (Reason reason :
             {Reason::manualSignOut, Reason::terminalSignOut, Reason::accountDeleted}) {
            const bool deletePreferences = reason == Reason::accountDeleted;
            EXPECT_TRUE(
                runTask(coordinator->cleanup(account, reason, deletePreferences), kTestLimit)
                    .isAllClear());
        }
    }
}

// The unreachable co_return is what makes this a coroutine. The exception is therefore stored in
// the task and appears when it is awaited; without it, the call itself would throw.
QCoro::Task<int> failingAction() {
    throw CodedError("action_failed");
    co_return 0;
}

// serialize passes on its action's value or error, and a failure does not stop what follows.
TEST(InactiveAccountRuntimeCleanupCoordinator, SerializeRunsAtOncePassingValuesAndErrors) {
    const auto coordinator = inactiveAccountRuntimeCleanupCoordinator();

    // Runs at once: an action waiting on a completer has already started when serialize returns.
    async::Completer<QString> gate;
    bool started = false;
    auto pending = coordinator->serialize([&]() -> QCoro::Task<QString> {
        // State is passed as parameters, which a coroutine copies into its own frame. Captures
        // would live in the lambda object, a temporary that is gone before the task resumes.
        return [](async::Future<QString> f, bool* s) -> QCoro::Task<QString> {
            *s = true;
            co_return co_await f;
        }(gate.future(), &started);
    });
    // Checked while the gate is still closed, so the action must have started inside serialize and
    // not when runTask later drives the task.
    EXPECT_TRUE(started);
    gate.complete(QStringLiteral("value"));
    EXPECT_EQ(runTask(std::move(pending), kTestLimit), QStringLiteral("value"));

    std::string code;
    try {
        runTask(coordinator->serialize([] { return failingAction(); }), kTestLimit);
    } catch (const CodedError& error) {
        code = error.code();
    }
    EXPECT_EQ(code, "action_failed");

    int runs = 0;
    // Runs after the failed action on the same shared coordinator, and also covers an action that
    // returns no value.
    runTask(coordinator->serialize([&runs]() -> QCoro::Task<void> {
        return [](int* r) -> QCoro::Task<void> {
            ++*r;
            co_return;
        }(&runs);
    }),
            kTestLimit);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zorv::vpn
