// Consent, durable revocation and report export of DiagnosticService.
#include <string_view>

#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/coded_error.h"
#include "platform/channels/platform_exception.h"

namespace zorv::diagnostics {

namespace {

// The comparison is case-sensitive and looks at the end of the path alone: "a/b.zorvdiag" passes,
// "a/b.ZORVDIAG" does not.
constexpr std::string_view kReportSuffix = ".zorvdiag";

// A reply that is no object, a missing key and a value of another type all give false, whichever
// value is expected. So {"enabled": 0} does not count as enabled being false.
bool exactlyBool(const json::Value& map, const char* key, bool expected) {
    if (!map.is_object()) return false;
    auto it = map.find(key);
    return it != map.end() && it->is_boolean() && it->get<bool>() == expected;
}

bool isTrue(const json::Value& map, const char* key) {
    return exactlyBool(map, key, true);
}

// The native side confirmed a stop with nothing left to delete.
bool isCleanStop(const json::Value& reply) {
    // The stop must be stated, while the two warnings may be absent: {"enabled": false} is a clean
    // stop, {} is not.
    return exactlyBool(reply, "enabled", false) && !isTrue(reply, "stopUnconfirmed") &&
           !isTrue(reply, "cleanupPending");
}

// The native side confirmed the stop and is still deleting records.
bool isConfirmedStopWithCleanup(const json::Value& reply) {
    // Cannot hold together with isCleanStop: {"enabled": false, "cleanupPending": true} matches
    // here and fails there.
    return exactlyBool(reply, "enabled", false) && !isTrue(reply, "stopUnconfirmed") &&
           isTrue(reply, "cleanupPending");
}

json::Value stopArguments() {
    json::Value args = json::Value::object();
    args["enabled"] = false;
    args["extend"] = false;
    return args;
}

// The source must stay "app_lifecycle", because the lifecycle capture's recorder admits no other.
json::Value coverageRecord(const char* cause, std::int64_t count) {
    json::Value data = json::Value::object();
    data["stage"] = "lifecycle_coverage";
    data["source"] = "app_lifecycle";
    data["cause"] = cause;
    data["count"] = count;
    data["scope"] = "ui_layer_process_lifetime";
    data["coverage"] = "partial";
    return data;
}

json::Value healthSample(const char* stage, const char* source, const char* status,
                         std::int64_t dropped) {
    json::Value data = json::Value::object();
    data["stage"] = stage;
    data["source"] = source;
    data["status"] = status;
    data["dropped"] = dropped;
    return data;
}

[[noreturn]] void fail(const char* code) {
    throw channels::PlatformException(code);
}

}  // namespace

// ---- preferences -----------------------------------------------------------------------------

std::shared_ptr<storage::Preferences> DiagnosticService::preferences() {
    // The store answers synchronously; an unavailable store is null or throws.
    return preferences_ ? preferences_() : nullptr;
}

// A null store, a refused write and an exception all come back as false, so the revocation can go
// on without the store and try the write again later.
bool DiagnosticService::writeRevokeIntent() {
    try {
        auto store = preferences();
        return store && store->setBool(kRevokePendingPreference, true);
    } catch (...) {
        return false;
    }
}

// False means the intent may still be stored, in which case the next start would resume the stop.
// The caller therefore keeps the revocation pending.
bool DiagnosticService::removeRevokeIntent() {
    try {
        auto store = preferences();
        return store && store->remove(kRevokePendingPreference);
    } catch (...) {
        return false;
    }
}

// ---- revocation ------------------------------------------------------------------------------

QCoro::Task<void> DiagnosticService::retryAccountRevocation() {
    auto self = shared_from_this();
    // Concurrent callers join the revocation under way instead of starting a second one. The
    // future is copied first, since revocation_ may be reset during the wait.
    if (revocation_) {
        auto running = *revocation_;
        co_await running;
        co_return;
    }
    async::Completer<void> done;
    revocation_ = done.future();
    // Lets a completion clear its own entry and no later one: if revocation 4 reports its end
    // after 5 has started, the serials differ and 5 stays registered.
    const auto serial = ++revocationSerial_;
    // The callback holds a weak pointer, so it does not keep the service alive by itself.
    std::weak_ptr<DiagnosticService> weak = self;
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

// Success shows in revocationPending_ turning false, not in how the task ends: when the tries run
// out it returns normally with the flag still set. Callers must read the flag afterwards.
QCoro::Task<void> DiagnosticService::revokeAccountPolicy() {
    auto self = shared_from_this();
    // The intent makes the withdrawal survive a restart: the next start resumes the stop
    // while it is stored.
    bool intentStored = writeRevokeIntent();
    // Without a stored intent the local withdrawal is not left until a native try has failed.
    if (!intentStored) revokeLocally();
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        // The pause stands between tries: none before the first, none after the last.
        if (attempt > 0) co_await pause(attempt);
        // A store that failed once may work again: without the intent a restart would forget
        // the withdrawal while the native side has not confirmed the stop, so keep trying.
        if (!intentStored) intentStored = writeRevokeIntent();
        bool failed = false;
        try {
            json::Value reply = co_await invoke("setRecording", stopArguments(), kStateCallTimeout);
            // An empty object has no "enabled", so a null reply counts as an unconfirmed stop.
            if (reply.is_null()) reply = json::Value::object();
            if (isCleanStop(reply)) {
                state_ = DiagnosticState::fromMap(reply);
                stopConfirmed_ = true;
                // The flag is cleared after the intent is gone. In the other order, a failed
                // removal would leave this run believing the matter closed while a restart resumed
                // it.
                if (removeRevokeIntent()) {
                    revocationPending_ = false;
                    co_return;
                }
                // Caught by the handler just below, so this code does not reach a caller; it turns
                // the try into a failed one.
                fail("revocation_intent_pending");
            }
        } catch (...) {
            // The follow-up query needs co_await, which C++ forbids inside a handler, so the
            // handler just leaves a mark.
            failed = true;
        }
        // The stop may have taken effect although the call failed, for example by timing out. The
        // state is asked for to learn that; even a confirmed stop found here does not end the
        // loop, as cleanup is still running.
        if (failed) {
            try {
                json::Value reply = co_await invoke("getState", std::nullopt, kStateCallTimeout);
                if (reply.is_null()) reply = json::Value::object();
                if (isConfirmedStopWithCleanup(reply)) {
                    stopConfirmed_ = true;
                    state_ = DiagnosticState::fromMap(reply);
                }
            } catch (...) {
            }
        }
        revokeLocally();
    }
}

// ---- consent operations ----------------------------------------------------------------------

QCoro::Task<DiagnosticState> DiagnosticService::getState() {
    auto self = shared_from_this();
    co_await initialize();
    if (!configured_) co_return unavailableState();
    // Remembers which initialization this read relies on, to compare after the waits.
    const auto init = initToken_;
    bool failed = false;
    DiagnosticState result;
    try {
        // A revocation that stays pending does not prevent the read; the native state is still
        // fetched.
        if (revocationPending_) co_await retryAccountRevocation();
        result = co_await stateCall("getState");
        // An unavailable recorder is forgotten so that the next call configures it again. If
        // another initialization began during the wait, the token differs and the newer one is
        // left alone.
        if (!result.available && initToken_ == init) {
            configured_ = false;
            forgetInitialization();
        }
    } catch (...) {
        failed = true;
    }
    if (failed) co_return unavailableState();
    co_return result;
}

QCoro::Task<DiagnosticState> DiagnosticService::setRecording(bool enabled, bool extend) {
    auto self = shared_from_this();
    if (enabled && clearing_) fail(kClearInProgress);
    // Done before the first wait, so observations do not go on while initialization is under way.
    if (!enabled) revokeObservations();
    // A snapshot to compare after each wait: if it was 3 and the counter now reads 4, the account
    // changed in between.
    const auto changes = accountChanges_;
    co_await initialize();
    if (!configured_) fail(kConfigureFailed);
    if (enabled) {
        // Asked again because a clear may have begun while initialize() was waiting.
        if (clearing_) fail(kClearInProgress);
        if (revocationPending_) co_await retryAccountRevocation();
        if (revocationPending_ || accountChanges_ != changes) fail(kRevocationPending);
    }
    ++epoch_;
    revokeObservations();
    if (!enabled) {
        // Both flags are set before the revocation runs, since its success is what clears the
        // pending one. If it is still set afterwards, the caller gets cleanup_pending.
        revocationPending_ = true;
        stopConfirmed_ = false;
        revokeLocally();
        co_await retryAccountRevocation();
        if (revocationPending_) fail(kCleanupPending);
        co_return DiagnosticState(state_);  // a copy: QCoro moves from a named lvalue
    }
    if (state_.cleanupPending) fail(kCleanupPending);
    json::Value args = json::Value::object();
    args["enabled"] = true;
    args["extend"] = extend;
    const auto result = co_await stateCall("setRecording", std::move(args));
    // An account change during the call wins: nothing is recorded for the new account.
    if (accountChanges_ != changes) fail(kRevocationPending);
    // Goes by the native answer, not the request: a reply with recording off gets no summary.
    if (result.enabled) {
        co_await recordAppSummary(extend ? "recording_extended" : "recording_enabled");
    }
    co_return result;
}

QCoro::Task<DiagnosticState> DiagnosticService::clearRecords() {
    auto self = shared_from_this();
    if (clearing_) fail(kClearInProgress);
    // Set before the first wait and held to the end, so a second clear or a switch-on is refused
    // meanwhile.
    clearing_ = true;
    ++epoch_;
    revokeObservations();
    discardPending();
    lifecycle().clear();
    const auto changes = accountChanges_;
    // The failure is kept instead of leaving at once, because the steps after the handler must run
    // on both paths. Skipping them would leave clearing_ set and refuse later clears.
    std::exception_ptr failure;
    DiagnosticState result;
    try {
        co_await initialize();
        if (!configured_) fail(kConfigureFailed);
        if (revocationPending_) {
            co_await retryAccountRevocation();
            if (revocationPending_) fail(kCleanupPending);
        }
        if (accountChanges_ != changes) fail(kRevocationPending);
        json::Value args = json::Value::object();
        args["preserveRecording"] = true;
        result = co_await stateCall("clearDiagnostics", std::move(args));
    } catch (...) {
        failure = std::current_exception();
        // Works on a copy with two fields lowered; the rest, such as the dropped count, keeps its
        // last known value.
        DiagnosticState unavailable = state_;
        unavailable.enabled = false;
        unavailable.available = false;
        state_ = unavailable;
    }
    // Repeats the opening steps, so that nothing gathered during the waits outlives the clear.
    ++epoch_;
    discardPending();
    lifecycle().clear();
    clearing_ = false;
    // After a failure available is false, so observations stay off; after a success they follow
    // the recording switch, unless a revocation is pending.
    observationsAllowed_ = state_.available && state_.enabled && !revocationPending_;
    // Comes after clearing_ and observationsAllowed_ are settled, so listeners that query the
    // service see the final values, and before the rethrow, so they also hear of a failed clear.
    notifyObservationPolicy();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<DiagnosticState> DiagnosticService::markIncident() {
    auto self = shared_from_this();
    co_await flush();
    auto buffer = lifecycle().shared_from_this();
    co_await buffer->flush();
    const auto result = co_await stateCall("markIncident");
    co_return result;
}

QCoro::Task<void> DiagnosticService::stopForAccountChange() {
    auto self = shared_from_this();
    // Raised before the first wait: operations suspended elsewhere compare this counter when they
    // resume and then give up.
    ++accountChanges_;
    ++epoch_;
    revokeObservations();
    revocationPending_ = true;
    stopConfirmed_ = false;
    revokeLocally();
    // Returns normally even if the stop is unconfirmed; revocationPending_ then stays set and
    // blocks switching on and exporting.
    co_await retryAccountRevocation();
}

// ---- export ----------------------------------------------------------------------------------

QCoro::Task<void> DiagnosticService::addCoverageRecords() {
    auto self = shared_from_this();
    // A failure here skips all the coverage records; exportAndShare() swallows it.
    co_await stateCall("getState");
    auto buffer = lifecycle().shared_from_this();
    // Without a capture these two records are left out, but the health samples below are still
    // attempted.
    if (auto capture = captureLifecycleContext()) {
        capture->recorder(DiagnosticEvent::vpnStage,
                          coverageRecord("critical_queue_full", buffer->queueFullCount()));
        capture->recorder(
            DiagnosticEvent::vpnStage,
            coverageRecord("critical_delivery_uncertain", buffer->deliveryUncertainCount()));
    }
    // The samples below read the counters after this flush, so they include losses it caused,
    // unlike the two records above.
    co_await buffer->flush();
    record(DiagnosticEvent::healthSample,
           healthSample("lifecycle_queue_rejected", "ui_layer_lifecycle", "process_lifetime",
                        buffer->queueFullCount()));
    record(DiagnosticEvent::healthSample,
           healthSample("lifecycle_delivery_uncertain", "ui_layer_lifecycle", "process_lifetime",
                        buffer->deliveryUncertainCount()));
    record(DiagnosticEvent::healthSample,
           healthSample("export_snapshot", "ui_layer_diagnostics", "process_lifetime", dropped_));
    // Reports the native side's own losses, while the sample before it counts those inside the
    // client.
    record(DiagnosticEvent::healthSample,
           healthSample("export_snapshot", "native_state", "partial_aggregate", state_.dropped));
    // Sends the samples on before the report is prepared, so that it can contain them.
    co_await flush();
}

QCoro::Task<std::string> DiagnosticService::exportAndShare() {
    auto self = shared_from_this();
    // Run at the start and again after the waits, since each wait gives a clear or a revocation
    // the chance to begin.
    auto refuseWhileRevoking = [this]() {
        if (clearing_ || revocationPending_ || state_.cleanupPending || state_.stopUnconfirmed) {
            fail(kRevocationPending);
        }
    };
    refuseWhileRevoking();
    // The flags alone are not enough: a revocation can start and finish within one wait and leave
    // them all clear, but the counter still shows it.
    const auto changes = accountChanges_;
    co_await flush();
    auto buffer = lifecycle().shared_from_this();
    co_await buffer->flush();
    if (state_.enabled && !revocationPending_) {
        try {
            co_await addCoverageRecords();
        } catch (...) {
            // Coverage records are a courtesy of the export; the report goes out without them.
        }
    }
    // The records of an account that was signed out meanwhile are not handed out.
    refuseWhileRevoking();
    if (accountChanges_ != changes) fail(kRevocationPending);
    const json::Value prepared =
        co_await invoke("prepareReport", std::nullopt, kPrepareReportTimeout);
    // Points into prepared, which lives until the end of the coroutine, and stays null if the
    // reply is no object or lacks the key.
    const json::Value* path = nullptr;
    if (prepared.is_object()) {
        auto it = prepared.find("path");
        if (it != prepared.end()) path = &*it;
    }
    // The type is tested before the text is read, so a path of another type ends as invalid_report
    // and not as a JSON type error.
    if (!path || !path->is_string() ||
        !path->get_ref<const std::string&>().ends_with(kReportSuffix)) {
        throw CodedError(kInvalidReport);
    }
    const std::string reportPath = path->get<std::string>();
    // Preparing can take long, so consent and account are checked once more right before the file
    // is handed out.
    refuseWhileRevoking();
    if (accountChanges_ != changes) fail(kRevocationPending);
    json::Value args = json::Value::object();
    args["path"] = reportPath;
    const json::Value shared =
        co_await invoke("shareOrSaveReport", std::move(args), kShareReportTimeout);
    if (shared.is_object()) {
        auto it = shared.find("status");
        if (it != shared.end() && it->is_string()) {
            const auto& status = it->get_ref<const std::string&>();
            // A closed list keeps unknown words from the native side away from callers.
            if (status == "shared" || status == "saved" || status == "cancelled") {
                co_return std::string(status);
            }
        }
    }
    // A null reply, a missing status and an unknown one such as {"status": "done"} all end here,
    // so the caller gets one of three words.
    co_return std::string("cancelled");
}

}  // namespace zorv::diagnostics
