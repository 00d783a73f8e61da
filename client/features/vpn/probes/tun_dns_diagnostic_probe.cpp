/*
 * Runs two DNS questions for the same fixed name side by side, one as a hand-made UDP datagram and
 * one through the system resolver, and writes each step as a record to the lease. A run's sequence
 * sets up the revocation listener and timers, spawns both parts and sleeps until both have ended
 * or a cancel wakes it; then it releases everything. The parts share one object and resume each
 * other inline through completers, so state is set before a completer fires and tested again after
 * waits. Whatever ends the run goes through the same cleanup.
 */
#include "client/features/vpn/probes/tun_dns_diagnostic_probe.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "client/features/vpn/probes/diagnostic_run_support.h"
#include "client/shared/network/resolver_settings.h"
#include "platform/async/coded_error.h"
#include "platform/async/race.h"
#include "platform/async/spawn.h"
#include "platform/net/socket_error.h"

namespace zorv::vpn {

namespace {

constexpr std::string_view kSystemTarget = "system_dns";
constexpr std::string_view kUdpTarget = "google_udp_dns";

// Room for one byte more than a reply may hold, so that an oversized one is recognised by its
// real size without being kept.
constexpr qsizetype kReceiveBytes = kDiagnosticDnsMaxMessageBytes + 1;

// Joins two random bytes high byte first, so 0x12 and 0x34 give 0x1234. A failing source throws
// instead of yielding a predictable identifier; the UDP part catches that and records it as its
// failure.
std::uint16_t secureRandomQueryId() {
    unsigned char bytes[2] = {0, 0};
    if (RAND_bytes(bytes, 2) != 1) throw CodedError("random_unavailable");
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

bool isSocketFailure(std::exception_ptr error) {
    return diagnosticErrorFacts(error).kind == DiagnosticErrorKind::socket;
}

}  // namespace

// The values that vary between records. An unset count or errorClass leaves its key out of the
// record. The target is only a view, so it must point at text that outlives the call, as the two
// constants above do.
struct TunDnsDiagnosticRun::Fields {
    std::string_view target;
    std::string phase;
    std::string status;
    std::string cause;
    std::optional<std::int64_t> count;
    std::optional<std::string> errorClass;
};

TunDnsDiagnosticProbe::TunDnsDiagnosticProbe(async::Duration budget, net::IpAddress resolverAddress,
                                             std::uint16_t resolverPort,
                                             TunDnsDiagnosticDependencies dependencies)
    : budget_(budget),
      resolverAddress_(resolverAddress),
      resolverPort_(resolverPort),
      dependencies_(std::move(dependencies)) {
    // Gaps are filled here once, so a run can use all three members without a null test.
    if (!dependencies_.clock) dependencies_.clock = async::Clock::system();
    if (!dependencies_.resolver) dependencies_.resolver = net::SystemResolver::create();
    if (!dependencies_.queryId) dependencies_.queryId = secureRandomQueryId;
}

std::shared_ptr<TunDnsDiagnosticRun> TunDnsDiagnosticProbe::start(
    std::function<bool()> isCurrent,
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease) const {
    // The grant type is private to the run, which lets make_shared use a public constructor while
    // only the run and its friend, the probe, can name the grant.
    auto run = std::make_shared<TunDnsDiagnosticRun>(
        TunDnsDiagnosticRun::Grant{}, budget_, net::SocketAddress{resolverAddress_, resolverPort_},
        dependencies_, std::move(isCurrent), std::move(lease));
    // The coroutine holds its own shared pointer, so the run goes on to its end even if the caller
    // drops the returned one.
    async::spawn("tun_dns_diagnostic", TunDnsDiagnosticRun::runSequence(run));
    return run;
}

// The start time is read from the clock inside dependencies_, so that member must stay declared
// before started_.
TunDnsDiagnosticRun::TunDnsDiagnosticRun(
    Grant, async::Duration budget, net::SocketAddress resolver,
    TunDnsDiagnosticDependencies dependencies, std::function<bool()> isCurrent,
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease)
    : budget_(budget),
      resolver_(std::move(resolver)),
      dependencies_(std::move(dependencies)),
      isCurrent_(std::move(isCurrent)),
      lease_(std::move(lease)),
      started_(dependencies_.clock->now()) {}

TunDnsDiagnosticRun::~TunDnsDiagnosticRun() {
    releaseDiagnosticListener(removeRevocationListener_);
}

// Can turn false without cancel() having run, when the owner test or the lease changes. That is
// why the parts ask again after waits and why the poll timer exists.
bool TunDnsDiagnosticRun::isActive() const {
    if (closed_) return false;
    return diagnosticOwnerActive(lease_, isCurrent_);
}

std::int64_t TunDnsDiagnosticRun::elapsedMs() const {
    return diagnosticElapsedMs(*dependencies_.clock, started_);
}

void TunDnsDiagnosticRun::record(const Fields& fields) {
    // Nothing is written once the run is closed or its owner is gone, so callers need no test of
    // their own before recording.
    if (!isActive()) return;
    try {
        const bool system = fields.target == kSystemTarget;
        json::Value map = json::Value::object();
        map["stage"] = "diagnostic_tun_dns";
        map["source"] = "app_observer";
        map["target"] = std::string(fields.target);
        map["phase"] = fields.phase;
        map["status"] = fields.status;
        map["cause"] = fields.cause;
        map["component"] = system ? "system_resolver" : "dns_udp";
        map["scope"] = system ? "system_lookup_unmapped" : "udp_fixed_resolver_unmapped";
        map["evidence"] = system ? "resolver_future_not_cancellable" : "bounded_dns_datagram";
        map["mapping"] = "unavailable";
        map["addressFamily"] = "ipv4";
        map["durationMs"] = std::max<std::int64_t>(0, elapsedMs());
        if (fields.count) map["count"] = std::max<std::int64_t>(0, *fields.count);
        if (fields.errorClass) map["errorClass"] = *fields.errorClass;
        lease_->record(map);
    } catch (...) {
        // A failing record path loses this record only.
    }
}

// Ends both parts early. "sequence_timeout" gives status "timeout" with an error class, while
// "session_changed" gives "cancelled" without one. Because record() tests the owner again, a
// cancel for an owner that is still gone writes nothing.
void TunDnsDiagnosticRun::cancel(const std::string& reason) {
    if (closed_) return;
    const std::string cause = knownDiagnosticCancelCause(reason, kTunObservationCancelReasons);
    const bool timedOut = cause == "sequence_timeout";
    const std::string status = timedOut ? "timeout" : "cancelled";
    std::optional<std::string> errorClass;
    if (timedOut) errorClass = "timeout";
    // Both closing records must come before closed_ is set, since record() drops everything after
    // that. A part that has already ended is skipped, so it does not get a second closing record.
    if (!udpDone_) record(Fields{kUdpTarget, udpPhase_, status, cause, std::nullopt, errorClass});
    if (!systemDone_) {
        record(Fields{kSystemTarget, "system_lookup", status, cause, std::nullopt, errorClass});
    }
    closed_ = true;
    closeSocket();
    stop_.complete();
    // Wakes runSequence(), which then does the cleanup in finish().
    partsOrStop_.complete();
}

// Wakes the sequence only when both flags are set, so each part must set its own flag before
// calling this.
void TunDnsDiagnosticRun::partEnded() {
    if (udpDone_ && systemDone_) partsOrStop_.complete();
}

// The first answer wins and later ones are dropped. An empty answer means the socket closed before
// a reply was accepted.
void TunDnsDiagnosticRun::completeAnswer(Answer answer) {
    if (!answer_ || answer_->isCompleted()) return;
    // Copy first: completing resumes the exchange inline, which may close this run.
    auto completer = *answer_;
    completer.complete(std::move(answer));
}

// Ends listening and releases the UDP wait. Subscription numbers start at 1, so 0 matches no
// listener and a listener that wakes later leaves quietly. A repeated call finds no socket and an
// answer already completed, and so changes nothing.
void TunDnsDiagnosticRun::closeSocket() {
    // Members are released before anything that could resume a waiting part runs.
    subscription_ = 0;
    auto socket = std::move(socket_);
    socket_.reset();
    if (socket) {
        // A failing close is swallowed so that the waiting exchange is still released below.
        try {
            socket->close();
        } catch (...) {
        }
    }
    completeAnswer(std::nullopt);
}

// The one exit of runSequence(). done_ completes last, so whoever waits for it finds the socket,
// timers and listener already released.
void TunDnsDiagnosticRun::finish() {
    sequenceTimer_.cancel();
    pollTimer_.cancel();
    releaseDiagnosticListener(removeRevocationListener_);
    closed_ = true;
    closeSocket();
    // Releases the waits that race against a stop (the system lookup's).
    stop_.complete();
    done_.complete();
}

QCoro::Task<void> TunDnsDiagnosticRun::runSequence(std::shared_ptr<TunDnsDiagnosticRun> self) {
    if (!self->isActive()) {
        self->finish();
        co_return;
    }
    // The timers and the listener are kept by the run itself; a strong pointer in their callbacks
    // would form a cycle and keep the run alive.
    std::weak_ptr<TunDnsDiagnosticRun> weak = self;
    self->removeRevocationListener_ = cancelOnTunLeaseRevocation(*self->lease_, weak);
    // The owner or the lease may have changed while the listener was being added, so this is asked
    // again before any timer or socket exists.
    if (!self->isActive()) {
        self->finish();
        co_return;
    }
    try {
        self->sequenceTimer_ = self->dependencies_.clock->singleShot(self->budget_, [weak] {
            if (auto run = weak.lock()) run->cancel("sequence_timeout");
        });
        // The owner test raises no event when it turns false, so it has to be polled.
        self->pollTimer_ =
            self->dependencies_.clock->periodic(TunDnsDiagnosticProbe::kOwnerPoll, [weak] {
                auto run = weak.lock();
                if (run && !run->isActive()) run->cancel("session_changed");
            });
        // The UDP part first, so that its first record precedes the system part's.
        async::spawn("tun_dns_diagnostic_udp", udpExchange(self));
        async::spawn("tun_dns_diagnostic_system", systemLookup(self));
        auto settled = self->partsOrStop_.future();
        co_await settled;
    } catch (...) {
        // A run never fails towards its owner.
    }
    self->finish();
}

QCoro::Task<void> TunDnsDiagnosticRun::udpExchange(std::shared_ptr<TunDnsDiagnosticRun> self) {
    if (!self->isActive()) {
        self->udpDone_ = true;
        self->partEnded();
        co_return;
    }
    self->record(Fields{kUdpTarget, "udp_bind", "started", "fixed_example_a_udp"});
    std::exception_ptr failure;
    try {
        // A loop that runs once, so that each break leads to the shared ending below: summary,
        // flag, socket release and wake-up.
        do {
            self->queryId_ = self->dependencies_.queryId();
            auto socket = net::UdpSocket::bindAnyIpv4();
            if (!self->isActive()) {
                // This socket is not yet a member, so closeSocket() would not find it.
                socket->close();
                break;
            }
            self->socket_ = std::move(socket);
            self->record(Fields{kUdpTarget, "udp_bind", "completed", "socket_bound"});

            // Must exist before listening starts, because onDatagram() ignores whatever arrives
            // while there is no answer to complete.
            self->answer_.emplace();
            auto answer = self->answer_->future();
            self->subscription_ = self->nextSubscription_++;
            async::spawn("tun_dns_diagnostic_listen", listen(self, self->subscription_));
            if (!self->isActive()) break;

            self->udpPhase_ = "dns_query";
            self->record(Fields{kUdpTarget, "dns_query", "started", "fixed_example_a_udp"});
            const QByteArray query = diagnosticDnsQuery(self->queryId_);
            // Listening and recording run other code that may have closed the run and taken the
            // socket away, so the member is tested right before use.
            if (!self->socket_) throw net::SocketError("closed");
            const qsizetype sent = self->socket_->send(self->resolver_, query);
            // A query sent only in part counts as a failure, since no reply to it could be judged.
            if (sent < query.size()) throw net::SocketError("diagnostic_send_incomplete");
            self->record(Fields{kUdpTarget, "dns_query", "completed", "datagram_submitted"});

            self->udpPhase_ = "dns_response";
            self->record(Fields{kUdpTarget, "dns_response", "started", "awaiting_fixed_response"});
            const Answer result = co_await answer;
            // After a cancel the closing record is already written, so the part leaves without a
            // second one.
            if (!self->isActive()) break;
            if (!result) {
                self->record(
                    Fields{kUdpTarget, "dns_response", "invalid_response", "socket_closed"});
            } else {
                self->record(Fields{kUdpTarget, "dns_response",
                                    result->isValid() ? "protocol_verified" : "invalid_response",
                                    result->cause, result->count});
            }
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto facts = diagnosticErrorFacts(failure);
        std::string errorClass = "unknown";
        if (facts.kind == DiagnosticErrorKind::socket) {
            errorClass = "socket_error";
        } else if (facts.kind == DiagnosticErrorKind::format) {
            errorClass = "format_error";
        }
        // The phase is the last one entered: a short send is recorded under "dns_query", a failed
        // bind or identifier under "udp_bind".
        self->record(Fields{kUdpTarget, self->udpPhase_, "failed",
                            DiagnosticErrorMetadata::cause(failure).value_or("udp_exchange_failed"),
                            std::nullopt, errorClass});
    }
    // If three stray datagrams came before the reply, the count is 3. After a cancel, record()
    // drops this summary.
    if (self->unmatchedDatagrams_ > 0) {
        self->record(Fields{kUdpTarget, "summary", "observed", "unmatched_datagrams",
                            self->unmatchedDatagrams_});
    }
    // The flag is set and the socket closed before partEnded(), which may resume the sequence at
    // once.
    self->udpDone_ = true;
    self->closeSocket();
    self->partEnded();
}

// Receives one datagram at a time until the answer is complete or its subscription number is no
// longer the current one.
QCoro::Task<void> TunDnsDiagnosticRun::listen(std::shared_ptr<TunDnsDiagnosticRun> self,
                                              std::uint64_t subscription) {
    while (self->subscription_ == subscription && self->socket_) {
        auto receive = self->socket_->receive(kReceiveBytes);
        std::exception_ptr failure;
        net::Datagram datagram;
        try {
            datagram = co_await std::move(receive);
        } catch (...) {
            failure = std::current_exception();
        }
        // closeSocket() ran during the wait. It has dealt with the answer itself, so neither the
        // datagram nor the error matters now.
        if (self->subscription_ != subscription) co_return;
        if (failure) {
            // A closed socket ends its events; any other failure is the answer's error.
            if (errorCode(failure) == "closed") {
                self->completeAnswer(std::nullopt);
            } else if (self->answer_ && !self->answer_->isCompleted()) {
                // Copied for the same reason as in completeAnswer(): the resumed exchange may
                // release members.
                auto completer = *self->answer_;
                completer.completeError(failure);
            }
            co_return;
        }
        try {
            self->onDatagram(datagram);
        } catch (...) {
            if (self->answer_ && !self->answer_->isCompleted()) {
                auto completer = *self->answer_;
                completer.completeError(std::current_exception());
            }
            co_return;
        }
        if (!self->answer_ || self->answer_->isCompleted()) co_return;
    }
}

void TunDnsDiagnosticRun::onDatagram(const net::Datagram& datagram) {
    if (!isActive() || !answer_ || answer_->isCompleted()) return;
    ++datagrams_;
    // Counts every datagram examined, whoever sent it. With a limit of 32, the 33rd ends the wait,
    // so a flood cannot keep the listener busy for the whole budget.
    if (datagrams_ > TunDnsDiagnosticProbe::kMaxDatagrams) {
        completeAnswer(DiagnosticDnsResponseAssessment{"dns_datagram_limit", 0});
        return;
    }
    const bool fromResolver = datagram.from == resolver_;
    if (fromResolver && datagram.size > kDiagnosticDnsMaxMessageBytes) {
        completeAnswer(DiagnosticDnsResponseAssessment{"dns_message_limit", 0});
        return;
    }
    // Only a reply that carries the query's identifier is read as the answer. A shorter
    // datagram, or one with another identifier, may come from anyone who can put the
    // resolver's address on a packet; it must not end the wait.
    const bool idMatches =
        datagram.data.size() >= 2 && ((static_cast<std::uint8_t>(datagram.data[0]) << 8) |
                                      static_cast<std::uint8_t>(datagram.data[1])) == queryId_;
    // The identifier is rebuilt high byte first, as it was made; the casts to unsigned keep bytes
    // from 0x80 up from turning negative. A match ends the wait even if the assessment then finds
    // the reply invalid.
    if (fromResolver && idMatches) {
        completeAnswer(assessDiagnosticDnsResponse(datagram.data, queryId_));
        return;
    }
    ++unmatchedDatagrams_;
}

QCoro::Task<void> TunDnsDiagnosticRun::systemLookup(std::shared_ptr<TunDnsDiagnosticRun> self) {
    if (!self->isActive()) {
        self->systemDone_ = true;
        self->partEnded();
        co_return;
    }
    self->record(Fields{kSystemTarget, "system_lookup", "started", "fixed_example_a_lookup"});
    std::exception_ptr failure;
    try {
        // The lookup cannot be cancelled: a stop ends the wait and its late result is dropped.
        auto lookup = self->dependencies_.resolver->lookup(std::string(diagnosticProbeName),
                                                           net::AddressFamily::ipv4);
        auto stopped = async::toTask(self->stop_.future());
        auto race = async::firstOf(std::move(lookup), std::move(stopped));
        const auto outcome = co_await std::move(race);
        // Index 0 means the lookup won the race. If the stop won, cancel() has dealt with this
        // part's closing record and nothing is added here.
        if (outcome.index() == 0 && self->isActive()) {
            const auto& addresses = std::get<0>(outcome);
            if (addresses.size() > net::kMaxResolvedAddresses) {
                self->record(Fields{kSystemTarget, "system_lookup", "invalid_response",
                                    "dns_candidate_limit"});
            } else {
                const auto ipv4 = static_cast<std::int64_t>(
                    std::count_if(addresses.begin(), addresses.end(),
                                  [](const net::IpAddress& a) { return a.isV4(); }));
                // Only IPv4 addresses count: two of them give "lookup_completed" with count 2,
                // while a list without one gives "empty_result" with count 0.
                if (ipv4 >= 1) {
                    self->record(Fields{kSystemTarget, "system_lookup", "lookup_completed",
                                        "system_a_result", ipv4});
                } else {
                    self->record(Fields{kSystemTarget, "system_lookup", "empty_result",
                                        "dns_empty_result", 0});
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->record(Fields{kSystemTarget, "system_lookup", "failed",
                            DiagnosticErrorMetadata::cause(failure).value_or("dns_lookup_failed"),
                            std::nullopt,
                            isSocketFailure(failure) ? "dns_lookup_exception" : "unknown"});
    }
    // Set before partEnded(), which reads it, and on failure too, or the sequence would wait until
    // its budget ran out.
    self->systemDone_ = true;
    self->partEnded();
}

const providers::Provider<std::shared_ptr<const TunDnsDiagnosticProbe>>
    tunDnsDiagnosticProbeProvider{
        "tunDnsDiagnosticProbe", [](providers::Ref&) {
            const auto address =
                net::IpAddress::parse(ResolverSettings::builtIn().googleDnsIpv4First.ip);
            // One shared probe can serve many runs, because start() is const and gives each run
            // its own copy of the settings. An address that does not parse becomes a
            // default-constructed one, so the provider still yields a probe.
            return std::make_shared<const TunDnsDiagnosticProbe>(
                TunDnsDiagnosticProbe::kDefaultBudget, address.value_or(net::IpAddress{}),
                TunDnsDiagnosticProbe::kDefaultResolverPort);
        }};

}  // namespace zorv::vpn
