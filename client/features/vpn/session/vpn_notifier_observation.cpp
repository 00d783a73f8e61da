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
    ContextualTunObservationLease(std::shared_ptr<TunDiagnosticObservationLease> inner,
                                  json::Value context)
        : inner_(std::move(inner)), context_(std::move(context)) {}

    bool isActive() const override { return inner_->isActive(); }
    void record(const json::Value& data) override {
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
    std::shared_ptr<TunDiagnosticObservationLease> inner_;
    json::Value context_;
};

}  // namespace

// ------------------------------------------------------------------ the in-tunnel observation

void VpnNotifier::bindTunObservationSource(
    std::shared_ptr<diagnostics::TunDiagnosticObservationSource> source) {
    if (tunObservationSourceUnsubscribe_) {
        try {
            tunObservationSourceUnsubscribe_();
        } catch (...) {
        }
        tunObservationSourceUnsubscribe_ = nullptr;
    }
    tunObservationSource_ = std::move(source);
    if (!tunObservationSource_) return;
    std::weak_ptr<VpnNotifier> weak = self();
    try {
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

bool VpnNotifier::tunObservationCurrent(std::uint64_t session) const {
    if (disposed_ || windowsFrozen() || stopRequested_ || explicitRetryRequired_) return false;
    if (!activeAccountIsAuthorized() || !nativeReadyStartup()) return false;
    if (sessionGeneration() != session || verifiedSessionEpoch_ != session) return false;
    const VpnStatusPtr shown = published();
    return shown && shown->state == VpnState::connected;
}

void VpnNotifier::scheduleTunObservation() {
    const std::uint64_t session = sessionGeneration();
    if (disposed_ || !nativeReadyStartup() || verifiedSessionEpoch_ != session ||
        tunObservationSession_ == session || tunObservationScheduledSession_ == session) {
        return;
    }
    tunObservationScheduledSession_ = session;
    const std::uint64_t generation = tunObservationGeneration_;
    std::weak_ptr<VpnNotifier> weak = self();
    tunObservationScheduleTimer_ =
        clock_->singleShot(async::Duration::zero(), [weak, session, generation]() {
            if (auto s = weak.lock()) s->startTunObservation(session, generation);
        });
}

void VpnNotifier::startTunObservation(std::uint64_t session, std::uint64_t generation) {
    if (tunObservationGeneration_ != generation) return;
    tunObservationScheduledSession_.reset();
    if (!tunObservationCurrent(session) || !tunObservationSource_) return;
    std::shared_ptr<TunDiagnosticObservationLease> lease;
    try {
        lease = tunObservationSource_->captureLease();
        if (!lease) return;
        if (!lease->isActive() || !tunObservationCurrent(session)) {
            lease->dispose();
            return;
        }
        tunObservationSession_ = session;
        tunObservationLease_ = lease;
        std::weak_ptr<VpnNotifier> weak = self();
        std::weak_ptr<TunDiagnosticObservationLease> weakLease = lease;
        tunObservationRevocationRemover_ =
            lease->listenRevocation([weak, weakLease](const std::string&) {
                auto s = weak.lock();
                auto l = weakLease.lock();
                if (s && l && s->tunObservationLease_ == l) s->cancelTunObservation("lease_revoked");
            });
        if (tunObservationLease_ != lease || !lease->isActive() ||
            !tunObservationCurrent(session)) {
            cancelTunObservation();
            return;
        }
        json::Value context = json::Value::object();
        if (connectionId_ && connectionIntentEpoch_ &&
            *connectionIntentEpoch_ == connectionIntentGeneration()) {
            context["connectionId"] = *connectionId_;
        }
        std::string strategy = "unavailable";
        if (preparedConfigSnapshot_) strategy = preparedConfigSnapshot_->strategyFor(connectionId_);
        if (strategy.empty()) strategy = "unavailable";
        context["dnsQueryStrategy"] = strategy;
        auto contextual = std::make_shared<ContextualTunObservationLease>(lease, std::move(context));

        // The probes start at once on this identity.
        tunObservationStartedSession_ = session;
        const auto observation = buildRef_.read(tunHttpsObservationProvider);
        std::function<bool()> isCurrent = [weak, weakLease, session]() {
            auto s = weak.lock();
            auto l = weakLease.lock();
            return s && l && s->tunObservationLease_ == l && l->isActive() &&
                   s->tunObservationCurrent(session);
        };
        tunObservationRunsDone_ = false;
        tunObservationRetireDue_ = false;
        tunHttpsObservationRun_ = observation->start(isCurrent, contextual);
        const std::uint64_t started = tunObservationGeneration_;
        tunHttpsObservationRun_->done().onComplete([weak, started]() {
            auto s = weak.lock();
            if (!s || s->tunObservationGeneration_ != started) return;
            s->tunObservationRunsDone_ = true;
            s->retireTunObservationWhenDue();
        });
        tunObservationRetireTimer_ =
            clock_->singleShot(kTunObservationMinimumLifetime, [weak, started]() {
                auto s = weak.lock();
                if (!s || s->tunObservationGeneration_ != started) return;
                s->tunObservationRetireDue_ = true;
                s->retireTunObservationWhenDue();
            });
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

void VpnNotifier::retireTunObservationWhenDue() {
    if (tunObservationRunsDone_ && tunObservationRetireDue_ && tunObservationLease_) {
        cancelTunObservation("observation_complete");
    }
}

void VpnNotifier::cancelTunObservation(const char* reason) {
    ++tunObservationGeneration_;
    tunObservationScheduledSession_.reset();
    tunObservationScheduleTimer_.reset();
    tunObservationStartedSession_.reset();
    tunObservationRetireTimer_.reset();
    tunObservationRunsDone_ = false;
    tunObservationRetireDue_ = false;
    if (tunObservationRevocationRemover_) {
        auto remover = std::move(tunObservationRevocationRemover_);
        tunObservationRevocationRemover_ = nullptr;
        try {
            remover();
        } catch (...) {
        }
    }
    if (tunHttpsObservationRun_) {
        auto run = std::move(tunHttpsObservationRun_);
        tunHttpsObservationRun_.reset();
        run->cancel(reason);
    }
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
    // The proxy comparison, the independent in-tunnel comparison and the DNS/HTTPS matrix run
    // under another identity only.
}

// ---------------------------------------------------------------------------------- records

json::Value buildVpnStageRecord(const std::string& stage, const std::string& status,
                                const VpnStageFields& fields) {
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

diagnostics::DiagnosticRecorder VpnNotifier::captureRecorder() const {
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
        if (!fields.connectionId && connectionId_ && connectionIntentEpoch_ &&
            *connectionIntentEpoch_ == connectionIntentGeneration()) {
            fields.connectionId = connectionId_;
        }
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
    if (expectedIntent && *expectedIntent != connectionIntentGeneration()) return;
    std::string key;
    if (diagnosticId) {
        key = *diagnosticId;
    } else if (connectionId_) {
        key = *connectionId_;
    } else {
        key = "intent_" + std::to_string(connectionIntentGeneration());
    }
    if (disposed_ || firstObservedErrorConnectionId_ == key) return;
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
