// The diagnostic observations that run only under the Windows identity: the tunnel address
// readiness gate in front of the in-tunnel probes, the in-tunnel DNS probe, the DNS/HTTPS
// comparison matrix and the proxy HTTPS comparison; and the account and mode listeners that end
// them. Under every other identity nothing here starts.

#include <utility>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/vpn/probes/tun_diagnostic_readiness_gate.h"
#include "client/features/vpn/probes/tun_dns_diagnostic_probe.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

namespace {

using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticObservationLease;
using diagnostics::TunDiagnosticObservationLease;

// Switches an address observation off without waiting; its result does not matter.
void switchOff(const std::shared_ptr<WindowsTunAddressObservationControl>& control) {
    if (!control) return;
    try {
        // The task is started and nobody awaits it. The catch covers a throw while the call is
        // being made, so a teardown that goes through here carries on.
        async::spawn("VpnNotifier", control->setEnabled(false));
    } catch (...) {
    }
}

}  // namespace

// The provider yields a callable rather than a lease, so each call captures a lease for that
// moment instead of sharing one made when the provider was built.
const providers::Provider<VpnObservationLeaseSource> vpnObservationLeaseProvider{
    "vpnObservationLease", [](providers::Ref&) -> VpnObservationLeaseSource {
        return []() { return diagnostics::DiagnosticService::instance().captureObservationLease(); };
    }};

// A null result means no lease: the source was empty, it returned none, or reading or calling it
// threw. The comparison schedulers take null as the sign not to run.
std::shared_ptr<DiagnosticObservationLease> VpnNotifier::captureObservationLease() const {
    try {
        const VpnObservationLeaseSource source = buildRef_.read(vpnObservationLeaseProvider);
        if (source) return source();
    } catch (...) {
    }
    return nullptr;
}

// The record is taken by value, so the added keys never reach the caller's copy. Keys of the same
// name already in the record are overwritten, and a missing connection id leaves that key as it
// came. Exceptions end here, so a failing recorder does not disturb the probe that emitted the
// record.
void VpnNotifier::recordEnriched(json::Value data, const std::string& operationId,
                                 const std::optional<std::string>& connectionId,
                                 const diagnostics::DiagnosticRecorder& recorder) const {
    try {
        if (!data.is_object() || !recorder) return;
        data["operationId"] = operationId;
        data["dnsQueryStrategy"] = currentDnsQueryStrategy();
        if (connectionId) data["connectionId"] = *connectionId;
        recorder(DiagnosticEvent::vpnStage, data);
    } catch (...) {
    }
}

// ------------------------------------------------------------- readiness gate and DNS probe

void VpnNotifier::startTunReadinessGate(std::uint64_t session,
                                        std::shared_ptr<TunDiagnosticObservationLease> lease) {
    // The notifier keeps the gate and the gate keeps these callbacks, so strong pointers in them
    // would form a cycle. They hold weak pointers and lock them on each call.
    std::weak_ptr<VpnNotifier> weak = self();
    std::weak_ptr<TunDiagnosticObservationLease> weakLease = lease;
    // This copy of the generation ties the callbacks to this attempt. If it was 4 here and the
    // member is 5 later, the ownership check fails even while notifier and lease are still alive.
    const std::uint64_t generation = tunObservationGeneration_;
    auto owned = [weak, weakLease, session, generation]() {
        auto s = weak.lock();
        auto l = weakLease.lock();
        return s && l && s->tunObservationGeneration_ == generation &&
               s->tunObservationOwned(session, l);
    };
    // The gate's clock is the controller's; the controller outlives every gate it keeps.
    std::shared_ptr<async::Clock> clock(std::shared_ptr<void>(), clock_);
    tunReadinessGate_ = std::make_shared<TunDiagnosticReadinessGate>(
        owned,
        [weak, weakLease, session](const json::Value& details) {
            auto s = weak.lock();
            auto l = weakLease.lock();
            if (!s || !l) return;
            // The gate stays alive until its start has returned.
            const auto gate = s->tunReadinessGate_;
            s->startTunProbes(session, l, details);
        },
        clock);

    // The local copy keeps the gate alive through the rest of this method, whatever happens to the
    // member in the meantime.
    const auto gate = tunReadinessGate_;
    try {
        windowsTunAddressControl_ = bridge().captureTunAddressObservationControl();
    } catch (...) {
        windowsTunAddressControl_.reset();
    }
    // Without a current control there is nothing to subscribe to, so the gate is told at once that
    // no address readiness will come.
    if (!windowsTunAddressControl_ || !windowsTunAddressControl_->isCurrent()) {
        gate->unavailable();
        return;
    }
    // Subscribing comes before switching the observation on, so the first observation already
    // finds its listener.
    tunAddressSubscription_ = windowsTunAddressControl_->subscribeObservations(
        [weak, owned, generation](const json::Value& observation) {
            auto s = weak.lock();
            if (!s || !owned()) return;
            // This copy holds the gate while it handles the observation, because the probes it
            // starts may lead to the member being cleared.
            const auto keep = s->tunReadinessGate_;
            if (s->tunContextualLease_) {
                try {
                    s->tunContextualLease_->record(observation);
                } catch (...) {
                }
            }
            // The generation is compared again because recording the observation ran other code
            // after the ownership check. An observation of an ended attempt must not reach the
            // gate.
            if (keep && s->tunObservationGeneration_ == generation) keep->observe(observation);
        });
    const auto control = windowsTunAddressControl_;
    // The coroutine takes its state as parameters, which are copied into its frame. Captures would
    // live in the lambda object, which is gone once this method returns, while the coroutine may
    // still be suspended.
    auto switchOn = [](std::weak_ptr<VpnNotifier> weak,
                       std::shared_ptr<WindowsTunAddressObservationControl> control,
                       std::weak_ptr<TunDiagnosticReadinessGate> weakGate) -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto enabling = control->setEnabled(true);
            co_await std::move(enabling);
        } catch (...) {
            failed = true;
        }
        auto s = weak.lock();
        auto g = weakGate.lock();
        // A switch-on that failed, or an attempt that ended meanwhile, leaves the gate to its
        // deadline with the address readiness unavailable.
        if (s && g && s->tunReadinessGate_ == g && (failed || !control->isObserving()))
            g->unavailable();
    };
    async::spawn("VpnNotifier", switchOn(weak, control, gate));
}

// It can be called at any stage of the gate, also when nothing was started. Gate and control are
// each moved out of their member before they are told to stop, so a call that comes back in finds
// the members empty and does nothing twice.
void VpnNotifier::cancelTunReadinessGate() {
    if (tunReadinessGate_) {
        auto gate = std::move(tunReadinessGate_);
        tunReadinessGate_.reset();
        gate->cancel();
    }
    tunAddressSubscription_.cancel();
    if (windowsTunAddressControl_) {
        auto control = std::move(windowsTunAddressControl_);
        windowsTunAddressControl_.reset();
        switchOff(control);
    }
}

void VpnNotifier::startTunDnsDiagnostic(
    std::uint64_t session, const std::shared_ptr<TunDiagnosticObservationLease>& contextual) {
    const auto probe = buildRef_.read(tunDnsDiagnosticProbeProvider);
    if (!probe) return;
    std::weak_ptr<VpnNotifier> weak = self();
    // Two leases play a part: the one held by the notifier decides whether the run is still
    // current, while the contextual one is handed to the probe.
    const auto lease = tunObservationLease_;
    std::weak_ptr<TunDiagnosticObservationLease> weakLease = lease;
    std::function<bool()> isCurrent = [weak, weakLease, session]() {
        auto s = weak.lock();
        auto l = weakLease.lock();
        return s && l && s->tunObservationOwned(session, l);
    };
    const std::uint64_t started = tunObservationGeneration_;
    tunDnsDiagnosticRun_ = probe->start(isCurrent, contextual);
    // The count goes up before the completion callback is attached, so even a run that is already
    // done lowers it only after it was raised.
    ++tunObservationRunsPending_;
    tunDnsDiagnosticRun_->done().onComplete([weak, started]() {
        auto s = weak.lock();
        // A run from an earlier generation must not lower the count of the present one. Started at
        // 4 and finishing at 5, it returns here and leaves the count alone.
        if (!s || s->tunObservationGeneration_ != started) return;
        --s->tunObservationRunsPending_;
        s->retireTunObservationWhenDue();
    });
}

// The run is taken out of the member first, so a second call returns at once. The pending count is
// not touched here; the completion callback lowers it.
void VpnNotifier::cancelTunDnsDiagnostic(const char* reason) {
    if (!tunDnsDiagnosticRun_) return;
    auto run = std::move(tunDnsDiagnosticRun_);
    tunDnsDiagnosticRun_.reset();
    run->cancel(reason);
}

// ------------------------------------------------------------------ account and mode listeners

void VpnNotifier::onWindowsAccountChanged(
    const std::optional<QString>& previousId,
    const providers::AsyncValue<std::optional<auth::UserModel>>& next) {
    // A loading value says nothing final about the account, so the runs go on until a value or an
    // error arrives.
    if (!isWindows_ || disposed_ || next.isLoading()) return;
    bool changed = false;
    // There are two levels of absence: a null pointer means no value at all, while a pointer to an
    // empty optional is a known state without an account.
    const auto* account = next.valueOrNull();
    if (!account) {
        // An account error without a value.
        changed = next.hasError();
    } else {
        const std::optional<QString> id =
            *account ? std::optional<QString>((*account)->sid()) : std::nullopt;
        // The comparison comes before the assignment below, so it holds even if previousId refers
        // to that member. From "A" to "A" nothing changes unless the account is blocked; from "A"
        // to no account counts as a change.
        changed = id != previousId || (*account && accountBlocked(**account));
        windowsAccountId_ = id;
    }
    if (!changed) return;
    cancelDiagnosticObservers("account_changed");
    cancelTunRepair("account_changed");
}

// An empty mode differs from both names, so it ends the proxy run as well as all the tun work. A
// change to tun ends only the proxy comparison, and a change to proxy ends only the tun side.
void VpnNotifier::onWindowsModeChanged(const std::optional<std::string>& mode) {
    if (!isWindows_ || disposed_) return;
    if (mode != std::string(kVpnModeProxy)) cancelProxyHttpsDiagnostic("mode_changed");
    if (mode != std::string(kVpnModeTun)) {
        cancelTunRepair("mode_changed");
        cancelTunObservation("session_changed");
        cancelTunMatrix("mode_changed");
    }
}

}  // namespace zorv::vpn
