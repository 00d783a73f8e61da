#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/providers/provider.h"

namespace zorv::vpn {

// Why an account cleanup runs. The journal word is what a pending-cleanup record stores.
enum class AccountRuntimeCleanupReason {
    accountChanged,
    accountDeleted,
    notEligible,
    manualSignOut,
    terminalSignOut,
};

// "account_changed", "delete_account", "not_eligible", or "signed_out" for both sign-outs.
const char* journalWord(AccountRuntimeCleanupReason reason);

// What an account cleanup achieved; only (true, true, true, false) is all clear, anything
// else is a partial failure that the settings and privacy pages report with a warning.
struct AccountRuntimeCleanupResult {
    // The VPN session read as disconnected after the disconnect request.
    bool vpnDisconnected = true;
    // Every preference step succeeded and the account's pending-cleanup record is gone.
    bool runtimeCleaned = true;
    // LAN sharing was revoked, or needed no revoke.
    bool lanSharingRevoked = true;
    // Work was left for a later replay, or the LAN-sharing revoke failed.
    bool cleanupQueued = false;

    bool isAllClear() const { return *this == allClear(); }
    bool operator==(const AccountRuntimeCleanupResult&) const = default;

    static constexpr AccountRuntimeCleanupResult allClear() { return {true, true, true, false}; }
    // What sign-out and deletion report when they stop waiting for the cleanup.
    static constexpr AccountRuntimeCleanupResult abandoned() { return {false, false, false, true}; }
};

// The one path through which account changes tidy up runtime state that outlives an account
// (VPN session, LAN sharing, per-account node preferences, the pending-cleanup journal). It
// keeps its own view of the authorised account and runs account work one piece at a time.
//
// Queued operations run after everything queued before them; decisions said to be taken "at
// call time" are made before queuing. markAuthResolving, markAuthResolved and
// canPersistAccountIntent act on the state at once, also while queued work waits. An account
// is named by its id; std::nullopt means no account.
//
// Failures: only serialize fails, with its action's error; every other asynchronous call
// completes normally and reports failed cleanup work through its result flags.
class AccountRuntimeCleanupCoordinator {
public:
    using Action = std::function<QCoro::Task<void>()>;

    virtual ~AccountRuntimeCleanupCoordinator() = default;

    // Runs `action` after every action queued earlier has ended and completes with its value or
    // its error. A failed action does not stop later ones.
    template <typename F>
    auto serialize(F action) -> std::invoke_result_t<F> {
        using TaskType = std::invoke_result_t<F>;
        using T = typename TaskType::value_type;
        if constexpr (std::is_void_v<T>) {
            return serializeVoid(Action(std::move(action)));
        } else {
            return serializeValue<T>(this, std::move(action));
        }
    }

    // Forgets the authorised account: nothing may be persisted and no connection may start until
    // markAuthResolved.
    virtual void markAuthResolving() = 0;
    // Records the settled outcome of authentication (an absent account is never eligible).
    virtual void markAuthResolved(std::optional<QString> accountSid, bool eligible) = 0;
    // Queued adjustment when the authorised account is (re)established or loses eligibility;
    // whether the legacy last-node preference is handed over is decided at call time.
    virtual QCoro::Task<void> transitionAuthorization(QString accountSid, bool eligible,
                                                      std::optional<QString> previousSid,
                                                      bool previousEligible) = 0;
    // Queued; the account generation text of the shortcut state (none in this system).
    virtual QCoro::Task<std::optional<QString>> synchronizeAuthorization(QString accountSid,
                                                                         bool eligible) = 0;
    // Queued; whether a connection may start for this account once earlier work has ended.
    virtual QCoro::Task<bool> ensureAppConnectReady(QString accountSid) = 0;
    // Whether a choice made for this account may be written to its preferences now.
    virtual bool canPersistAccountIntent(const QString& accountSid) const = 0;
    // Queued cleanup after a sign-out or deletion; whether the account is the current one is
    // decided at call time.
    virtual QCoro::Task<AccountRuntimeCleanupResult> cleanup(std::optional<QString> accountSid,
                                                             AccountRuntimeCleanupReason reason,
                                                             bool deletePreferences = false) = 0;
    // Queued replay of the pending-cleanup journal, done only once authentication has settled.
    virtual QCoro::Task<void> retryPendingIfSafe() = 0;
    // Whether the Control Center shortcut runtime is active (false in this system).
    virtual bool shortcutRuntimeActive() const = 0;

protected:
    // The queue behind serialize(): runs `action` in turn and passes on its error.
    virtual QCoro::Task<void> serializeVoid(Action action) = 0;

private:
    // The action and its result stay in this frame, which outlives the queued step; the step
    // only holds pointers to them.
    template <typename T, typename F>
    static QCoro::Task<T> serializeValue(AccountRuntimeCleanupCoordinator* self, F action) {
        std::optional<T> result;
        F* actionPtr = &action;
        std::optional<T>* resultPtr = &result;
        co_await self->serializeVoid(
            Action([actionPtr, resultPtr]() { return storeResult<T, F>(actionPtr, resultPtr); }));
        co_return std::move(*result);
    }
    template <typename T, typename F>
    static QCoro::Task<void> storeResult(F* action, std::optional<T>* result) {
        T value = co_await (*action)();
        result->emplace(std::move(value));
    }
};

// The inactive coordinator: one shared constant that does nothing. serialize runs the action
// at once without ordering; cleanup is all clear; a connection and a persisted choice are
// allowed exactly for a non-empty account id.
std::shared_ptr<AccountRuntimeCleanupCoordinator> inactiveAccountRuntimeCleanupCoordinator();

// The coordinator every caller reads (none watches it). Its own value is the inactive
// coordinator; start-up overrides it with the working one.
extern const providers::Provider<std::shared_ptr<AccountRuntimeCleanupCoordinator>>
    accountRuntimeCleanupCoordinatorProvider;

}  // namespace zorv::vpn
