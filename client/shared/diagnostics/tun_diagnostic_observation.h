#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/json/json_error.h"
#include "platform/providers/provider.h"

namespace zorv::diagnostics {

// Permission for one in-tunnel observation, granted by a TunDiagnosticObservationSource. The
// observation writes its results only through the lease. No call throws.
class TunDiagnosticObservationLease {
public:
    virtual ~TunDiagnosticObservationLease() = default;

    // Whether observing and recording are still permitted.
    virtual bool isActive() const = 0;
    // Records one observation (a map); does nothing when no longer permitted.
    virtual void record(const json::Value& data) = 0;
    // Registers a callback that receives the reason ("lease_revoked") once when the lease ends;
    // on an ended lease it runs at once. Returns a remover.
    virtual std::function<void()> listenRevocation(
        std::function<void(const std::string&)> onRevoked) = 0;
    // Ends the lease; later calls do nothing.
    virtual void dispose() = 0;
};

// Where the session controller asks for permission to observe inside the tunnel. No call
// throws.
class TunDiagnosticObservationSource {
public:
    virtual ~TunDiagnosticObservationSource() = default;

    // Runs `onPolicyChanged` whenever the permission may have changed; returns a remover that
    // may be called any number of times.
    virtual std::function<void()> listen(std::function<void()> onPolicyChanged) = 0;
    // A lease that is active now, or null when observing is not permitted.
    virtual std::shared_ptr<TunDiagnosticObservationLease> captureLease() = 0;
};

// The default source: never grants anything.
class InactiveTunDiagnosticObservationSource final : public TunDiagnosticObservationSource {
public:
    std::function<void()> listen(std::function<void()> onPolicyChanged) override;
    std::shared_ptr<TunDiagnosticObservationLease> captureLease() override;
};

// The source the session controller reads. Its default never grants; start-up overrides it
// with the one backed by the diagnostics service (CustomerTunDiagnosticObservationSource).
extern const providers::Provider<std::shared_ptr<TunDiagnosticObservationSource>>
    tunDiagnosticObservationSourceProvider;

}  // namespace zorv::diagnostics
