/*
 * Keeps the local recording status in step with the native recorder and drives a withdrawal until
 * the recorder confirms it. getState, setRecording and clearRecords first wait for one shared
 * start-up; replies to state calls are taken only while the epoch and start-up token are those of
 * the moment of sending. A switch-off or an account change marks a revocation as pending, ends the
 * recording locally and lets one shared loop repeat the native stop. Other operations can change
 * the status during an await, so the code compares snapshots or reads the flags again afterwards.
 */
#include "client/shared/diagnostics/diagnostic_consent.h"

#include <utility>

#include "platform/async/sleep.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_read.h"

namespace zorv::diagnostics {

namespace {

// A member that is absent or not a boolean matches neither true nor false. An empty reply
// therefore cannot pass for a stop, while a missing `stopUnconfirmed` or `cleanupPending` counts
// as not raised: {"enabled": false} alone is a clean stop.
bool exactlyBool(const json::Value& map, const char* key, bool expected) {
    const json::Value* value = json::member(map, key);
    return value && value->is_boolean() && value->get<bool>() == expected;
}

bool isTrue(const json::Value& map, const char* key) {
    return exactlyBool(map, key, true);
}

// The native side confirmed a stop with nothing left to delete.
bool isCleanStop(const json::Value& reply) {
    return exactlyBool(reply, "enabled", false) && !isTrue(reply, "stopUnconfirmed") &&
           !isTrue(reply, "cleanupPending");
}

// The native side confirmed the stop and is still deleting records.
bool isConfirmedStopWithCleanup(const json::Value& reply) {
    return exactlyBool(reply, "enabled", false) && !isTrue(reply, "stopUnconfirmed") &&
           isTrue(reply, "cleanupPending");
}

json::Value stopArguments() {
    json::Value args = json::Value::object();
    args["enabled"] = false;
    args["extend"] = false;
    return args;
}

[[noreturn]] void fail(const char* code) {
    throw channels::PlatformException(code);
}

}  // namespace

DiagnosticConsent::DiagnosticConsent(
    DiagnosticLifetime& life, DiagnosticRecordingStatus& status, Parts parts,
    std::shared_ptr<async::Clock> clock,
    std::function<std::shared_ptr<storage::Preferences>()> preferences, Recipient recipient)
    : life_(life),
      status_(status),
      channel_(parts.channel),
      delivery_(parts.delivery),
      observations_(parts.observations),
      summary_(parts.summary),
      clock_(std::move(clock)),
      preferences_(std::move(preferences)),
      recipient_(std::move(recipient)) {}

// ---- native state ----------------------------------------------------------------------------

QCoro::Task<DiagnosticState> DiagnosticConsent::stateCall(std::string method,
                                                          std::optional<json::Value> arguments) {
    auto self = life_.hold(this);
    // Both marks are taken before the call goes out. An operation that overtakes older calls must
    // raise the epoch first, as setRecording does, so that its own call carries the new value.
    const auto epoch = status_.epoch;
    const auto init = initToken_;
    json::Value reply =
        co_await channel_.invoke(std::move(method), std::move(arguments), kStateCallTimeout);
    if (reply.is_null()) reply = json::Value::object();
    const auto next = DiagnosticState::fromMap(reply);
    // A reply that arrives after a clear, a switch, an account change or a new start-up
    // describes a recording that is no longer in force.
    if (status_.epoch == epoch && initToken_ == init) acceptReply(next);
    co_return DiagnosticState(status_.state);  // a copy: QCoro moves from a named lvalue
}

void DiagnosticConsent::acceptReply(const DiagnosticState& reply) {
    // Compared with the old state, so this has to precede the assignment below. Queued records
    // belong to the previous recording and go with it.
    if (reply.generation != status_.state.generation || !reply.enabled) {
        observations_.revoke();
        delivery_.discardPending();
        delivery_.lifecycle().clear();
    }
    // A changed expiry alone, as after an extension, revokes the observations until the allow
    // below but keeps the queued records, whose generation still holds.
    if (!reply.available || reply.expiresAtMs != status_.state.expiresAtMs) observations_.revoke();
    status_.state = reply;
    observations_.allow(reply.available && reply.enabled);
    // Has to come before revokeLocally, which reads stopConfirmed_ to choose between
    // `cleanupPending` and `stopUnconfirmed`.
    if (status_.revocationPending && !reply.enabled && !reply.stopUnconfirmed &&
        reply.cleanupPending) {
        stopConfirmed_ = true;
    }
    // While a withdrawal is pending, a reply that still says `enabled` is turned off again before
    // the observers are notified.
    if (status_.revocationPending) revokeLocally();
    observations_.notify();
}

// The recording ends here at once, whatever the native side has confirmed so far.
void DiagnosticConsent::revokeLocally() {
    observations_.revoke();
    delivery_.discardPending();
    delivery_.lifecycle().clear();
    DiagnosticState local = status_.state;
    local.enabled = false;
    // With a revocation pending, a confirmed stop gives `cleanupPending` true and
    // `stopUnconfirmed` false; an unconfirmed one gives `stopUnconfirmed` true and leaves
    // `cleanupPending` as it was.
    if (status_.revocationPending && stopConfirmed_) local.cleanupPending = true;
    local.stopUnconfirmed = status_.revocationPending && !stopConfirmed_;
    status_.state = local;
}

DiagnosticState DiagnosticConsent::unavailableState() {
    observations_.revoke();
    if (status_.revocationPending) revokeLocally();
    DiagnosticState unavailable = status_.state;
    unavailable.enabled = false;
    unavailable.available = false;
    // The answer is stored only when a withdrawal or a cleanup is unfinished. Otherwise
    // status_.state keeps its last value and only the returned copy says unavailable.
    if (status_.revocationPending || unavailable.cleanupPending || unavailable.stopUnconfirmed) {
        status_.state = unavailable;
    }
    return unavailable;
}

// ---- start-up --------------------------------------------------------------------------------

QCoro::Task<void> DiagnosticConsent::initialize() {
    auto self = life_.hold(this);
    if (initialization_) {
        // Copied, because the optional can be reset while this caller waits.
        auto running = *initialization_;
        co_await running;
        co_return;
    }
    async::Completer<void> done;
    initialization_ = done.future();
    const auto token = ++initSerial_;
    // Set before runInitialize starts, because its configure call captures the token in stateCall.
    initToken_ = token;
    std::weak_ptr<DiagnosticConsent> weak = life_.watch(this);
    // A successful start-up stays stored, so later calls await a finished future. One that ends
    // unconfigured is forgotten, but only under its own token: a late callback of start-up 1
    // leaves start-up 2 alone.
    done.future().onComplete([weak, token]() {
        auto s = weak.lock();
        if (s && s->initToken_ == token && !s->status_.configured) s->forgetInitialization();
    });
    // Held here: a start-up that ends at once may already have been forgotten.
    auto running = done.future();
    async::forwardTo(runInitialize(), done);
    co_await running;
}

void DiagnosticConsent::forgetInitialization() {
    initialization_.reset();
    // Started tokens count from 1, so replies still under way from the forgotten start-up no
    // longer match in stateCall.
    initToken_ = 0;
}

QCoro::Task<void> DiagnosticConsent::pause(int attempt) {
    auto clock = clock_;
    // The second try waits 100 ms and the third 200 ms, so three tries add 300 ms of pauses.
    co_await async::sleep(*clock, attempt == 1 ? async::Duration(kFirstRetryPause)
                                               : async::Duration(kSecondRetryPause));
}

QCoro::Task<void> DiagnosticConsent::runInitialize() {
    auto self = life_.hold(this);
    try {
        // The mark is read before the recorder is configured, so acceptReply already treats the
        // configure reply as that of a withdrawn recording.
        auto store = preferences();
        if (store && store->getBool(kRevokePendingPreference).value_or(false)) {
            status_.revocationPending = true;
        }
    } catch (...) {
        // An unreadable store only means that a pending revocation is not resumed now.
    }
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        if (attempt > 0) co_await pause(attempt);
        bool configuredNow = false;
        try {
            json::Value args = json::Value::object();
            args["keyId"] = recipient_.keyId;
            args["publicKey"] = recipient_.publicKey;
            const auto reply = co_await stateCall("configure", std::move(args));
            configuredNow = reply.available;
        } catch (...) {
        }
        if (!configuredNow) continue;
        status_.configured = true;
        observations_.notify();
        // Called directly: getState or setRecording would wait here for this same start-up, which
        // could then never end.
        if (status_.revocationPending) co_await retryAccountRevocation();
        co_await summary_.record("diagnostic_initialize");
        co_return;
    }
    unavailableState();
}

// ---- preferences -----------------------------------------------------------------------------

std::shared_ptr<storage::Preferences> DiagnosticConsent::preferences() {
    // The store answers synchronously; an unavailable store is null or throws.
    return preferences_ ? preferences_() : nullptr;
}

bool DiagnosticConsent::writeRevokeIntent() {
    try {
        auto store = preferences();
        // A null store, a refused write and an exception all give false, which lets the caller
        // retry them alike.
        return store && store->setBool(kRevokePendingPreference, true);
    } catch (...) {
        return false;
    }
}

bool DiagnosticConsent::removeRevokeIntent() {
    try {
        auto store = preferences();
        return store && store->remove(kRevokePendingPreference);
    } catch (...) {
        return false;
    }
}

// ---- revocation ------------------------------------------------------------------------------

QCoro::Task<void> DiagnosticConsent::retryAccountRevocation() {
    // One revocation runs at a time and later callers join it. Running out of tries raises no
    // error, so callers have to look at status_.revocationPending afterwards.
    auto self = life_.hold(this);
    if (revocation_) {
        auto running = *revocation_;
        co_await running;
        co_return;
    }
    async::Completer<void> done;
    revocation_ = done.future();
    const auto serial = ++revocationSerial_;
    std::weak_ptr<DiagnosticConsent> weak = self;
    done.future().onComplete([weak, serial]() {
        auto s = weak.lock();
        if (s && s->revocationSerial_ == serial) s->revocation_.reset();
    });
    // Held here: a revocation whose replies come at once has ended (and been forgotten)
    // before forwardTo returns.
    auto running = done.future();
    async::forwardTo(revokeAccountPolicy(), done);
    co_await running;
}

QCoro::Task<void> DiagnosticConsent::revokeAccountPolicy() {
    // Each try makes at most two calls of up to 10 s, so three tries with their pauses wait about
    // 60.3 s at worst. The channel is called directly because the exact boolean tests need the raw
    // reply.
    auto self = life_.hold(this);
    // The intent makes the withdrawal survive a restart: the next start resumes the stop
    // while it is stored.
    bool intentStored = writeRevokeIntent();
    if (!intentStored) revokeLocally();
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        if (attempt > 0) co_await pause(attempt);
        // A store that failed once may work again: without the intent a restart would forget
        // the withdrawal while the native side has not confirmed the stop, so keep trying.
        if (!intentStored) intentStored = writeRevokeIntent();
        bool failed = false;
        try {
            json::Value reply =
                co_await channel_.invoke("setRecording", stopArguments(), kStateCallTimeout);
            if (reply.is_null()) reply = json::Value::object();
            if (isCleanStop(reply)) {
                status_.state = DiagnosticState::fromMap(reply);
                stopConfirmed_ = true;
                if (removeRevokeIntent()) {
                    status_.revocationPending = false;
                    co_return;
                }
                // Caught just below, so a stop whose intent could not be removed continues like a
                // failed call. The revocation stays pending, and as stopConfirmed_ is set,
                // revokeLocally reports `cleanupPending` instead of `stopUnconfirmed`.
                fail("revocation_intent_pending");
            }
        } catch (...) {
            failed = true;
        }
        // C++ does not allow co_await inside a catch block, hence the flag. The query can still
        // confirm a stop whose own reply was lost, for instance to a timeout.
        if (failed) {
            try {
                json::Value reply =
                    co_await channel_.invoke("getState", std::nullopt, kStateCallTimeout);
                if (reply.is_null()) reply = json::Value::object();
                if (isConfirmedStopWithCleanup(reply)) {
                    stopConfirmed_ = true;
                    status_.state = DiagnosticState::fromMap(reply);
                }
            } catch (...) {
            }
        }
        // Repeated after an unfinished try, since a state taken from a reply replaces the flags of
        // the pending revocation.
        revokeLocally();
    }
}

// ---- consent operations ----------------------------------------------------------------------

QCoro::Task<DiagnosticState> DiagnosticConsent::getState() {
    auto self = life_.hold(this);
    co_await initialize();
    if (!status_.configured) co_return unavailableState();
    const auto init = initToken_;
    bool failed = false;
    DiagnosticState result;
    try {
        if (status_.revocationPending) co_await retryAccountRevocation();
        result = co_await stateCall("getState");
        // An unavailable recorder has to be configured again, so the next call repeats the
        // start-up. The token test spares a newer start-up that began during the wait.
        if (!result.available && initToken_ == init) {
            status_.configured = false;
            forgetInitialization();
        }
    } catch (...) {
        failed = true;
    }
    // A failed call leaves `configured` set: the next call queries the recorder again without a
    // new start-up.
    if (failed) co_return unavailableState();
    co_return result;
}

QCoro::Task<DiagnosticState> DiagnosticConsent::setRecording(bool enabled, bool extend) {
    auto self = life_.hold(this);
    if (enabled && status_.clearing) fail(kClearInProgress);
    if (!enabled) observations_.revoke();
    // Taken before the first await, so an account change during any later wait is noticed.
    const auto changes = status_.accountChanges;
    co_await initialize();
    if (!status_.configured) fail(kConfigureFailed);
    if (enabled) {
        // Tested again, because a clear can begin while the start-up is awaited.
        if (status_.clearing) fail(kClearInProgress);
        if (status_.revocationPending) co_await retryAccountRevocation();
        if (status_.revocationPending || status_.accountChanges != changes) {
            fail(kRevocationPending);
        }
    }
    // Makes replies to earlier state calls stale and retires recorders captured before the switch.
    ++status_.epoch;
    observations_.revoke();
    if (!enabled) {
        // Both marks precede revokeLocally, which turns them into a state that is off with
        // `stopUnconfirmed` set.
        status_.revocationPending = true;
        stopConfirmed_ = false;
        revokeLocally();
        co_await retryAccountRevocation();
        if (status_.revocationPending) fail(kCleanupPending);
        co_return DiagnosticState(status_.state);  // a copy: QCoro moves from a named lvalue
    }
    if (status_.state.cleanupPending) fail(kCleanupPending);
    json::Value args = json::Value::object();
    args["enabled"] = true;
    args["extend"] = extend;
    const auto result = co_await stateCall("setRecording", std::move(args));
    // An account change during the call wins: nothing is recorded for the new account.
    if (status_.accountChanges != changes) fail(kRevocationPending);
    if (result.enabled) {
        co_await summary_.record(extend ? "recording_extended" : "recording_enabled");
    }
    co_return result;
}

QCoro::Task<DiagnosticState> DiagnosticConsent::clearRecords() {
    auto self = life_.hold(this);
    if (status_.clearing) fail(kClearInProgress);
    status_.clearing = true;
    ++status_.epoch;
    observations_.revoke();
    delivery_.discardPending();
    delivery_.lifecycle().clear();
    const auto changes = status_.accountChanges;
    std::exception_ptr failure;
    DiagnosticState result;
    // Failures of the awaited work are kept until the end, so that `clearing` is lowered and does
    // not block later clears.
    try {
        co_await initialize();
        if (!status_.configured) fail(kConfigureFailed);
        if (status_.revocationPending) {
            co_await retryAccountRevocation();
            if (status_.revocationPending) fail(kCleanupPending);
        }
        if (status_.accountChanges != changes) fail(kRevocationPending);
        json::Value args = json::Value::object();
        args["preserveRecording"] = true;
        result = co_await stateCall("clearDiagnostics", std::move(args));
    } catch (...) {
        failure = std::current_exception();
        // After a failure the recording counts as off until a later reply is accepted.
        DiagnosticState unavailable = status_.state;
        unavailable.enabled = false;
        unavailable.available = false;
        status_.state = unavailable;
    }
    // Raised a second time so that calls sent and captures taken during the clear are stale too.
    ++status_.epoch;
    delivery_.discardPending();
    delivery_.lifecycle().clear();
    status_.clearing = false;
    // An account change can arrive during the clear, so a pending revocation keeps the
    // observations off whatever the state says.
    observations_.allow(status_.state.available && status_.state.enabled &&
                        !status_.revocationPending);
    observations_.notify();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<void> DiagnosticConsent::stopForAccountChange() {
    auto self = life_.hold(this);
    // Tells a waiting setRecording or clearRecords that it was overtaken. QCoro starts a task at
    // once, so the local stop is done before the caller regains control, and no start-up is
    // awaited first.
    ++status_.accountChanges;
    ++status_.epoch;
    observations_.revoke();
    status_.revocationPending = true;
    stopConfirmed_ = false;
    revokeLocally();
    co_await retryAccountRevocation();
}

}  // namespace zorv::diagnostics
