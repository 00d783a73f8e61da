#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"

namespace zorv::vpn {

const char* journalWord(AccountRuntimeCleanupReason reason) {
    // Without a default label, a compiler that checks enum switches can point out a new reason
    // that has no word. The return after the switch serves values outside the enumerators.
    switch (reason) {
        case AccountRuntimeCleanupReason::accountChanged:
            return "account_changed";
        case AccountRuntimeCleanupReason::accountDeleted:
            return "delete_account";
        case AccountRuntimeCleanupReason::notEligible:
            return "not_eligible";
        case AccountRuntimeCleanupReason::manualSignOut:
        case AccountRuntimeCleanupReason::terminalSignOut:
            return "signed_out";
    }
    return "signed_out";
}

namespace {

class NoopAccountRuntimeCleanupCoordinator final : public AccountRuntimeCleanupCoordinator {
public:
    void markAuthResolving() override {}
    void markAuthResolved(std::optional<QString>, bool) override {}

    QCoro::Task<void> transitionAuthorization(QString, bool, std::optional<QString>,
                                              bool) override {
        co_return;
    }
    QCoro::Task<std::optional<QString>> synchronizeAuthorization(QString, bool) override {
        co_return std::nullopt;
    }
    QCoro::Task<bool> ensureAppConnectReady(QString accountSid) override {
        co_return !accountSid.isEmpty();
    }
    bool canPersistAccountIntent(const QString& accountSid) const override {
        return !accountSid.isEmpty();
    }
    QCoro::Task<AccountRuntimeCleanupResult> cleanup(std::optional<QString>,
                                                     AccountRuntimeCleanupReason, bool) override {
        co_return AccountRuntimeCleanupResult::allClear();
    }
    QCoro::Task<void> retryPendingIfSafe() override { co_return; }
    bool shortcutRuntimeActive() const override { return false; }

protected:
    // The action is a by-value parameter and so lives in this coroutine's frame, which keeps a
    // lambda's captures alive until its task has ended.
    QCoro::Task<void> serializeVoid(Action action) override { co_await action(); }
};

}  // namespace

std::shared_ptr<AccountRuntimeCleanupCoordinator> inactiveAccountRuntimeCleanupCoordinator() {
    // Built on the first call and shared by later ones, which works because the object has no
    // fields to mix up.
    static const auto instance = std::make_shared<NoopAccountRuntimeCleanupCoordinator>();
    return instance;
}

const providers::Provider<std::shared_ptr<AccountRuntimeCleanupCoordinator>>
    accountRuntimeCleanupCoordinatorProvider{
        "accountRuntimeCleanupCoordinator",
        [](providers::Ref&) { return inactiveAccountRuntimeCleanupCoordinator(); }};

}  // namespace zorv::vpn
