/*
 * Fetches https targets through a proxy listener, each over its own TCP connection, CONNECT
 * exchange and TLS session, and emits records of the progress and outcome. A run starts two
 * workers that draw positions from one shared index and skip what is left once the total budget is
 * spent. For each target rawExchange connects, lets BoundedProxyConnect open the tunnel, and hands
 * socket and subscription to the HTTPS transport, while a Request carries activity, phases and
 * cancel callbacks through these steps. Cancelling the run closes the open requests and completes
 * stop_, which wakes the waiting workers.
 */
#include "client/features/vpn/probes/proxy_https_diagnostic_probe.h"

#include <QUrl>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "client/features/vpn/probes/diagnostic_run_support.h"
#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "client/features/vpn/probes/probe_stream_text.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/network/resolver_settings.h"
#include "platform/async/race.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
#include "platform/http/http_error.h"
#include "platform/http/http_headers.h"
#include "platform/json/utf8.h"
#include "platform/net/pending_connection.h"

namespace zorv::vpn {

namespace {

// The host of the captive-portal check that answers "success".
constexpr std::string_view kCaptivePortalHost = "detectportal.firefox.com";

// The causes cancel() checks its reason against. The revocation listener in start() passes one of
// them as literal text, so the spellings have to stay equal.
constexpr std::array<std::string_view, 9> kCancelReasons = {
    "owner_cancelled", "observation_lease_revoked", "explicit_stop",
    "mode_changed",    "account_changed",           "epoch_invalidated",
    "disposed",        "session_inactive",          "setup_failed"};

// The phase names Request::phase() checks against. They also reach the records: a failure in "tls"
// gets the status "tls_failed", so renaming one changes the emitted data.
constexpr std::array<std::string_view, 6> kRequestPhases = {"open", "proxy_tcp", "proxy_connect",
                                                            "tls",  "headers",   "body"};

// Counted per request. rawExchange itself reports four (two phases, started and completed), which
// leaves twelve for the transport.
constexpr int kMaxPhaseReports = 16;
constexpr qsizetype kMaxAuthorityChars = 1024;

// The CONNECT exchange's bounds (as for the health probe's handshake).
constexpr int kConnectReadsPerEvent = 4;
constexpr qsizetype kConnectReadChunk = 8192;
// Two full reads of 8192 bytes just fit; one byte more fails the exchange, even if the reply would
// end there.
constexpr qsizetype kConnectBufferBytes = 16384;
// The status line and up to 100 header lines.
constexpr int kConnectReplyLines = 101;

// The position in the target list decides the label here, the record's target name in
// recordTargetOf and the expected answer in answerIsValid. The three have to change together with
// the order of defaultTargets(); a position of 2 or more counts as the third target.
std::string labelOf(std::size_t position) {
    if (position == 0) return "primary";
    if (position == 1) return "fallback";
    return "mozilla";
}

std::string recordTargetOf(std::size_t position) {
    if (position == 0) return "google_204";
    if (position == 1) return "cloudflare_numeric";
    return "mozilla_success";
}

// The listener refused the CONNECT with this status.
class ProxyConnectRejected : public CodedError {
public:
    // The status is kept beside the error code so that worker() can put it into the record as
    // httpStatus.
    explicit ProxyConnectRejected(int status)
        : CodedError("proxy_connect_rejected"), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// Names the error class for a record. The types tested first have a fixed class; an HttpError of
// another kind, and whatever else was thrown, goes on to the general classification below.
std::string errorClassOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProxyConnectRejected&) {
        return "http_error";
    } catch (const ProbeProtocolError&) {
        return "http_error";
    } catch (const http::HttpError& e) {
        if (e.kind() == http::HttpErrorKind::ProtocolError) return "http_error";
    } catch (const ProbeFormatError&) {
        return "format_error";
    } catch (...) {
    }
    switch (diagnosticErrorFacts(error).kind) {
        case DiagnosticErrorKind::httpProtocol:
            return "http_error";
        case DiagnosticErrorKind::socket:
            return "socket_error";
        case DiagnosticErrorKind::tls:
            return "tls_error";
        case DiagnosticErrorKind::tlsCertificate:
            return "tls_certificate";
        case DiagnosticErrorKind::tlsHandshake:
            return "tls_handshake";
        case DiagnosticErrorKind::timeout:
            return "timeout";
        case DiagnosticErrorKind::format:
            return "format_error";
        default:
            return "unknown";
    }
}

// Lets worker() tell a refusal by the listener, which has a status to report, from other failures,
// which give nullopt.
std::optional<int> rejectedStatusOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProxyConnectRejected& e) {
        return e.status();
    } catch (...) {
        return std::nullopt;
    }
}

std::string trimmedAscii(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Whether `response` is the answer the target at `position` gives when it is reached.
bool answerIsValid(std::size_t position, const DiagnosticHttpsTransportResponse& response) {
    // A page served in place of the target, such as a 200 with a login form, fails on both the
    // status and the body.
    if (position == 0) return response.statusCode == 204 && response.body.isEmpty();
    if (position == 1) {
        // Redirects count as reached, but an empty body does not: 302 with text is valid, 200
        // without a body is not.
        return response.statusCode >= 200 && response.statusCode <= 399 && !response.body.isEmpty();
    }
    // The captive-portal body is text; bytes that are no UTF-8 are a malformed answer.
    const std::string_view body(response.body.constData(),
                                static_cast<std::size_t>(response.body.size()));
    // Throwing makes worker() record a failure with an error class, where returning false would
    // give "invalid_response" with the status and body size.
    if (!json::isValidUtf8(body)) throw DiagnosticFormatError("diagnostic_body_encoding");
    // Surrounding white space is dropped first, so "success\n" matches; the comparison itself is
    // exact and case-sensitive.
    return response.statusCode == 200 && trimmedAscii(body) == "success";
}

// The CONNECT authority of an https target: the host (bracketed when it holds a colon), ":"
// and the port. Refused with "diagnostic_connect_authority" before anything is sent.
std::string connectAuthorityOf(const std::string& uri) {
    const QUrl url(QString::fromStdString(uri), QUrl::StrictMode);
    // A user name or password in the URL is refused rather than dropped, so it never gets into the
    // CONNECT request.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || !url.userInfo().isEmpty() ||
        url.host().isEmpty()) {
        throw DiagnosticFormatError("diagnostic_connect_authority");
    }
    std::string host = url.host(QUrl::FullyEncoded).toStdString();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string authority = host + ":" + std::to_string(url.port(443));
    if (static_cast<qsizetype>(authority.size()) > kMaxAuthorityChars) {
        throw DiagnosticFormatError("diagnostic_connect_authority");
    }
    // The authority is pasted into the request line and the Host field, so a blank or line break
    // in it would change the shape of the request.
    for (char c : authority) {
        if (c < 0x21 || c > 0x7E) throw DiagnosticFormatError("diagnostic_connect_authority");
    }
    return authority;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transport request of one target attempt.

class ProxyHttpsDiagnosticRun::Request final : public DiagnosticHttpsTransportRequest {
public:
    // The request shares no ownership of the run: worker() passes callbacks that hold it weakly,
    // which avoids a cycle through openRequests_.
    Request(std::string uri, std::function<bool()> activity,
            std::function<void(const std::string&, const std::string&)> onPhase)
        : uri_(std::move(uri)), activity_(std::move(activity)), onPhase_(std::move(onPhase)) {}

    std::string uri() const override { return uri_; }

    // A closed request stays inactive whatever the owner says. A missing activity callback, or one
    // that throws, also counts as inactive, so doubt stops the work.
    bool isActive() const override {
        if (closed_) return false;
        try {
            return activity_ && activity_();
        } catch (...) {
            return false;
        }
    }

    void onCancel(std::function<void()> callback) override {
        if (!callback) return;
        // A callback that can no longer be stored runs right away. A caller that registers the
        // closing of a socket just after a cancellation thus still gets the socket closed, and has
        // to expect the callback to run inside onCancel itself.
        if (closed_ || !isActive() || callbacks_.full()) {
            DiagnosticCancelCallbacks::runQuietly(callback);
            return;
        }
        callbacks_.add(std::move(callback));
    }

    void phase(const std::string& name, const std::string& status) override {
        if (closed_ || !isActive() || transitions_ >= kMaxPhaseReports) return;
        // Tested before phase_ changes, so a name that is turned down neither counts towards the
        // limit nor shows up later as the phase of a failure.
        if (!isReportableDiagnosticPhase(kRequestPhases, name, status)) return;
        // Set before the report goes out: worker() reads it after a failure to say where the
        // attempt stopped, even if the report itself threw.
        phase_ = name;
        ++transitions_;
        if (onPhase_) {
            try {
                onPhase_(name, status);
            } catch (...) {
            }
        }
    }

    // Once: runs the cancel callbacks, the most recently registered first.
    void close() {
        if (closed_) return;
        // Set before the callbacks run, so a close() from inside one returns at once and a
        // callback registered meanwhile is run instead of stored.
        closed_ = true;
        callbacks_.runAll();
    }

    bool isClosed() const { return closed_; }
    const std::string& currentPhase() const { return phase_; }

private:
    std::string uri_;
    std::function<bool()> activity_;
    std::function<void(const std::string&, const std::string&)> onPhase_;
    DiagnosticCancelCallbacks callbacks_;
    bool closed_ = false;
    int transitions_ = 0;
    // Holds until the first accepted report, so a failure before that is recorded as
    // "open_failed".
    std::string phase_ = "open";
};

// ---------------------------------------------------------------------------------------------
// One HTTP CONNECT over a connected socket to the listener. Completes, once the listener's
// answer is complete, well formed and followed by nothing, with the socket's subscription
// (read and write events off), which the TLS session then takes over; on failure or
// cancellation the socket is closed.

namespace {

class BoundedProxyConnect : public std::enable_shared_from_this<BoundedProxyConnect> {
public:
    // Throws "diagnostic_connect_authority" before anything is sent for a target that is not
    // a plain https authority.
    static std::shared_ptr<BoundedProxyConnect> start(
        net::RawStream& stream, std::shared_ptr<DiagnosticHttpsTransportRequest> request) {
        // Worked out before the exchange exists or listens, so a refused target leaves no
        // subscription behind on the stream.
        const std::string authority = connectAuthorityOf(request->uri());
        auto connect = std::make_shared<BoundedProxyConnect>(stream, std::move(request));
        connect->outgoing_ =
            QByteArray::fromStdString("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                      "\r\nConnection: keep-alive\r\n\r\n");
        connect->begin();
        return connect;
    }

    BoundedProxyConnect(net::RawStream& stream,
                        std::shared_ptr<DiagnosticHttpsTransportRequest> request)
        : stream_(stream), request_(std::move(request)) {}

    // Completes with the subscription on success and with the error otherwise. Whoever receives
    // the subscription owns the event delivery of the socket from then on.
    async::Future<async::Subscription> result() const { return done_.future(); }

private:
    // The request is held weakly; one that has been destroyed counts as cancelled.
    bool requestActive() const {
        auto request = request_.lock();
        return request && request->isActive();
    }

    void begin() {
        // The stream's handlers hold the exchange strongly, so it lives while they do. The cancel
        // callback below gets only a weak pointer, because the request may outlast the CONNECT
        // exchange.
        auto self = shared_from_this();
        subscription_ = stream_.listen(net::StreamHandlers{
            [self](net::StreamEvent kind) { self->onEvent(kind); },
            [self](std::exception_ptr error) { self->fail(std::move(error)); },
            [self]() {
                self->fail(std::make_exception_ptr(ProbeProtocolError("diagnostic_connect_eof")));
            }});
        std::weak_ptr<BoundedProxyConnect> weak = self;
        if (auto request = request_.lock()) {
            request->onCancel([weak]() {
                if (auto connect = weak.lock()) {
                    connect->fail(std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
                }
            });
        }
        // onCancel runs its callback at once for a request that is already closed or inactive, and
        // fail() has then closed the stream; enabling events on it now would be wrong.
        if (finished_) return;
        if (!requestActive()) {
            fail(std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
            return;
        }
        try {
            stream_.setReadEventsEnabled(true);
            stream_.setWriteEventsEnabled(true);
            // The first write is tried without waiting for an event. writeProbeOutgoing turns
            // write events off again if the whole request went out, which would otherwise keep
            // firing on an idle socket.
            write();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void onEvent(net::StreamEvent kind) {
        // Events may still arrive between the end of the exchange and the takeover of the
        // subscription; they must not touch a socket that has a new user.
        if (finished_) return;
        if (!requestActive()) {
            fail(std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
            return;
        }
        // Errors thrown while reading and parsing the reply arrive in fail() this way, so reply()
        // can simply throw. The end of the stream counts as a failure in whatever state the
        // exchange is, since a complete reply would have set finished_.
        dispatchProbeStreamEvent(
            kind, [this] { write(); }, [this] { read(); },
            [] { throw ProbeProtocolError("diagnostic_connect_eof"); },
            [this](std::exception_ptr error) { fail(std::move(error)); });
    }

    void write() {
        if (finished_ || !requestActive()) return;
        writeProbeOutgoing(stream_, outgoing_, written_);
    }

    void read() {
        // The count keeps one busy socket from holding up the event loop. finished_ is tested
        // before each read because reply() may complete inside the loop, and a further read would
        // take bytes that belong to the TLS session.
        for (int i = 0; i < kConnectReadsPerEvent && !finished_; ++i) {
            const QByteArray data = stream_.read(kConnectReadChunk);
            if (data.isEmpty()) break;
            buffer_.append(data);
            // Tested before parsing, so a listener that never sends the blank line cannot make the
            // buffer grow without end.
            if (buffer_.size() > kConnectBufferBytes) {
                throw DiagnosticFormatError("diagnostic_connect_headers");
            }
            reply();
        }
    }

    // Runs after each read over the whole buffer, so a head split across packets is parsed once
    // its blank line is in. Until then it returns and the exchange waits for more.
    void reply() {
        const std::string text = decodeStrictAscii(buffer_);
        const auto blank = text.find("\r\n\r\n");
        if (blank == std::string::npos) return;
        // Bytes after the blank line have been taken from the socket and could not reach the TLS
        // session. With the blank line at 36, a reply of 40 bytes passes and one of 41 is refused.
        if (blank + 4 < text.size()) throw DiagnosticFormatError("diagnostic_connect_headers");
        const auto lines = probe_text::splitCrLf(std::string_view(text).substr(0, blank));
        // A status of 200 to 599, then nothing or a blank and printable text.
        bool restPrintable = false;
        const auto status = probe_text::statusOf(lines.front(), restPrintable);
        // The range comes before the test for 200, so 100 or 199 is a malformed reply while 204 or
        // 407 is a rejection with that status.
        if (!status || !restPrintable || *status < 200 || *status > 599) {
            throw DiagnosticFormatError("diagnostic_connect_headers");
        }
        // A refusal is reported before the header fields are looked at, so an error page with a
        // body still gives its status.
        if (*status != 200) throw ProxyConnectRejected(*status);
        if (static_cast<int>(lines.size()) > kConnectReplyLines) {
            throw DiagnosticFormatError("diagnostic_connect_headers");
        }
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto line = lines[i];
            const auto colon = probe_text::headerColon(line);
            if (!colon) throw DiagnosticFormatError("diagnostic_connect_headers");
            const auto name = line.substr(0, *colon);
            // A blank before the colon is no token character, so "Content-Length : 5" is refused
            // here and cannot slip past the name comparisons below.
            if (!std::all_of(name.begin(), name.end(), http::isTokenChar)) {
                throw DiagnosticFormatError("diagnostic_connect_headers");
            }
            const auto lowered = probe_text::lower(name);
            // A body after a successful CONNECT would mix with the tunnelled bytes.
            // Transfer-Encoding is refused with any value, and Content-Length unless its value is
            // exactly "0"; even "00" fails.
            if (lowered == "transfer-encoding") {
                throw DiagnosticFormatError("diagnostic_connect_payload");
            }
            if (lowered == "content-length" &&
                probe_text::trimBlanks(line.substr(*colon + 1)) != "0") {
                throw DiagnosticFormatError("diagnostic_connect_payload");
            }
        }
        buffer_.clear();
        finish();
    }

    void finish() {
        // Set first: from here on fail() does nothing, so a late cancellation leaves the socket to
        // its next owner.
        finished_ = true;
        stream_.setReadEventsEnabled(false);
        stream_.setWriteEventsEnabled(false);
        // Comes last, after both event kinds are off, since completing may resume rawExchange,
        // which passes the subscription on.
        done_.complete(std::move(subscription_));
    }

    void fail(std::exception_ptr error) {
        // The first ending wins. A cancellation, a stream error and a parse error can follow one
        // another, and the later ones must not complete done_ again.
        if (finished_) return;
        finished_ = true;
        subscription_.cancel();
        closeDiagnosticRawSocket(&stream_);
        done_.completeError(std::move(error));
    }

    // Not owned: the caller has to keep the socket alive until result() completes, as rawExchange
    // does through its ListenerConnection.
    net::RawStream& stream_;
    std::weak_ptr<DiagnosticHttpsTransportRequest> request_;
    async::Completer<async::Subscription> done_;
    async::Subscription subscription_;
    QByteArray outgoing_;
    qsizetype written_ = 0;
    QByteArray buffer_;
    bool finished_ = false;
};

// The connection attempt and then the socket of one target, until the transport takes the
// socket over; the request's cancel callback closes whichever exists.
struct ListenerConnection {
    // Set while connecting and reset once the socket is there. Neither member is set after the
    // transport has taken the socket, so the cancel callback then has nothing of its own left to
    // close.
    std::optional<net::PendingConnection> pending;
    std::unique_ptr<net::TcpSocket> socket;

    void close() noexcept {
        if (pending) {
            try {
                pending->cancel();
            } catch (...) {
            }
        }
        closeDiagnosticRawSocket(socket.get());
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ProxyHttpsDiagnosticRun::TargetFields {
    // A name from kRequestPhases, "result" for an answer that was judged, or "not_started" for a
    // target skipped by the budget.
    std::string phase;
    std::string status;
    // When absent, recordTarget writes the phase as the cause. The optional fields below are left
    // out of the record when absent.
    std::optional<std::string> cause;
    std::optional<std::string> errorClass;
    std::optional<std::string> reportedReason;
    std::optional<int> httpStatus;
    std::optional<std::int64_t> bodyBytes;
};

const std::vector<std::string>& ProxyHttpsDiagnosticProbe::defaultTargets() {
    // Built once, on the first call. The order is fixed by the answers expected in answerIsValid:
    // an empty 204, a body with a status of 200 to 399, and the text "success".
    static const std::vector<std::string> targets = {
        "https://" + std::string(kConnectivityCheckHost) + "/generate_204",
        "https://" + ResolverSettings::builtIn().cloudflareDnsIpv4First.ip + "/cdn-cgi/trace",
        "https://" + std::string(kCaptivePortalHost) + "/success.txt",
    };
    return targets;
}

ProxyHttpsDiagnosticProbe::ProxyHttpsDiagnosticProbe(std::vector<std::string> targets,
                                                     async::Duration perTargetTimeout,
                                                     async::Duration totalBudget,
                                                     ProxyHttpsDiagnosticDependencies dependencies)
    : targets_(std::move(targets)),
      perTargetTimeout_(perTargetTimeout),
      totalBudget_(totalBudget),
      dependencies_(std::move(dependencies)) {
    // The probe's clock gets its default before the transport's, which copies it; in the other
    // order the transport could be left without one. Sharing a clock also keeps a test clock in
    // force for both.
    if (!dependencies_.clock) dependencies_.clock = async::Clock::system();
    if (!dependencies_.transport.clock) dependencies_.transport.clock = dependencies_.clock;
    if (!dependencies_.newId)
        dependencies_.newId = [] { return diagnostics::DiagnosticService::newId(); };
}

std::shared_ptr<ProxyHttpsDiagnosticRun> ProxyHttpsDiagnosticProbe::start(
    std::function<bool()> isCurrent, std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
    Emit emitTarget, Emit emitLifecycle) const {
    auto run = std::make_shared<ProxyHttpsDiagnosticRun>(
        ProxyHttpsDiagnosticRun::Grant{}, *this, dependencies_, std::move(isCurrent),
        std::move(lease), std::move(emitTarget), std::move(emitLifecycle));
    std::weak_ptr<ProxyHttpsDiagnosticRun> weak = run;
    // Registered before the sequence is spawned, because the coroutine starts running at the call.
    // The listener holds the run weakly, so the lease does not keep it alive, and a failed
    // registration only loses the early notice: isActive() still consults the lease.
    if (run->lease_) {
        try {
            run->removeRevocationListener_ = run->lease_->onRevoked([weak] {
                if (auto self = weak.lock()) self->cancel("observation_lease_revoked");
            });
        } catch (...) {
            run->removeRevocationListener_ = nullptr;
        }
    }
    // The coroutine's own shared pointer keeps the run alive to its end, even if the caller drops
    // the returned one.
    async::spawn("proxy_https_diagnostic", ProxyHttpsDiagnosticRun::runSequence(run));
    return run;
}

// started_ reads the clock from the member dependencies_, so the class has to declare
// dependencies_ before started_: members are initialised in the order of declaration. The total
// budget counts from this moment.
ProxyHttpsDiagnosticRun::ProxyHttpsDiagnosticRun(
    Grant, const ProxyHttpsDiagnosticProbe& probe, ProxyHttpsDiagnosticDependencies dependencies,
    std::function<bool()> isCurrent, std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
    ProxyHttpsDiagnosticProbe::Emit emitTarget, ProxyHttpsDiagnosticProbe::Emit emitLifecycle)
    : targets_(probe.targets()),
      perTargetTimeout_(probe.perTargetTimeout()),
      totalBudget_(probe.totalBudget()),
      dependencies_(std::move(dependencies)),
      isCurrent_(std::move(isCurrent)),
      lease_(std::move(lease)),
      emit_(std::move(emitTarget)),
      lifecycleEmit_(std::move(emitLifecycle)),
      started_(dependencies_.clock->now()) {
    // A failing id source does not stop the run; its records then carry ids such as
    // "unavailable_primary".
    try {
        runId_ = dependencies_.newId();
    } catch (...) {
        runId_ = "unavailable";
    }
}

ProxyHttpsDiagnosticRun::~ProxyHttpsDiagnosticRun() {
    releaseDiagnosticListener(removeRevocationListener_);
}

bool ProxyHttpsDiagnosticRun::isActive() const {
    if (closed_) return false;
    return diagnosticOwnerActive(lease_, isCurrent_);
}

std::int64_t ProxyHttpsDiagnosticRun::elapsedMs() const {
    // A clock that was set back gives 0 instead of a negative duration.
    return std::max<std::int64_t>(0, diagnosticElapsedMs(*dependencies_.clock, started_));
}

void ProxyHttpsDiagnosticRun::recordTarget(std::size_t position, const TargetFields& fields) {
    // After a cancellation nothing more is recorded for targets, so results that come in late
    // cannot follow the run's closing record.
    if (!isActive() || !emit_) return;
    try {
        const std::string label = labelOf(position);
        json::Value map = json::Value::object();
        map["stage"] = "diagnostic_https." + label;
        map["source"] = "app_proxy_compare";
        map["mode"] = "proxy";
        map["target"] = recordTargetOf(position);
        map["addressFamily"] = "unknown";
        map["evidence"] = "independent_comparison";
        map["mapping"] = "proxy_connect_separate_tls";
        map["scope"] = "remote_target_family_unavailable";
        map["probeId"] = runId_ + "_" + label;
        map["phase"] = fields.phase;
        map["status"] = fields.status;
        map["cause"] = fields.cause.value_or(fields.phase);
        // Counts from the start of the run, not of the target: one that begins at 3000 ms and
        // takes 1500 ms reports 4500.
        map["durationMs"] = elapsedMs();
        if (fields.errorClass) map["errorClass"] = *fields.errorClass;
        if (fields.reportedReason) map["reportedReason"] = *fields.reportedReason;
        if (fields.httpStatus) map["httpStatus"] = *fields.httpStatus;
        if (fields.bodyBytes) map["bodyBytes"] = *fields.bodyBytes;
        emit_(map);
    } catch (...) {
        // A failing record path loses this record only.
    }
}

// Does not ask isActive(), unlike recordTarget, because the "cancelled" record is often sent when
// the owner is already gone.
void ProxyHttpsDiagnosticRun::lifecycle(const std::string& status, const std::string& cause) {
    if (!lifecycleEmit_) return;
    try {
        json::Value map = json::Value::object();
        map["stage"] = "diagnostic_https.run";
        map["source"] = "app_proxy_compare";
        map["mode"] = "proxy";
        map["status"] = status;
        map["cause"] = cause;
        map["durationMs"] = elapsedMs();
        map["count"] = settled_;
        lifecycleEmit_(map);
    } catch (...) {
    }
}

void ProxyHttpsDiagnosticRun::cancel(const std::string& reason) {
    if (closed_) return;
    // Shared with runSequence, so a run sends at most one closing record. The flag is set before
    // the record goes out, which keeps a cancel() from inside the emitter from sending a second.
    if (!closingRecorded_) {
        closingRecorded_ = true;
        lifecycle("cancelled", knownDiagnosticCancelCause(reason, kCancelReasons));
    }
    closed_ = true;
    // The set is emptied first because closing a request runs callbacks that may lead back here;
    // the loop walks a copy that nothing else changes.
    auto open = std::move(openRequests_);
    openRequests_.clear();
    for (const auto& request : open) request->close();
    // Wakes workers that wait in their race, which then find the run inactive and stop.
    stop_.complete();
}

QCoro::Task<void> ProxyHttpsDiagnosticRun::runSequence(
    std::shared_ptr<ProxyHttpsDiagnosticRun> self) {
    try {
        if (self->isActive()) self->lifecycle("started", "verified_proxy_session");
        // Both calls start running before the first is awaited, so two targets are in progress at
        // a time and a slow one does not hold up the rest.
        auto first = worker(self);
        auto second = worker(self);
        co_await std::move(first);
        co_await std::move(second);
    } catch (...) {
        // Workers swallow their failures; nothing leaves the run.
    }
    // An owner that went inactive without a call to cancel() gets no "completed"; the cancel()
    // below then records the run as cancelled.
    if (!self->closingRecorded_ && self->isActive()) {
        self->closingRecorded_ = true;
        self->lifecycle("completed", "comparisons_settled");
    }
    // The listener goes before the lease is disposed, and done_ completes last, so whoever waits
    // for the run finds it closed and its lease given back.
    releaseDiagnosticListener(self->removeRevocationListener_);
    self->cancel();
    disposeDiagnosticLease(self->lease_);
    self->done_.complete();
}

QCoro::Task<void> ProxyHttpsDiagnosticRun::worker(std::shared_ptr<ProxyHttpsDiagnosticRun> self) {
    while (self->isActive() && self->nextTarget_ < self->targets_.size()) {
        // No co_await lies between the bounds test and this step, so two interleaved workers
        // cannot draw the same position.
        const std::size_t position = self->nextTarget_++;
        const auto elapsed = self->dependencies_.clock->now() - self->started_;
        const auto remaining =
            self->totalBudget_ - std::chrono::duration_cast<async::Duration>(elapsed);
        // Each target left over gets its own "skipped" record and counts as settled, so a spent
        // budget still accounts for the whole list.
        if (remaining <= async::Duration::zero()) {
            TargetFields skipped;
            skipped.phase = "not_started";
            skipped.status = "skipped";
            skipped.reportedReason = "skip_budget";
            self->recordTarget(position, skipped);
            ++self->settled_;
            continue;
        }

        std::weak_ptr<ProxyHttpsDiagnosticRun> weak = self;
        auto request = std::make_shared<Request>(
            self->targets_[position],
            [weak] {
                auto run = weak.lock();
                return run && run->isActive();
            },
            [weak, position](const std::string& phase, const std::string& status) {
                auto run = weak.lock();
                if (!run) return;
                TargetFields progress;
                progress.phase = phase;
                progress.status = status;
                run->recordTarget(position, progress);
            });
        self->openRequests_.insert(request);

        // With 3 s of budget left and 5 s per target the limit is 3 s, so the last targets cannot
        // stretch the run past its budget.
        const auto limit = std::min(self->perTargetTimeout_, remaining);
        // The target's time limit: a flag tells it apart from any other time-out inside.
        auto timedOut = std::make_shared<bool>(false);
        async::Completer<DiagnosticHttpsTransportResponse> outcome;
        async::Timer limitTimer =
            self->dependencies_.clock->singleShot(limit, [outcome, timedOut]() mutable {
                // The answer may have come in just before the timer fired; the flag must then stay
                // false, or a later failure would be recorded as a time-out. Completing `outcome`
                // only ends the wait: the connection is closed by request->close() below.
                if (outcome.isCompleted()) return;
                *timedOut = true;
                outcome.completeError(async::TimeoutError());
            });
        async::forwardTo(rawExchange(self, request, limit), outcome);

        std::exception_ptr failure;
        try {
            auto exchange = async::toTask(outcome.future());
            auto stopped = async::toTask(self->stop_.future());
            auto race = async::firstOf(std::move(exchange), std::move(stopped));
            const auto result = co_await std::move(race);
            // Index 1 means the run was stopped. An answer that arrives together with a
            // cancellation is dropped as well.
            if (result.index() == 0 && !request->isClosed() && self->isActive()) {
                const auto& response = std::get<0>(result);
                const bool valid = answerIsValid(position, response);
                TargetFields fields;
                fields.phase = "result";
                fields.status = valid ? "verified" : "invalid_response";
                fields.httpStatus = response.statusCode;
                fields.bodyBytes = response.body.size();
                fields.reportedReason =
                    valid ? "target_predicate_matched" : "target_predicate_unmatched";
                self->recordTarget(position, fields);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        limitTimer.cancel();
        // A request closed by cancel() fails too, but that is no finding about the target and is
        // not recorded.
        if (failure && !request->isClosed() && self->isActive()) {
            const std::string phase = request->currentPhase();
            TargetFields fields;
            fields.phase = phase;
            // A time-out during the handshake gives phase "tls" with status "timeout"; another
            // error there gives "tls_failed".
            fields.status = *timedOut ? std::string("timeout") : phase + "_failed";
            fields.cause = DiagnosticErrorMetadata::cause(failure).value_or(phase);
            fields.errorClass = *timedOut ? std::string("timeout") : errorClassOf(failure);
            if (const auto rejected = rejectedStatusOf(failure)) {
                fields.reportedReason = "proxy_connect_rejected";
                fields.httpStatus = *rejected;
            } else if (phase == "tls") {
                fields.reportedReason = DiagnosticErrorMetadata::reportedTlsReason(failure);
            } else {
                fields.reportedReason = "unavailable";
            }
            self->recordTarget(position, fields);
        }
        // Runs after success, failure and time-out alike, and its callbacks release what the
        // attempt still holds, such as a connection still pending after a time-out.
        request->close();
        self->openRequests_.erase(request);
        ++self->settled_;
    }
}

QCoro::Task<DiagnosticHttpsTransportResponse> ProxyHttpsDiagnosticRun::rawExchange(
    std::shared_ptr<ProxyHttpsDiagnosticRun> self, std::shared_ptr<Request> request,
    async::Duration connectLimit) {
    // Repeated after the waits, since the run may have been cancelled while the coroutine was
    // suspended.
    const auto check = [&request] {
        if (request->isClosed() || !request->isActive()) {
            throw DiagnosticHttpsTransportCancelled();
        }
    };
    request->phase("proxy_tcp", "started");
    check();

    auto connection = std::make_shared<ListenerConnection>();
    // The attempt's own limit is a safety net; the target's time limit ends the wait first.
    connection->pending.emplace(
        net::PendingConnection::start(self->dependencies_.listener, *self->dependencies_.clock,
                                      connectLimit + std::chrono::seconds(1)));
    // Covers the pending attempt now and the socket later, as both live in the shared
    // ListenerConnection. If the request is already closed the callback runs at once and cancels
    // the attempt.
    request->onCancel([connection] { connection->close(); });
    auto socketTask = connection->pending->socket();
    std::unique_ptr<net::TcpSocket> socket = co_await std::move(socketTask);
    connection->pending.reset();
    // The cancel callbacks may have run during the wait, when the socket was not yet in
    // `connection`, and they do not run twice; it therefore has to be closed here by hand.
    if (request->isClosed() || !request->isActive()) {
        closeDiagnosticRawSocket(socket.get());
        throw DiagnosticHttpsTransportCancelled();
    }
    connection->socket = std::move(socket);
    check();

    request->phase("proxy_tcp", "completed");
    request->phase("proxy_connect", "started");
    // An unusable target URL throws here, after the TCP connection was made, and is recorded as a
    // "proxy_connect" failure. The socket is then closed through the request's cancel callback.
    const auto connect = BoundedProxyConnect::start(*connection->socket, request);
    auto connected = connect->result();
    // The subscription arrives with read and write events off, so no tunnelled byte is consumed
    // before the transport takes over.
    async::Subscription subscription = co_await connected;
    check();

    request->phase("proxy_connect", "completed");
    // The transport takes the socket over and registers its own closing with the request.
    std::unique_ptr<net::RawStream> stream = std::move(connection->socket);
    auto exchange = exchangeDiagnosticHttpsTransport(
        request, std::move(stream), std::move(subscription), self->dependencies_.transport);
    DiagnosticHttpsTransportResponse response = co_await std::move(exchange);
    co_return response;
}

// Gives the probe the default targets and time limits and no explicit dependencies. The probe is
// const and each start() makes a new run, so runs share no progress.
const providers::Provider<std::shared_ptr<const ProxyHttpsDiagnosticProbe>>
    proxyHttpsDiagnosticProbeProvider{"proxyHttpsDiagnosticProbe", [](providers::Ref&) {
                                          return std::make_shared<const ProxyHttpsDiagnosticProbe>(
                                              ProxyHttpsDiagnosticProbe::defaultTargets(),
                                              ProxyHttpsDiagnosticProbe::kPerTargetTimeout,
                                              ProxyHttpsDiagnosticProbe::kTotalBudget);
                                      }};

}  // namespace zorv::vpn
