/*
 * Checks HTTPS reachability through the tunnel by taking each configured endpoint through lookup,
 * TCP connect and one HTTPS exchange, and hands the sink a record for the steps and the outcome. A
 * probe turns its settings into a RunConfig and starts an HttpsRun, whose workers draw endpoints
 * from one shared index under a common time budget. Each endpoint gets an HttpsRequest, through
 * which the connection and the transport report phases and register cancel callbacks. Whatever
 * ends the run goes through end(), which silences further records, closes the open requests and
 * wakes the main coroutine. That coroutine then disposes the lease and completes done(), in that
 * order.
 */
#include "client/features/vpn/probes/tun_https_diagnostic_probe.h"

#include <QString>
#include <QUrl>

#include <algorithm>
#include <array>

#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "client/features/vpn/probes/diagnostic_run_support.h"
#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "client/features/vpn/probes/tun_diagnostic_probe_support.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"
#include "platform/http/http_error.h"
#include "platform/json/utf8.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::vpn {

std::string_view tunHttpsDiagnosticTerminationName(TunHttpsDiagnosticTermination termination) {
    switch (termination) {
        case TunHttpsDiagnosticTermination::running:
            return "running";
        case TunHttpsDiagnosticTermination::completed:
            return "completed";
        case TunHttpsDiagnosticTermination::ownerCancelled:
            return "ownerCancelled";
        case TunHttpsDiagnosticTermination::leaseRevoked:
            return "leaseRevoked";
        case TunHttpsDiagnosticTermination::staleOwner:
            return "staleOwner";
        case TunHttpsDiagnosticTermination::totalTimeout:
            return "totalTimeout";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "running";
}

// Both Google entries share one URL and differ only in family, so the lookup's family decides
// which path is measured. Workers take endpoints in this order.
std::vector<TunHttpsDiagnosticEndpoint> TunHttpsDiagnosticSettings::defaultEndpoints() const {
    const std::string google = "https://" + googleHost + "/generate_204";
    return {
        {TunHttpsDiagnosticTarget::googleIpv4, google, net::AddressFamily::ipv4},
        {TunHttpsDiagnosticTarget::googleIpv6, google, net::AddressFamily::ipv6},
        {TunHttpsDiagnosticTarget::cloudflareIpv4, "https://" + cloudflareAddress + "/cdn-cgi/trace",
         net::AddressFamily::ipv4},
        {TunHttpsDiagnosticTarget::mozillaIpv4, "https://" + mozillaHost + "/success.txt",
         net::AddressFamily::ipv4},
    };
}

namespace {

using Termination = TunHttpsDiagnosticTermination;
using Target = TunHttpsDiagnosticTarget;

// The filter list for HttpsRequest::phase(). The "result" record is not among them because one()
// writes it directly through record().
constexpr std::array<std::string_view, 5> kPhases = {"dns", "tcp", "tls", "headers", "body"};
// Reported transitions per request. Started and completed for the five phases make 10, which
// leaves room for two more. Beyond the limit phase() returns early, so currentPhase stops moving
// as well.
constexpr int kMaxTransitions = 12;
constexpr qsizetype kMaxBodyBytes = 65536;

// The lookup gave nothing usable; the code is the record's error class.
class DnsObservationFailure : public CodedError {
public:
    DnsObservationFailure(std::string code, std::optional<std::string> cause)
        : CodedError(std::move(code)), cause(std::move(cause)) {}
    // Set when the resolver itself threw; empty when the lookup succeeded but gave no usable
    // address.
    std::optional<std::string> cause;
};

// The exchange stopped because its request is no longer active.
class ObservationCancelled : public CodedError {
public:
    // Kept as its own type so that one() can tell it from a real failure and write no record for
    // it.
    ObservationCancelled() : CodedError("observation_cancelled") {}
};

// Both Google targets share a name here; the record's addressFamily and probeId tell them apart.
std::string recordTarget(Target target) {
    switch (target) {
        case Target::googleIpv4:
        case Target::googleIpv6:
            return "google_204";
        case Target::cloudflareIpv4:
            return "cloudflare_numeric";
        case Target::mozillaIpv4:
            return "mozilla_success";
    }
    return "google_204";
}

// Counts from 1 and follows the enumerator's value, not the place in the endpoint list: value 0
// gives a probeId ending in "_1" even if that endpoint runs last. Reordering the enum changes the
// identifiers, and two endpoints with the same target share one.
int targetPosition(Target target) { return static_cast<int>(target) + 1; }

struct Endpoint {
    TunHttpsDiagnosticEndpoint endpoint;
    std::string host;  // IPv6 literals without brackets
    std::uint16_t port = 443;
    bool numeric = false;
};

Endpoint parseEndpoint(const TunHttpsDiagnosticEndpoint& endpoint) {
    Endpoint parsed;
    parsed.endpoint = endpoint;
    const QUrl url(QString::fromStdString(endpoint.uri));
    parsed.host = url.host(QUrl::FullyEncoded).toStdString();
    if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    }
    parsed.port = static_cast<std::uint16_t>(url.port(443));
    // Selects the dns scope text in record() and makes liveExchange() compare the address text
    // with the host.
    parsed.numeric = net::IpAddress::parse(parsed.host).has_value();
    return parsed;
}

// Whether a response is what the endpoint is known to answer. A Mozilla body that is not
// UTF-8 raises a format error.
bool validFor(Target target, const TunHttpsDiagnosticResponse& response) {
    if (response.body.size() > kMaxBodyBytes) return false;
    switch (target) {
        case Target::googleIpv4:
        case Target::googleIpv6:
            // A 200 page served by an intercepting gateway fails here, as does a 204 that carries
            // a body.
            return response.statusCode == 204 && response.body.isEmpty();
        case Target::cloudflareIpv4:
            // Only the status range and a non-empty body count; the content is not looked at.
            return response.statusCode >= 200 && response.statusCode <= 399 &&
                   !response.body.isEmpty();
        case Target::mozillaIpv4: {
            if (response.statusCode != 200) return false;
            // Checked before decoding because QString::fromUtf8 replaces malformed bytes instead
            // of failing. one() calls this inside its try block, so the throw becomes a "failed"
            // record with class "format_error".
            if (!json::isValidUtf8(std::string_view(response.body.constData(),
                                                    static_cast<std::size_t>(response.body.size())))) {
                throw DiagnosticFormatError("diagnostic_body_encoding");
            }
            // Surrounding whitespace is ignored, so "success\n" passes, while "Success" does not.
            return QString::fromUtf8(response.body).trimmed() == QLatin1String("success");
        }
    }
    return false;
}

// Maps a failure to the record's fixed errorClass by rethrowing it. Handlers are tried from top to
// bottom, so a derived type has to stay above its base, and timeouts are sorted out before any of
// them.
std::string errorClassOf(const std::exception_ptr& error) {
    if (isTunDiagnosticTimeout(error)) return "timeout";
    try {
        std::rethrow_exception(error);
    } catch (const DnsObservationFailure& e) {
        return e.code();
    } catch (const net::TlsHandshakeError&) {
        // A handshake can fail because the certificate was refused or for another reason; the
        // error's facts decide which class is reported.
        return diagnosticErrorFacts(error).certificateRejected ? "tls_certificate"
                                                               : "tls_handshake";
    } catch (const net::TlsCertificateError&) {
        return "tls_certificate";
    } catch (const net::TlsError&) {
        return "tls_error";
    } catch (const net::SocketError&) {
        return "socket_error";
    } catch (const ProbeProtocolError&) {
        return "http_error";
    } catch (const http::HttpError&) {
        return "http_error";
    } catch (const ProbeFormatError&) {
        return "format_error";
    } catch (const DiagnosticFormatError&) {
        return "format_error";
    } catch (...) {
        return "unknown";
    }
}

class HttpsRun;

// One endpoint's exchange as the transport sees it. It holds the run weakly because the run's
// open_ list holds the request; a strong pointer would form a cycle. Once the run is gone the
// request counts as inactive.
class HttpsRequest final : public DiagnosticHttpsTransportRequest {
public:
    HttpsRequest(std::weak_ptr<HttpsRun> run, Endpoint endpoint)
        : run_(std::move(run)), endpoint(std::move(endpoint)) {}

    std::string uri() const override { return endpoint.endpoint.uri; }
    bool isActive() const override;
    // A callback that cannot be stored runs at once. Work that starts just as the request closes
    // is thus aborted instead of being left pending, and the same happens when the callback list
    // is full.
    void onCancel(std::function<void()> callback) override {
        if (closed || !isActive() || callbacks_.full()) {
            DiagnosticCancelCallbacks::runQuietly(callback);
            return;
        }
        callbacks_.add(std::move(callback));
    }
    void phase(const std::string& name, const std::string& status) override;

    // Sets closed before running the callbacks, so one that calls back into close() returns at
    // once. one() also closes requests that ended normally, so a cancel callback may run after its
    // work has finished.
    void close() {
        if (closed) return;
        closed = true;
        callbacks_.runAll();
    }

    // Called after awaits and after phase reports, since in both places the run may have ended in
    // the meantime.
    void check() const {
        if (closed || !isActive()) throw ObservationCancelled();
    }

private:
    std::weak_ptr<HttpsRun> run_;
    DiagnosticCancelCallbacks callbacks_;

public:
    Endpoint endpoint;
    bool closed = false;
    int transitions = 0;
    // Unset until a lookup has answered, so the "started" record of dns carries no count.
    std::optional<std::int64_t> addressCount;
    // The phase a failure is attributed to. It starts as "dns" so that a failure before the first
    // report still has a valid phase.
    std::string currentPhase = "dns";
};

using RequestPtr = std::shared_ptr<HttpsRequest>;

// Optional record fields; an unset one leaves its key out of the record. onBudgetSpent() fills
// this struct by position, so the order of the first three members matters.
struct Extras {
    std::optional<std::string> errorClass;
    std::optional<std::string> cause;
    std::optional<std::string> reportedReason;
    std::optional<std::int64_t> count;
    std::optional<std::int64_t> httpStatus;
    std::optional<std::int64_t> bodyBytes;
};

// The run's own copy of its settings, with defaults already filled in by start(), so a run does
// not need the probe object to outlive it.
struct RunConfig {
    std::vector<Endpoint> endpoints;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::SystemResolver> resolver;
    TunDiagnosticConnect connect;
    DiagnosticHttpsTransportOptions transport;
};

// The coroutines are static and take a shared_ptr by value, so the run stays alive while any of
// them is suspended, even if the caller drops it.
class HttpsRun final : public TunHttpsDiagnosticRun, public std::enable_shared_from_this<HttpsRun> {
public:
    HttpsRun(RunConfig config, std::string runId, std::function<bool()> isCurrent,
             std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
             TunDiagnosticRecordSink sink)
        : config_(std::move(config)),
          runId_(std::move(runId)),
          isCurrent_(std::move(isCurrent)),
          lease_(std::move(lease)),
          sink_(std::move(sink)),
          started_(config_.clock->now()) {}

    // Separate from the constructor because shared_from_this() needs an owning shared_ptr. The
    // revocation listener is registered first, so it is in place before any work starts.
    void begin() {
        std::weak_ptr<HttpsRun> weak = shared_from_this();
        removeRevocation_ = onDiagnosticLeaseRevoked(lease_, [weak]() {
            if (auto self = weak.lock()) self->end(Termination::leaseRevoked);
        });
        // QCoro tasks start running when called, so the returned task can be dropped; the
        // coroutine goes on and holds the run through its parameter.
        body(shared_from_this());
    }

    async::Future<void> done() const override { return done_.future(); }
    Termination termination() const override { return termination_; }
    void cancel() override { end(Termination::ownerCancelled); }
    const std::string& runId() const override { return runId_; }

    // False from the moment end() runs. As record() asks this first, whatever must still be
    // recorded has to be written before end().
    bool active() const {
        if (closed_) return false;
        return diagnosticOwnerActive(lease_, isCurrent_);
    }

    // Drops the record when the run is inactive and swallows every exception, so a throwing sink
    // cannot disturb the exchange being measured.
    void record(const HttpsRequest& request, const std::string& phase, const std::string& status,
                const Extras& extras = {}) {
        if (!active()) return;
        try {
            const auto& endpoint = request.endpoint;
            json::Value map = json::Value::object();
            map["stage"] = "diagnostic_tun_https";
            map["source"] = "app_tun_compare";
            map["mode"] = "tun";
            map["evidence"] = "independent_comparison";
            map["target"] = recordTarget(endpoint.endpoint.target);
            map["addressFamily"] =
                endpoint.endpoint.family == net::AddressFamily::ipv6 ? "ipv6" : "ipv4";
            map["probeId"] =
                runId_ + "_" + std::to_string(targetPosition(endpoint.endpoint.target));
            map["phase"] = phase;
            map["status"] = status;
            map["durationMs"] = elapsedMs();
            // For a named host the lookup has no cancel callback, so it may go on after its
            // request was closed; the scope text says so.
            map["scope"] = phase == "dns" ? (endpoint.numeric ? "numeric_target_no_dns"
                                                              : "resolver_future_not_cancellable")
                                          : "independent_https_exchange";
            map["mapping"] = "separate_tcp_tls";
            if (extras.errorClass) map["errorClass"] = *extras.errorClass;
            if (extras.cause) map["cause"] = *extras.cause;
            if (extras.reportedReason) map["reportedReason"] = *extras.reportedReason;
            // Counts and sizes are clamped, so 5000 addresses are recorded as 4096. A status
            // outside 0..999 is left out instead, because a clamped one would read like a real
            // answer.
            if (extras.count) map["count"] = std::clamp<std::int64_t>(*extras.count, 0, 4096);
            if (extras.httpStatus && *extras.httpStatus >= 0 && *extras.httpStatus <= 999) {
                map["httpStatus"] = *extras.httpStatus;
            }
            if (extras.bodyBytes) {
                map["bodyBytes"] = std::clamp<std::int64_t>(*extras.bodyBytes, 0, 65536);
            }
            if (sink_) sink_(std::move(map));
        } catch (...) {
        }
    }

private:
    async::Duration elapsed() const { return config_.clock->now() - started_; }
    std::int64_t elapsedMs() const { return diagnosticElapsedMs(*config_.clock, started_); }

    bool leaseActive() const { return diagnosticLeaseActive(lease_); }

    // The first call wins and fixes the termination; later ones return at once. closed_ is set
    // before the requests are closed, so coroutines resumed by their cancel callbacks can no
    // longer write records.
    void end(Termination termination) {
        if (closed_) return;
        if (termination_ == Termination::running) termination_ = termination;
        closed_ = true;
        totalTimer_.cancel();
        // Iterates over a copy because closing a request may resume one(), which erases from
        // open_.
        auto open = open_;
        for (const auto& request : open) request->close();
        stop_.complete();
        wake_.complete();
    }

    // Writes a timeout record for each request still open in the phase it had reached, and only
    // then ends the run, because record() is silent after end().
    void onBudgetSpent() {
        // A copy, because the sink may call cancel() from within record() and so change open_. The
        // activity check then skips the remaining requests.
        auto open = open_;
        for (const auto& request : open) {
            if (request->closed || !request->isActive()) continue;
            record(*request, request->currentPhase, "timeout",
                   Extras{std::string("timeout"), std::nullopt, std::string("unavailable")});
        }
        end(Termination::totalTimeout);
    }

    // Carries the run from start to finish. If the owner or lease is already inactive, no timer or
    // worker starts and only the closing steps run.
    static QCoro::Task<void> body(std::shared_ptr<HttpsRun> self) {
        if (self->active()) {
            std::weak_ptr<HttpsRun> weak = self;
            // The timer belongs to the run, so its callback holds the run weakly to avoid a cycle.
            self->totalTimer_ = self->config_.clock->singleShot(TunHttpsDiagnosticProbe::kTotalBudget,
                                                               [weak]() {
                                                                   if (auto run = weak.lock()) {
                                                                       run->onBudgetSpent();
                                                                   }
                                                               });
            for (int i = 0; i < TunHttpsDiagnosticProbe::kWorkers; ++i) {
                async::spawn("VpnDiagnostics", worker(self));
            }
            auto wake = self->wake_.future();
            try {
                co_await wake;
            } catch (...) {
            }
        }
        // Still running here means that the workers finished by themselves or never started. The
        // lease is asked before the owner so that a revocation is named as such, and only a run
        // that used less than the whole budget counts as completed; one exactly at the limit is a
        // total timeout.
        if (self->termination_ == Termination::running) {
            Termination termination = Termination::totalTimeout;
            if (!self->leaseActive()) {
                termination = Termination::leaseRevoked;
            } else if (!self->active()) {
                termination = Termination::staleOwner;
            } else if (self->elapsed() < TunHttpsDiagnosticProbe::kTotalBudget) {
                termination = Termination::completed;
            }
            self->end(termination);
        }
        self->end(self->termination_);
        // done_ is completed last, so whoever awaits it finds the listener released and the lease
        // already disposed.
        releaseDiagnosticListener(self->removeRevocation_);
        disposeDiagnosticLease(self->lease_);
        self->done_.complete();
    }

    // Takes the next index with no await between reading and advancing it, so two workers do not
    // get the same endpoint. With two workers and four endpoints, they start on 0 and 1, and
    // whichever finishes first takes 2. The last worker to leave wakes body().
    static QCoro::Task<void> worker(std::shared_ptr<HttpsRun> self) {
        while (self->active() && self->next_ < self->config_.endpoints.size()) {
            const std::size_t index = self->next_++;
            auto attempt = one(self, index);
            co_await std::move(attempt);
        }
        if (--self->workersLeft_ == 0) self->wake_.complete();
    }

    // Runs one endpoint and turns its outcome into at most one closing record. Exchange failures
    // are caught here, so the worker goes on to the next endpoint.
    static QCoro::Task<void> one(std::shared_ptr<HttpsRun> self, std::size_t index) {
        if (!self->active()) co_return;
        const auto remaining = TunHttpsDiagnosticProbe::kTotalBudget - self->elapsed();
        if (remaining <= async::Duration::zero()) co_return;
        auto request = std::make_shared<HttpsRequest>(self, self->config_.endpoints[index]);
        self->open_.push_back(request);

        std::exception_ptr failure;
        try {
            // The attempt gets the smaller of the endpoint limit and what is left of the budget:
            // with a limit of 8 s and 3 s left, it gets 3 s. The stop_ future ends the wait early
            // when the run ends.
            auto attempt = tunDiagnosticBounded(
                *self->config_.clock, std::min(TunHttpsDiagnosticProbe::kEndpointTimeout, remaining),
                "diagnostic_endpoint", liveExchange(self, request), self->stop_.future());
            TunHttpsDiagnosticResponse response = co_await std::move(attempt);
            // The owner may have gone during the await; a late response is then dropped without a
            // record.
            if (self->active() && !request->closed && request->isActive()) {
                const bool valid = validFor(request->endpoint.endpoint.target, response);
                Extras extras;
                extras.httpStatus = response.statusCode;
                extras.bodyBytes = response.body.size();
                self->record(*request, "result", valid ? "verified" : "invalid_response", extras);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // A request closed by end() fails silently. This also avoids a second record after
        // onBudgetSpent() has already reported the timeout.
        if (failure && !request->closed && request->isActive() &&
            !isTunDiagnosticCancelled(failure)) {
            bool cancelled = false;
            try {
                std::rethrow_exception(failure);
            } catch (const ObservationCancelled&) {
                cancelled = true;
            } catch (...) {
            }
            if (!cancelled) {
                Extras extras;
                extras.errorClass = errorClassOf(failure);
                try {
                    std::rethrow_exception(failure);
                } catch (const DnsObservationFailure& e) {
                    // A DNS failure carries the cause taken from the resolver's error; other
                    // failures have theirs worked out from the exception.
                    extras.cause = e.cause;
                } catch (...) {
                    extras.cause = DiagnosticErrorMetadata::cause(failure);
                }
                extras.reportedReason = request->currentPhase == "tls"
                                            ? DiagnosticErrorMetadata::reportedTlsReason(failure)
                                            : std::string("unavailable");
                if (request->currentPhase == "dns") extras.count = request->addressCount;
                self->record(*request, request->currentPhase,
                             isTunDiagnosticTimeout(failure) ? "timeout" : "failed", extras);
            }
        }
        // Needed on every path: after a timeout the exchange may still be suspended, and closing
        // aborts its connection and makes its next check() throw.
        request->close();
        auto& open = self->open_;
        open.erase(std::remove(open.begin(), open.end(), request), open.end());
    }

    // Does the actual work in phase order: resolve, choose one address, connect, exchange. It
    // tries only the chosen address, with no fallback to the others. Failures leave as exceptions,
    // which one() classifies.
    static QCoro::Task<TunHttpsDiagnosticResponse> liveExchange(std::shared_ptr<HttpsRun> self,
                                                                RequestPtr request) {
        const Endpoint& endpoint = request->endpoint;
        const net::AddressFamily family = endpoint.endpoint.family;
        request->phase("dns", "started");
        request->check();

        std::vector<net::IpAddress> addresses;
        // A literal skips the resolver but still reports the dns phase, with a count of 1.
        if (auto numeric = net::IpAddress::parse(endpoint.host)) {
            addresses.push_back(*numeric);
        } else {
            std::exception_ptr lookupFailure;
            try {
                auto lookup = self->config_.resolver->lookup(endpoint.host, family);
                addresses = co_await std::move(lookup);
            } catch (...) {
                lookupFailure = std::current_exception();
            }
            if (lookupFailure) {
                // A lookup that fails after the request was closed counts as cancelled, not as a
                // DNS failure.
                if (request->closed || !request->isActive()) throw ObservationCancelled();
                throw DnsObservationFailure("dns_lookup_exception",
                                            DiagnosticErrorMetadata::cause(lookupFailure));
            }
        }
        request->check();
        // Stored before the empty check, so a "dns_empty_result" record carries the count 0.
        request->addressCount = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(addresses.size()), 0, 4096);
        if (addresses.empty()) throw DnsObservationFailure("dns_empty_result", std::nullopt);

        // Every address of a lookup carries the name it was looked up under; a numeric target
        // carries its own text.
        std::optional<net::IpAddress> chosen;
        // Separates the two failures: no address of the wanted family gives "dns_wrong_family",
        // one whose text differs from a numeric host gives "dns_host_mismatch". A named host
        // accepts the first address of the family, so it cannot reach the second.
        bool familySeen = false;
        for (const auto& address : addresses) {
            if (address.family() != family) continue;
            familySeen = true;
            const bool sameHost = !endpoint.numeric || address.toString() == endpoint.host;
            if (sameHost) {
                chosen = address;
                break;
            }
        }
        if (!chosen) {
            throw DnsObservationFailure(familySeen ? "dns_host_mismatch" : "dns_wrong_family",
                                        std::nullopt);
        }
        request->phase("dns", "completed");
        request->check();
        request->phase("tcp", "started");

        TunDiagnosticConnectionTask task = self->config_.connect(*chosen, endpoint.port);
        async::Completer<std::shared_ptr<TunDiagnosticSocketSlot>> arrived;
        deliverTunDiagnosticSocket(std::move(task.socket), request, arrived,
                                   std::make_exception_ptr(ObservationCancelled()));
        // If the request closed in the meantime, onCancel() runs the cancel function at once and
        // the check below throws.
        request->onCancel(task.cancel);
        request->check();
        auto connected = arrived.future();
        std::shared_ptr<TunDiagnosticSocketSlot> slot = co_await connected;
        request->check();

        request->phase("tcp", "completed");
        std::unique_ptr<net::TcpSocket> socket = slot->take();
        // An empty slot means there is no socket left to use, which is treated as a cancellation.
        if (!socket) throw ObservationCancelled();
        // The transport receives the request itself, so it can report its phases and register its
        // cancel callbacks there.
        auto exchange = exchangeDiagnosticHttpsTransport(request, std::move(socket), std::nullopt,
                                                         self->config_.transport);
        DiagnosticHttpsTransportResponse response = co_await std::move(exchange);
        co_return TunHttpsDiagnosticResponse{response.statusCode, std::move(response.body)};
    }

    RunConfig config_;
    std::string runId_;
    std::function<bool()> isCurrent_;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease_;
    TunDiagnosticRecordSink sink_;
    // Initialized from config_.clock, so it has to stay declared after config_.
    async::MonoTime started_;
    // Requests in flight; one() adds and removes them, while end() and onBudgetSpent() work on
    // copies.
    std::vector<RequestPtr> open_;
    std::function<void()> removeRevocation_;
    async::Timer totalTimer_;
    async::Completer<void> stop_;
    // Resumes body(); completed by the last worker or by end(), whichever comes first.
    async::Completer<void> wake_;
    async::Completer<void> done_;
    // Must equal the number of workers body() spawns, or the run would wake too early or wait for
    // the budget.
    int workersLeft_ = TunHttpsDiagnosticProbe::kWorkers;
    std::size_t next_ = 0;
    bool closed_ = false;
    Termination termination_ = Termination::running;
};

// Defined here because HttpsRun is still incomplete where the request class is declared.
bool HttpsRequest::isActive() const {
    if (closed) return false;
    auto run = run_.lock();
    return run && run->active();
}

// Moves currentPhase only for reports that pass the filter and the transition limit, so a later
// failure is filed under the last accepted phase.
void HttpsRequest::phase(const std::string& name, const std::string& status) {
    if (closed || !isActive() || transitions >= kMaxTransitions) return;
    if (!isReportableDiagnosticPhase(kPhases, name, status)) return;
    currentPhase = name;
    ++transitions;
    if (auto run = run_.lock()) {
        Extras extras;
        if (name == "dns") extras.count = addressCount;
        run->record(*this, name, status, extras);
    }
}

}  // namespace

TunHttpsDiagnosticProbe::TunHttpsDiagnosticProbe(
    std::optional<std::vector<TunHttpsDiagnosticEndpoint>> endpoints,
    TunHttpsDiagnosticDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    // A given list replaces the defaults even when empty; such a run starts, finds nothing to do
    // and ends as completed. Too many endpoints throw here, before any run exists.
    auto list = endpoints ? std::move(*endpoints) : dependencies_.settings.defaultEndpoints();
    if (list.size() > kMaxEndpoints) throw CodedError("diagnostic_budget");
    endpoints_ = std::move(list);
}

std::shared_ptr<TunHttpsDiagnosticRun> TunHttpsDiagnosticProbe::start(
    std::function<bool()> isCurrent, std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
    TunDiagnosticRecordSink sink) const {
    RunConfig config;
    for (const auto& endpoint : endpoints_) config.endpoints.push_back(parseEndpoint(endpoint));
    config.clock = dependencies_.clock ? dependencies_.clock : async::Clock::system();
    config.resolver = dependencies_.resolver ? dependencies_.resolver : net::SystemResolver::create();
    config.connect = dependencies_.connect ? dependencies_.connect
                                           : defaultTunDiagnosticConnect(config.clock);
    // The run, the default connector and the transport share one clock, so a substituted clock
    // drives all their limits together.
    config.transport.clock = config.clock;
    config.transport.extraCaPem = dependencies_.extraCaPem;
    config.transport.extraCaPath = dependencies_.extraCaPath;
    std::string runId = dependencies_.runId ? dependencies_.runId()
                                             : diagnostics::DiagnosticService::newId();
    auto run = std::make_shared<HttpsRun>(std::move(config), std::move(runId),
                                          std::move(isCurrent), std::move(lease), std::move(sink));
    // Work begins inside this call, so the sink may receive its first records before start()
    // returns.
    run->begin();
    return run;
}

const providers::Provider<std::shared_ptr<const TunHttpsDiagnosticProbe>>
    tunHttpsDiagnosticProbeProvider{"tunHttpsDiagnosticProbe", [](providers::Ref&) {
                                        return std::make_shared<const TunHttpsDiagnosticProbe>();
                                    }};

}  // namespace zorv::vpn
