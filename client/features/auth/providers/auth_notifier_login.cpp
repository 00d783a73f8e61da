// Login, refresh, sign-out and account deletion of the sign-in state holder.

#include <exception>
#include <utility>

#include "client/core/active_tab_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/providers/auth_notifier_internal.h"
#include "client/features/auth/providers/startup_diagnostics.h"
#include "client/features/auth/repositories/auth_repository.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/api/api_client.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/coded_error.h"
#include "platform/async/with_timeout.h"
#include "platform/json/json_write.h"
#include "platform/providers/provider_container.h"

namespace zorv::auth {

namespace {

// Awaits a value-returning task while holding its owner.
template <typename Owner, typename T>
QCoro::Task<T> holdingResult(std::shared_ptr<Owner> owner, QCoro::Task<T> task) {
    // The owner is a by-value parameter, so it lives in the coroutine frame. awaitCleanup relies
    // on this: when its time limit abandons the wait, the coordinator still exists for the cleanup
    // that goes on running. If the task throws, the reset is skipped and the owner goes with the
    // frame.
    T value = co_await task;
    owner.reset();
    co_return value;
}

// The id held by the state holder wins over the sid of the published user. With neither, the
// cleanup is started without an account id.
std::optional<QString> idOf(const std::optional<QString>& current,
                            const std::optional<UserModel>& published) {
    if (current) return current;
    if (published) return published->sid();
    return std::nullopt;
}

}  // namespace

// Returns nothing on success and an error key on failure. Candidate endpoints are tried in order,
// and only a connection-class failure moves on to the next one; any other failure of the attempt
// signs out and returns at once. A failed resolver warm-up is the exception: it is rethrown
// instead of being turned into a key.
QCoro::Task<std::optional<std::string>> AuthNotifier::login(QString email, QString password) {
    auto keep = self();
    diagnostics::LoginTrace trace;
    try {
        const auto factory = ref().read(authLoginDiagnosticsFactoryProvider);
        if (factory) trace = factory();
    } catch (...) {
        // Diagnostics must not stop a sign-in, so a failing factory ends in the same place as a
        // missing one: the null check below installs a default trace, and later steps can use the
        // pointer without testing it.
        trace = nullptr;
    }
    // A trace that records nothing keeps the steps the same.
    if (!trace) trace = std::make_shared<diagnostics::AuthLoginDiagnostics>();

    recordStage("login", "started");
    coordinator()->markAuthResolving();
    publishLoading();
    isOffline_ = false;

    api::ApiClient& api = client();
    auto repo = repository();
    auto store = storage();

    trace->begin("candidate_endpoints");
    const auto candidates =
        api.candidateEndpoints(api.baseUrl(), environment().hasGlobalIpv6());
    trace->complete();

    // Seeded so that an empty candidate list still ends with a key: the loop is skipped and
    // errorKey receives this error. Each failed attempt overwrites it, so otherwise the last
    // endpoint's failure is reported.
    std::exception_ptr lastFailure = std::make_exception_ptr(CodedError("login_failed"));
    int attempt = 0;
    for (const std::string& candidate : candidates) {
        ++attempt;
        trace->endpoint(attempt, api.targetKindOfEndpoint(candidate));
        // The repository's login takes no endpoint, so the client has to point at this candidate
        // before the request is made.
        api.setBaseUrl(candidate);
        const std::string host = api::hostOf(candidate);

        trace->begin("resolver_warmup");
        bool warm = false;
        std::exception_ptr warmFailure;
        try {
            auto warming = api.warmupResolverCache(host);
            warm = co_await warming;
        } catch (...) {
            warmFailure = std::current_exception();
        }
        // A warm-up that returns false is not a failure: the attempt continues and the trace notes
        // the system DNS fallback. Only a thrown error gets here.
        if (warmFailure) {
            trace->failure(warmFailure, AuthRepository::errorKey(warmFailure));
            // Passed on, but like every failed login it ends signed out first: the screens and
            // the coordinator must not stay on the loading state.
            trace->begin("publish_signed_out");
            setSignedOut();
            trace->complete("cleanup_requested");
            std::rethrow_exception(warmFailure);
        }
        trace->complete(warm ? "dns_warmup_ready" : "system_dns_fallback");
        facts()->endpoint = host;

        // Declared outside the try block because the best-effort steps after a successful sign-in
        // still need the user.
        std::optional<UserModel> user;
        std::exception_ptr failure;
        try {
            trace->begin("client_report");
            json::Value report = buildClientReport();
            trace->complete();
            auto signingIn = repo->login(std::move(report), email, password, trace);
            user = co_await signingIn;
            facts()->login = "ok";
            // The writes share the try block with the request, so a store that cannot be written
            // fails the whole sign-in. Such an error is not an HttpError, isConnectionFailure
            // gives false, and login signs out instead of trying the next endpoint.
            trace->begin("write_jwt");
            co_await store->writeJwt(user->jwtToken());
            trace->complete();
            trace->begin("write_sub");
            co_await store->writeSub(user->token());
            trace->complete();
            trace->begin("write_email");
            co_await store->writeEmail(email);
            trace->complete();
            trace->begin("write_password");
            co_await store->writePassword(password);
            trace->complete();
            trace->begin("apply_locale");
            applyLocale(*user);
            trace->complete();
            trace->begin("publish_session");
            // Published last, once the token and credentials are stored, so a signed-in state
            // never appears for a sign-in whose writes failed.
            setUser(*user);
            trace->complete();
        } catch (...) {
            failure = std::current_exception();
        }

        if (failure) {
            lastFailure = failure;
            const std::string key = AuthRepository::errorKey(failure);
            trace->failure(failure, key);
            // This label only feeds the diagnostics; the retry is decided separately below. A
            // receive time-out is recorded as a timeout and retried, while a bad certificate is
            // recorded as auth_failure and still moves on to the next endpoint.
            recordStage("login", "failed",
                        detail::isTimeoutFailure(failure) ? "timeout" : "auth_failure");
            if (detail::isConnectionFailure(failure)) {
                trace->begin("endpoint_fallback");
                api.dropCachedAddress(host);
                trace->complete("connection_error_retry");
                continue;
            }
            trace->begin("publish_signed_out");
            setSignedOut();
            trace->complete("cleanup_requested");
            co_return key;
        }

        // Signed in from here; the rest is best effort.
        try {
            // Caching the user and fetching the session sit in separate try blocks, so a failed
            // cache write does not skip the fetch, and neither can undo the published sign-in.
            trace->begin("cache_user");
            co_await store->writeCachedUser(
                QString::fromStdString(json::writeCompact(user->toJson())));
            trace->complete();
        } catch (...) {
            trace->failure(std::current_exception());
        }
        try {
            trace->begin("session_fetch");
            auto fetching = repo->getUser(user->jwtToken());
            const GetUserResult fetched = co_await fetching;
            trace->complete();
            std::optional<std::string> accepted;
            // The assigned endpoint is only stored, for restoreSessionInner to read at a later
            // start. The base URL is not changed, so this session stays on the endpoint that
            // accepted the sign-in. A value that does not normalize is dropped.
            if (fetched.assignedApiEndpoint && !fetched.assignedApiEndpoint->isEmpty()) {
                accepted = api::normalizeServiceEndpoint(*fetched.assignedApiEndpoint);
            }
            if (accepted) {
                trace->begin("cache_user");
                co_await store->writeAssignedApiEndpoint(QString::fromStdString(*accepted));
                trace->complete();
            }
        } catch (...) {
            trace->failure(std::current_exception());
        }
        trace->begin("login_result");
        trace->complete("login_succeeded");
        co_return std::nullopt;
    }

    // Reached when every candidate ended in a connection-class failure, or when there were no
    // candidates.
    trace->begin("publish_signed_out");
    setSignedOut();
    trace->complete("cleanup_requested");
    const std::string key = AuthRepository::errorKey(lastFailure);
    co_return key;
}

// Checks the published account with its own token. Success stores and publishes the new data, a
// 401 signs out, and any other failure leaves the current state alone.
QCoro::Task<void> AuthNotifier::refresh() {
    auto keep = self();
    const Account published = account();
    if (!published) co_return;
    // Taken before the first await and compared after it. If this is 7 and a logout raises the
    // counter to 8 during the request, the answer is discarded.
    const std::uint64_t generation = outcomeGeneration_;

    std::optional<GetUserResult> fetched;
    std::exception_ptr failure;
    try {
        auto repo = repository();
        auto fetching = repo->getUser(published->jwtToken());
        fetched = co_await fetching;
    } catch (...) {
        // A co_await is not allowed inside a catch handler, so the error is kept here and the
        // clean-up that has to await runs after the block.
        failure = std::current_exception();
    }
    // Another outcome (a sign-out, another account) was published meanwhile: the answer is
    // about an account that is no longer the current one and must not bring it back.
    if (outcomeGeneration_ != generation) co_return;

    if (fetched) {
        bool cached = false;
        try {
            auto caching = cacheUserData(fetched->user, fetched->assignedApiEndpoint);
            co_await caching;
            cached = true;
        } catch (...) {
            cached = false;
        }
        // Storing the data suspends too, so the generation is compared a second time. If the write
        // failed, the account already published stays in place.
        if (!cached || outcomeGeneration_ != generation) co_return;
        isOffline_ = false;
        setUser(fetched->user);
        co_return;
    }
    // failureStatus is empty for an error without a status, and an empty optional differs from
    // 401, so a time-out returns here just as a 500 does.
    if (detail::failureStatus(failure) != 401) co_return;
    co_await clearStoreQuietly();
    client().clearToken();
    setSignedOut();
}

// Never lets a cleanup error or time-out reach the caller: both become an abandoned result, so
// logout and deleteAccount still go on to wipe the credentials.
QCoro::Task<vpn::AccountRuntimeCleanupResult> AuthNotifier::awaitCleanup(
    std::optional<QString> accountSid, vpn::AccountRuntimeCleanupReason reason,
    bool deletePreferences) {
    auto keep = self();
    auto clock = environment().clock;
    std::optional<vpn::AccountRuntimeCleanupResult> result;
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> target;
    try {
        target = coordinator();
        auto cleaning = holdingResult(target, target->cleanup(accountSid, reason, deletePreferences));
        target->markAuthResolving();
        // The limit abandons the wait only: the cleanup goes on in the coordinator.
        auto waiting = async::withTimeout(*clock, kSignOutCleanupLimit, std::move(cleaning));
        result = co_await waiting;
    } catch (...) {
        result.reset();
    }
    if (result) co_return *result;
    // The target is null if reading the coordinator itself failed. Otherwise it is put back into
    // the resolving state, since the wait may have ended at any point of the cleanup.
    if (target) target->markAuthResolving();
    co_return vpn::AccountRuntimeCleanupResult::abandoned();
}

QCoro::Task<void> AuthNotifier::wipeLocalCredentials() {
    auto keep = self();
    co_await clearStoreQuietly();
    api::ApiClient& api = client();
    api.clearToken();
    // login passes the current base URL to candidateEndpoints, so an endpoint assigned to the old
    // account would otherwise carry over into the next sign-in.
    api.setBaseUrl(api.endpoints().defaultV4);
    isOffline_ = false;
}

QCoro::Task<vpn::AccountRuntimeCleanupResult> AuthNotifier::logout() {
    auto keep = self();
    // A restore still running past its limit stops acting from here on.
    ++outcomeGeneration_;
    stopDiagnosticsForAccountChange();
    // Read before anything is cleared, because the cleanup needs the id of the account that is
    // leaving.
    const std::optional<QString> id = idOf(currentAccountId_, account());
    auto cleaning = awaitCleanup(id, vpn::AccountRuntimeCleanupReason::manualSignOut, false);
    const vpn::AccountRuntimeCleanupResult result = co_await cleaning;

    co_await wipeLocalCredentials();
    try {
        auto preferences = ref().read(shared::preferencesProvider);
        // Stops at the first key that cannot be removed, or at once without a preferences object;
        // the remaining keys are then left as they are.
        for (const char* key :
             {kSelectedNodePreference, kDisclosureAcceptedPreference, kServerNamePreference}) {
            if (!preferences || !preferences->remove(QString::fromLatin1(key))) break;
        }
    } catch (...) {
        // A preference left behind does not stop the sign-out.
    }
    try {
        auto mode = ref().notifier(vpn::vpnModeProvider);
        auto switching = mode->setMode(vpn::kVpnModeTun);
        co_await switching;
    } catch (...) {
        // The mode stays as it was; the sign-out goes on.
    }
    try {
        ref().notifier(core::activeTabProvider)->setState(core::kDashboardTab);
    } catch (...) {
    }
    // Comes after the cleanup, the wipe and the resets, so the signed-out state is published only
    // when those steps have ended. Their failures do not prevent it.
    setSignedOut(true);
    co_return result;
}

// The service decides first. If it refuses, nothing local changes: the session, store and
// generation stay as they were, and only the error key is returned.
QCoro::Task<DeleteAccountResult> AuthNotifier::deleteAccount(QString password) {
    auto keep = self();
    const std::optional<QString> id = idOf(currentAccountId_, account());
    std::exception_ptr failure;
    try {
        auto repo = repository();
        auto deleting = repo->deleteAccount(std::move(password));
        co_await deleting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        DeleteAccountResult refused;
        refused.errorKey = AuthRepository::errorKey(failure);
        // No cleanup was started for a refused deletion, so there is nothing pending to report.
        refused.cleanup = vpn::AccountRuntimeCleanupResult::allClear();
        co_return refused;
    }

    // Raised only after the service has accepted the deletion, so a refused attempt does not cut
    // off a late restore.
    ++outcomeGeneration_;
    auto cleaning = awaitCleanup(id, vpn::AccountRuntimeCleanupReason::accountDeleted, true);
    DeleteAccountResult deleted;
    deleted.cleanup = co_await cleaning;
    co_await wipeLocalCredentials();
    setSignedOut(true);
    co_return deleted;
}

}  // namespace zorv::auth
