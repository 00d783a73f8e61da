#pragma once

// While the user records diagnostics, measures whether name resolution and web access really
// work through a freshly connected tunnel, and where they break. For each check endpoint it
// resolves the host twice (the system resolver, and its own DNS query over TCP to a public
// resolver), connects to the first public IPv4 address found, runs one bounded GET over that
// very socket and checks the endpoint's fixed content. Every step becomes a record through the
// owner's sink and every exchange socket is reported to the matrix socket observer. It decides
// nothing about the session. Runs only under the Windows identity; the code is neutral.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QByteArrayView>
#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/diagnostic_https_transport.h"
#include "client/shared/diagnostics/diagnostic_observation_lease.h"
#include "client/shared/network/resolver_settings.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/json/json_error.h"
#include "platform/net/ip_address.h"
#include "platform/net/pending_connection.h"
#include "platform/net/system_resolver.h"
#include "platform/net/tcp_socket.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// ---------------------------------------------------------------------------------------------
// The DNS question and the strict answer parser of the explicit resolution. Every defect
// raises ProbeFormatError with a fixed code ("dns_question", "dns_size", "dns_header",
// "dns_bounds", "dns_rdata", "dns_a", "dns_cname", "dns_trailing", "dns_cname_loop",
// "dns_cname_depth", "dns_name", "dns_pointer", "dns_label"; a label byte above 0x7F gives the
// ASCII decoder's "invalid_ascii"); nothing else is ever thrown.

inline constexpr std::size_t kComparisonDnsMaxMessage = 16384;
inline constexpr std::uint32_t kComparisonDnsMaxSectionRecords = 128;
inline constexpr int kComparisonDnsMaxNameSteps = 64;
inline constexpr int kComparisonDnsMaxChase = 16;

// An A/IN query with only RD set for `host` (lower-cased). Fails "dns_question" for an
// identifier outside 0..65535, a host of 254 characters or more, or a label that is empty,
// longer than 63 or holds anything but a-z, 0-9, "_" and "-".
QByteArray comparisonDnsQuestion(const std::string& host, std::int64_t id);

// The IPv4 addresses of `host` in the reply `message` (without its TCP length prefix),
// following its alias chain; possibly empty.
std::vector<net::IpAddress> parseComparisonDnsAnswers(QByteArrayView message,
                                                      const std::string& host, std::int64_t id);

// ---------------------------------------------------------------------------------------------
// Shared with the native probe binding and the other in-tunnel probes.

// Identifiers of diagnostic probe targets; on the wire a target is its member name.
enum class TunDiagnosticMatrixTarget {
    googleIpv4,
    googleIpv6,
    cloudflareHttps,
    mozillaHttps,
    mozillaHttp,
    microsoftHttps,
    microsoftHttp,
    googleDoh,
    cloudflareDoh,
    googleTcpDns,
    cloudflareTcpDns,
    googleCanonicalDoh,
    cloudflareCanonicalDoh,
};
std::string_view tunDiagnosticMatrixTargetName(TunDiagnosticMatrixTarget target);
std::optional<TunDiagnosticMatrixTarget> tunDiagnosticMatrixTargetFromName(std::string_view name);
const std::vector<TunDiagnosticMatrixTarget>& allTunDiagnosticMatrixTargets();

// A connection attempt that can be given up: `socket` completes once with the connected socket
// (await it once); `cancel` aborts a pending attempt.
struct TunDiagnosticConnectionTask {
    QCoro::Task<std::unique_ptr<net::TcpSocket>> socket;
    std::function<void()> cancel;

    // Wraps the platform's own pending connection.
    static TunDiagnosticConnectionTask fromNative(std::shared_ptr<net::PendingConnection> pending);
};

// Opens a probe connection to a numeric address and port.
using TunDiagnosticConnect =
    std::function<TunDiagnosticConnectionTask(const net::IpAddress& address, std::uint16_t port)>;

// A TCP connection from the IPv4 wildcard address, given up after `limit` at the latest.
TunDiagnosticConnect defaultTunDiagnosticConnect(std::shared_ptr<async::Clock> clock,
                                                 async::Duration limit = std::chrono::seconds{30});

// One probe socket as the matrix socket observer sees it.
struct TunDiagnosticMatrixSocketObservation {
    std::string probeId;
    TunDiagnosticMatrixTarget target = TunDiagnosticMatrixTarget::mozillaHttps;
    std::string localAddress;   // numeric
    std::string remoteAddress;  // numeric
    int localPort = 0;
    int remotePort = 0;
    std::function<bool()> activityTest;

    // Runs the activity test; a missing test, or one that throws, counts as not active.
    bool isActive() const;
};

// The matrix socket observer's two operations, as a run is given them.
using TunDiagnosticSocketConnected =
    std::function<QCoro::Task<void>(TunDiagnosticMatrixSocketObservation observation)>;
using TunDiagnosticSocketClosed = std::function<QCoro::Task<void>(std::string probeId)>;

// A string-keyed record map handed to the owner.
using TunDiagnosticRecordSink = std::function<void(json::Value record)>;

// ---------------------------------------------------------------------------------------------
// The comparison probe.

struct TunDnsHttpsComparisonEndpoint {
    TunDiagnosticMatrixTarget target = TunDiagnosticMatrixTarget::mozillaHttps;
    std::string uri;
};

enum class TunDnsHttpsComparisonResolution { system, explicitTcp };

enum class TunDnsHttpsComparisonTermination {
    running,
    completed,
    ownerCancelled,
    leaseRevoked,
    staleOwner,
    totalTimeout,
};
// "running", "completed", "ownerCancelled", ... (the owner uses it as its record's cause).
std::string_view tunDnsHttpsComparisonTerminationName(TunDnsHttpsComparisonTermination t);

enum class TunDnsHttpsComparisonRowStatus {
    pending,
    verified,
    invalidResponse,
    dnsFailed,
    dnsTimedOut,
    exchangeFailed,
    exchangeTimedOut,
    ownerCancelled,
    leaseRevoked,
    staleOwner,
    totalTimeout,
};

struct TunDnsHttpsComparisonRowResult {
    TunDnsHttpsComparisonResolution resolution = TunDnsHttpsComparisonResolution::system;
    TunDiagnosticMatrixTarget target = TunDiagnosticMatrixTarget::mozillaHttps;
    bool https = false;
    TunDnsHttpsComparisonRowStatus status = TunDnsHttpsComparisonRowStatus::pending;
};

// Settings of the checks (the hosts of the two public endpoints and the default resolver).
struct TunDnsHttpsComparisonSettings {
    std::string mozillaHost = "detectportal.firefox.com";
    std::string microsoftHost = "www.msftconnecttest.com";
    // The public resolver of the explicit resolution (IPv4 literal).
    std::string defaultResolver = ResolverSettings{}.googleDnsIpv4First.ip;

    // The two checks in their fixed order: Mozilla over HTTPS, Microsoft over plain HTTP.
    std::vector<TunDnsHttpsComparisonEndpoint> defaultEndpoints() const;
};

// What a run runs on. Null members take the production ones.
struct TunDnsHttpsComparisonDependencies {
    TunDnsHttpsComparisonSettings settings;
    // Replaces the default endpoints (the configuration check still applies).
    std::optional<std::vector<TunDnsHttpsComparisonEndpoint>> endpoints;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::SystemResolver> resolver;
    TunDiagnosticConnect connect;
    // DNS identifiers (0..65535) and run identifiers (32 lower-case hex characters).
    std::function<std::uint16_t()> dnsId;
    std::function<std::string()> runId;
    // Trust of the HTTPS exchanges (a test authority besides the system store).
    std::string extraCaPem;
    std::string extraCaPath;
};

class TunDnsHttpsComparisonRun;

class TunDnsHttpsComparisonProbe {
public:
    static constexpr std::uint16_t kResolverPort = 53;
    static constexpr async::Duration kDnsTimeout = std::chrono::seconds{4};
    static constexpr async::Duration kExchangeTimeout = std::chrono::seconds{6};
    static constexpr async::Duration kTotalTimeout = std::chrono::seconds{40};
    static constexpr async::Duration kOwnerPoll = std::chrono::milliseconds{50};
    static constexpr async::Duration kObserverLimit = std::chrono::milliseconds{300};
    static constexpr int kWorkers = 2;

    // Throws CodedError("comparison_configuration") for a configuration that cannot run: a
    // given resolver that is not a public IPv4 address, endpoints outside the two checks, ...
    explicit TunDnsHttpsComparisonProbe(std::optional<net::IpAddress> resolverAddress = std::nullopt,
                                        bool systemHttpsOnly = false,
                                        TunDnsHttpsComparisonDependencies dependencies = {});

    const std::vector<TunDnsHttpsComparisonEndpoint>& endpoints() const { return endpoints_; }
    const net::IpAddress& resolverAddress() const { return resolverAddress_; }
    bool systemHttpsOnly() const { return systemHttpsOnly_; }
    std::vector<TunDnsHttpsComparisonResolution> resolutions() const;

    // Starts one run, already working. `lease` is the run's: it disposes it at its end.
    // `socketConnected` / `socketClosed` are the matrix socket observer's (either may be
    // empty).
    std::shared_ptr<TunDnsHttpsComparisonRun> start(
        std::function<bool()> isCurrent,
        std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
        TunDiagnosticRecordSink sink, TunDiagnosticSocketClosed socketClosed = {},
        TunDiagnosticSocketConnected socketConnected = {}) const;

    // Whether `address` is a public IPv4 address (private, shared, loopback, link-local,
    // benchmarking, documentation and multicast ranges are not).
    static bool isPublic(const net::IpAddress& address);

private:
    std::vector<TunDnsHttpsComparisonEndpoint> endpoints_;
    net::IpAddress resolverAddress_;
    bool systemHttpsOnly_ = false;
    TunDnsHttpsComparisonDependencies dependencies_;
};

// One run. Ends once, by the first of: both workers done, the owner's cancel, the lease's
// revocation, the owner poll finding it inactive, the 40 s limit.
class TunDnsHttpsComparisonRun {
public:
    virtual ~TunDnsHttpsComparisonRun() = default;

    // Completes, never with an error, once the run has ended and disposed its lease.
    virtual async::Future<void> done() const = 0;
    virtual TunDnsHttpsComparisonTermination termination() const = 0;
    // Ends the run with ownerCancelled; nothing once it has ended.
    virtual void cancel() = 0;
    virtual std::vector<TunDnsHttpsComparisonRowResult> rows() const = 0;
    virtual const std::string& runId() const = 0;
};

// The controller's comparison probe, all defaults.
extern const providers::Provider<std::shared_ptr<const TunDnsHttpsComparisonProbe>>
    tunDnsHttpsComparisonProbeProvider;

}  // namespace zorv::vpn
