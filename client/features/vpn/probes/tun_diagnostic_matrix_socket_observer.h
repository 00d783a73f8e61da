#pragma once

// Tells, for each socket the in-tunnel comparison probe opens towards an endpoint, which way
// that socket really goes: it asks the native side for the route the system picks for the
// socket's remote address and registers the socket's address tuple so that the native side can
// match it with the connection the VPN core carries. Each answer becomes a record. Without a
// probe lease (any identity but Windows) each socket records that probe binding is unsupported.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/windows_diagnostic_probe_lease.h"
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "platform/async/clock.h"

namespace zorv::vpn {

class VpnBridge;

class TunDiagnosticMatrixSocketObserver
    : public std::enable_shared_from_this<TunDiagnosticMatrixSocketObserver> {
public:
    static constexpr async::Duration kAnswerLimit = std::chrono::milliseconds{250};

    // `probeLease` may be null; the clock times the native answers (system clock when null).
    TunDiagnosticMatrixSocketObserver(
        std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
        std::function<bool()> isCurrent, TunDiagnosticRecordSink sink,
        std::shared_ptr<WindowsDiagnosticProbeLease> probeLease,
        std::shared_ptr<async::Clock> clock = nullptr);

    // The bridge's probe lease, or null when asking for it fails.
    static std::shared_ptr<WindowsDiagnosticProbeLease> capture(VpnBridge& bridge) noexcept;

    // Asks both questions for the socket and records the answers; never fails.
    QCoro::Task<void> socketConnected(TunDiagnosticMatrixSocketObservation observation);
    // Releases the socket's registration; never fails.
    QCoro::Task<void> socketClosed(std::string probeId);

    // The two operations as a comparison run takes them (they keep the observer alive).
    TunDiagnosticSocketConnected connectedOperation();
    TunDiagnosticSocketClosed closedOperation();

    bool active() const;

private:
    QCoro::Task<void> routeSnapshot(TunDiagnosticMatrixSocketObservation observation);
    QCoro::Task<void> tupleRegistration(TunDiagnosticMatrixSocketObservation observation);
    void record(const std::string& probeId, TunDiagnosticMatrixTarget target, bool route,
                const WindowsDiagnosticProbeResult& answer);

    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease_;
    std::function<bool()> isCurrent_;
    TunDiagnosticRecordSink sink_;
    std::shared_ptr<WindowsDiagnosticProbeLease> probeLease_;
    std::shared_ptr<async::Clock> clock_;
};

// The answer recorded when the native side gives none.
WindowsDiagnosticProbeResult unavailableWindowsDiagnosticProbeResult();

}  // namespace zorv::vpn
