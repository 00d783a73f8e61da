#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/http/http_client.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

class TunHttpsObservationRun;

// What an observation runs on. Null members take the production ones.
struct TunHttpsObservationDependencies {
    // The same two endpoints as the connectivity probe's HTTPS checks.
    ConnectivityCheckEndpoints endpoints = ConnectivityCheckEndpoints::builtIn();
    std::shared_ptr<async::Clock> clock;
};

// One diagnostic HTTPS check through the tunnel after a tun-mode connection was verified,
// while the user records diagnostics. It decides nothing about the session: it only records,
// through the observation lease it is given, how far an HTTPS exchange with the primary
// connectivity endpoint (and, when that gives no valid answer, the fallback) got. Records hold
// fixed values, status codes, byte counts and durations only; never a host name or free text.
class TunHttpsObservation {
public:
    TunHttpsObservation(async::Duration budget,
                        async::Duration endpointLimit = kConnectivityEndpointTimeout,
                        TunHttpsObservationDependencies dependencies = {});

    async::Duration budget() const { return budget_; }
    async::Duration endpointLimit() const { return endpointLimit_; }

    // Starts one run, which is already working when this returns. `isCurrent` is the owner's
    // test that the observed session is still current; the lease stays the owner's.
    std::shared_ptr<TunHttpsObservationRun> start(
        std::function<bool()> isCurrent,
        std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease) const;

private:
    async::Duration budget_;
    async::Duration endpointLimit_;
    TunHttpsObservationDependencies dependencies_;
};

// One observation. It ends by itself, by the owner's cancel, by the revocation of its lease or
// at the end of its budget; once cancelled or finished it records nothing more.
class TunHttpsObservationRun : public std::enable_shared_from_this<TunHttpsObservationRun> {
    struct Grant {};

public:
    TunHttpsObservationRun(Grant, async::Duration budget, async::Duration endpointLimit,
                           TunHttpsObservationDependencies dependencies,
                           std::function<bool()> isCurrent,
                           std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease);
    ~TunHttpsObservationRun();
    TunHttpsObservationRun(const TunHttpsObservationRun&) = delete;
    TunHttpsObservationRun& operator=(const TunHttpsObservationRun&) = delete;

    // Completes, never with an error, when the sequence has ended (also after a cancel).
    async::Future<void> done() const { return done_.future(); }

    // Stops the run: records the cancellation (a reason outside the known set counts as
    // "owner_cancelled") and drops the exchange in progress. Nothing once cancelled or finished.
    void cancel(const std::string& reason = "owner_cancelled");

private:
    friend class TunHttpsObservation;
    struct Endpoint;
    struct RecordFields;

    static QCoro::Task<void> sequence(std::shared_ptr<TunHttpsObservationRun> self);
    static QCoro::Task<bool> runEndpoint(std::shared_ptr<TunHttpsObservationRun> self,
                                         std::shared_ptr<Endpoint> endpoint);
    static QCoro::Task<ConnectivityHttpsResponse> exchange(
        std::shared_ptr<TunHttpsObservationRun> self, std::shared_ptr<Endpoint> endpoint,
        std::shared_ptr<http::HttpClient> client);

    bool isActive() const;
    void record(const RecordFields& fields);
    void progress(Endpoint& endpoint, const std::string& phase, const std::string& status);
    void onBudgetSpent();
    void closeTransport();
    void finish();
    std::int64_t elapsedMs() const;

    async::Duration budget_;
    async::Duration endpointLimit_;
    TunHttpsObservationDependencies dependencies_;
    std::function<bool()> isCurrent_;
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease_;
    async::MonoTime started_;
    std::shared_ptr<http::HttpClient> transport_;
    std::function<void()> removeRevocationListener_;
    async::Timer budgetTimer_;
    async::Completer<void> done_;
    bool cancelled_ = false;
    bool finished_ = false;
    bool fallbackStarted_ = false;
};

// The one observation of the session controller: the runtime policy's probe time-out as its
// budget, 4 s per endpoint.
extern const providers::Provider<std::shared_ptr<const TunHttpsObservation>>
    tunHttpsObservationProvider;

}  // namespace zorv::vpn
