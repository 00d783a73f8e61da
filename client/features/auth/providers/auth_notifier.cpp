/*
 * Publishes the signed-in account and keeps the runtime cleanup coordinator, the diagnostics
 * service and the expiry timer in line with it. setUser publishes an account and setSignedOut its
 * absence; both go through publish, which raises the outcome generation so that work begun earlier
 * can tell it is late. The expiry timer and a resume of the app check whether the account is still
 * eligible, and withdraw the runtime authorization when it is not, while the account stays
 * published. Records, reports and cleanup steps are best effort: they run unawaited or drop their
 * failures.
 */
#include "client/features/auth/providers/auth_notifier.h"

#include <utility>

#include "client/core/app_lifecycle_provider.h"
#include "client/core/website_link.h"
#include "client/features/auth/providers/auth_notifier_internal.h"
#include "client/features/auth/providers/startup_diagnostics.h"
#include "client/features/auth/repositories/auth_repository.h"
#include "client/shared/network/ipv6_detector.h"
#include "client/l10n/locale_provider.h"
#include "client/shared/api/api_client.h"
#include "client/shared/diagnostics/client_report.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::auth {

namespace {

QCoro::Task<void> stopDiagnosticsService() {
    co_await diagnostics::DiagnosticService::instance().stopForAccountChange();
}

// Apart from the clock, the members are callbacks, so the diagnostics singletons are reached when
// one is called, not when the record is built. Each IPv6 question gets a new detector.
AuthEnvironment productionEnvironment() {
    AuthEnvironment environment;
    environment.clock = async::Clock::system();
    environment.hasGlobalIpv6 = [] { return vpn::Ipv6Detector().hasGlobalIpv6(); };
    environment.deviceInfo = [] { return diagnostics::ClientReport::shared().deviceInfo(); };
    environment.record = [](diagnostics::DiagnosticEvent event, const json::Value& data) {
        diagnostics::DiagnosticService::instance().record(event, data);
    };
    environment.stopForAccountChange = stopDiagnosticsService;
    return environment;
}

}  // namespace

const providers::Provider<AuthEnvironment> authEnvironmentProvider{
    "authEnvironment", [](providers::Ref&) { return productionEnvironment(); }};

const providers::Provider<LoginDiagnosticsFactory> authLoginDiagnosticsFactoryProvider{
    "authLoginDiagnosticsFactory", [](providers::Ref&) {
        // The recorder is captured when the factory is called, not when the provider is read, so
        // two logins can be traced into different recordings.
        return LoginDiagnosticsFactory([]() -> diagnostics::LoginTrace {
            return std::make_shared<diagnostics::AuthLoginDiagnostics>(
                diagnostics::DiagnosticService::instance().captureRecorder(), "manual_login");
        });
    }};

const providers::AsyncNotifierProvider<AuthNotifier> authNotifierProvider{"authNotifier"};

AuthNotifier::AuthNotifier() = default;

// Covers an object destroyed without its dispose hook having run; disconnecting a second time does
// nothing.
AuthNotifier::~AuthNotifier() { QObject::disconnect(lifecycleConnection_); }

// The object must already be owned by a shared_ptr, so this cannot be used in the constructor.
std::shared_ptr<AuthNotifier> AuthNotifier::self() {
    return std::static_pointer_cast<AuthNotifier>(shared_from_this());
}

// The first state is signed out and nothing is read from storage here; a stored account comes in
// through restoreSession.
QCoro::Task<AuthNotifier::Account> AuthNotifier::build(providers::Ref) {
    ensureRuntimeCleanupHooks();
    co_return std::nullopt;
}

void AuthNotifier::stateDidChange(const std::optional<providers::AsyncValue<Account>>&,
                                  const providers::AsyncValue<Account>&) {
    emit stateChanged();
}

// A state without a value, such as loading, also reads as none, so a caller cannot tell it from
// signed out by this result.
AuthNotifier::Account AuthNotifier::account() const {
    const auto* value = state().valueOrNull();
    return value ? *value : std::nullopt;
}

// ---- surroundings ------------------------------------------------------------------------

api::ApiClient& AuthNotifier::client() const { return *ref().read(api::apiClientProvider); }

std::shared_ptr<AuthRepository> AuthNotifier::repository() const {
    return ref().read(authRepositoryProvider);
}

std::shared_ptr<shared::SecureStorage> AuthNotifier::storage() const {
    return ref().read(shared::secureStorageProvider);
}

std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> AuthNotifier::coordinator() const {
    return ref().read(vpn::accountRuntimeCleanupCoordinatorProvider);
}

AuthEnvironment AuthNotifier::environment() const { return ref().read(authEnvironmentProvider); }

std::shared_ptr<StartupDiagnostics> AuthNotifier::facts() const {
    return ref().notifier(startupDiagnosticsProvider)->state();
}

// ---- eligibility and language ------------------------------------------------------------

bool AuthNotifier::isRuntimeEligible(const UserModel& user, async::WallTime now) {
    // A missing expiry date makes the account ineligible, and is tested before its instant is
    // read.
    const auto& expiry = user.expireDate();
    return !user.isBlocked(now) && expiry && expiry->instant > now;
}

// Whole tags are compared in lower case: "ZH-TW" finds the locale zh-tw, while a bare "zh" matches
// none and ends in English.
l10n::AppLocale AuthNotifier::localeForLanguage(const std::optional<QString>& lang) {
    const QString tag = lang ? lang->toLower() : QStringLiteral("en");
    for (const l10n::AppLocale& locale : l10n::supportedLocales()) {
        if (locale.tag().toLower() == tag) return locale;
    }
    return l10n::AppLocale{QStringLiteral("en"), {}, {}};
}

void AuthNotifier::applyLocale(const UserModel& user) {
    ref().notifier(l10n::localeProvider)->setState(localeForLanguage(user.lang()));
}

// ---- records, trail, report ----------------------------------------------------------------

void AuthNotifier::recordStage(const char* stage, const char* status,
                               const char* errorClass) const {
    try {
        // environment() returns a temporary, so the callback is copied out of it before it is
        // tested and called.
        const auto record = environment().record;
        if (!record) return;
        json::Value data = json::Value::object();
        data["stage"] = stage;
        data["status"] = status;
        data["source"] = "app";
        if (errorClass) data["errorClass"] = errorClass;
        record(diagnostics::DiagnosticEvent::authStage, data);
    } catch (...) {
        // Records are best effort.
    }
}

void AuthNotifier::addTrail(const char* code) {
    writeTrail(*ref().notifier(startupTrailProvider), environment().record,
               QString::fromUtf8(code));
}

json::Value AuthNotifier::buildClientReport() const {
    json::Value report = json::Value::object();
    try {
        const auto deviceInfo = environment().deviceInfo;
        if (deviceInfo) {
            json::Value device = deviceInfo();
            // Anything but an object is dropped, because the start-up facts are written into the
            // report by key.
            if (device.is_object()) report = std::move(device);
        }
    } catch (...) {
        // The device facts never stop a sign-in; the start-up facts still go.
    }
    const json::Value startup = facts()->toJson();
    // Written last, so a start-up fact replaces a device fact of the same key.
    for (const auto& [key, value] : startup.items()) report[key] = value;
    return report;
}

void AuthNotifier::sendLaunchReport(QString token) {
    try {
        auto repo = repository();
        auto sending = repo->report(buildClientReport(), std::move(token));
        // The repository moves along with the request it started, since this function returns
        // before the request ends.
        async::spawn("Auth", detail::whileHolding(std::move(repo), std::move(sending)));
    } catch (...) {
        // A lost launch report changes nothing and is not retried.
    }
}

void AuthNotifier::stopDiagnosticsForAccountChange() {
    try {
        const auto stop = environment().stopForAccountChange;
        if (stop) async::spawn("Auth", stop());
    } catch (...) {
        // Best effort: the diagnostics service resumes a pending revocation on its own.
    }
}

void AuthNotifier::runRuntimeCleanupBestEffort(
    const std::function<QCoro::Task<void>(vpn::AccountRuntimeCleanupCoordinator&)>& start) {
    try {
        auto target = coordinator();
        // start is called before this function returns, so callers may capture locals by
        // reference. Such a lambda must only make the call and return its task; as a coroutine
        // itself it could read those locals after they are gone.
        auto step = start(*target);
        async::spawn("Auth", detail::whileHolding(std::move(target), std::move(step)));
    } catch (...) {
        // The coordinator journals what it could not finish; the caller goes on.
    }
}

// ---- publishing ----------------------------------------------------------------------------

void AuthNotifier::publish(Account account) {
    // Raised before setState, so whatever reacts to the new state already sees the new generation.
    ++outcomeGeneration_;
    setState(providers::AsyncValue<Account>::data(std::move(account)));
}

// A change to loading counts as an outcome too: work that noted generation 4 before its wait finds
// 5 after it and knows that its result is late.
void AuthNotifier::publishLoading() {
    ++outcomeGeneration_;
    setState(providers::AsyncValue<Account>::loading());
}

void AuthNotifier::setUser(const UserModel& user, std::optional<QString> restoredAccountSid) {
    ensureRuntimeCleanupHooks();
    const Account previous = account();
    // The earlier account is looked up in three places: the id kept from the last sign-in, which
    // outlives a loading state, then the published account, then the id handed in by the restore.
    // With A kept and B signing in, diagnostics stop and the coordinator receives A as the
    // previous id. With none found, nothing is stopped.
    std::optional<QString> previousId = currentAccountId_;
    if (!previousId && previous) previousId = previous->sid();
    if (!previousId) previousId = std::move(restoredAccountSid);
    if (previousId && *previousId != user.sid()) stopDiagnosticsForAccountChange();

    recordStage("session", "authenticated");

    const auto now = environment().clock->wallNow();
    const bool eligible = isRuntimeEligible(user, now);
    // False only when the new account is eligible and the published one was blocked; the earlier
    // expiry plays no part. Without a published account, as after loading, it is true.
    const bool previousEligible = (eligible && previous) ? !previous->isBlocked(now) : true;
    runRuntimeCleanupBestEffort([&](vpn::AccountRuntimeCleanupCoordinator& c) {
        return c.transitionAuthorization(user.sid(), eligible, previousId, previousEligible);
    });

    currentAccountId_ = user.sid();
    publish(user);
    // Called after the publish, so anything that reacts to it finds account() up to date.
    coordinator()->markAuthResolved(user.sid(), eligible);
    scheduleEligibilityExpiry(user);
    runRuntimeCleanupBestEffort(
        [](vpn::AccountRuntimeCleanupCoordinator& c) { return c.retryPendingIfSafe(); });

    try {
        auto preferences = ref().read(shared::preferencesProvider);
        if (preferences) {
            preferences->setString(QString::fromLatin1(core::kUserPlatformPreference),
                                   user.platform());
        }
    } catch (...) {
        // The brand choice falls back to its default without it.
    }
}

void AuthNotifier::setSignedOut(bool cleanupAlreadyAttempted) {
    const Account published = account();
    // Needs a known account: signing out when already signed out stops no diagnostics.
    if (currentAccountId_ || published) stopDiagnosticsForAccountChange();
    expiryTimer_.cancel();
    std::optional<QString> id = currentAccountId_;
    if (!id && published) id = published->sid();
    // The cleanup is started even when no id is known, and then receives none. A caller that has
    // already run its own passes true, so that it is not started twice.
    if (!cleanupAlreadyAttempted) {
        runRuntimeCleanupBestEffort([&](vpn::AccountRuntimeCleanupCoordinator& c) {
            return detail::ignoreValue(
                c.cleanup(id, vpn::AccountRuntimeCleanupReason::terminalSignOut));
        });
    }
    publish(std::nullopt);
    // Forgotten here so that the next setUser does not take the signed-out account for its
    // predecessor.
    currentAccountId_.reset();
    coordinator()->markAuthResolved(std::nullopt, false);
}

// ---- lifecycle and expiry ------------------------------------------------------------------

void AuthNotifier::ensureRuntimeCleanupHooks() {
    // Reached from build and again from each setUser, so the flag keeps the connection and the
    // dispose hook single. It is raised before the attempt, so a failed lifecycle read is not
    // repeated until the dispose hook has lowered it.
    if (hooksInstalled_) return;
    hooksInstalled_ = true;
    try {
        lifecycle_ = ref().read(core::appLifecycleProvider);
        if (lifecycle_) {
            lifecycleConnection_ = QObject::connect(
                lifecycle_.get(), &sys::AppLifecycle::stateChanged, this,
                [this](sys::LifecycleState state) { didChangeAppLifecycleState(state); });
        }
    } catch (...) {
        // Without a lifecycle source only the resume re-check is missing.
    }
    ref().onDispose([this] {
        expiryTimer_.cancel();
        QObject::disconnect(lifecycleConnection_);
        lifecycle_.reset();
        hooksInstalled_ = false;
    });
}

void AuthNotifier::didChangeAppLifecycleState(sys::LifecycleState state) {
    if (state != sys::LifecycleState::Resumed) return;
    const Account published = account();
    // The account is compared with its own values here, so the call goes straight on to the
    // eligibility check.
    if (published) queueNotEligibleIfCurrent(published->sid(), published->expireDate());
}

void AuthNotifier::scheduleEligibilityExpiry(const UserModel& user) {
    expiryTimer_.cancel();
    // An eligible account has an expiry date, which makes the dereference below valid. An
    // ineligible one is left with no timer, as the old one is already cancelled.
    if (!isRuntimeEligible(user, environment().clock->wallNow())) return;
    armExpiry(user.sid(), *user.expireDate());
}

void AuthNotifier::armExpiry(QString sid, AccountDateTime expireDate) {
    auto clock = environment().clock;
    const async::Duration left = expireDate.instant - clock->wallNow();
    // An expiry 60 hours away is waited for in steps of 24, 24 and 12 hours.
    const async::Duration step = std::min(left, kExpiryTimerStep);
    // A weak pointer, so that a pending timer does not keep the notifier alive.
    std::weak_ptr<AuthNotifier> weak = self();
    expiryTimer_ = clock->singleShot(step, [weak, sid, expireDate]() {
        auto holder = weak.lock();
        if (!holder || holder->isDisposed()) return;
        // The wall clock decides, not the time waited: if the clock was set back meanwhile, the
        // remainder is waited for again.
        if (expireDate.instant > holder->environment().clock->wallNow()) {
            holder->armExpiry(sid, expireDate);  // a step of a long wait
            return;
        }
        // The fired timer is let go before the check, because the check may arm a new one, which
        // clearing afterwards would drop.
        holder->expiryTimer_ = async::Timer();
        holder->queueNotEligibleIfCurrent(sid, expireDate);
    });
}

void AuthNotifier::queueNotEligibleIfCurrent(const QString& sid,
                                             const std::optional<AccountDateTime>& expireDate) {
    const Account published = account();
    // The caller may speak for an older account. Both id and expiry must still match, so after a
    // renewal to a later date a check for the old date does nothing.
    if (!published || published->sid() != sid || published->expireDate() != expireDate) return;
    if (isRuntimeEligible(*published, environment().clock->wallNow())) {
        // Reached when the app resumes before the expiry: the timer is set anew for the time that
        // is left.
        scheduleEligibilityExpiry(*published);
        return;
    }
    coordinator()->markAuthResolved(sid, false);
    // The same id stands for the new and the previous account, going from eligible to not: the
    // authorization is withdrawn without a change of account.
    runRuntimeCleanupBestEffort([&](vpn::AccountRuntimeCleanupCoordinator& c) {
        return c.transitionAuthorization(sid, false, sid, true);
    });
}

}  // namespace zorv::auth
