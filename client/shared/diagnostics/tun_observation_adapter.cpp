/*
 * Connects the tunnel's observation interface to the diagnostics service. A capture takes the
 * service lease first, then a recorder and an id, and joins the three in one adapter. From then on
 * the service lease decides whether a record may pass, and the adapter adds the id to what it
 * forwards.
 */
#include "client/shared/diagnostics/tun_observation_adapter.h"

namespace zorv::diagnostics {

namespace {

constexpr char kLeaseRevoked[] = "lease_revoked";

class CustomerTunDiagnosticLease final : public TunDiagnosticObservationLease {
public:
    CustomerTunDiagnosticLease(std::shared_ptr<DiagnosticObservationLease> lease,
                               DiagnosticRecorder recorder, std::string operationId)
        : lease_(std::move(lease)),
          recorder_(std::move(recorder)),
          operationId_(std::move(operationId)) {}

    bool isActive() const override { return lease_->isActive(); }

    void record(const json::Value& data) override {
        // Data that is not an object is dropped, since the id below is added by key.
        if (!isActive() || !data.is_object()) return;
        try {
            // The caller's value is const, so the id goes into a copy, where it replaces an
            // "operationId" already present.
            json::Value copy = data;
            copy["operationId"] = operationId_;
            recorder_(DiagnosticEvent::vpnStage, copy);
        } catch (...) {
        }
    }

    std::function<void()> listenRevocation(
        std::function<void(const std::string&)> onRevoked) override {
        if (!onRevoked) return [] {};
        return lease_->onRevoked([onRevoked]() { onRevoked(kLeaseRevoked); });
    }

    void dispose() override { lease_->dispose(); }

private:
    std::shared_ptr<DiagnosticObservationLease> lease_;
    DiagnosticRecorder recorder_;
    std::string operationId_;
};

}  // namespace

CustomerTunDiagnosticObservationSource::CustomerTunDiagnosticObservationSource(
    std::shared_ptr<DiagnosticService> service)
    : service_(std::move(service)) {}

std::function<void()> CustomerTunDiagnosticObservationSource::listen(
    std::function<void()> onPolicyChanged) {
    return service_->listenObservationPolicy(std::move(onPolicyChanged));
}

std::shared_ptr<TunDiagnosticObservationLease>
CustomerTunDiagnosticObservationSource::captureLease() {
    auto lease = service_->captureObservationLease();
    if (!lease) return nullptr;
    try {
        auto recorder = service_->captureRecorder();
        auto operationId = service_->drawId();
        // The lease is copied rather than moved, so that the handler below can still dispose of it
        // when this allocation throws.
        return std::make_shared<CustomerTunDiagnosticLease>(lease, std::move(recorder),
                                                            std::move(operationId));
    } catch (...) {
        lease->dispose();
        return nullptr;
    }
}

}  // namespace zorv::diagnostics
