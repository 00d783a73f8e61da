// The two Windows comparison runs of a verified session: the in-tunnel DNS/HTTPS comparison
// matrix of a tun session and the proxy HTTPS comparison of a proxy session. Each runs under an
// observation lease of its own, at most once per session, and writes one closing record.

#include <utility>

#include "client/features/vpn/probes/proxy_https_diagnostic_probe.h"
#include "client/features/vpn/probes/tun_diagnostic_matrix_socket_observer.h"
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/diagnostics/diagnostic_service.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticObservationLease;

constexpr const char* kMatrixStage = "diagnostic_dns_https_compare.run";
constexpr const char* kProxyCompareStage = "diagnostic_https.run";

// The lifecycle statuses of a proxy comparison run that name the controller's state.
bool isProxyRunLifecycle(const std::string& status) {
    // Only these statuses become part of the state string; others are recorded without changing
    // it.
    return status == "started" || status == "completed" || status == "cancelled";
}

}  // namespace

// ------------------------------------------------------------------ DNS/HTTPS comparison matrix

void VpnNotifier::recordTunMatrix(const std::string& status, const std::string& source,
                                  std::optional<std::string> cause,
                                  std::optional<std::string> scope) {
    // The ids and the recorder are those stored at scheduling, not the present ones. A closing
    // record written after the connection changed therefore still belongs to the same operation as
    // its "scheduled" record.
    VpnStageFields fields;
    fields.source = source;
    fields.connectionId = tunMatrixDiagnosticId_;
    fields.cause = std::move(cause);
    fields.scope = std::move(scope);
    fields.operationId = tunMatrixOperationId_;
    recordVpnObservation(kMatrixStage, status, std::move(fields), tunMatrixRecorder_);
}

// This covers the session and the operation epoch but not the lease, which the callers check
// separately. Missing epochs count as not current.
bool VpnNotifier::tunMatrixCurrent(std::uint64_t session, const VpnOperationToken& token) const {
    return isWindows_ && tunObservationCurrent(session) && operationEpochs_ &&
           operationEpochs_->isCurrent(token);
}

// It may be called repeatedly, as the checks let one run through per session. The in-tunnel probes
// must have started for the session and the session must be verified; with session 7, both markers
// have to read 7 and the scheduled marker must not.
void VpnNotifier::scheduleTunMatrix() {
    if (!isWindows_ || disposed_ || windowsFrozen() || !nativeReadyStartup()) return;
    const std::uint64_t session = sessionGeneration();
    if (tunObservationStartedSession_ != session || verifiedSessionEpoch_ != session ||
        tunMatrixScheduledSession_ == session)
        return;
    auto lease = captureObservationLease();
    if (!lease) return;
    // The session is marked only once a lease is in hand, so a call that got no lease leaves a
    // later call free to try again.
    tunMatrixScheduledSession_ = session;
    tunMatrixLease_ = lease;
    tunMatrixRecorder_ = captureRecorder();
    tunMatrixDiagnosticId_ = currentConnectionId();
    tunMatrixOperationId_ = diagnostics::DiagnosticService::newId();
    recordTunMatrix("scheduled", "app_tun_matrix", std::nullopt, "native_ready_only");
    // The snapshot is taken now and checked when the timer fires. An operation that moves the
    // epoch on in between makes the token stale and the start is refused.
    const VpnOperationToken token = epochs().snapshot();
    std::weak_ptr<VpnNotifier> weak = self();
    tunMatrixTimer_ = clock_->singleShot(async::Duration::zero(), [weak, session, token]() {
        if (auto s = weak.lock()) s->startTunMatrix(session, token);
    });
}

void VpnNotifier::startTunMatrix(std::uint64_t session, VpnOperationToken token) {
    // The timer has fired, so its handle is dropped first. A missing lease below means the
    // schedule was already cancelled, and its record written, so there is nothing left to report.
    tunMatrixTimer_.reset();
    const auto lease = tunMatrixLease_;
    if (!lease) return;
    if (!lease->isActive()) {
        cancelTunMatrix("observation_lease_revoked");
        return;
    }
    // The in-tunnel probes of this very session must have started; the run itself may outlive
    // the in-tunnel observation.
    if (!tunMatrixCurrent(session, token) || tunObservationStartedSession_ != session) {
        cancelTunMatrix("session_not_current");
        return;
    }
    try {
        const auto probe = buildRef_.read(tunDnsHttpsComparisonProbeProvider);
        std::weak_ptr<VpnNotifier> weak = self();
        std::weak_ptr<DiagnosticObservationLease> weakLease = lease;
        // Besides being active, the lease must still be the one the notifier holds. A run whose
        // lease was replaced or released therefore stops being current even if its session goes
        // on.
        std::function<bool()> isCurrent = [weak, weakLease, session, token]() {
            auto s = weak.lock();
            auto l = weakLease.lock();
            return s && l && s->tunMatrixLease_ == l && l->isActive() &&
                   s->tunMatrixCurrent(session, token);
        };
        const std::string operationId = tunMatrixOperationId_.value_or("");
        const auto connectionId = tunMatrixDiagnosticId_;
        const auto recorder = tunMatrixRecorder_;
        // Each record passes the current check before it is enriched, so late answers of an ended
        // run are dropped. Ids and recorder are copied in, so a later schedule cannot change what
        // this run writes.
        TunDiagnosticRecordSink emitRecord = [weak, isCurrent, operationId, connectionId,
                                        recorder](json::Value data) {
            auto s = weak.lock();
            if (!s || !isCurrent()) return;
            s->recordEnriched(std::move(data), operationId, connectionId, recorder);
        };
        // The observer times the native answers on the controller's clock, which outlives it.
        std::shared_ptr<async::Clock> clock(std::shared_ptr<void>(), clock_);
        // The observer has to exist before the probe starts, because its two operations are handed
        // to the probe as the callbacks for opened and closed sockets.
        tunMatrixObserver_ = std::make_shared<TunDiagnosticMatrixSocketObserver>(
            lease, isCurrent, emitRecord, TunDiagnosticMatrixSocketObserver::capture(bridge()), clock);
        TunDiagnosticSocketConnected socketConnected = tunMatrixObserver_->connectedOperation();
        TunDiagnosticSocketClosed socketClosed = tunMatrixObserver_->closedOperation();
        auto run = probe->start(isCurrent, lease, emitRecord, socketClosed, socketConnected);
        // The run is stored before the completion callback is attached. The finish method compares
        // against this member, so a completion delivered at once would otherwise be taken for a
        // foreign run and ignored.
        tunMatrixRun_ = run;
        std::weak_ptr<TunDnsHttpsComparisonRun> weakRun = run;
        run->done().onComplete([weak, weakRun]() {
            auto s = weak.lock();
            auto r = weakRun.lock();
            if (s && r) s->finishTunMatrix(r);
        });
    } catch (...) {
        // Cancelling also undoes a partial setup. If the run was not stored yet, only the lease
        // and the observer remain to be released, and the record names the scheduling source
        // rather than the comparison.
        cancelTunMatrix("setup_failed");
    }
}

void VpnNotifier::finishTunMatrix(const std::shared_ptr<TunDnsHttpsComparisonRun>& run) {
    // A run the controller cancelled has had its closing record already.
    if (tunMatrixRun_ != run) return;
    const auto termination = run->termination();
    // Each termination other than completion and total timeout is reported as cancelled. The exact
    // one is not lost, since its name goes into the record as the cause.
    std::string status = "cancelled";
    if (termination == TunDnsHttpsComparisonTermination::completed) status = "completed";
    if (termination == TunDnsHttpsComparisonTermination::totalTimeout) status = "timeout";
    recordTunMatrix(status, "app_dns_compare",
                    std::string(tunDnsHttpsComparisonTerminationName(termination)), std::nullopt);
    // The run disposed its lease at its end.
    tunMatrixRun_.reset();
    tunMatrixObserver_.reset();
    tunMatrixLease_.reset();
}

// The record depends on how far the matrix got: a stored run closes as the comparison, a lease
// alone closes as the scheduled matrix, and with neither nothing is written. That makes repeated
// calls harmless to the record count.
void VpnNotifier::cancelTunMatrix(const char* reason) {
    tunMatrixTimer_.reset();
    if (tunMatrixRun_) {
        // The member is emptied before the run is cancelled, so a completion caused by the cancel
        // no longer matches in the finish method and cannot write a second closing record. The
        // local pointer keeps the run alive for the call.
        auto run = std::move(tunMatrixRun_);
        tunMatrixRun_.reset();
        recordTunMatrix("cancelled", "app_dns_compare", std::string(reason), std::nullopt);
        run->cancel();
    } else if (tunMatrixLease_) {
        recordTunMatrix("cancelled", "app_tun_matrix", std::string(reason), "native_ready_only");
    }
    tunMatrixObserver_.reset();
    if (tunMatrixLease_) {
        // The lease is disposed here because a cancelled schedule has no run to do it. A failure
        // to dispose is swallowed so that the caller's teardown continues.
        auto lease = std::move(tunMatrixLease_);
        tunMatrixLease_.reset();
        try {
            lease->dispose();
        } catch (...) {
        }
    }
}

// ------------------------------------------------------------------ proxy HTTPS comparison

void VpnNotifier::skipProxyHttpsDiagnostic(const std::string& cause) {
    const std::uint64_t session = sessionGeneration();
    // The keys belong to one session, so a new session starts with an empty set and may tell the
    // same causes again.
    if (proxyComparisonSkipSession_ != session) {
        proxyComparisonSkipSession_ = session;
        proxyComparisonSkipKeys_.clear();
    }
    // Each cause is told once per state of the session.
    if (!proxyComparisonSkipKeys_.insert(cause + "|" + proxyHttpsDiagnosticState_).second) return;
    VpnStageFields fields;
    fields.source = "app_proxy_compare";
    fields.cause = cause;
    fields.scope = proxyHttpsDiagnosticState_;
    recordVpnObservation(kProxyCompareStage, "skipped", std::move(fields));
}

// This is checked before the start and again for each record, so all conditions must hold at that
// moment: same verified session, same operation epoch, proxy mode and a published state of
// connected. A null published status counts as not connected.
bool VpnNotifier::proxyHttpsDiagnosticCurrent(std::uint64_t session,
                                              const VpnOperationToken& token) const {
    if (!isWindows_ || disposed_ || windowsFrozen()) return false;
    if (verifiedSessionEpoch_ != session || sessionGeneration() != session) return false;
    if (!operationEpochs_ || !operationEpochs_->isCurrent(token)) return false;
    if (currentMode() != std::string(kVpnModeProxy)) return false;
    const VpnStatusPtr shown = published();
    return shown && shown->state == VpnState::connected;
}

// This is the entry to the proxy comparison and may be called many times in a session. The order
// of the checks decides which cause is recorded: an unverified session in another mode reports
// "session_unverified", not the mode.
void VpnNotifier::observeProxyHttpsDiagnostic() {
    // Nothing of it exists under another identity, not even its skip records.
    if (!isWindows_) return;
    const std::uint64_t session = sessionGeneration();
    if (verifiedSessionEpoch_ != session) {
        skipProxyHttpsDiagnostic("session_unverified");
        return;
    }
    if (disposed_) return;
    if (windowsFrozen()) {
        skipProxyHttpsDiagnostic("windows_closing");
        return;
    }
    if (currentMode() != std::string(kVpnModeProxy)) {
        skipProxyHttpsDiagnostic("mode_not_proxy");
        return;
    }
    // The marker is set at scheduling and not cleared by cancelling, so a session whose attempt
    // was cancelled does not get another one.
    if (proxyHttpsDiagnosticSession_ == session) {
        skipProxyHttpsDiagnostic("session_already_attempted");
        return;
    }
    scheduleProxyHttpsDiagnostic(session);
}

void VpnNotifier::scheduleProxyHttpsDiagnostic(std::uint64_t session) {
    // The session is marked before the lease is asked for, so a missing lease uses up the attempt.
    // This differs from the matrix, which marks its session only after it has a lease.
    proxyHttpsDiagnosticSession_ = session;
    proxyHttpsDiagnosticState_ = "reserved";
    auto lease = captureObservationLease();
    if (!lease) {
        proxyHttpsDiagnosticState_ = "observation_lease_unavailable";
        skipProxyHttpsDiagnostic("observation_lease_unavailable");
        return;
    }
    proxyHttpsDiagnosticLease_ = lease;
    proxyHttpsDiagnosticRecorder_ = captureRecorder();
    // Id and recorder are fixed here and used for all records of this run, including a cancel that
    // arrives after the connection has changed.
    proxyHttpsDiagnosticId_ = currentConnectionId();
    proxyHttpsOperationId_ = diagnostics::DiagnosticService::newId();
    VpnStageFields fields;
    fields.source = "app_proxy_compare";
    fields.connectionId = proxyHttpsDiagnosticId_;
    fields.operationId = proxyHttpsOperationId_;
    json::Value data = buildVpnStageRecord(kProxyCompareStage, "scheduled", fields);
    data["mode"] = std::string(kVpnModeProxy);
    data["dnsQueryStrategy"] = currentDnsQueryStrategy();
    // A recorder that throws must not stop the schedule, so the state and the timer below are set
    // whether or not the record was written.
    try {
        if (proxyHttpsDiagnosticRecorder_)
            proxyHttpsDiagnosticRecorder_(DiagnosticEvent::vpnStage, data);
    } catch (...) {
    }
    proxyHttpsDiagnosticState_ = "scheduled";
    const VpnOperationToken token = epochs().snapshot();
    std::weak_ptr<VpnNotifier> weak = self();
    // The stored timer doubles as the sign that the run has not started yet, which the cancel
    // method relies on.
    proxyHttpsDiagnosticTimer_ =
        clock_->singleShot(async::Duration::zero(), [weak, session, token]() {
            if (auto s = weak.lock()) s->startProxyHttpsDiagnostic(session, token);
        });
}

void VpnNotifier::startProxyHttpsDiagnostic(std::uint64_t session, VpnOperationToken token) {
    // Clearing the timer first tells the cancel method that the waiting phase is over. In the two
    // refusals below the skip record gives the cause, and the cancel then only releases the lease
    // without a "cancelled_before_start" record.
    proxyHttpsDiagnosticTimer_.reset();
    const auto lease = proxyHttpsDiagnosticLease_;
    if (!lease) return;
    if (!lease->isActive()) {
        // The skip comes before the cancel and carries the state at that time as its scope, here
        // "scheduled".
        skipProxyHttpsDiagnostic("observation_lease_revoked");
        cancelProxyHttpsDiagnostic("observation_lease_revoked");
        return;
    }
    if (!proxyHttpsDiagnosticCurrent(session, token)) {
        skipProxyHttpsDiagnostic("session_not_current");
        cancelProxyHttpsDiagnostic("session_not_current");
        return;
    }
    try {
        const auto probe = buildRef_.read(proxyHttpsDiagnosticProbeProvider);
        std::weak_ptr<VpnNotifier> weak = self();
        std::weak_ptr<DiagnosticObservationLease> weakLease = lease;
        // Two checks of different strictness are built: this one asks only about the session,
        // while the next one also demands that the run's own lease is still held and active.
        std::function<bool()> sessionCurrent = [weak, session, token]() {
            auto s = weak.lock();
            return s && s->proxyHttpsDiagnosticCurrent(session, token);
        };
        std::function<bool()> isCurrent = [weak, weakLease, sessionCurrent]() {
            auto s = weak.lock();
            auto l = weakLease.lock();
            return s && l && s->proxyHttpsDiagnosticLease_ == l && l->isActive() &&
                   sessionCurrent();
        };
        const std::string operationId = proxyHttpsOperationId_.value_or("");
        const auto connectionId = proxyHttpsDiagnosticId_;
        const auto recorder = proxyHttpsDiagnosticRecorder_;
        auto emitTarget = [weak, isCurrent, operationId, connectionId, recorder](json::Value data) {
            auto s = weak.lock();
            if (!s || !isCurrent()) return;
            s->recordEnriched(std::move(data), operationId, connectionId, recorder);
        };
        // Lifecycle records are held to the session check alone, so a closing status can still be
        // written after the lease has ended. Target records need the stricter check above.
        auto lifecycleEmit = [weak, sessionCurrent, operationId, connectionId,
                              recorder](json::Value data) {
            auto s = weak.lock();
            if (!s || !sessionCurrent()) return;
            // Data that is not an object yields the end iterator, so the status is read only when
            // it exists and is a string.
            const auto status = data.is_object() ? data.find("status") : data.end();
            // The state follows the run: "started" turns it into "comparison_started". Later skip
            // records carry it as their scope and as part of their key.
            if (status != data.end() && status->is_string() &&
                isProxyRunLifecycle(status->get<std::string>()))
                s->proxyHttpsDiagnosticState_ = "comparison_" + status->get<std::string>();
            s->recordEnriched(std::move(data), operationId, connectionId, recorder);
        };
        auto run = probe->start(isCurrent, lease, emitTarget, lifecycleEmit);
        // Storing the run before attaching the callback lets the finish method recognise it, even
        // when it completes at once.
        proxyHttpsDiagnosticRun_ = run;
        std::weak_ptr<ProxyHttpsDiagnosticRun> weakRun = run;
        run->done().onComplete([weak, weakRun]() {
            auto s = weak.lock();
            auto r = weakRun.lock();
            if (s && r) s->finishProxyHttpsDiagnostic(r);
        });
    } catch (...) {
        cancelProxyHttpsDiagnostic("setup_failed");
    }
}

void VpnNotifier::finishProxyHttpsDiagnostic(const std::shared_ptr<ProxyHttpsDiagnosticRun>& run) {
    // A cancelled run has already been taken out of the member, so its late completion ends here
    // and cannot clear the lease of another run.
    if (proxyHttpsDiagnosticRun_ != run) return;
    // The run wrote its own closing record and disposed its lease.
    proxyHttpsDiagnosticRun_.reset();
    proxyHttpsDiagnosticLease_.reset();
}

// The three parts handle waiting, running and the lease in turn, and each empties its member. A
// repeated call therefore finds nothing to do, and a call without a schedule writes nothing.
void VpnNotifier::cancelProxyHttpsDiagnostic(const char* reason) {
    if (proxyHttpsDiagnosticTimer_) {
        proxyHttpsDiagnosticTimer_.reset();
        // The state is set before the record is written, so skips that follow in this session name
        // the cancelled schedule in their scope.
        proxyHttpsDiagnosticState_ = "cancelled_before_start";
        VpnStageFields fields;
        fields.source = "app_proxy_compare";
        fields.connectionId = proxyHttpsDiagnosticId_;
        fields.cause = std::string(reason);
        fields.operationId = proxyHttpsOperationId_;
        recordVpnObservation(kProxyCompareStage, "cancelled", std::move(fields),
                             proxyHttpsDiagnosticRecorder_);
    }
    if (proxyHttpsDiagnosticRun_) {
        // The run is moved out before it is cancelled, so its completion does not match in the
        // finish method. The cancel also comes before the lease is disposed below, which lets the
        // run end while its lease is still held.
        auto run = std::move(proxyHttpsDiagnosticRun_);
        proxyHttpsDiagnosticRun_.reset();
        run->cancel(reason);
    }
    if (proxyHttpsDiagnosticLease_) {
        auto lease = std::move(proxyHttpsDiagnosticLease_);
        proxyHttpsDiagnosticLease_.reset();
        try {
            lease->dispose();
        } catch (...) {
        }
    }
}

}  // namespace zorv::vpn
