#pragma once

// While the user records diagnostics, compares how far independent HTTPS exchanges through a
// tun-mode tunnel get: up to four fixed endpoints, each with its own name lookup, TCP
// connection, TLS session and one bounded GET, two at a time, within one total budget. Every
// step of every endpoint becomes a record through the owner's sink; it returns no verdict and
// changes nothing in the session. Runs only under the Windows identity; the code is neutral.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>

#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/network/resolver_settings.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/net/ip_address.h"
#include "platform/net/system_resolver.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// In this order; the position (from 1) is the suffix of the endpoint's probe identifier.
enum class TunHttpsDiagnosticTarget { googleIpv4, googleIpv6, cloudflareIpv4, mozillaIpv4 };

struct TunHttpsDiagnosticEndpoint {
    TunHttpsDiagnosticTarget target = TunHttpsDiagnosticTarget::googleIpv4;
    std::string uri;
    net::AddressFamily family = net::AddressFamily::ipv4;
};

enum class TunHttpsDiagnosticTermination {
    running,
    completed,
    ownerCancelled,
    leaseRevoked,
    staleOwner,
    totalTimeout,
};
std::string_view tunHttpsDiagnosticTerminationName(TunHttpsDiagnosticTermination termination);

struct TunHttpsDiagnosticResponse {
    int statusCode = 0;
    QByteArray body;
};

// The endpoints' hosts and the numeric address.
struct TunHttpsDiagnosticSettings {
    std::string googleHost = std::string(kConnectivityCheckHost);
    std::string cloudflareAddress = ResolverSettings{}.cloudflareDnsIpv4First.ip;
    std::string mozillaHost = TunDnsHttpsComparisonSettings{}.mozillaHost;

    std::vector<TunHttpsDiagnosticEndpoint> defaultEndpoints() const;
};

// What a run runs on. Null members take the production ones.
struct TunHttpsDiagnosticDependencies {
    TunHttpsDiagnosticSettings settings;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::SystemResolver> resolver;
    TunDiagnosticConnect connect;
    std::function<std::string()> runId;
    // Trust of the exchanges besides the system store (a test authority).
    std::string extraCaPem;
    std::string extraCaPath;
};

class TunHttpsDiagnosticRun;

class TunHttpsDiagnosticProbe {
public:
    static constexpr std::size_t kMaxEndpoints = 4;
    static constexpr async::Duration kEndpointTimeout = std::chrono::seconds{4};
    static constexpr async::Duration kTotalBudget = std::chrono::seconds{8};
    static constexpr int kWorkers = 2;

    // More than four endpoints: CodedError("diagnostic_budget").
    explicit TunHttpsDiagnosticProbe(
        std::optional<std::vector<TunHttpsDiagnosticEndpoint>> endpoints = std::nullopt,
        TunHttpsDiagnosticDependencies dependencies = {});

    const std::vector<TunHttpsDiagnosticEndpoint>& endpoints() const { return endpoints_; }

    // Starts one run, already working; it disposes `lease` at its end.
    std::shared_ptr<TunHttpsDiagnosticRun> start(
        std::function<bool()> isCurrent,
        std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
        TunDiagnosticRecordSink sink) const;

private:
    std::vector<TunHttpsDiagnosticEndpoint> endpoints_;
    TunHttpsDiagnosticDependencies dependencies_;
};

class TunHttpsDiagnosticRun {
public:
    virtual ~TunHttpsDiagnosticRun() = default;

    // Completes exactly once, never with an error, after every request is closed and the
    // lease disposed.
    virtual async::Future<void> done() const = 0;
    virtual TunHttpsDiagnosticTermination termination() const = 0;
    // Ends the run with ownerCancelled unless it has already ended; no record after it.
    virtual void cancel() = 0;
    virtual const std::string& runId() const = 0;
};

// The controller's in-tunnel HTTPS probe, all defaults.
extern const providers::Provider<std::shared_ptr<const TunHttpsDiagnosticProbe>>
    tunHttpsDiagnosticProbeProvider;

}  // namespace zorv::vpn
