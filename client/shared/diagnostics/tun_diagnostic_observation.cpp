/*
 * Serves the time before the provider is overridden: the source drops the listener it is given and
 * hands out no lease, and one stateless instance is shared by all reads.
 */
#include "client/shared/diagnostics/tun_diagnostic_observation.h"

namespace zorv::diagnostics {

std::function<void()> InactiveTunDiagnosticObservationSource::listen(std::function<void()>) {
    // A callable that does nothing, because invoking an empty std::function would throw.
    return [] {};
}

std::shared_ptr<TunDiagnosticObservationLease>
InactiveTunDiagnosticObservationSource::captureLease() {
    return nullptr;
}

const providers::Provider<std::shared_ptr<TunDiagnosticObservationSource>>
    tunDiagnosticObservationSourceProvider{
        "tunDiagnosticObservationSource", [](providers::Ref&) {
            static const auto inactive = std::make_shared<InactiveTunDiagnosticObservationSource>();
            return std::static_pointer_cast<TunDiagnosticObservationSource>(inactive);
        }};

}  // namespace zorv::diagnostics
