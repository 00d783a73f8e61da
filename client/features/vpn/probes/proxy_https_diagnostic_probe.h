#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/diagnostic_https_transport.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/json/json_error.h"
#include "platform/net/ip_address.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

class ProxyHttpsDiagnosticRun;

// The VPN core's local HTTP proxy listener in proxy mode.
inline constexpr std::uint16_t kProxyHttpsDiagnosticListenerPort = 2081;

// What a run works with. Null members take the production ones.
struct ProxyHttpsDiagnosticDependencies {
    std::shared_ptr<async::Clock> clock;
    // Where the HTTP proxy listener is: 127.0.0.1 and kProxyHttpsDiagnosticListenerPort.
    net::SocketAddress listener{net::IpAddress::v4(127, 0, 0, 1),
                                kProxyHttpsDiagnosticListenerPort};
    // TLS settings of the exchanges (tests add their own certificate authority).
    DiagnosticHttpsTransportOptions transport;
    // The run identifier (DiagnosticService::newId).
    std::function<std::string()> newId;
};

// Compares, while the user records diagnostics, how far HTTPS exchanges through the core's
// local HTTP proxy listener get in proxy mode: each target is reached by its own connection to
// the listener, its own CONNECT, its own TLS session and one bounded GET, two at a time within
// one total budget. Every step becomes a target record (through `emit`); the run writes a start
// record and exactly one closing record (through `lifecycleEmit`). It returns no verdict.
// Records hold fixed words, identifiers, status codes, counts and durations only.
class ProxyHttpsDiagnosticProbe {
public:
    using Emit = std::function<void(const json::Value&)>;

    static constexpr async::Duration kPerTargetTimeout = std::chrono::seconds(4);
    static constexpr async::Duration kTotalBudget = std::chrono::seconds(8);
    static constexpr int kWorkers = 2;

    // The three targets, in this order: the HTTP-204 connectivity check ("primary"), the
    // numeric trace endpoint ("fallback"), the captive-portal check ("mozilla").
    static const std::vector<std::string>& defaultTargets();

    explicit ProxyHttpsDiagnosticProbe(std::vector<std::string> targets = defaultTargets(),
                                       async::Duration perTargetTimeout = kPerTargetTimeout,
                                       async::Duration totalBudget = kTotalBudget,
                                       ProxyHttpsDiagnosticDependencies dependencies = {});

    const std::vector<std::string>& targets() const { return targets_; }
    async::Duration perTargetTimeout() const { return perTargetTimeout_; }
    async::Duration totalBudget() const { return totalBudget_; }
    const net::SocketAddress& listener() const { return dependencies_.listener; }

    // Starts one run, already working when this returns. `isCurrent` is the owner's test that
    // the observed session is still current; the run disposes `lease` when it ends.
    std::shared_ptr<ProxyHttpsDiagnosticRun> start(
        std::function<bool()> isCurrent,
        std::shared_ptr<diagnostics::DiagnosticObservationLease> lease, Emit emitTarget,
        Emit emitLifecycle) const;

private:
    std::vector<std::string> targets_;
    async::Duration perTargetTimeout_;
    async::Duration totalBudget_;
    ProxyHttpsDiagnosticDependencies dependencies_;
};

// One run; see ProxyHttpsDiagnosticProbe. Ends when both workers are through, on cancel() or
// when its lease is revoked; no target record is written after that.
class ProxyHttpsDiagnosticRun : public std::enable_shared_from_this<ProxyHttpsDiagnosticRun> {
    struct Grant {};

public:
    ProxyHttpsDiagnosticRun(Grant, const ProxyHttpsDiagnosticProbe& probe,
                            ProxyHttpsDiagnosticDependencies dependencies,
                            std::function<bool()> isCurrent,
                            std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
                            ProxyHttpsDiagnosticProbe::Emit emitTarget,
                            ProxyHttpsDiagnosticProbe::Emit emitLifecycle);
    ~ProxyHttpsDiagnosticRun();
    ProxyHttpsDiagnosticRun(const ProxyHttpsDiagnosticRun&) = delete;
    ProxyHttpsDiagnosticRun& operator=(const ProxyHttpsDiagnosticRun&) = delete;

    // Completes, never with an error, once every request is closed and the lease disposed.
    async::Future<void> done() const { return done_.future(); }

    // Ends the run; writes the closing record "cancelled" with the reason ("owner_cancelled"
    // for a reason outside the known set) unless a closing record was written before.
    // Idempotent.
    void cancel(const std::string& reason = "owner_cancelled");

    const std::string& runId() const { return runId_; }

private:
    friend class ProxyHttpsDiagnosticProbe;
    class Request;
    struct TargetFields;

    static QCoro::Task<void> runSequence(std::shared_ptr<ProxyHttpsDiagnosticRun> self);
    static QCoro::Task<void> worker(std::shared_ptr<ProxyHttpsDiagnosticRun> self);
    static QCoro::Task<DiagnosticHttpsTransportResponse> rawExchange(
        std::shared_ptr<ProxyHttpsDiagnosticRun> self, std::shared_ptr<Request> request,
        async::Duration connectLimit);

    bool isActive() const;
    void recordTarget(std::size_t position, const TargetFields& fields);
    void lifecycle(const std::string& status, const std::string& cause);
    std::int64_t elapsedMs() const;

    std::vector<std::string> targets_;
    async::Duration perTargetTimeout_;
    async::Duration totalBudget_;
    ProxyHttpsDiagnosticDependencies dependencies_;
    std::function<bool()> isCurrent_;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease_;
    ProxyHttpsDiagnosticProbe::Emit emit_;
    ProxyHttpsDiagnosticProbe::Emit lifecycleEmit_;
    async::MonoTime started_;
    std::string runId_;
    async::Completer<void> stop_;
    async::Completer<void> done_;
    std::set<std::shared_ptr<Request>> openRequests_;
    std::size_t nextTarget_ = 0;
    std::function<void()> removeRevocationListener_;
    bool closed_ = false;
    bool closingRecorded_ = false;
    std::int64_t settled_ = 0;
};

// The probe of the session controller: 4 s per target, 8 s in all, the default targets.
extern const providers::Provider<std::shared_ptr<const ProxyHttpsDiagnosticProbe>>
    proxyHttpsDiagnosticProbeProvider;

}  // namespace zorv::vpn
