#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/tun_diagnostic_matrix_probe.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/net/ip_address.h"
#include "platform/net/system_resolver.h"
#include "platform/net/udp_socket.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

class TunDnsDiagnosticRun;

// What a run works with. Null members take the production ones: the system clock, the
// operating system's resolver and OpenSSL's secure random source for the query identifier.
struct TunDnsDiagnosticDependencies {
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::SystemResolver> resolver;
    std::function<std::uint16_t()> queryId;
};

// Shows, while the user records diagnostics, whether name resolution works through a freshly
// verified tunnel: one run asks for the A record of diagnosticProbeName through the system
// resolver and, side by side, as one UDP datagram to a fixed public resolver, and writes each
// step as a record through the in-tunnel observation lease. It decides nothing and returns no
// verdict. Records ("stage" "diagnostic_tun_dns") hold fixed words, counts and durations only.
class TunDnsDiagnosticProbe {
public:
    static constexpr async::Duration kDefaultBudget = std::chrono::seconds(4);
    static constexpr std::uint16_t kDefaultResolverPort = 53;
    // How often a run checks that its owner still wants it.
    static constexpr async::Duration kOwnerPoll = std::chrono::milliseconds(25);
    // The most datagrams one run examines.
    static constexpr int kMaxDatagrams = 32;

    TunDnsDiagnosticProbe(async::Duration budget, net::IpAddress resolverAddress,
                          std::uint16_t resolverPort = kDefaultResolverPort,
                          TunDnsDiagnosticDependencies dependencies = {});

    async::Duration budget() const { return budget_; }
    const net::IpAddress& resolverAddress() const { return resolverAddress_; }
    std::uint16_t resolverPort() const { return resolverPort_; }

    // Starts one run, already working when this returns. `isCurrent` is the owner's test that
    // the observed session is still current; the lease stays the owner's (never disposed here).
    std::shared_ptr<TunDnsDiagnosticRun> start(
        std::function<bool()> isCurrent,
        std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease) const;

private:
    async::Duration budget_;
    net::IpAddress resolverAddress_;
    std::uint16_t resolverPort_;
    TunDnsDiagnosticDependencies dependencies_;
};

// One run. It ends when both questions have ended, on cancel(), after its budget
// ("sequence_timeout"), within 25 ms of its owner no longer being current ("session_changed")
// or when its lease is revoked ("lease_revoked"). Each of its two parts writes at most one
// closing record; the UDP part may add a summary of datagrams that were not the awaited reply.
class TunDnsDiagnosticRun : public std::enable_shared_from_this<TunDnsDiagnosticRun> {
    struct Grant {};

public:
    TunDnsDiagnosticRun(Grant, async::Duration budget, net::SocketAddress resolver,
                        TunDnsDiagnosticDependencies dependencies, std::function<bool()> isCurrent,
                        std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease);
    ~TunDnsDiagnosticRun();
    TunDnsDiagnosticRun(const TunDnsDiagnosticRun&) = delete;
    TunDnsDiagnosticRun& operator=(const TunDnsDiagnosticRun&) = delete;

    // Completes, never with an error, once the run has released its socket, timers and
    // revocation listener.
    async::Future<void> done() const { return done_.future(); }

    // Stops the run; while it is still active, each part in progress records the cancellation
    // (a reason outside the known set counts as "owner_cancelled"; "sequence_timeout" is a
    // "timeout"). Idempotent.
    void cancel(const std::string& reason = "owner_cancelled");

private:
    friend class TunDnsDiagnosticProbe;
    struct Fields;
    using Answer = std::optional<DiagnosticDnsResponseAssessment>;

    static QCoro::Task<void> runSequence(std::shared_ptr<TunDnsDiagnosticRun> self);
    static QCoro::Task<void> udpExchange(std::shared_ptr<TunDnsDiagnosticRun> self);
    static QCoro::Task<void> systemLookup(std::shared_ptr<TunDnsDiagnosticRun> self);
    static QCoro::Task<void> listen(std::shared_ptr<TunDnsDiagnosticRun> self,
                                    std::uint64_t subscription);

    bool isActive() const;
    void record(const Fields& fields);
    void onDatagram(const net::Datagram& datagram);
    void completeAnswer(Answer answer);
    void partEnded();
    void closeSocket();
    void finish();
    std::int64_t elapsedMs() const;

    async::Duration budget_;
    net::SocketAddress resolver_;
    TunDnsDiagnosticDependencies dependencies_;
    std::function<bool()> isCurrent_;
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease_;
    async::MonoTime started_;
    async::Completer<void> stop_;
    async::Completer<void> partsOrStop_;
    async::Completer<void> done_;
    std::unique_ptr<net::UdpSocket> socket_;
    std::uint64_t subscription_ = 0;  // 0: not listening
    std::uint64_t nextSubscription_ = 1;
    std::optional<async::Completer<Answer>> answer_;
    std::uint16_t queryId_ = 0;
    async::Timer sequenceTimer_;
    async::Timer pollTimer_;
    std::function<void()> removeRevocationListener_;
    bool closed_ = false;
    bool udpDone_ = false;
    bool systemDone_ = false;
    std::string udpPhase_ = "udp_bind";
    int datagrams_ = 0;
    std::int64_t unmatchedDatagrams_ = 0;
};

// The probe of the session controller: 4 s, the first IPv4 address of the public resolver the
// built-in resolver settings name first, port 53.
extern const providers::Provider<std::shared_ptr<const TunDnsDiagnosticProbe>>
    tunDnsDiagnosticProbeProvider;

}  // namespace zorv::vpn
