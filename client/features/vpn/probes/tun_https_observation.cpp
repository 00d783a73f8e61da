/*
 * Checks whether HTTPS works through the tunnel by trying a primary endpoint and, if its answer is
 * not valid while the run is still active, a fallback endpoint, writing each step to the lease as
 * a record. `start` spawns `sequence`, which awaits `runEndpoint` for one endpoint at a time; that
 * in turn puts a time limit on `exchange`, where the request is made and the body counted.
 * Cancellation, lease revocation and the budget timer can strike while these coroutines are
 * suspended, so activity is checked again after awaits. Records stop once the run is inactive,
 * which makes the order of recording and cancelling matter. `finish` is the single way out and
 * completes the run's future.
 */
#include "client/features/vpn/probes/tun_https_observation.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "client/features/vpn/probes/diagnostic_run_support.h"
#include "client/features/vpn/providers/vpn_runtime_policy.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

constexpr std::string_view kPrimaryTarget = "google_204";
constexpr std::string_view kFallbackTarget = "cloudflare_numeric";
// Target of records about the run as a whole rather than one endpoint.
constexpr std::string_view kSequenceTarget = "sequence";
constexpr std::string_view kEndpointEvidence = "http_client_api_boundary";

// Kinds without a case of their own end up as "unknown", so a new kind needs a case here to be
// told apart in the records.
std::string errorClassOf(DiagnosticErrorKind kind) {
    switch (kind) {
        case DiagnosticErrorKind::timeout:
            return "timeout";
        case DiagnosticErrorKind::tlsHandshake:
            return "tls_handshake";
        case DiagnosticErrorKind::tlsCertificate:
            return "tls_certificate";
        case DiagnosticErrorKind::tls:
            return "tls_error";
        case DiagnosticErrorKind::socket:
            return "socket_error";
        case DiagnosticErrorKind::format:
            return "format_error";
        default:
            return "unknown";
    }
}

bool isTlsKind(DiagnosticErrorKind kind) {
    return kind == DiagnosticErrorKind::tls || kind == DiagnosticErrorKind::tlsCertificate ||
           kind == DiagnosticErrorKind::tlsHandshake;
}

// Any phase other than "open" and "headers" counts as reading the body; a new phase needs its own
// line here or it is reported with the body's cause.
std::string causeOfPhase(const std::string& phase) {
    if (phase == "open") return "http_client_get_url";
    if (phase == "headers") return "http_client_request_close";
    return "http_client_response_stream";
}

}  // namespace

// One endpoint of the run. `current` is true while its exchange is in progress; an exchange
// that was abandoned sees it false and stops at its next step without recording.
struct TunHttpsObservationRun::Endpoint {
    std::string target;
    std::string url;
    // Selects the validity rule in `runEndpoint` and whether a timeout may end the whole sequence.
    bool primary = false;
    // Last phase announced through `progress`. A failure record copies it, so an error while
    // reading the body is reported under "body", and one before the request under "setup".
    std::string phase = "setup";
    bool current = false;
};

// The defaults suit records about the sequence; endpoint records overwrite phase and evidence.
// Optional members left empty produce no key in the record.
struct TunHttpsObservationRun::RecordFields {
    std::string target;
    std::string phase = "sequence";
    std::string evidence = "observation_sequence";
    std::string status;
    std::string cause;
    std::optional<std::string> errorClass;
    std::optional<std::string> reportedReason;
    std::optional<int> httpStatus;
    std::optional<std::int64_t> bodyBytes;
};

TunHttpsObservation::TunHttpsObservation(async::Duration budget, async::Duration endpointLimit,
                                         TunHttpsObservationDependencies dependencies)
    : budget_(budget), endpointLimit_(endpointLimit), dependencies_(std::move(dependencies)) {
    // Must be filled in before a run is made, since the run's constructor reads the clock at once.
    if (!dependencies_.clock) dependencies_.clock = async::Clock::system();
}

std::shared_ptr<TunHttpsObservationRun> TunHttpsObservation::start(
    std::function<bool()> isCurrent,
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease) const {
    auto run = std::make_shared<TunHttpsObservationRun>(TunHttpsObservationRun::Grant{}, budget_,
                                                        endpointLimit_, dependencies_,
                                                        std::move(isCurrent), std::move(lease));
    // The coroutine holds its own shared pointer, so the run lives until `sequence` ends even if
    // the caller drops the returned one.
    async::spawn("tun_https_observation", TunHttpsObservationRun::sequence(run));
    return run;
}

// `started_` reads the clock out of the `dependencies_` member, so that member has to be declared
// before it in the class. Both the remaining budget and the durations in records count from this
// moment.
TunHttpsObservationRun::TunHttpsObservationRun(
    Grant, async::Duration budget, async::Duration endpointLimit,
    TunHttpsObservationDependencies dependencies, std::function<bool()> isCurrent,
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> lease)
    : budget_(budget),
      endpointLimit_(endpointLimit),
      dependencies_(std::move(dependencies)),
      isCurrent_(std::move(isCurrent)),
      lease_(std::move(lease)),
      started_(dependencies_.clock->now()) {}

// Covers a run destroyed without reaching `finish`. After a normal end this is the second release,
// so the helper has to tolerate being called again.
TunHttpsObservationRun::~TunHttpsObservationRun() {
    releaseDiagnosticListener(removeRevocationListener_);
}

// Evaluated afresh on each call: the run can become inactive through its lease or owner without
// `cancel` having been called.
bool TunHttpsObservationRun::isActive() const {
    if (cancelled_ || finished_) return false;
    return diagnosticOwnerActive(lease_, isCurrent_);
}

std::int64_t TunHttpsObservationRun::elapsedMs() const {
    return diagnosticElapsedMs(*dependencies_.clock, started_);
}

// Does nothing for an inactive run, so a closing record has to be written before `cancelled_` or
// `finished_` is set.
void TunHttpsObservationRun::record(const RecordFields& fields) {
    if (!isActive()) return;
    json::Value map = json::Value::object();
    map["stage"] = "diagnostic_tun_https";
    map["source"] = "app_observer";
    map["scope"] = "diagnostic_only";
    map["target"] = fields.target;
    map["phase"] = fields.phase;
    map["evidence"] = fields.evidence;
    map["status"] = fields.status;
    map["cause"] = fields.cause;
    if (fields.errorClass) map["errorClass"] = *fields.errorClass;
    if (fields.reportedReason) map["reportedReason"] = *fields.reportedReason;
    // An out-of-range value loses only its key, not the record: 204 is written, while 1000 or -1
    // is left out.
    if (fields.httpStatus && *fields.httpStatus >= 0 && *fields.httpStatus <= 999) {
        map["httpStatus"] = *fields.httpStatus;
    }
    if (fields.bodyBytes && *fields.bodyBytes >= 0 &&
        *fields.bodyBytes <= kConnectivityMaxBodyBytes) {
        map["bodyBytes"] = *fields.bodyBytes;
    }
    // Time since the run began, not since the endpoint began, so records of the fallback include
    // the time spent on the primary.
    map["durationMs"] = elapsedMs();
    try {
        lease_->record(map);
    } catch (...) {
        // A failing lease loses this record only.
    }
}

// The activity check comes before the phase is stored, so an abandoned exchange can no longer
// alter the phase that a failure record will report.
void TunHttpsObservationRun::progress(Endpoint& endpoint, const std::string& phase,
                                      const std::string& status) {
    if (!endpoint.current || !isActive()) return;
    endpoint.phase = phase;
    RecordFields fields;
    fields.target = endpoint.target;
    fields.phase = phase;
    fields.evidence = std::string(kEndpointEvidence);
    fields.status = status;
    fields.cause = causeOfPhase(phase);
    record(fields);
}

// Records first, because `record` is silent once `cancelled_` is set, and closes the transport
// last, so that code woken by the close already finds the run inactive. It does not complete the
// run's future; `sequence` does that through `finish` when its await returns. Repeated calls have
// no effect.
void TunHttpsObservationRun::cancel(const std::string& reason) {
    if (cancelled_ || finished_) return;
    RecordFields fields;
    fields.target = std::string(kSequenceTarget);
    fields.status = "cancelled";
    fields.cause = knownDiagnosticCancelCause(reason, kTunObservationCancelReasons);
    if (fields.cause == "sequence_timeout") fields.errorClass = "timeout";
    record(fields);
    cancelled_ = true;
    closeTransport();
}

// The fallback's "skipped" record has to come before `cancel`, after which nothing more is
// recorded. If the fallback is already under way, only the cancellation is recorded.
void TunHttpsObservationRun::onBudgetSpent() {
    if (!fallbackStarted_) {
        RecordFields fields;
        fields.target = std::string(kFallbackTarget);
        fields.status = "skipped";
        fields.cause = "sequence_timeout";
        record(fields);
    }
    cancel("sequence_timeout");
}

// The pointer is taken out of the member before closing, so a nested call finds nothing to close.
// Errors are swallowed because `cancel` and `finish` must carry on regardless.
void TunHttpsObservationRun::closeTransport() {
    auto transport = std::move(transport_);
    transport_.reset();
    if (!transport) return;
    try {
        transport->close();
    } catch (...) {
    }
}

// The future completes last, so whoever awaits it finds the timer cancelled, the transport
// released, the listener removed and `finished_` set.
void TunHttpsObservationRun::finish() {
    budgetTimer_.cancel();
    closeTransport();
    releaseDiagnosticListener(removeRevocationListener_);
    finished_ = true;
    done_.complete();
}

QCoro::Task<void> TunHttpsObservationRun::sequence(std::shared_ptr<TunHttpsObservationRun> self) {
    if (!self->isActive()) {
        self->finish();
        co_return;
    }
    // The revocation listener and the budget timer get only this weak pointer, so neither keeps
    // the run alive.
    std::weak_ptr<TunHttpsObservationRun> weak = self;
    self->removeRevocationListener_ = cancelOnTunLeaseRevocation(*self->lease_, weak);
    // Checked again to catch a run that ended around the registration, before any timer or request
    // exists.
    if (!self->isActive()) {
        self->finish();
        co_return;
    }

    std::exception_ptr failure;
    try {
        // One timer spans both endpoints; `runEndpoint` additionally limits each exchange.
        self->budgetTimer_ = self->dependencies_.clock->singleShot(self->budget_, [weak] {
            if (auto run = weak.lock()) run->onBudgetSpent();
        });
        auto primary = std::make_shared<Endpoint>();
        primary->target = std::string(kPrimaryTarget);
        primary->url = self->dependencies_.endpoints.primaryUrl;
        primary->primary = true;
        auto primaryRun = runEndpoint(self, primary);
        const bool primaryValid = co_await primaryRun;
        // An inactive run gets neither a fallback nor a "skipped" record here.
        if (self->isActive()) {
            if (primaryValid) {
                RecordFields fields;
                fields.target = std::string(kFallbackTarget);
                fields.status = "skipped";
                fields.cause = "primary_succeeded";
                self->record(fields);
            } else {
                // Set before the exchange begins, so that `onBudgetSpent` does not report a
                // running fallback as skipped.
                self->fallbackStarted_ = true;
                auto fallback = std::make_shared<Endpoint>();
                fallback->target = std::string(kFallbackTarget);
                fallback->url = self->dependencies_.endpoints.fallbackUrl;
                auto fallbackRun = runEndpoint(self, fallback);
                co_await fallbackRun;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // `runEndpoint` turns failures of an exchange into false, so what arrives here was thrown
    // outside its try block, for example while setting the timer.
    if (failure) {
        const auto facts = diagnosticErrorFacts(failure);
        RecordFields fields;
        fields.target = std::string(kSequenceTarget);
        fields.status = "failed";
        fields.cause = DiagnosticErrorMetadata::cause(failure).value_or("observation_unavailable");
        fields.errorClass = errorClassOf(facts.kind);
        self->record(fields);
    }
    self->finish();
}

// Returns true only for a valid response. False also covers an endpoint that never ran, failed or
// was cancelled, so the caller checks `isActive` before moving on to the fallback.
QCoro::Task<bool> TunHttpsObservationRun::runEndpoint(std::shared_ptr<TunHttpsObservationRun> self,
                                                      std::shared_ptr<Endpoint> endpoint) {
    if (!self->isActive()) co_return false;
    const auto elapsed = self->dependencies_.clock->now() - self->started_;
    const auto remaining = self->budget_ - std::chrono::duration_cast<async::Duration>(elapsed);
    if (remaining <= async::Duration::zero()) co_return false;

    endpoint->current = true;
    endpoint->phase = "setup";
    {
        RecordFields fields;
        fields.target = endpoint->target;
        fields.phase = "exchange";
        fields.evidence = std::string(kEndpointEvidence);
        fields.status = "started";
        fields.cause = "independent_https_exchange";
        self->record(fields);
    }

    std::exception_ptr failure;
    bool valid = false;
    try {
        http::HttpClientOptions options;
        options.clock = self->dependencies_.clock;
        options.connectTimeout = kConnectivityEndpointTimeout;
        // No idle limit is needed, since `withTimeout` below bounds the whole exchange.
        options.idleTimeout = std::nullopt;
        // Twice the accepted size, which leaves `exchange` room to notice the excess itself and
        // fail with "body_limit".
        options.maxBodyBytes = static_cast<std::size_t>(2 * kConnectivityMaxBodyBytes);
        options.trustedCaFile = self->dependencies_.endpoints.trustedCaFile;
        auto client = http::createHttpClient(std::move(options));
        // Stored before the exchange starts, so that `cancel` can close the client while the
        // exchange is suspended.
        self->transport_ = client;
        if (!self->isActive()) {
            endpoint->current = false;
            self->closeTransport();
            co_return false;
        }
        // With a 6 s budget, a 4 s endpoint limit and 3 s already spent, the exchange gets 3 s;
        // with only 1 s spent it gets the full 4 s.
        const auto limit = std::min(remaining, self->endpointLimit_);
        auto exchangeTask = exchange(self, endpoint, client);
        const auto response =
            co_await async::withTimeout(*self->dependencies_.clock, limit, std::move(exchangeTask));
        if (!self->isActive()) {
            endpoint->current = false;
            self->closeTransport();
            co_return false;
        }
        const bool bodyInRange =
            response.bodyBytes >= 0 && response.bodyBytes <= kConnectivityMaxBodyBytes;
        // The primary must answer exactly 204 with an empty body, so a 200 page put in its place
        // does not count. The fallback accepts 200 to 399 with at least one byte: a 302 with a
        // short body passes, a 204 without one does not.
        if (endpoint->primary) {
            valid = !response.redirected && bodyInRange && response.statusCode == 204 &&
                    response.bodyBytes == 0;
        } else {
            valid = !response.redirected && bodyInRange && response.statusCode >= 200 &&
                    response.statusCode <= 399 && response.bodyBytes >= 1;
        }
        RecordFields fields;
        fields.target = endpoint->target;
        fields.phase = "result";
        fields.evidence = std::string(kEndpointEvidence);
        fields.status = valid ? "verified" : "invalid_response";
        fields.cause = valid ? "http_exchange_complete" : "response_mismatch";
        fields.httpStatus = response.statusCode;
        fields.bodyBytes = response.bodyBytes;
        self->record(fields);
    } catch (...) {
        failure = std::current_exception();
    }

    // When `cancel` closed the transport and thereby made the exchange throw, the run is already
    // inactive and this record is dropped.
    if (failure) {
        const auto facts = diagnosticErrorFacts(failure);
        const bool timedOut = facts.kind == DiagnosticErrorKind::timeout;
        RecordFields fields;
        fields.target = endpoint->target;
        fields.phase = endpoint->phase;
        fields.evidence = std::string(kEndpointEvidence);
        fields.status = "failed";
        fields.cause = timedOut
                           ? std::string("endpoint_timeout")
                           : DiagnosticErrorMetadata::cause(failure).value_or("exchange_failed");
        fields.errorClass = errorClassOf(facts.kind);
        if (isTlsKind(facts.kind)) {
            fields.reportedReason = DiagnosticErrorMetadata::reportedTlsReason(failure);
        }
        self->record(fields);
        // With a budget no longer than the endpoint timeout, no time is set aside for a fallback,
        // so the sequence ends here instead of trying one. If the budget timer fired first, the
        // run is already cancelled and both the record and the `cancel` call do nothing.
        if (timedOut && endpoint->primary && self->budget_ <= kConnectivityEndpointTimeout) {
            RecordFields skipped;
            skipped.target = std::string(kFallbackTarget);
            skipped.status = "skipped";
            skipped.cause = "sequence_timeout";
            self->record(skipped);
            self->cancel("sequence_timeout");
        }
        valid = false;
    }
    // Cleared before closing, so an exchange left behind by the timeout stops at its next check
    // instead of recording into the next endpoint's time.
    endpoint->current = false;
    self->closeTransport();
    co_return valid;
}

// Each await may outlast the time limit, so `current` is checked after it, and an open stream is
// cancelled before throwing. The phases announced here are the ones a failure record reports.
QCoro::Task<ConnectivityHttpsResponse> TunHttpsObservationRun::exchange(
    std::shared_ptr<TunHttpsObservationRun> self, std::shared_ptr<Endpoint> endpoint,
    std::shared_ptr<http::HttpClient> client) {
    if (!endpoint->current) throw DiagnosticStateError("inactive_observer");
    self->progress(*endpoint, "open", "started");
    auto request = http::HttpRequest::get(endpoint->url);
    request.setHeader("cache-control", "no-store");
    // The connection is not kept for another request, in keeping with the independent exchange
    // announced in the "started" record.
    request.persistentConnection = false;
    request.maxBodyBytes = static_cast<std::size_t>(2 * kConnectivityMaxBodyBytes);
    auto stream = co_await client->open(std::move(request));
    if (!endpoint->current) {
        stream->cancel();
        throw DiagnosticStateError("inactive_observer");
    }
    self->progress(*endpoint, "open", "completed");
    // The client does not follow redirects; the head has arrived with the open.
    self->progress(*endpoint, "headers", "started");
    const int status = stream->head().status;
    if (!endpoint->current) {
        stream->cancel();
        throw DiagnosticStateError("inactive_observer");
    }
    self->progress(*endpoint, "headers", "completed");
    self->progress(*endpoint, "body", "started");
    std::int64_t bodyBytes = 0;
    while (true) {
        auto chunk = co_await stream->next();
        // An empty result marks the end of the body.
        if (!chunk) break;
        if (!endpoint->current) {
            stream->cancel();
            throw DiagnosticStateError("inactive_observer");
        }
        bodyBytes += static_cast<std::int64_t>(chunk->size());
        // Tested after adding the chunk: a body of exactly the limit passes, and one byte more
        // ends the exchange.
        if (bodyBytes > kConnectivityMaxBodyBytes) {
            stream->cancel();
            throw DiagnosticFormatError("body_limit");
        }
    }
    // The loop leaves at the end of the body before its own check, so the last await needs this
    // one.
    if (!endpoint->current) throw DiagnosticStateError("inactive_observer");
    self->progress(*endpoint, "body", "completed");
    ConnectivityHttpsResponse response;
    response.statusCode = status;
    response.bodyBytes = bodyBytes;
    response.redirected = false;
    co_return response;
}

// The total budget comes from the runtime policy, while the limit per endpoint is a constant. No
// clock is given, so the constructor supplies the system one.
const providers::Provider<std::shared_ptr<const TunHttpsObservation>> tunHttpsObservationProvider{
    "tunHttpsObservation", [](providers::Ref& ref) {
        TunHttpsObservationDependencies dependencies;
        dependencies.endpoints = ConnectivityCheckEndpoints::inUse();
        return std::make_shared<const TunHttpsObservation>(watchRuntimePolicy(ref).probeTimeout,
                                                           kConnectivityEndpointTimeout,
                                                           std::move(dependencies));
    }};

}  // namespace zorv::vpn
