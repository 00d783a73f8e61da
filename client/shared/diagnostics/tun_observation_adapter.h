#pragma once

#include <memory>

#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"

namespace zorv::diagnostics {

// The observation source backed by the diagnostics service: in-tunnel observations follow the
// user's diagnostics consent. Each lease wraps a service lease, a recorder bound to the
// recording in force at the grant and a fresh operation id that every record of the lease
// carries (as vpnStage records).
class CustomerTunDiagnosticObservationSource final : public TunDiagnosticObservationSource {
public:
    explicit CustomerTunDiagnosticObservationSource(std::shared_ptr<DiagnosticService> service);

    std::function<void()> listen(std::function<void()> onPolicyChanged) override;
    // Null when the service grants no lease, or when the grant fails after the service lease
    // was taken (that lease is then released at once, so failed grants do not use up the cap).
    std::shared_ptr<TunDiagnosticObservationLease> captureLease() override;

private:
    std::shared_ptr<DiagnosticService> service_;
};

}  // namespace zorv::diagnostics
