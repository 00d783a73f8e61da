#pragma once

#include <QLocale>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/auth/models/user_model.h"
#include "client/l10n/app_locale.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/shared/diagnostics/diagnostic_context_capture.h"
#include "client/shared/diagnostics/login_diagnostics.h"
#include "platform/async/clock.h"
#include "platform/json/json_error.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::api {
class ApiClient;
}
namespace zorv::shared {
class SecureStorage;
}

namespace zorv::auth {

class AuthRepository;
class StartupTrailNotifier;
struct StartupDiagnostics;

// Limits of the sign-in state holder. Each abandons the wait; the work runs on.
inline constexpr async::Duration kRestoreLimit = std::chrono::seconds{10};
inline constexpr async::Duration kSignOutCleanupLimit = std::chrono::seconds{40};
// Longest single wait of the expiry timer. Expiries lie months ahead; the timer re-arms in
// steps of at most this and compares the wall clock each time, so it neither overflows nor
// fires early (also across a change of the system time or a sleep).
inline constexpr async::Duration kExpiryTimerStep = std::chrono::hours{24};

// Preferences that sign-out removes, in this order. Every publish also saves the account's
// platform (core::kUserPlatformPreference).
inline constexpr char kSelectedNodePreference[] = "selected_node_address_port";
inline constexpr char kDisclosureAcceptedPreference[] = "vpnDisclosureAcceptedVersion";
inline constexpr char kServerNamePreference[] = "vpn_server_name";

// The outcome of an account deletion: the error key when the service refused it (then nothing
// else happened), and what the runtime cleanup achieved.
struct DeleteAccountResult {
    std::optional<std::string> errorKey;
    vpn::AccountRuntimeCleanupResult cleanup;

    bool operator==(const DeleteAccountResult&) const = default;
};

// What the sign-in state holder takes from its surroundings besides the other providers. Every
// member has a production default (authEnvironmentProvider); tests override the whole record.
struct AuthEnvironment {
    // Time of the restore and sign-out limits and the expiry timer.
    std::shared_ptr<async::Clock> clock;
    // Whether the machine has a global IPv6 address (the IPv6 endpoint is then a candidate).
    std::function<bool()> hasGlobalIpv6;
    // The device facts of the client report.
    std::function<json::Value()> deviceInfo;
    // Hands one "auth.stage" record to the diagnostics service (fire and forget).
    diagnostics::DiagnosticRecorder record;
    // The diagnostics service's stop for a change of account.
    std::function<QCoro::Task<void>()> stopForAccountChange;
};

extern const providers::Provider<AuthEnvironment> authEnvironmentProvider;

// Makes the trace of one manual login (scope "manual_login", the diagnostics service's
// recorder of the recording in force).
using LoginDiagnosticsFactory = std::function<diagnostics::LoginTrace()>;
extern const providers::Provider<LoginDiagnosticsFactory> authLoginDiagnosticsFactoryProvider;

// The sign-in state holder. Its state is the signed-in account or none, loading while a restore
// or a login runs. Every path ends in one of two publishing steps that keep the account cleanup
// coordinator, the diagnostics service and the expiry timer consistent with the newest outcome.
//
// The public operations never raise, except restoreSession (a failure of its own steps, such as
// an unavailable secure store, that is not a network or service answer) and login (a failure
// outside the per-endpoint steps, such as a resolver warm-up that raised). Both settle the
// state before raising: signed out, the login with its usual cleanup, the restore without one
// (it learnt nothing about the account, and the stored session is kept).
class AuthNotifier : public QObject, public providers::AsyncNotifier<std::optional<UserModel>> {
    Q_OBJECT
public:
    using Account = std::optional<UserModel>;

    AuthNotifier();
    ~AuthNotifier() override;

    // Restores the account of the last run: checks the stored token against the service
    // (walking the candidate endpoints), signs in again with the saved credentials when the
    // token is rejected, and falls back to the cached account (offline) when no endpoint can be
    // reached. Completes when the state is settled, or at the 10 s limit once the offline
    // fallback has settled it; the restore itself then runs on, and its late outcome replaces
    // the fallback's only when it was checked by the service and nothing else was published
    // since the fallback.
    QCoro::Task<void> restoreSession();
    // Signs in; none on success, else the error text key.
    QCoro::Task<std::optional<std::string>> login(QString email, QString password);
    // Re-reads the signed-in account from the service; only a 401 changes the state (signed
    // out). A result that arrives after another outcome was published is dropped.
    QCoro::Task<void> refresh();
    // Signs out; the runtime cleanup's result, or (false, false, false, true) when it did not
    // end within 40 s.
    QCoro::Task<vpn::AccountRuntimeCleanupResult> logout();
    // Deletes the account at the service, then signs out like logout (keeping the preferences,
    // mode and tab that only a sign-out resets).
    QCoro::Task<DeleteAccountResult> deleteAccount(QString password);

    // The published account came from the cache without a check by the service.
    bool isOffline() const { return isOffline_; }
    // The published account (none while signed out or loading).
    Account account() const;

    // On "resumed" re-checks the eligibility of the published account (an expiry may have
    // passed while the machine slept).
    void didChangeAppLifecycleState(sys::LifecycleState state);

    // Not blocked and the expiry strictly after `now` (an expiry equal to now is neither
    // expired nor eligible).
    static bool isRuntimeEligible(const UserModel& user, async::WallTime now);
    // The interface language for an account language tag (case-insensitive): "zh-tw", "zh-cn",
    // "en", "ko", "ja-jp"; anything else, or none, is English.
    static l10n::AppLocale localeForLanguage(const std::optional<QString>& lang);

signals:
    void stateChanged();

protected:
    QCoro::Task<Account> build(providers::Ref ref) override;
    void stateDidChange(const std::optional<providers::AsyncValue<Account>>& previous,
                        const providers::AsyncValue<Account>& next) override;

private:
    struct RestoreRun;

    std::shared_ptr<AuthNotifier> self();

    // Surroundings, read when used (overrides in tests; none is watched).
    api::ApiClient& client() const;
    std::shared_ptr<AuthRepository> repository() const;
    std::shared_ptr<shared::SecureStorage> storage() const;
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator() const;
    AuthEnvironment environment() const;
    std::shared_ptr<StartupDiagnostics> facts() const;

    // Restore (auth_notifier_restore.cpp).
    QCoro::Task<void> restoreSessionInner(std::shared_ptr<RestoreRun> run);
    QCoro::Task<void> restoreWithToken(std::shared_ptr<RestoreRun> run, QString token,
                                       std::optional<std::string> assigned);
    QCoro::Task<void> restoreWithCredentials(std::shared_ptr<RestoreRun> run);
    QCoro::Task<void> restoreTimedOut(std::shared_ptr<RestoreRun> run);
    QCoro::Task<void> fallBackToOffline(std::shared_ptr<RestoreRun> run);
    QCoro::Task<bool> warmUp(std::string host);
    QCoro::Task<Account> tryOfflineMode();
    QCoro::Task<Account> tryLoginWithSavedCredentials();
    QCoro::Task<void> cacheUserData(UserModel user, std::optional<QString> assignedApiEndpoint);
    QCoro::Task<void> cacheAfterLogin(UserModel user);
    QCoro::Task<void> clearStoreQuietly();
    bool restoreMayAct(const RestoreRun& run) const;
    bool restoreMayPublish(RestoreRun& run, bool checked);
    void publishOffline(const UserModel& user);
    void setRestoredUser(const UserModel& user);

    // Publishing (auth_notifier.cpp).
    void setUser(const UserModel& user, std::optional<QString> restoredAccountSid = std::nullopt);
    void setSignedOut(bool cleanupAlreadyAttempted = false);
    void publishLoading();
    void publish(Account account);
    void ensureRuntimeCleanupHooks();
    void scheduleEligibilityExpiry(const UserModel& user);
    void armExpiry(QString sid, AccountDateTime expireDate);
    void queueNotEligibleIfCurrent(const QString& sid,
                                   const std::optional<AccountDateTime>& expireDate);
    void applyLocale(const UserModel& user);
    void addTrail(const char* code);
    void recordStage(const char* stage, const char* status,
                     const char* errorClass = nullptr) const;
    json::Value buildClientReport() const;
    void sendLaunchReport(QString token);
    void stopDiagnosticsForAccountChange();
    // Starts a coordinator step without waiting; its failure, also when starting, is swallowed.
    void runRuntimeCleanupBestEffort(
        const std::function<QCoro::Task<void>(vpn::AccountRuntimeCleanupCoordinator&)>& start);

    // Sign-out and deletion (auth_notifier_login.cpp).
    QCoro::Task<vpn::AccountRuntimeCleanupResult> awaitCleanup(
        std::optional<QString> accountSid, vpn::AccountRuntimeCleanupReason reason,
        bool deletePreferences);
    QCoro::Task<void> wipeLocalCredentials();

    std::optional<QString> currentAccountId_;
    bool isOffline_ = false;
    async::Timer expiryTimer_;
    bool hooksInstalled_ = false;
    std::shared_ptr<sys::AppLifecycle> lifecycle_;
    QMetaObject::Connection lifecycleConnection_;
    // Raised by every publish and by the start of a sign-out or deletion: work that took a
    // value before a wait compares it after, so a late outcome never overrides a newer one.
    std::uint64_t outcomeGeneration_ = 0;
};

extern const providers::AsyncNotifierProvider<AuthNotifier> authNotifierProvider;

}  // namespace zorv::auth
