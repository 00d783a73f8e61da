#pragma once

#include <cstdint>
#include <string>

#include <qcoro/qcorotask.h>

namespace zorv::vpn {

// What the native side says about one diagnostic probe socket (Windows identity).
struct WindowsDiagnosticProbeResult {
    std::string status;
    std::string path;
    std::string cause;
    std::string addressFamily;
};

// Windows identity: lets diagnostic probes of one attempt generation register their sockets
// with the native side and ask which route they took. The bridge never grants one under the
// macOS identity. No call fails: a refusal is a result with status "unavailable" or
// "suppressed".
class WindowsDiagnosticProbeLease {
public:
    virtual ~WindowsDiagnosticProbeLease() = default;

    virtual bool isCurrent() const = 0;
    virtual QCoro::Task<WindowsDiagnosticProbeResult> registerProbeSocket(
        std::string localAddress, std::int64_t localPort, std::string probeId,
        std::string remoteAddress, std::int64_t remotePort, std::string target) = 0;
    virtual QCoro::Task<WindowsDiagnosticProbeResult> getDiagnosticRoute(std::string numericAddress,
                                                                         std::string probeId,
                                                                         std::string target) = 0;
    virtual QCoro::Task<WindowsDiagnosticProbeResult> releaseProbeSocket(std::string probeId) = 0;
};

}  // namespace zorv::vpn
