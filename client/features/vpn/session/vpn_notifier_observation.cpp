// Diagnostic observations of a verified session, which only feed the diagnostics recorder: the
// in-tunnel HTTPS observation of a tun session under its observation lease, the controller's
// "vpn.stage" record builder and the first-error record of a connection.

#include <utility>

#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_service.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::TunDiagnosticObservationLease;

// A started observation lives at least this long, so that its records are not cut short by a
// session that settles at once.
constexpr auto kTunObservationMinimumLifetime = std::chrono::seconds{5};

// The lease handed to the probes: every record carries the connection's context.
class ContextualTunObservationLease final : public TunDiagnosticObservationLease {
public:
    // The context is fixed when the lease is built, so records of a slow probe keep the connection
    // id they started under even if the controller has moved on to another connection.
    ContextualTunObservationLease(std::shared_ptr<TunDiagnosticObservationLease> inner,
                                  json::Value context)
        : inner_(std::move(inner)), context_(std::move(context)) {}

    bool isActive() const override { return inner_->isActive(); }
    void record(const json::Value& data) override {
        // The caller's data is const, so the context is merged into a copy. The context wins on
        // equal keys: a probe record with its own "connectionId" goes out with the lease's id
        // instead.
        json::Value copy = data;
        for (auto it = context_.begin(); it != context_.end(); ++it) copy[it.key()] = it.value();
        inner_->record(copy);
    }
    std::function<void()> listenRevocation(
        std::function<void(const std::string&)> onRevoked) override {
        return inner_->listenRevocation(std::move(onRevoked));
    }
    // The controller disposes the inner lease itself.
    void dispose() override {}

private:
    // A probe that still holds this wrapper keeps the inner lease alive after the controller let
    // go of it. A weak pointer to the lease can therefore still lock after a cancel, which is why
    // ownership is decided by comparing it with tunObservationLease_.
    std::shared_ptr<TunDiagnosticObservationLease> inner_;
    json::Value context_;
};

}  // namespace

// ------------------------------------------------------------------ the in-tunnel observation

void VpnNotifier::bindTunObservationSource(
    std::shared_ptr<diagnostics::TunDiagnosticObservationSource> source) {
    // The old source is unsubscribed first, so that two sources never drive the same controller. A
    // remover that throws must not stop the new binding.
    if (tunObservationSourceUnsubscribe_) {
        try {
            tunObservationSourceUnsubscribe_();
        } catch (...) {
        }
        tunObservationSourceUnsubscribe_ = nullptr;
    }
    tunObservationSource_ = std::move(source);
    // A null source just unbinds. An observation already running is not cancelled here.
    if (!tunObservationSource_) return;
    std::weak_ptr<VpnNotifier> weak = self();
    try {
        // The listener holds the controller weakly, since the source may outlive it. On each
        // notice it first drops a lease that has ended and then tries to schedule a new
        // observation.
        tunObservationSourceUnsubscribe_ = tunObservationSource_->listen([weak]() {
            auto s = weak.lock();
            if (!s || s->disposed_) return;
            if (s->tunObservationLease_) {
                bool active = false;
                bool failed = false;
                try {
                    active = s->tunObservationLease_->isActive();
                } catch (...) {
                    failed = true;
                }
                // The cancel is made outside the try, so that "lease_unavailable" stands for a
                // lease that could not be asked and "lease_revoked" for one that answered no.
                if (failed) {
                    s->cancelTunObservation("lease_unavailable");
                } else if (!active) {
                    s->cancelTunObservation("lease_revoked");
                }
            }
            s->scheduleTunObservation();
        });
    } catch (...) {
        tunObservationSourceUnsubscribe_ = nullptr;
    }
}

// Decides whether this session may be observed at this moment. It is asked again after each step
// that can run other code, because a stop, a freeze or a new session may have come in between.
bool VpnNotifier::tunObservationCurrent(std::uint64_t session) const {
    if (disposed_ || windowsFrozen() || stopRequested_ || explicitRetryRequired_) return false;
    if (!activeAccountIsAuthorized() || !nativeReadyStartup()) return false;
    // Both numbers must match: with session 7, a generation of 8 means a newer session has begun,
    // and a verified epoch of 6 means this one has not been proven yet.
    if (sessionGeneration() != session || verifiedSessionEpoch_ != session) return false;
    const VpnStatusPtr shown = published();
    return shown && shown->state == VpnState::connected;
}

void VpnNotifier::scheduleTunObservation() {
    const std::uint64_t session = sessionGeneration();
    // A session is scheduled once. tunObservationScheduledSession_ covers the time until the timer
    // fires and tunObservationSession_ the time after a lease was adopted; cancelTunObservation
    // clears the first but not the second, so a cancelled observation is not started again for the
    // same session.
    if (disposed_ || !nativeReadyStartup() || verifiedSessionEpoch_ != session ||
        tunObservationSession_ == session || tunObservationScheduledSession_ == session) {
        return;
    }
    tunObservationScheduledSession_ = session;
    const std::uint64_t generation = tunObservationGeneration_;
    std::weak_ptr<VpnNotifier> weak = self();
    // The start goes through a timer because waitForConnectivity marks the session verified before
    // it publishes connected, and tunObservationCurrent demands the published state. The captured
    // generation makes the timer harmless after a cancel.
    tunObservationScheduleTimer_ =
        clock_->singleShot(async::Duration::zero(), [weak, session, generation]() {
            if (auto s = weak.lock()) s->startTunObservation(session, generation);
        });
}

void VpnNotifier::startTunObservation(std::uint64_t session, std::uint64_t generation) {
    // The generation is compared before the mark is cleared, or a stale timer would wipe the mark
    // of a newer schedule.
    if (tunObservationGeneration_ != generation) return;
    tunObservationScheduledSession_.reset();
    if (!tunObservationCurrent(session) || !tunObservationSource_) return;
    std::shared_ptr<TunDiagnosticObservationLease> lease;
    try {
        lease = tunObservationSource_->captureLease();
        // Returning without a lease leaves tunObservationSession_ untouched, so a later notice of
        // the source can try this session again.
        if (!lease) return;
        if (!lease->isActive() || !tunObservationCurrent(session)) {
            lease->dispose();
            return;
        }
        // The session is claimed before the steps that may throw, so that a failure below does not
        // lead to repeated attempts in the same session.
        tunObservationSession_ = session;
        tunObservationLease_ = lease;
        std::weak_ptr<VpnNotifier> weak = self();
        std::weak_ptr<TunDiagnosticObservationLease> weakLease = lease;
        tunObservationRevocationRemover_ =
            lease->listenRevocation([weak, weakLease](const std::string&) {
                auto s = weak.lock();
                auto l = weakLease.lock();
                // A revocation of an earlier lease must not end the observation of a later one,
                // hence the comparison with the lease now held.
                if (s && l && s->tunObservationLease_ == l) s->cancelTunObservation("lease_revoked");
            });
        // Catches a revocation that came before or during the subscription. If the callback ran
        // inside listenRevocation, its cancel found no remover stored yet; this second cancel
        // calls it.
        if (!tunObservationOwned(session, lease)) {
            cancelTunObservation();
            return;
        }
        json::Value context = json::Value::object();
        if (auto connectionId = currentConnectionId()) context["connectionId"] = *connectionId;
        context["dnsQueryStrategy"] = currentDnsQueryStrategy();
        tunContextualLease_ =
            std::make_shared<ContextualTunObservationLease>(lease, std::move(context));

        // Under the Windows identity the probes wait for the tunnel's address; elsewhere they
        // start at once, without readiness details.
        if (isWindows_) {
            startTunReadinessGate(session, lease);
        } else {
            startTunProbes(session, lease, std::nullopt);
        }
    } catch (...) {
        cancelTunObservation("observation_unavailable");
        if (lease && lease != tunObservationLease_) {
            try {
                lease->dispose();
            } catch (...) {
            }
        }
    }
}

// Ownership takes three things: the same lease object, a lease that says it is active, and a
// session that is still current. A lease that throws when asked counts as lost.
bool VpnNotifier::tunObservationOwned(
    std::uint64_t session, const std::shared_ptr<TunDiagnosticObservationLease>& lease) const {
    if (!lease || tunObservationLease_ != lease) return false;
    try {
        if (!lease->isActive()) return false;
    } catch (...) {
        return false;
    }
    return tunObservationCurrent(session);
}

void VpnNotifier::startTunProbes(std::uint64_t session,
                                 std::shared_ptr<TunDiagnosticObservationLease> lease,
                                 std::optional<json::Value> details) {
    // Checked again because the readiness gate may call this later than startTunObservation did. A
    // cancel in between has also reset tunContextualLease_.
    if (!tunObservationOwned(session, lease) || !tunContextualLease_) return;
    try {
        const auto contextual = tunContextualLease_;
        // The readiness details are a bonus: if they cannot be recorded, the probes still start.
        if (details) {
            try {
                contextual->record(*details);
            } catch (...) {
            }
        }
        tunObservationStartedSession_ = session;
        std::weak_ptr<VpnNotifier> weak = self();
        std::weak_ptr<TunDiagnosticObservationLease> weakLease = lease;
        // The probes ask this to learn whether to go on. Weak captures keep a long probe from
        // holding the controller alive.
        std::function<bool()> isCurrent = [weak, weakLease, session]() {
            auto s = weak.lock();
            auto l = weakLease.lock();
            return s && l && s->tunObservationOwned(session, l);
        };
        tunObservationRunsPending_ = 0;
        tunObservationRetireDue_ = false;
        // cancelTunObservation raises the generation, so callbacks of an ended observation compare
        // unequal and cannot lower the run count of the next one.
        const std::uint64_t started = tunObservationGeneration_;
        // The observation retires once every run has ended and its minimum lifetime is over.
        auto runEnded = [weak, started]() {
            auto s = weak.lock();
            if (!s || s->tunObservationGeneration_ != started) return;
            --s->tunObservationRunsPending_;
            s->retireTunObservationWhenDue();
        };
        const auto observation = buildRef_.read(tunHttpsObservationProvider);
        tunHttpsObservationRun_ = observation->start(isCurrent, contextual);
        // Counted before the completion handler is attached, since a run that is already done may
        // call it at once and the count would drop below zero.
        ++tunObservationRunsPending_;
        tunHttpsObservationRun_->done().onComplete(runEnded);
        // Starting the HTTPS run can itself lead to a cancel, so the generation is tested before
        // more is started under this observation.
        if (isWindows_ && tunObservationGeneration_ == started)
            startTunDnsDiagnostic(session, contextual);
        // Without this test a cancel during the start above would be followed by arming a timer
        // for an observation that no longer exists.
        if (tunObservationGeneration_ != started) return;
        tunObservationRetireTimer_ =
            clock_->singleShot(kTunObservationMinimumLifetime, [weak, started]() {
                auto s = weak.lock();
                if (!s || s->tunObservationGeneration_ != started) return;
                s->tunObservationRetireDue_ = true;
                s->retireTunObservationWhenDue();
            });
        scheduleTunMatrix();
    } catch (...) {
        cancelTunObservation("observation_unavailable");
    }
}

void VpnNotifier::retireTunObservationWhenDue() {
    if (tunObservationRunsPending_ <= 0 && tunObservationRetireDue_ && tunObservationLease_) {
        cancelTunObservation("observation_complete");
    }
}

void VpnNotifier::cancelTunObservation(const char* reason) {
    // Raised first, so that callbacks set off by the cleanup below already see themselves as
    // outdated. The function can be called when nothing runs; each part is then skipped or reset
    // to its empty state.
    ++tunObservationGeneration_;
    tunObservationScheduledSession_.reset();
    tunObservationScheduleTimer_.reset();
    cancelTunReadinessGate();
    tunObservationStartedSession_.reset();
    tunObservationRetireTimer_.reset();
    tunObservationRunsPending_ = 0;
    tunObservationRetireDue_ = false;
    if (tunObservationRevocationRemover_) {
        // Moved out and cleared before the call, so that a remover that leads back into this
        // function does not find itself again.
        auto remover = std::move(tunObservationRevocationRemover_);
        tunObservationRevocationRemover_ = nullptr;
        try {
            remover();
        } catch (...) {
        }
    }
    if (tunHttpsObservationRun_) {
        // The run is told to stop while the lease is still undisposed; the lease is let go last,
        // after those who may write through it.
        auto run = std::move(tunHttpsObservationRun_);
        tunHttpsObservationRun_.reset();
        run->cancel(reason);
    }
    cancelTunDnsDiagnostic(reason);
    tunContextualLease_.reset();
    if (tunObservationLease_) {
        auto lease = std::move(tunObservationLease_);
        tunObservationLease_.reset();
        try {
            lease->dispose();
        } catch (...) {
        }
    }
}

void VpnNotifier::cancelDiagnosticObservers(const char* reason) {
    cancelTunObservation(reason);
    cancelProxyHttpsDiagnostic(reason);
    // The independent in-tunnel HTTPS comparison is not built: under the Windows identity the
    // tun mode makes every session native-ready-only, so it could never start.
    cancelTunMatrix(reason);
}

// ---------------------------------------------------------------------------------- records

json::Value buildVpnStageRecord(const std::string& stage, const std::string& status,
                                const VpnStageFields& fields) {
    // Unset fields are left out rather than written as null. Presence is what counts, not the
    // value: cancelled = false and remainingMs = 0 are both written.
    json::Value data{{"stage", stage}, {"status", status}, {"source", fields.source}};
    if (fields.connectionId) data["connectionId"] = *fields.connectionId;
    if (fields.cause) data["cause"] = *fields.cause;
    if (fields.errorClass) data["errorClass"] = *fields.errorClass;
    if (fields.remainingMs) data["remainingMs"] = *fields.remainingMs;
    if (fields.cancelled) data["cancelled"] = *fields.cancelled;
    if (fields.scope) data["scope"] = *fields.scope;
    if (fields.operationId) data["operationId"] = *fields.operationId;
    if (fields.durationMs) data["durationMs"] = *fields.durationMs;
    return data;
}

std::optional<std::string> VpnNotifier::currentConnectionId() const {
    // The id belongs to the intent it was made under. With an id from intent 3 and a present
    // intent of 4 the result is empty, so new records are not filed under the old connection.
    if (connectionId_ && connectionIntentEpoch_ &&
        *connectionIntentEpoch_ == connectionIntentGeneration())
        return connectionId_;
    return std::nullopt;
}

std::string VpnNotifier::currentDnsQueryStrategy() const {
    std::string strategy;
    if (preparedConfigSnapshot_) strategy = preparedConfigSnapshot_->strategyFor(connectionId_);
    // A missing snapshot and an empty strategy give the same answer, so the context of an
    // observation has this key in either case.
    return strategy.empty() ? std::string("unavailable") : strategy;
}

diagnostics::DiagnosticRecorder VpnNotifier::captureRecorder() const {
    // A recorder that cannot be had is an empty function, not an error; callers test it before
    // use.
    try {
        const VpnDiagnosticRecorderSource source = buildRef_.read(vpnDiagnosticRecorderProvider);
        if (source) return source();
    } catch (...) {
    }
    return {};
}

void VpnNotifier::recordVpnObservation(const std::string& stage, const std::string& status,
                                       VpnStageFields fields,
                                       diagnostics::DiagnosticRecorder recorder) {
    try {
        // An id or recorder given by the caller goes first. An attempt that outlives its intent
        // can so still write under its own connection; the present values only fill gaps.
        if (!fields.connectionId) fields.connectionId = currentConnectionId();
        if (!recorder) recorder = captureRecorder();
        if (recorder)
            recorder(DiagnosticEvent::vpnStage, buildVpnStageRecord(stage, status, fields));
    } catch (...) {
    }
}

void VpnNotifier::recordVpnObservation(const std::string& stage, const std::string& status,
                                       const std::string& source,
                                       std::optional<std::string> cause) {
    VpnStageFields fields;
    fields.source = source;
    fields.cause = std::move(cause);
    recordVpnObservation(stage, status, std::move(fields));
}

void VpnNotifier::recordFirstObservedError(const std::string& source, const std::string& cause,
                                           const std::string& errorClass,
                                           std::optional<std::string> diagnosticId,
                                           std::optional<std::uint64_t> expectedIntent,
                                           std::optional<std::string> operationId,
                                           diagnostics::DiagnosticRecorder recorder) {
    // A caller that names an intent reports on its behalf, so its error is dropped once a newer
    // intent has begun.
    if (expectedIntent && *expectedIntent != connectionIntentGeneration()) return;
    std::string key;
    if (diagnosticId) {
        key = *diagnosticId;
    } else if (connectionId_) {
        key = *connectionId_;
    } else {
        // With neither a diagnostic id nor a connection id the intent stands in, for example
        // "intent_5". This text serves for comparison and is not put into the record.
        key = "intent_" + std::to_string(connectionIntentGeneration());
    }
    if (disposed_ || firstObservedErrorConnectionId_ == key) return;
    // Set before recording: consecutive errors with the same key yield one record, the first, even
    // if the recorder fails.
    firstObservedErrorConnectionId_ = key;
    VpnStageFields fields;
    fields.source = source;
    fields.cause = cause;
    fields.errorClass = errorClass;
    fields.connectionId = std::move(diagnosticId);
    fields.operationId = std::move(operationId);
    recordVpnObservation("failure.first_observed", "observed", std::move(fields),
                         std::move(recorder));
}

}  // namespace zorv::vpn
