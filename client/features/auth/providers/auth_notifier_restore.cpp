// Session restore and offline mode of the sign-in state holder.

#include <exception>
#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/providers/auth_notifier_internal.h"
#include "client/features/auth/providers/startup_diagnostics.h"
#include "client/features/auth/repositories/auth_repository.h"
#include "client/shared/api/api_client.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/completer.h"
#include "platform/async/with_timeout.h"
#include "platform/http/http_error.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"
#include "platform/storage/secure_storage.h"

namespace zorv::auth {

namespace detail {

// An exception_ptr can only be inspected by rethrowing it into typed handlers, which is what this
// and the checks below do. A null pointer or an error that is not an HttpError gives an empty
// result, so comparing with 401 is false for them.
std::optional<int> failureStatus(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const http::HttpError& failure) {
        return failure.status();
    } catch (...) {
    }
    return std::nullopt;
}

bool isConnectionFailure(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const http::HttpError& failure) {
        switch (failure.kind()) {
            case http::HttpErrorKind::ConnectTimeout:
            case http::HttpErrorKind::ReceiveTimeout:
            case http::HttpErrorKind::BadCertificate:
            case http::HttpErrorKind::ConnectionError:
                return true;
            default:
                // Other kinds count only when no response arrived. A 503 answer that carries its
                // response gives false, so login stops there instead of trying another endpoint.
                return !failure.response().has_value();
        }
    } catch (...) {
    }
    return false;
}

bool isTimeoutFailure(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const http::HttpError& failure) {
        return failure.kind() == http::HttpErrorKind::ConnectTimeout ||
               failure.kind() == http::HttpErrorKind::ReceiveTimeout;
    } catch (...) {
    }
    return false;
}

// Decides in restoreWithCredentials whether the stored sign-in survives: true leads to the offline
// fallback with the store untouched, false clears the store. It is narrower than
// isConnectionFailure, so a bad certificate gives false here and true there.
bool isSavedLoginNetworkFailure(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const async::TimeoutError&) {
        return true;
    } catch (const http::HttpError& failure) {
        return failure.kind() == http::HttpErrorKind::ConnectTimeout ||
               failure.kind() == http::HttpErrorKind::ReceiveTimeout ||
               failure.kind() == http::HttpErrorKind::ConnectionError;
    } catch (...) {
    }
    return false;
}

namespace {
// Runs the inner restore to its end and tells the race that it ended.
QCoro::Task<void> finishInto(QCoro::Task<void> inner, async::Completer<bool> settled,
                             std::shared_ptr<std::exception_ptr> failure) {
    // The error is saved before the completer fires, so restoreSession finds it as soon as it
    // resumes. Nothing escapes from this coroutine, which matters because nobody awaits it.
    try {
        co_await inner;
    } catch (...) {
        *failure = std::current_exception();
    }
    settled.complete(true);
}
}  // namespace

}  // namespace detail

// One restore: whether its time limit ran out, and the outcome generation that its late
// outcome may still replace (the limit's own fallback, or its own late publish).
struct AuthNotifier::RestoreRun {
    bool limitPassed = false;
    // Has a meaning only once limitPassed is set; both checks below look at that flag first, and
    // restoreTimedOut fills this in together with it.
    std::uint64_t replaceable = 0;
};

// Asked after each wait, before the restore touches the store or the client. Until the limit
// passes the answer is yes. Example for a late run: the limit passes at generation 5, the fallback
// publishes and replaceable becomes 6, then a logout makes it 7; 7 is not 6, so the run stops.
bool AuthNotifier::restoreMayAct(const RestoreRun& run) const {
    return !run.limitPassed || outcomeGeneration_ == run.replaceable;
}

// Call it directly before publishing, with no await in between, or the answer may be out of date.
// Pass checked as true only when the result rests on an answer of the service, not on cached data
// or missing credentials.
bool AuthNotifier::restoreMayPublish(RestoreRun& run, bool checked) {
    if (!run.limitPassed) return true;
    // Past the limit only a result the service checked may replace the fallback, and only
    // while nothing else (a login, a sign-out, a refresh, a new restore) came after it.
    if (!checked || outcomeGeneration_ != run.replaceable) return false;
    // The limit's fallback may have switched to offline mode, which a checked result ends. A run
    // within the limit needs no reset, as restoreSession cleared the flag at its start.
    isOffline_ = false;
    return true;
}

// Races the inner restore against a time limit. If the inner restore wins, its outcome stands; if
// the limit wins, restoreTimedOut publishes a fallback while the inner restore runs on and may
// still replace it. Afterwards the coordinator is told the result, and an error of the inner
// restore is rethrown last.
QCoro::Task<void> AuthNotifier::restoreSession() {
    auto keep = self();
    recordStage("restore", "started");
    coordinator()->markAuthResolving();
    publishLoading();
    isOffline_ = false;
    // Taken after the loading state is published, so an unchanged value later means that no
    // outcome has been published since.
    const std::uint64_t loading = outcomeGeneration_;

    // Shared, like the failure slot below, because the inner restore can outlive this coroutine
    // when the limit wins.
    auto run = std::make_shared<RestoreRun>();
    auto clock = environment().clock;
    async::Completer<bool> settled;
    auto innerFailure = std::make_shared<std::exception_ptr>();
    // The inner restore is owned by its forwarding coroutine and runs on past the limit.
    detail::finishInto(restoreSessionInner(run), settled, innerFailure);
    async::Timer limit =
        clock->singleShot(kRestoreLimit, [settled]() mutable { settled.complete(false); });
    // Yields true if the inner restore ended first and false if the timer did.
    const bool innerEnded = co_await settled.future();
    limit.cancel();
    if (!innerEnded) {
        auto fallback = restoreTimedOut(run);
        co_await fallback;
    }
    if (innerEnded && *innerFailure && outcomeGeneration_ == loading) {
        // A step of the restore itself failed (the secure store could not be read or written)
        // before any outcome: nothing was learnt about the account, so no cleanup runs and the
        // stored session stays for the next start. But neither the screens nor the coordinator
        // may be left on a loading state that nothing else will end.
        setSignedOut(true);
    }

    // A state that is still loading belongs to something else by now, such as a login begun during
    // the wait, so the coordinator is left for that path to resolve.
    if (!state().isLoading()) {
        const Account published = account();
        std::optional<QString> sid;
        if (published) sid = published->sid();
        // A blocked account is still reported with its sid, but as not eligible.
        const bool eligible = published && !published->isBlocked(clock->wallNow());
        coordinator()->markAuthResolved(sid, eligible);
        // With nobody signed in, cleanups left pending from earlier get another try.
        if (!published) {
            runRuntimeCleanupBestEffort(
                [](vpn::AccountRuntimeCleanupCoordinator& c) { return c.retryPendingIfSafe(); });
        }
    }
    // Rethrown only after the state and the coordinator are settled. An error that comes after the
    // limit is not rethrown, because the fallback has already answered.
    if (innerEnded && *innerFailure) std::rethrow_exception(*innerFailure);
}

QCoro::Task<void> AuthNotifier::restoreTimedOut(std::shared_ptr<RestoreRun> run) {
    auto keep = self();
    // Set before the first await: the inner restore can resume while the cached user is being
    // read, and must already see that it is late.
    run->limitPassed = true;
    const std::uint64_t atLimit = outcomeGeneration_;
    // Lets a checked result published during the offline read win; the comparison after the read
    // then skips the fallback.
    run->replaceable = atLimit;
    addTrail(trail::kRestoreTimeout);
    facts()->timeout = true;
    const Account cached = co_await tryOfflineMode();
    // The inner restore's checked late result, or another path, may have published meanwhile.
    if (outcomeGeneration_ != atLimit) co_return;
    if (cached) {
        publishOffline(*cached);
    } else {
        setSignedOut();
    }
    // Moves the mark to the fallback's own generation. Without this a late checked result would no
    // longer match and could not replace the fallback.
    run->replaceable = outcomeGeneration_;
}

// Chooses the starting endpoint, then takes one of two ways: a stored token is checked with the
// service, and without one the saved credentials are used to sign in.
QCoro::Task<void> AuthNotifier::restoreSessionInner(std::shared_ptr<RestoreRun> run) {
    auto keep = self();
    auto store = storage();
    api::ApiClient& api = client();

    const std::optional<QString> stored = co_await store->readAssignedApiEndpoint();
    std::optional<std::string> assigned;
    // The stored value is normalized again when read. An absent, empty or unacceptable one leaves
    // this unset, and the default v4 endpoint is used.
    if (stored && !stored->isEmpty()) assigned = api::normalizeServiceEndpoint(*stored);
    if (!restoreMayAct(*run)) co_return;

    const std::string base = assigned ? *assigned : api.endpoints().defaultV4;
    api.setBaseUrl(base);
    addTrail(assigned ? trail::kEndpointAssigned : trail::kEndpointV4);
    facts()->endpoint = api::hostOf(base);
    // The result is only recorded; a warm-up that returns false does not stop the restore.
    auto warming = warmUp(api::hostOf(base));
    co_await warming;

    const std::optional<QString> token = co_await store->readJwt();
    if (!restoreMayAct(*run)) co_return;
    const bool hasToken = token && !token->isEmpty();
    addTrail(hasToken ? trail::kJwtCached : trail::kJwtMissing);
    facts()->jwt = hasToken;
    if (hasToken) {
        auto checking = restoreWithToken(run, *token, assigned);
        co_await checking;
    } else {
        auto signingIn = restoreWithCredentials(run);
        co_await signingIn;
    }
}

QCoro::Task<bool> AuthNotifier::warmUp(std::string host) {
    auto keep = self();
    auto warming = client().warmupResolverCache(std::move(host));
    const bool warm = co_await warming;
    addTrail(warm ? trail::kDohResolved : trail::kDohFailed);
    facts()->doh = warm;
    co_return warm;
}

// Asks each candidate endpoint about the token until one gives a verdict. Success restores the
// user, a 401 leads to the saved credentials, and any other failure, a 500 included, tries the
// next endpoint.
QCoro::Task<void> AuthNotifier::restoreWithToken(std::shared_ptr<RestoreRun> run, QString token,
                                                 std::optional<std::string> assigned) {
    auto keep = self();
    api::ApiClient& api = client();
    auto repo = repository();
    const auto candidates = api.candidateEndpoints(assigned, environment().hasGlobalIpv6());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!restoreMayAct(*run)) co_return;
        const std::string candidate = candidates[i];
        const std::string host = api::hostOf(candidate);
        // The caller has already set the base URL and warmed up the starting endpoint, so the
        // first turn goes straight to the request. With three candidates, only turns 1 and 2
        // switch here.
        if (i > 0) {
            api.setBaseUrl(candidate);
            const std::string kind = api.targetKindOfEndpoint(candidate);
            if (kind == "default_v6") {
                addTrail(trail::kAlternativeV6);
            } else if (kind == "default_v4") {
                addTrail(trail::kAlternativeV4);
            } else {
                addTrail(trail::kAlternativeAssigned);
            }
            facts()->endpoint = host;
            auto warming = warmUp(host);
            co_await warming;
            if (!restoreMayAct(*run)) co_return;
        }

        std::optional<GetUserResult> checked;
        std::exception_ptr failure;
        try {
            auto asking = repo->getUser(token);
            checked = co_await asking;
        } catch (...) {
            failure = std::current_exception();
        }

        if (checked) {
            addTrail(trail::kCheckOk);
            facts()->check = "ok";
            if (!restoreMayAct(*run)) co_return;
            auto caching = cacheUserData(checked->user, checked->assignedApiEndpoint);
            co_await caching;
            // Caching suspends, so a late run asks again before publishing; a logout in the
            // meantime makes it stop here.
            if (!restoreMayPublish(*run, true)) co_return;
            setRestoredUser(checked->user);
            run->replaceable = outcomeGeneration_;
            // Only a token the service has just confirmed sends this report; the offline and
            // saved-credentials paths do not.
            sendLaunchReport(token);
            co_return;
        }

        if (detail::failureStatus(failure) == 401) {
            // A rejected token never leads to the offline mode: sign in again or sign out.
            addTrail(trail::kCheckUnauthorized);
            facts()->check = "401";
            // Checked before the sign-in, because that call rewrites the store on success and
            // clears it on failure.
            if (!restoreMayAct(*run)) co_return;
            const Account user = co_await tryLoginWithSavedCredentials();
            if (user) {
                addTrail(trail::kLoginOk);
                facts()->login = "ok";
            } else {
                addTrail(trail::kLoginFailed);
                facts()->login = "fail";
            }
            // Counts as checked even without a user: the service rejected the token, so a late run
            // may replace an offline fallback with the signed-out state.
            if (!restoreMayPublish(*run, true)) co_return;
            if (user) {
                setRestoredUser(*user);
            } else {
                setSignedOut();
            }
            run->replaceable = outcomeGeneration_;
            co_return;
        }

        addTrail(trail::kCheckNetworkFailed);
        facts()->check = "net_fail";
        api.dropCachedAddress(host);
    }
    // No endpoint confirmed or rejected the token, so it stays stored and the cached user decides
    // between offline mode and signed out.
    auto fallback = fallBackToOffline(run);
    co_await fallback;
}

// Used when no token is stored. Missing credentials sign out, a network failure falls back to the
// cached user, and any other failure is treated as a refusal that clears the store.
QCoro::Task<void> AuthNotifier::restoreWithCredentials(std::shared_ptr<RestoreRun> run) {
    auto keep = self();
    auto store = storage();
    const std::optional<QString> email = co_await store->readEmail();
    const std::optional<QString> password = co_await store->readPassword();
    if (!restoreMayAct(*run)) co_return;
    if (!email || email->isEmpty() || !password || password->isEmpty()) {
        addTrail(trail::kNoCredentials);
        // Unchecked, since the service was not asked: a late run leaves the limit's fallback in
        // place.
        if (!restoreMayPublish(*run, false)) co_return;
        setSignedOut();
        run->replaceable = outcomeGeneration_;
        co_return;
    }

    auto repo = repository();
    Account user;
    std::exception_ptr failure;
    try {
        json::Value report = buildClientReport();
        auto signingIn = repo->login(std::move(report), *email, *password);
        user = co_await signingIn;
    } catch (...) {
        failure = std::current_exception();
    }

    if (user) {
        addTrail(trail::kLoginOk);
        facts()->login = "ok";
        // Asked before caching, so that a late sign-in does not overwrite the store after a logout
        // or another login.
        if (!restoreMayAct(*run)) co_return;
        auto caching = cacheAfterLogin(*user);
        co_await caching;
        if (!restoreMayPublish(*run, true)) co_return;
        setRestoredUser(*user);
        run->replaceable = outcomeGeneration_;
        co_return;
    }
    if (detail::isSavedLoginNetworkFailure(failure)) {
        addTrail(trail::kLoginTimeout);
        facts()->login = "timeout";
        auto fallback = fallBackToOffline(run);
        co_await fallback;
        co_return;
    }
    addTrail(trail::kLoginFailed);
    facts()->login = "fail";
    if (!restoreMayAct(*run)) co_return;
    // The saved credentials go too, otherwise the next start would repeat the same refused
    // sign-in.
    co_await clearStoreQuietly();
    client().clearToken();
    if (!restoreMayPublish(*run, true)) co_return;
    setSignedOut();
    run->replaceable = outcomeGeneration_;
}

QCoro::Task<void> AuthNotifier::fallBackToOffline(std::shared_ptr<RestoreRun> run) {
    auto keep = self();
    const Account cached = co_await tryOfflineMode();
    // A late run always stops here, because restoreTimedOut has already made the same choice from
    // the cached user.
    if (!restoreMayPublish(*run, false)) co_return;
    if (cached) {
        publishOffline(*cached);
    } else {
        // The stored token stays for the next start.
        setSignedOut();
    }
    run->replaceable = outcomeGeneration_;
}

// Every failure gives an empty result instead of an error: an unreadable store, an empty entry,
// invalid JSON or a user without a token. Callers then sign out. Nothing is published or changed
// here.
QCoro::Task<AuthNotifier::Account> AuthNotifier::tryOfflineMode() {
    auto keep = self();
    std::optional<QString> cached;
    try {
        auto store = storage();
        cached = co_await store->readCachedUser();
    } catch (...) {
        co_return std::nullopt;
    }
    if (!cached || cached->isEmpty()) co_return std::nullopt;
    try {
        // Kept in a named variable because the string_view passed to the parser points into its
        // bytes.
        const QByteArray text = cached->toUtf8();
        const json::Value value = json::parse(std::string_view(text.constData(), text.size()),
                                              static_cast<std::size_t>(storage::kMaxSecureValueBytes));
        UserModel user = UserModel::fromCache(value);
        // A user without a token is of no use offline, as publishOffline hands that token to the
        // client.
        if (user.jwtToken().isEmpty()) co_return std::nullopt;
        co_return user;
    } catch (...) {
        co_return std::nullopt;
    }
}

// The offline flag and the client's token are set before the user is published, so code reacting
// to the new state already finds both in place.
void AuthNotifier::publishOffline(const UserModel& user) {
    isOffline_ = true;
    client().setToken(user.jwtToken());
    addTrail(trail::kOffline);
    facts()->offline = true;
    setRestoredUser(user);
}

// Signs in again after a rejected token. Anything short of a stored sign-in, including missing
// credentials or a network error, clears the store and the client's token and returns nothing.
QCoro::Task<AuthNotifier::Account> AuthNotifier::tryLoginWithSavedCredentials() {
    auto keep = self();
    bool signedIn = false;
    Account user;
    try {
        auto store = storage();
        const std::optional<QString> email = co_await store->readEmail();
        const std::optional<QString> password = co_await store->readPassword();
        if (email && !email->isEmpty() && password && !password->isEmpty()) {
            auto repo = repository();
            json::Value report = buildClientReport();
            auto signingIn = repo->login(std::move(report), *email, *password);
            user = co_await signingIn;
            auto caching = cacheAfterLogin(*user);
            co_await caching;
            signedIn = true;
        }
    } catch (...) {
        signedIn = false;
    }
    // Tests the flag and not the user: if the request succeeds but caching throws, the user is set
    // while the sign-in still counts as failed.
    if (signedIn) co_return user;
    co_await clearStoreQuietly();
    client().clearToken();
    co_return std::nullopt;
}

// The arguments are taken by value because the coroutine suspends between writes and must not
// depend on the caller's objects. A failed write throws: refresh catches it, while in a restore it
// travels up to restoreSession.
QCoro::Task<void> AuthNotifier::cacheUserData(UserModel user,
                                              std::optional<QString> assignedApiEndpoint) {
    auto keep = self();
    auto store = storage();
    co_await store->writeJwt(user.jwtToken());
    co_await store->writeSub(user.token());
    co_await store->writeCachedUser(QString::fromStdString(json::writeCompact(user.toJson())));
    // Without a new endpoint, the one stored earlier stays.
    if (!assignedApiEndpoint || assignedApiEndpoint->isEmpty()) co_return;
    // Only an https endpoint without a path is kept: the token, and after a rejected token the
    // saved password, go wherever it points.
    const auto accepted = api::normalizeServiceEndpoint(*assignedApiEndpoint);
    if (accepted) co_await store->writeAssignedApiEndpoint(QString::fromStdString(*accepted));
}

// The first three writes must succeed, and their errors reach the caller. Email and password are
// not written, since both callers have just read them from the store.
QCoro::Task<void> AuthNotifier::cacheAfterLogin(UserModel user) {
    auto keep = self();
    auto store = storage();
    co_await store->writeJwt(user.jwtToken());
    co_await store->writeSub(user.token());
    co_await store->writeCachedUser(QString::fromStdString(json::writeCompact(user.toJson())));
    try {
        auto repo = repository();
        // The sign-in answer is used only as a user model, so a second request is made to learn
        // the assigned endpoint.
        auto fetching = repo->getUser(user.jwtToken());
        const GetUserResult fetched = co_await fetching;
        if (fetched.assignedApiEndpoint && !fetched.assignedApiEndpoint->isEmpty()) {
            const auto accepted = api::normalizeServiceEndpoint(*fetched.assignedApiEndpoint);
            if (accepted) {
                co_await store->writeAssignedApiEndpoint(QString::fromStdString(*accepted));
            }
        }
    } catch (...) {
        // The assigned endpoint is an optimisation; the default endpoint still serves.
    }
}

// Errors are swallowed so that callers still drop the client's token and publish the signed-out
// state when the store cannot be cleared.
QCoro::Task<void> AuthNotifier::clearStoreQuietly() {
    auto keep = self();
    try {
        auto store = storage();
        co_await store->clear();
    } catch (...) {
        // The clear tries every key before it fails; nothing more can be done here.
    }
}

// Last step of every restore that ends with a user, whether from a checked token, the saved
// credentials or the offline cache. Unlike login, it also passes the sid to setUser.
void AuthNotifier::setRestoredUser(const UserModel& user) {
    // With the shortcut runtime inactive (always, in this system) nothing else is handed over.
    (void)coordinator()->shortcutRuntimeActive();
    setUser(user, user.sid());
}

}  // namespace zorv::auth
