/*
 * Compares two ways of resolving a host, the system resolver and a DNS query over TCP to a chosen
 * IPv4 resolver, by fetching a small known page through the address that each one yields. A probe
 * checks its settings once and starts runs. A run crosses endpoints with resolutions into rows,
 * and a few workers take the rows in order: resolve, keep public IPv4 addresses, dial the first,
 * let the owner register the socket, then exchange HTTP or HTTPS and check the body. Timers, the
 * lease and the owner check all stop a run through end(), whose first call fixes the outcome.
 * Requests pass cancellation down to sockets and turn phases into records, which are dropped once
 * the request or run is inactive.
 */
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"

#include <QRandomGenerator>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <array>
#include <map>

#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "client/features/vpn/probes/diagnostic_run_support.h"
#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "client/features/vpn/probes/probe_stream_text.h"
#include "client/features/vpn/probes/tun_diagnostic_probe_support.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::vpn {

// =============================================================================================
// DNS question and answer parser

namespace {

// The code travels in the exception itself. In the row's record, errorClassOf() folds every
// ProbeFormatError into "dns_or_protocol_format".
[[noreturn]] void dnsFail(const char* code) { throw ProbeFormatError(code); }

// Accepts lower case only, so callers must pass text through lowerAscii() first. The underscore is
// allowed because names such as _dmarc.example.com occur in DNS.
bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Changes A to Z and leaves other bytes alone, independent of locale. DNS names compare without
// regard to ASCII case, so both the wanted host and the names read from a reply go through here
// before they are compared.
std::string lowerAscii(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Big-endian read with no bounds check: the caller must know that at + 1 lies inside the message.
// The casts to unsigned char stop a byte of 0x80 or more from being sign-extended into the result.
std::uint16_t be16(QByteArrayView m, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(m[static_cast<qsizetype>(at)]) << 8) |
                                      static_cast<unsigned char>(m[static_cast<qsizetype>(at + 1)]));
}

struct DnsName {
    std::string name;
    std::size_t end = 0;  // where reading goes on after the name
};

// Reads a (possibly compressed) name. Pointers may go forward or backward; an offset seen
// twice ends the read, so loops cannot run on.
DnsName readDnsName(QByteArrayView m, std::size_t start) {
    const auto size = static_cast<std::size_t>(m.size());
    // One flag per message byte. Each offset where a label or pointer starts may be used once, so
    // a pointer back into the name being read fails instead of looping.
    std::vector<bool> visited(size, false);
    std::string name;
    std::size_t offset = start;
    // Set by the first pointer followed. Reading of the record goes on right after that pointer,
    // however far the name then jumps about.
    std::optional<std::size_t> resume;
    std::size_t total = 0;
    int steps = 0;
    while (true) {
        // The bounds test must come first, because visited[offset] and the read below both rely on
        // offset < size. It also catches a name that runs off the end without its zero byte.
        if (offset >= size || visited[offset] || steps > kComparisonDnsMaxNameSteps) {
            dnsFail("dns_name");
        }
        visited[offset] = true;
        const auto length = static_cast<unsigned char>(m[static_cast<qsizetype>(offset)]);
        // The zero byte is the root label and ends the name. Without a pointer the next field
        // starts one byte later; with one, it starts at the saved resume position. A lone zero
        // byte gives an empty name.
        if (length == 0) {
            return DnsName{name, resume ? *resume : offset + 1};
        }
        // Top two bits set mark a two-byte pointer whose lower 14 bits are an offset from the
        // message start. For C0 0C the target is 0x000C = 12, the first byte after the header,
        // where the question name sits.
        if (length >= 0xC0) {
            if (offset + 1 >= size) dnsFail("dns_pointer");
            const std::size_t target =
                (static_cast<std::size_t>(length & 0x3F) << 8) |
                static_cast<unsigned char>(m[static_cast<qsizetype>(offset + 1)]);
            if (target >= size) dnsFail("dns_pointer");
            // Only the first pointer counts here. Later ones lie in the part of the message that
            // was jumped to and say nothing about where this record continues.
            if (!resume) resume = offset + 2;
            offset = target;
            ++steps;
            continue;
        }
        // Lengths 0x40 to 0xBF use the two reserved prefix patterns, so what passes is a plain
        // label of 1 to 63 bytes.
        if (length >= 0x40) dnsFail("dns_label");
        if (offset + 1 + length > size) dnsFail("dns_label");
        total += length + 1u;
        // Counts each label plus its length byte, without the final zero. A name of 253 characters
        // comes to 254 and still passes: "example.com" gives 8 + 4 = 12 for 11 characters.
        if (total > 254) dnsFail("dns_label");
        const auto label = lowerAscii(decodeStrictAscii(
            m.sliced(static_cast<qsizetype>(offset + 1), static_cast<qsizetype>(length))));
        if (!std::all_of(label.begin(), label.end(), isLabelChar)) dnsFail("dns_label");
        if (!name.empty()) name += '.';
        name += label;
        offset += 1u + length;
        ++steps;
    }
}

}  // namespace

// Builds a query for one A record: a 12-byte header, the name as length-prefixed labels, then type
// and class. For "example.com" that is 12 + 13 + 4 = 29 bytes. The two-byte length that TCP needs
// is not included; explicitResolve() adds it.
QByteArray comparisonDnsQuestion(const std::string& host, std::int64_t id) {
    // The id is a 64-bit value, so its range is checked before it is cut to two bytes. A host may
    // have at most 253 characters, the same limit that readDnsName() applies to replies.
    if (id < 0 || id > 65535 || host.size() >= 254) dnsFail("dns_question");
    const std::string lower = lowerAscii(host);
    QByteArray out;
    out.append(static_cast<char>((id >> 8) & 0xFF));
    out.append(static_cast<char>(id & 0xFF));
    // Flags 0x0100 ask for recursion, followed by one question and zero answer, authority and
    // additional records. The explicit length is needed because the literal contains zero bytes,
    // which would otherwise end it early.
    out.append("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    std::size_t start = 0;
    while (true) {
        const auto dot = lower.find('.', start);
        const auto label = lower.substr(start, dot == std::string::npos ? std::string::npos
                                                                         : dot - start);
        // An empty label means an empty host, a leading or trailing dot, or two dots in a row.
        // "example.com." is refused too, as its last label is empty.
        if (label.empty() || label.size() > 63 ||
            !std::all_of(label.begin(), label.end(), isLabelChar)) {
            dnsFail("dns_question");
        }
        out.append(static_cast<char>(label.size()));
        out.append(label.data(), static_cast<qsizetype>(label.size()));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The zero-length root label that ends the name, then type 1 (A) and class 1 (IN), each in two
    // bytes.
    out.append("\x00\x00\x01\x00\x01", 5);
    return out;
}

// Checks the whole message before trusting any record, then follows CNAMEs from the wanted host to
// its addresses. A malformed or mismatched reply throws; a well-formed reply that leads to no
// address returns an empty list.
std::vector<net::IpAddress> parseComparisonDnsAnswers(QByteArrayView m, const std::string& host,
                                                      std::int64_t id) {
    const auto size = static_cast<std::size_t>(m.size());
    // Twelve bytes is the fixed DNS header. This check is what makes the be16() reads at offsets 0
    // to 10 valid.
    if (size < 12 || size > kComparisonDnsMaxMessage) dnsFail("dns_size");
    const auto flags = be16(m, 2);
    // Needs the query's id, the response bit, opcode zero, no truncation bit (0x0200) and response
    // code zero (0x000F). Flags 0x8180 pass, while 0x8183, a name that does not exist, fails here
    // and does not count as an empty answer.
    if (be16(m, 0) != id || (flags & 0x8000) == 0 || (flags & 0x7800) != 0 ||
        (flags & 0x020F) != 0) {
        dnsFail("dns_header");
    }
    const std::uint32_t answers = be16(m, 6);
    const std::uint32_t authority = be16(m, 8);
    const std::uint32_t additional = be16(m, 10);
    if (be16(m, 4) != 1 || answers > kComparisonDnsMaxSectionRecords ||
        authority > kComparisonDnsMaxSectionRecords ||
        additional > kComparisonDnsMaxSectionRecords) {
        dnsFail("dns_header");
    }
    const std::string wanted = lowerAscii(host);
    const auto question = readDnsName(m, 12);
    // Type and class take four bytes after the name. They must be in range before the two be16()
    // calls below read them.
    if (question.end + 4 > size) dnsFail("dns_bounds");
    // The echoed question must be the one that was sent: same name, type A, class IN. This ties
    // the reply to the host as well as to the id.
    if (question.name != wanted || be16(m, question.end) != 1 || be16(m, question.end + 2) != 1) {
        dnsFail("dns_question");
    }

    std::map<std::string, std::vector<net::IpAddress>> addresses;
    std::map<std::string, std::string> aliases;
    std::size_t offset = question.end + 4;
    // Authority and additional records are walked as well, though nothing is taken from them.
    // Their sizes must be known to prove that the message ends exactly where the last record does.
    const std::uint32_t records = answers + authority + additional;
    for (std::uint32_t i = 0; i < records; ++i) {
        const auto owner = readDnsName(m, offset);
        const std::size_t at = owner.end;
        // The ten fixed bytes after the owner name are type, class, TTL and data length. The TTL
        // is skipped, since nothing here is cached.
        if (at + 2 > size || at + 4 > size || at + 10 > size) dnsFail("dns_bounds");
        const auto type = be16(m, at);
        const auto klass = be16(m, at + 2);
        const std::size_t rdlength = be16(m, at + 8);
        const std::size_t dataEnd = at + 10 + rdlength;
        if (dataEnd > size) dnsFail("dns_rdata");
        // Addresses and aliases count only from the answer section, which comes first, hence i <
        // answers. An A record elsewhere in the message is stepped over.
        if (i < answers && klass == 1 && type == 1) {
            if (rdlength != 4) dnsFail("dns_a");
            const auto* d = reinterpret_cast<const unsigned char*>(m.data()) + at + 10;
            addresses[owner.name].push_back(net::IpAddress::v4(d[0], d[1], d[2], d[3]));
        } else if (i < answers && klass == 1 && type == 5) {
            const auto alias = readDnsName(m, at + 10);
            // The alias name must fill its record data exactly, counting a compressed name as
            // ending after its first pointer. A second CNAME for the same owner is refused because
            // the chain would then be ambiguous.
            if (alias.end != dataEnd || alias.name.empty() || aliases.count(owner.name) != 0) {
                dnsFail("dns_cname");
            }
            aliases[owner.name] = alias.name;
        }
        offset = dataEnd;
    }
    // Leftover bytes mean that the section counts and the content disagree, so the whole reply is
    // refused.
    if (offset != size) dnsFail("dns_trailing");

    std::vector<std::string> passed;
    std::string current = wanted;
    for (int step = 0;; ++step) {
        if (step >= kComparisonDnsMaxChase) dnsFail("dns_cname_depth");
        if (std::find(passed.begin(), passed.end(), current) != passed.end()) {
            dnsFail("dns_cname_loop");
        }
        passed.push_back(current);
        // Addresses are looked up before aliases, so a name that has both ends the chase with its
        // addresses.
        if (auto found = addresses.find(current); found != addresses.end()) return found->second;
        auto next = aliases.find(current);
        if (next == aliases.end()) return {};
        current = next->second;
    }
}

// =============================================================================================
// Shared types

namespace {

// One table serves both directions of the name lookup and the list of all targets, so a new target
// needs just one row here, with the array size raised to match.
constexpr std::array<std::pair<TunDiagnosticMatrixTarget, std::string_view>, 13> kTargetNames = {{
    {TunDiagnosticMatrixTarget::googleIpv4, "googleIpv4"},
    {TunDiagnosticMatrixTarget::googleIpv6, "googleIpv6"},
    {TunDiagnosticMatrixTarget::cloudflareHttps, "cloudflareHttps"},
    {TunDiagnosticMatrixTarget::mozillaHttps, "mozillaHttps"},
    {TunDiagnosticMatrixTarget::mozillaHttp, "mozillaHttp"},
    {TunDiagnosticMatrixTarget::microsoftHttps, "microsoftHttps"},
    {TunDiagnosticMatrixTarget::microsoftHttp, "microsoftHttp"},
    {TunDiagnosticMatrixTarget::googleDoh, "googleDoh"},
    {TunDiagnosticMatrixTarget::cloudflareDoh, "cloudflareDoh"},
    {TunDiagnosticMatrixTarget::googleTcpDns, "googleTcpDns"},
    {TunDiagnosticMatrixTarget::cloudflareTcpDns, "cloudflareTcpDns"},
    {TunDiagnosticMatrixTarget::googleCanonicalDoh, "googleCanonicalDoh"},
    {TunDiagnosticMatrixTarget::cloudflareCanonicalDoh, "cloudflareCanonicalDoh"},
}};

// Takes the shared pointer by value so that the pending connection lives in the coroutine frame
// until its socket has arrived or failed.
QCoro::Task<std::unique_ptr<net::TcpSocket>> awaitPending(
    std::shared_ptr<net::PendingConnection> pending) {
    auto socket = pending->socket();
    std::unique_ptr<net::TcpSocket> connected = co_await std::move(socket);
    co_return connected;
}

}  // namespace

std::string_view tunDiagnosticMatrixTargetName(TunDiagnosticMatrixTarget target) {
    for (const auto& [t, name] : kTargetNames) {
        if (t == target) return name;
    }
    // A value that has no table row is reported as this name, so it would not survive a round trip
    // through tunDiagnosticMatrixTargetFromName().
    return "googleIpv4";
}

std::optional<TunDiagnosticMatrixTarget> tunDiagnosticMatrixTargetFromName(std::string_view name) {
    for (const auto& [t, n] : kTargetNames) {
        if (n == name) return t;
    }
    return std::nullopt;
}

const std::vector<TunDiagnosticMatrixTarget>& allTunDiagnosticMatrixTargets() {
    static const std::vector<TunDiagnosticMatrixTarget> all = [] {
        std::vector<TunDiagnosticMatrixTarget> out;
        for (const auto& entry : kTargetNames) out.push_back(entry.first);
        return out;
    }();
    return all;
}

TunDiagnosticConnectionTask TunDiagnosticConnectionTask::fromNative(
    std::shared_ptr<net::PendingConnection> pending) {
    TunDiagnosticConnectionTask task{awaitPending(pending), nullptr};
    // The callback holds its own reference to the pending connection, so it can still be called
    // after the socket task has been moved out, as dial() does.
    task.cancel = [pending]() { pending->cancel(); };
    return task;
}

TunDiagnosticConnect defaultTunDiagnosticConnect(std::shared_ptr<async::Clock> clock,
                                                 async::Duration limit) {
    // The clock is captured as a shared pointer, so it outlives the call that built this function
    // and is there for each later dial.
    return [clock, limit](const net::IpAddress& address, std::uint16_t port) {
        auto pending = std::make_shared<net::PendingConnection>(
            net::PendingConnection::start(net::SocketAddress{address, port}, *clock, limit));
        return TunDiagnosticConnectionTask::fromNative(std::move(pending));
    };
}

// With no test set, or a test that throws, the observation counts as inactive, so observers need
// no error handling of their own.
bool TunDiagnosticMatrixSocketObservation::isActive() const {
    if (!activityTest) return false;
    try {
        return activityTest();
    } catch (...) {
        return false;
    }
}

std::string_view tunDnsHttpsComparisonTerminationName(TunDnsHttpsComparisonTermination t) {
    switch (t) {
        case TunDnsHttpsComparisonTermination::running:
            return "running";
        case TunDnsHttpsComparisonTermination::completed:
            return "completed";
        case TunDnsHttpsComparisonTermination::ownerCancelled:
            return "ownerCancelled";
        case TunDnsHttpsComparisonTermination::leaseRevoked:
            return "leaseRevoked";
        case TunDnsHttpsComparisonTermination::staleOwner:
            return "staleOwner";
        case TunDnsHttpsComparisonTermination::totalTimeout:
            return "totalTimeout";
    }
    return "running";
}

// The order matters. The system-HTTPS-only mode keeps just the first entry, and the constructor
// then insists that it is the HTTPS Mozilla target.
std::vector<TunDnsHttpsComparisonEndpoint> TunDnsHttpsComparisonSettings::defaultEndpoints()
    const {
    return {
        {TunDiagnosticMatrixTarget::mozillaHttps, "https://" + mozillaHost + "/success.txt"},
        {TunDiagnosticMatrixTarget::microsoftHttp, "http://" + microsoftHost + "/connecttest.txt"},
    };
}

// =============================================================================================
// The probe

namespace {

using Termination = TunDnsHttpsComparisonTermination;
using RowStatus = TunDnsHttpsComparisonRowStatus;
using Resolution = TunDnsHttpsComparisonResolution;

// The run found no usable IPv4 address.
class ComparisonDnsFailure : public CodedError {
public:
    ComparisonDnsFailure() : CodedError("dns_no_usable_ipv4") {}
};

[[noreturn]] void configurationError() { throw CodedError("comparison_configuration"); }

// The names that ComparisonRequest::phase() hands to its reportable check. "result" and
// "path_registration" are not among them; those records go straight to emitRecord() and leave
// currentPhase as it was.
constexpr std::array<std::string_view, 10> kPhaseNames = {
    "dns",          "dns_tcp", "dns_socket_create", "dns_socket_connect", "dns_query",
    "dns_response", "tcp",     "tls",               "headers",            "body"};
constexpr int kMaxPhaseReports = 20;
// Compared with the raw stream buffer, so it includes the two length bytes in front of the
// message.
constexpr qsizetype kMaxDnsTcpBytes = 16386;

// True for "dns" itself and for longer names such as "dns_query". This test decides a record's
// component, whether dial() reports socket phases, and whether a failed row counts as a DNS or an
// exchange failure.
bool startsWithDns(const std::string& phase) { return phase.rfind("dns", 0) == 0; }

// What the row needs of its endpoint's URI.
struct ParsedEndpoint {
    TunDnsHttpsComparisonEndpoint endpoint;
    std::string host;
    std::uint16_t port = 0;
    bool https = false;
    std::string expectedBody;
    std::string recordTarget;
};

// Turns an endpoint into what a row needs, or throws comparison_configuration. The URI must be
// strict, http or https, with a host and no user info, and the target must be one of the two whose
// reply text is known here.
ParsedEndpoint parseEndpoint(const TunDnsHttpsComparisonEndpoint& endpoint) {
    const QUrl url(QString::fromStdString(endpoint.uri), QUrl::StrictMode);
    if (!url.isValid()) configurationError();
    const auto scheme = url.scheme().toStdString();
    if (scheme != "http" && scheme != "https") configurationError();
    if (!url.userInfo().isEmpty() || url.host().isEmpty()) configurationError();
    if (endpoint.target != TunDiagnosticMatrixTarget::mozillaHttps &&
        endpoint.target != TunDiagnosticMatrixTarget::microsoftHttp) {
        configurationError();
    }
    ParsedEndpoint parsed;
    parsed.endpoint = endpoint;
    parsed.host = url.host(QUrl::FullyEncoded).toStdString();
    parsed.https = scheme == "https";
    // The URI's own port wins. Without one, https gives 443 and http gives 80.
    parsed.port = static_cast<std::uint16_t>(url.port(parsed.https ? 443 : 80));
    const bool mozilla = endpoint.target == TunDiagnosticMatrixTarget::mozillaHttps;
    parsed.expectedBody = mozilla ? "success" : "Microsoft Connect Test";
    parsed.recordTarget = mozilla ? "mozilla_success" : "microsoft_connecttest";
    return parsed;
}

// Gives a row that was still pending the reason why its run ended. Every termination without a
// case of its own, completed included, maps to totalTimeout.
RowStatus rowStatusOf(Termination termination) {
    switch (termination) {
        case Termination::ownerCancelled:
            return RowStatus::ownerCancelled;
        case Termination::leaseRevoked:
            return RowStatus::leaseRevoked;
        case Termination::staleOwner:
            return RowStatus::staleOwner;
        default:
            return RowStatus::totalTimeout;
    }
}

// The error class of a row's failure.
std::string errorClassOf(const std::exception_ptr& error) {
    if (isTunDiagnosticTimeout(error)) return "timeout";
    try {
        std::rethrow_exception(error);
    } catch (const ComparisonDnsFailure&) {
        return "dns_no_usable_ipv4";
    } catch (const net::TlsHandshakeError&) {
        return diagnosticErrorFacts(error).certificateRejected ? "tls_certificate"
                                                               : "tls_handshake";
    } catch (const net::TlsCertificateError&) {
        return "tls_certificate";
    } catch (const net::TlsError&) {
        return "tls_error";
    } catch (const net::SocketError&) {
        return "socket_error";
    } catch (const ProbeFormatError&) {
        return "dns_or_protocol_format";
    } catch (const DiagnosticFormatError&) {
        return "dns_or_protocol_format";
    } catch (...) {
        return "unknown";
    }
}

class ComparisonRun;

// One row's request: the transport's view of it, its phases, its cancel callbacks.
class ComparisonRequest final : public DiagnosticHttpsTransportRequest,
                                public std::enable_shared_from_this<ComparisonRequest> {
public:
    ComparisonRequest(std::weak_ptr<ComparisonRun> run, ParsedEndpoint endpoint,
                      Resolution resolution, std::string probeId, int index)
        : run_(std::move(run)),
          endpoint(std::move(endpoint)),
          resolution(resolution),
          probeId(std::move(probeId)),
          index(index) {}

    std::string uri() const override { return endpoint.endpoint.uri; }
    bool isActive() const override;
    void onCancel(std::function<void()> callback) override {
        // A callback that comes too late is run at once. Without this, a socket opened just after
        // the cancellation would have nobody left to stop it.
        if (closed || !isActive()) {
            DiagnosticCancelCallbacks::runQuietly(callback);
            return;
        }
        // No room to store the callback means that the resource could not be cancelled later. It
        // is therefore stopped now, and the exception ends the caller's work too.
        if (callbacks_.full()) {
            DiagnosticCancelCallbacks::runQuietly(callback);
            throw DiagnosticHttpsTransportCancelled();
        }
        callbacks_.add(std::move(callback));
    }
    void phase(const std::string& name, const std::string& status) override;

    void close() {
        if (closed) return;
        // Set before the callbacks run, so that one which re-enters the request finds it closed:
        // phase() is then ignored and a second close() does nothing.
        closed = true;
        callbacks_.runAll();
    }

    // Called after waits, because the run may have ended or changed owner while the coroutine was
    // suspended.
    void guard() const {
        if (!isActive()) throw DiagnosticHttpsTransportCancelled();
    }

private:
    std::weak_ptr<ComparisonRun> run_;

public:
    ParsedEndpoint endpoint;
    Resolution resolution;
    std::string probeId;
    int index;
    std::optional<net::IpAddress> address;
    bool closed = false;
    // Set by phase() when TLS completes. An HTTPS row cannot be verified without it, even if
    // status and body are right.
    bool tlsCompleted = false;
    // The last accepted phase. When a row fails or times out, it names the step in the record and
    // decides between the DNS and exchange statuses.
    std::string currentPhase = "dns";
    int phaseCount = 0;
    std::vector<std::string> registeredProbeIds;

private:
    DiagnosticCancelCallbacks callbacks_;
};

using RequestPtr = std::shared_ptr<ComparisonRequest>;

// Optional values for a record. Those left unset are omitted from it and not written as null.
struct RecordExtras {
    std::optional<std::int64_t> count;
    std::optional<std::string> cause;
    std::optional<std::string> errorClass;
    std::optional<std::int64_t> httpStatus;
    std::optional<std::int64_t> bodyBytes;
};

// The explicit resolution's exchange over its resolver socket: one framed query out, one
// framed reply in, every event checked against the request.
class DnsTcpExchange : public std::enable_shared_from_this<DnsTcpExchange> {
public:
    DnsTcpExchange(std::shared_ptr<TunDiagnosticSocketSlot> slot, RequestPtr request,
                   QByteArray frame, std::string host, std::uint16_t id)
        : slot_(std::move(slot)),
          request_(std::move(request)),
          out_(std::move(frame)),
          host_(std::move(host)),
          id_(id) {}

    // Sets up in a fixed order: listener, cancel callback, then socket events. Events come last so
    // that neither data nor a cancellation can arrive before something is there to handle it.
    void start() {
        auto self = shared_from_this();
        net::TcpSocket* socket = slot_->socket();
        if (!socket) {
            fail(std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
            return;
        }
        subscription_ = socket->listen(net::StreamHandlers{
            [self](net::StreamEvent kind) { self->onEvent(kind); },
            [self](std::exception_ptr error) { self->fail(std::move(error)); },
            [self]() { self->fail(std::make_exception_ptr(ProbeFormatError("dns_incomplete"))); }});
        try {
            request_->onCancel([self]() {
                self->fail(std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
            });
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        // onCancel() runs the callback on the spot if the request is already inactive. The
        // exchange has then failed and its slot is closed, so the socket must not be touched.
        if (finished_) return;
        request_->phase("dns_query", "started");
        try {
            socket->setReadEventsEnabled(true);
            socket->setWriteEventsEnabled(true);
        } catch (...) {
            fail(std::current_exception());
        }
    }

    async::Future<std::vector<net::IpAddress>> result() const { return done_.future(); }

private:
    void onEvent(net::StreamEvent kind) {
        if (finished_) return;
        // A socket event can still arrive after the run has lost its owner or lease but before the
        // poll has noticed, so activity is checked again for each event.
        if (request_->closed || !request_->isActive()) {
            fail(std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
            return;
        }
        dispatchProbeStreamEvent(
            kind, [this] { write(); }, [this] { read(); },
            [] { throw ProbeFormatError("dns_incomplete"); },
            [this](std::exception_ptr error) { fail(std::move(error)); });
    }

    void write() {
        const bool written = writeProbeOutgoing(*slot_->socket(), out_, written_);
        // written_ carries progress from one write event to the next, and the flag keeps later
        // write events from reporting the query as completed again.
        if (written && !queryReported_) {
            queryReported_ = true;
            request_->phase("dns_query", "completed");
        }
    }

    // Collects bytes until one whole frame is there. The reply may come in pieces, so a short
    // buffer just waits for the next read event.
    void read() {
        net::TcpSocket* socket = slot_->socket();
        while (!finished_) {
            const QByteArray data = socket->read(net::kMaxReadChunkBytes);
            if (data.isEmpty()) break;
            in_.append(data);
            if (in_.size() > kMaxDnsTcpBytes) throw ProbeFormatError("dns_size");
        }
        if (in_.size() < 2) return;
        // The two-byte big-endian length that precedes a DNS message on TCP. Bytes 00 2D mean 45,
        // so the buffer must reach exactly 47 bytes; at 46 it waits, and at 48 the frame is
        // refused, since one query gets one reply.
        const qsizetype length = (static_cast<unsigned char>(in_[0]) << 8) |
                                 static_cast<unsigned char>(in_[1]);
        if (length < 12 || length > static_cast<qsizetype>(kComparisonDnsMaxMessage) ||
            in_.size() > length + 2) {
            throw ProbeFormatError("dns_frame");
        }
        if (in_.size() < length + 2) return;
        auto addresses = parseComparisonDnsAnswers(QByteArrayView(in_).sliced(2), host_, id_);
        request_->phase("dns_response", "completed");
        // The exchange is closed before the result is handed over, so whoever resumes on the
        // future finds the socket finished, and a late event or cancel cannot produce a second
        // result.
        finish();
        done_.complete(std::move(addresses));
    }

    void finish() {
        finished_ = true;
        subscription_.cancel();
        slot_->close();
    }

    // The first outcome wins. Socket errors, end of stream and cancellation can all follow one
    // another, and only the first of them may complete the future.
    void fail(std::exception_ptr error) {
        if (finished_) return;
        finish();
        done_.completeError(std::move(error));
    }

    std::shared_ptr<TunDiagnosticSocketSlot> slot_;
    RequestPtr request_;
    QByteArray out_;
    qsizetype written_ = 0;
    QByteArray in_;
    std::string host_;
    std::uint16_t id_;
    async::Subscription subscription_;
    async::Completer<std::vector<net::IpAddress>> done_;
    bool finished_ = false;
    bool queryReported_ = false;
};

struct RunConfig {
    std::vector<ParsedEndpoint> endpoints;
    std::vector<Resolution> resolutions;
    net::IpAddress resolverAddress;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<net::SystemResolver> resolver;
    TunDiagnosticConnect connect;
    std::function<std::uint16_t()> dnsId;
    DiagnosticHttpsTransportOptions transport;
};

class ComparisonRun final : public TunDnsHttpsComparisonRun,
                            public std::enable_shared_from_this<ComparisonRun> {
public:
    ComparisonRun(RunConfig config, std::string runId, std::function<bool()> isCurrent,
                  std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
                  TunDiagnosticRecordSink sink, TunDiagnosticSocketClosed socketClosed,
                  TunDiagnosticSocketConnected socketConnected)
        : config_(std::move(config)),
          runId_(std::move(runId)),
          isCurrent_(std::move(isCurrent)),
          lease_(std::move(lease)),
          emit_(std::move(sink)),
          socketClosed_(std::move(socketClosed)),
          socketConnected_(std::move(socketConnected)),
          started_(config_.clock->now()) {
        // Rows are laid out endpoint by endpoint, with the resolutions side by side within each.
        // one() undoes this with division and remainder, so the two must change together.
        for (const auto& endpoint : config_.endpoints) {
            for (auto resolution : config_.resolutions) {
                rows_.push_back(TunDnsHttpsComparisonRowResult{
                    resolution, endpoint.endpoint.target, endpoint.https, RowStatus::pending});
            }
        }
    }

    // Kept apart from the constructor because shared_from_this() works only once a shared pointer
    // owns the object. The coroutine started here gets a strong reference, which keeps the run
    // alive until its cleanup is done, even if the caller drops it.
    void begin() {
        std::weak_ptr<ComparisonRun> weak = shared_from_this();
        removeRevocation_ = onDiagnosticLeaseRevoked(lease_, [weak]() {
            if (auto self = weak.lock()) self->end(Termination::leaseRevoked);
        });
        body(shared_from_this());
    }

    async::Future<void> done() const override { return done_.future(); }
    Termination termination() const override { return termination_; }
    void cancel() override { end(Termination::ownerCancelled); }
    std::vector<TunDnsHttpsComparisonRowResult> rows() const override { return rows_; }
    const std::string& runId() const override { return runId_; }

    // True while the run has not ended and both lease and owner still hold. Records, requests and
    // workers all depend on it.
    bool active() const {
        if (finished_) return false;
        return diagnosticOwnerActive(lease_, isCurrent_);
    }

    bool leaseActive() const { return diagnosticLeaseActive(lease_); }

    void emitRecord(const ComparisonRequest& request, const std::string& phase,
                    const std::string& status, const RecordExtras& extras = {}) {
        // A record is dropped once the run has ended or the request has closed. Callers must
        // therefore emit before they call close() or set finished_.
        if (!active() || !request.isActive()) return;
        try {
            const bool dns = startsWithDns(phase);
            const bool system = request.resolution == Resolution::system;
            json::Value record = json::Value::object();
            record["stage"] = "diagnostic_dns_https_compare";
            record["source"] = "app_dns_compare";
            record["mode"] = "tun";
            // DNS phases name the resolver used and other phases the transport, while scope below
            // follows the row's resolution throughout. A "tcp" record of an explicit HTTPS row
            // thus has component https_strict and scope explicit_tcp_dns.
            record["component"] = dns ? (system ? "system_resolver" : "dns_tcp")
                                      : (request.endpoint.https ? "https_strict" : "http_plain");
            record["target"] = request.endpoint.recordTarget;
            record["scope"] = system ? "system_dns" : "explicit_tcp_dns";
            record["probeId"] = request.probeId;
            record["phase"] = phase;
            record["status"] = status;
            record["addressFamily"] = "ipv4";
            record["durationMs"] = elapsedMs();
            record["mapping"] = "unavailable";
            record["evidence"] = dns ? (system ? "system_resolver_future" : "explicit_dns_not_exit_proof")
                                     : "original_host_numeric_dial";
            if (extras.cause) record["cause"] = *extras.cause;
            if (extras.errorClass) record["errorClass"] = *extras.errorClass;
            // Keeps the number within 0 to 4096 whatever was passed in: 5000 is recorded as 4096.
            if (extras.count) record["count"] = std::clamp<std::int64_t>(*extras.count, 0, 4096);
            if (extras.httpStatus) record["httpStatus"] = *extras.httpStatus;
            if (extras.bodyBytes) {
                record["bodyBytes"] = std::clamp<std::int64_t>(*extras.bodyBytes, 0, 65536);
            }
            if (emit_) emit_(std::move(record));
        } catch (...) {
        }
    }

    bool runFinished() const { return finished_; }

private:
    std::int64_t elapsedMs() const { return diagnosticElapsedMs(*config_.clock, started_); }

    // The single way for a run to end. The first call fixes the termination and later calls return
    // at once, so a cancel that races with a timeout cannot overwrite it.
    void end(Termination termination) {
        if (finished_) return;
        // These records must go out while finished_ is still false, because emitRecord() refuses
        // them afterwards. Each request in flight reports the phase in which it was stuck.
        if (termination == Termination::totalTimeout && active()) {
            for (const auto& request : inFlight_) {
                emitRecord(*request, request->currentPhase, "timeout",
                           RecordExtras{std::nullopt, std::nullopt, std::string("timeout")});
            }
        }
        for (auto& row : rows_) {
            if (row.status == RowStatus::pending) row.status = rowStatusOf(termination);
        }
        // Set after the pending rows have their status and before any request is closed. The
        // failures that closing sets off then find the run inactive, and one() leaves the row
        // status alone.
        finished_ = true;
        termination_ = termination;
        totalTimer_.cancel();
        pollTimer_.cancel();
        // Works on a copy because closing a request can resume its coroutine, and one() removes
        // the request from inFlight_ at its end.
        auto open = inFlight_;
        for (const auto& request : open) request->close();
        // stop_ releases the bounded waits of rows still under way, and wake_ lets body() go on to
        // its cleanup.
        stop_.complete();
        wake_.complete();
    }

    // Runs the whole life of a run: timers, workers, final termination, cleanup. If the owner or
    // lease is already gone at the start, no worker is spawned and only the last two steps happen.
    static QCoro::Task<void> body(std::shared_ptr<ComparisonRun> self) {
        if (self->active()) {
            std::weak_ptr<ComparisonRun> weak = self;
            // Nothing announces a change of owner, so it is polled. The timer holds the run weakly
            // and so does not keep it alive by itself.
            self->pollTimer_ = self->config_.clock->periodic(TunDnsHttpsComparisonProbe::kOwnerPoll,
                                                            [weak]() {
                auto run = weak.lock();
                if (!run || run->finished_ || run->active()) return;
                run->end(run->leaseActive() ? Termination::staleOwner
                                            : Termination::leaseRevoked);
            });
            self->totalTimer_ = self->config_.clock->singleShot(
                TunDnsHttpsComparisonProbe::kTotalTimeout, [weak]() {
                    if (auto run = weak.lock()) run->end(Termination::totalTimeout);
                });
            for (int i = 0; i < TunDnsHttpsComparisonProbe::kWorkers; ++i) {
                async::spawn("VpnDiagnostics", worker(self));
            }
            auto wake = self->wake_.future();
            try {
                co_await wake;
            } catch (...) {
            }
        }
        // Reached with finished_ still false when the workers ran out of rows, or when the run was
        // inactive from the start. Lease and owner are checked again, as either may have gone
        // since the last poll, and such a run must not be called completed.
        if (!self->finished_) {
            Termination termination = Termination::completed;
            if (!self->leaseActive()) {
                termination = Termination::leaseRevoked;
            } else if (!self->active()) {
                termination = Termination::staleOwner;
            }
            self->end(termination);
        }
        // The listener goes first, then the lease, and done_ completes last, so code waiting on
        // done() resumes after both have been given up.
        releaseDiagnosticListener(self->removeRevocation_);
        disposeDiagnosticLease(self->lease_);
        self->done_.complete();
    }

    static QCoro::Task<void> worker(std::shared_ptr<ComparisonRun> self) {
        while (self->active() && self->nextRow_ < self->rows_.size()) {
            // The row is claimed with no suspension between the test and the increment, so two
            // workers that take turns at their waits cannot get the same one.
            const std::size_t row = self->nextRow_++;
            auto attempt = one(self, row);
            co_await std::move(attempt);
        }
        // The last worker to leave wakes body(). Workers that stop early because the run became
        // inactive are counted here as well.
        if (--self->workersLeft_ == 0) self->wake_.complete();
    }

    static QCoro::Task<void> one(std::shared_ptr<ComparisonRun> self, std::size_t row);
    static QCoro::Task<std::vector<net::IpAddress>> resolve(std::shared_ptr<ComparisonRun> self,
                                                            RequestPtr request);
    static QCoro::Task<std::vector<net::IpAddress>> explicitResolve(
        std::shared_ptr<ComparisonRun> self, RequestPtr request);
    static QCoro::Task<DiagnosticHttpsTransportResponse> exchange(
        std::shared_ptr<ComparisonRun> self, RequestPtr request);
    static QCoro::Task<std::shared_ptr<TunDiagnosticSocketSlot>> dial(
        std::shared_ptr<ComparisonRun> self, RequestPtr request, net::IpAddress address,
        std::uint16_t port);
    static QCoro::Task<void> observe(std::shared_ptr<ComparisonRun> self, RequestPtr request,
                                     std::shared_ptr<TunDiagnosticSocketSlot> slot);

    friend class ComparisonRequest;

    RunConfig config_;
    std::string runId_;
    std::function<bool()> isCurrent_;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease_;
    TunDiagnosticRecordSink emit_;
    TunDiagnosticSocketClosed socketClosed_;
    TunDiagnosticSocketConnected socketConnected_;
    // Must stay declared after config_: members are initialised in declaration order, and this one
    // reads the clock out of config_.
    async::MonoTime started_;
    std::vector<TunDnsHttpsComparisonRowResult> rows_;
    std::vector<RequestPtr> inFlight_;
    std::function<void()> removeRevocation_;
    async::Timer totalTimer_;
    async::Timer pollTimer_;
    // Given to each bounded wait of the run, so that a single completion in end() interrupts them
    // all.
    async::Completer<void> stop_;
    async::Completer<void> wake_;
    async::Completer<void> done_;
    // Starts at the full number of workers and is not counted up as they are spawned. A worker
    // that finishes at once therefore cannot bring it to zero while others are still to come.
    int workersLeft_ = TunDnsHttpsComparisonProbe::kWorkers;
    std::size_t nextRow_ = 0;
    bool finished_ = false;
    Termination termination_ = Termination::running;
};

bool ComparisonRequest::isActive() const {
    if (closed) return false;
    auto run = run_.lock();
    return run && run->active();
}

// Reports beyond the limit or not on the list are ignored as a whole: they change neither
// currentPhase nor tlsCompleted. The state is updated before the record goes out.
void ComparisonRequest::phase(const std::string& name, const std::string& status) {
    if (closed || !isActive() || phaseCount >= kMaxPhaseReports) return;
    if (!isReportableDiagnosticPhase(kPhaseNames, name, status)) return;
    currentPhase = name;
    if (name == "tls" && status == "completed") tlsCompleted = true;
    ++phaseCount;
    if (auto run = run_.lock()) run->emitRecord(*this, name, status);
}

// Takes one row from lookup to verdict. Failures inside the attempt are caught and become the
// row's status, so the worker can go on to the next row.
QCoro::Task<void> ComparisonRun::one(std::shared_ptr<ComparisonRun> self, std::size_t row) {
    const std::size_t perEndpoint = self->config_.resolutions.size();
    // With two resolutions, row 3 gives 3 / 2 = 1 and 3 % 2 = 1: the second endpoint with the
    // second resolution. Its index is 4, so its probe id ends in "_c4".
    const auto& endpoint = self->config_.endpoints[row / perEndpoint];
    const Resolution resolution = self->config_.resolutions[row % perEndpoint];
    const int index = static_cast<int>(row) + 1;
    auto request = std::make_shared<ComparisonRequest>(
        self, endpoint, resolution, self->runId_ + "_c" + std::to_string(index), index);
    // Listed before the first wait, so that end() can find and close the request at any later
    // point.
    self->inFlight_.push_back(request);
    self->emitRecord(*request, "result", "started");

    std::exception_ptr failure;
    try {
        request->phase("dns", "started");
        // For an explicit row this one limit covers connecting to the resolver as well as the
        // query and its reply.
        auto lookup = tunDiagnosticBounded(*self->config_.clock, TunDnsHttpsComparisonProbe::kDnsTimeout,
                                           "comparison_phase", resolve(self, request),
                                           self->stop_.future());
        std::vector<net::IpAddress> found = co_await std::move(lookup);
        request->guard();
        std::vector<net::IpAddress> selected;
        for (const auto& address : found) {
            if (address.isV4() && TunDnsHttpsComparisonProbe::isPublic(address)) {
                selected.push_back(address);
            }
        }
        // Sent directly, because phase() has no way to carry a count. It comes before the empty
        // check, so a lookup with no usable address still leaves a record with count 0.
        self->emitRecord(*request, "dns", "completed",
                         RecordExtras{static_cast<std::int64_t>(selected.size())});
        if (selected.empty()) throw ComparisonDnsFailure();
        // Only the first usable address is tried. If it fails, the row fails, even when others
        // were found.
        request->address = selected.front();

        auto exchanging = tunDiagnosticBounded(
            *self->config_.clock, TunDnsHttpsComparisonProbe::kExchangeTimeout, "comparison_phase",
            exchange(self, request), self->stop_.future());
        DiagnosticHttpsTransportResponse response = co_await std::move(exchanging);
        request->guard();

        // Surrounding white space is ignored, so "success" followed by a newline matches, but any
        // other difference in the text does not. The size limit applies to the raw body, before
        // trimming.
        const QString text = QString::fromUtf8(response.body).trimmed();
        const bool verified = response.statusCode == 200 && response.body.size() <= 65536 &&
                              text == QString::fromStdString(endpoint.expectedBody) &&
                              (!endpoint.https || request->tlsCompleted);
        self->rows_[row].status = verified ? RowStatus::verified : RowStatus::invalidResponse;
        RecordExtras extras;
        extras.cause = verified ? "fixed_content_received" : "response_not_verified";
        extras.httpStatus = response.statusCode;
        extras.bodyBytes = response.body.size();
        self->emitRecord(*request, "result", verified ? "protocol_verified" : "invalid_response",
                         extras);
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is not a failure of the row. If the run has ended, end() has already set the
    // status, and it must not be overwritten here.
    if (failure && !request->closed && self->active() && !isTunDiagnosticCancelled(failure)) {
        // The phase reached decides the kind of failure: an error in "dns_query" gives dnsFailed,
        // and a timeout in "tls" gives exchangeTimedOut.
        const bool dns = startsWithDns(request->currentPhase);
        const bool timeout = isTunDiagnosticTimeout(failure);
        if (timeout) {
            self->rows_[row].status = dns ? RowStatus::dnsTimedOut : RowStatus::exchangeTimedOut;
        } else {
            self->rows_[row].status = dns ? RowStatus::dnsFailed : RowStatus::exchangeFailed;
        }
        RecordExtras extras;
        extras.errorClass = errorClassOf(failure);
        extras.cause = DiagnosticErrorMetadata::cause(failure);
        self->emitRecord(*request, request->currentPhase, timeout ? "timeout" : "failed", extras);
    }
    // Comes after the last record, which a closed request could not emit. It runs the cancel
    // callbacks, so a dial or resolver socket still open for this row is stopped.
    request->close();
    auto& open = self->inFlight_;
    open.erase(std::remove(open.begin(), open.end(), request), open.end());
    // Tells the owner that the registered sockets are gone, also when the run was cut short. The
    // calls are spawned with a time limit and not awaited, so a slow observer does not hold up the
    // next row.
    if (self->socketClosed_) {
        for (const auto& id : request->registeredProbeIds) {
            try {
                auto release = async::withTimeout(*self->config_.clock,
                                                  TunDnsHttpsComparisonProbe::kObserverLimit,
                                                  self->socketClosed_(id));
                async::spawn("VpnDiagnostics", std::move(release));
            } catch (...) {
            }
        }
    }
}

QCoro::Task<std::vector<net::IpAddress>> ComparisonRun::resolve(std::shared_ptr<ComparisonRun> self,
                                                                RequestPtr request) {
    if (request->resolution == Resolution::explicitTcp) {
        auto explicitLookup = explicitResolve(self, request);
        std::vector<net::IpAddress> addresses = co_await std::move(explicitLookup);
        co_return addresses;
    }
    auto lookup = self->config_.resolver->lookup(request->endpoint.host, net::AddressFamily::ipv4);
    std::vector<net::IpAddress> addresses = co_await std::move(lookup);
    co_return addresses;
}

QCoro::Task<std::vector<net::IpAddress>> ComparisonRun::explicitResolve(
    std::shared_ptr<ComparisonRun> self, RequestPtr request) {
    request->phase("dns_tcp", "started");
    auto dialing = dial(self, request, self->config_.resolverAddress,
                        TunDnsHttpsComparisonProbe::kResolverPort);
    std::shared_ptr<TunDiagnosticSocketSlot> slot = co_await std::move(dialing);
    request->phase("dns_tcp", "completed");
    const std::uint16_t id = self->config_.dnsId();
    const QByteArray query = comparisonDnsQuestion(request->endpoint.host, id);
    QByteArray frame;
    // DNS over TCP puts the message length in two big-endian bytes before the message. The 29-byte
    // query for example.com is sent as 00 1D and then the query.
    frame.append(static_cast<char>((query.size() >> 8) & 0xFF));
    frame.append(static_cast<char>(query.size() & 0xFF));
    frame.append(query);
    auto exchange = std::make_shared<DnsTcpExchange>(slot, request, std::move(frame),
                                                     request->endpoint.host, id);
    exchange->start();
    auto answer = exchange->result();
    std::vector<net::IpAddress> addresses = co_await answer;
    co_return addresses;
}

// Opens a connection for either the resolver or the endpoint. The caller must have reported its
// own phase first, because currentPhase tells which of the two it is.
QCoro::Task<std::shared_ptr<TunDiagnosticSocketSlot>> ComparisonRun::dial(
    std::shared_ptr<ComparisonRun> self, RequestPtr request, net::IpAddress address,
    std::uint16_t port) {
    request->guard();
    // Read once at the start. Socket creation and connection are reported for the resolver only;
    // for an endpoint, exchange() reports "tcp" around the call.
    const bool dns = startsWithDns(request->currentPhase);
    if (dns) request->phase("dns_socket_create", "started");
    TunDiagnosticConnectionTask task = self->config_.connect(address, port);
    async::Completer<std::shared_ptr<TunDiagnosticSocketSlot>> arrived;
    deliverTunDiagnosticSocket(std::move(task.socket), request, arrived,
                               std::make_exception_ptr(DiagnosticHttpsTransportCancelled()));
    // Delivery of the socket is already arranged at this point. If the request was closed
    // meanwhile, onCancel() cancels the dial at once and the guard below ends the attempt.
    request->onCancel(task.cancel);
    request->guard();
    if (dns) request->phase("dns_socket_connect", "started");
    auto connected = arrived.future();
    std::shared_ptr<TunDiagnosticSocketSlot> slot = co_await connected;
    request->guard();
    co_return slot;
}

// Offers the connected socket to the owner and waits for the answer before any HTTP or TLS byte is
// sent. A refusal, timeout or absent observer is recorded but does not stop the exchange.
QCoro::Task<void> ComparisonRun::observe(std::shared_ptr<ComparisonRun> self, RequestPtr request,
                                         std::shared_ptr<TunDiagnosticSocketSlot> slot) {
    // Noted before the observer is asked. If the call fails or times out, the observer may still
    // have registered the id, and one() will release it all the same.
    request->registeredProbeIds.push_back(request->probeId);
    TunDiagnosticMatrixSocketObservation observation;
    observation.probeId = request->probeId;
    observation.target = request->endpoint.endpoint.target;
    if (net::TcpSocket* socket = slot->socket()) {
        if (auto local = socket->localAddress()) {
            observation.localAddress = local->ip.toString();
            observation.localPort = local->port;
        }
        if (auto remote = socket->peerAddress()) {
            observation.remoteAddress = remote->ip.toString();
            observation.remotePort = remote->port;
        }
    }
    std::weak_ptr<ComparisonRequest> weakRequest = request;
    // A weak pointer, so an observer that keeps the observation does not keep the request alive.
    // Once the request is gone the test answers false.
    observation.activityTest = [weakRequest]() {
        auto r = weakRequest.lock();
        return r && r->isActive();
    };
    bool registered = false;
    if (self->socketConnected_) {
        try {
            auto asked = tunDiagnosticBounded(*self->config_.clock,
                                              TunDnsHttpsComparisonProbe::kObserverLimit,
                                              "comparison_observer",
                                              self->socketConnected_(observation),
                                              self->stop_.future());
            co_await std::move(asked);
            registered = true;
        } catch (...) {
        }
    }
    if (!registered) self->emitRecord(*request, "path_registration", "unavailable");
    // The catch above also swallows an interruption by stop_, so this check is what ends the row
    // when the run was stopped during the wait.
    request->guard();
}

QCoro::Task<DiagnosticHttpsTransportResponse> ComparisonRun::exchange(
    std::shared_ptr<ComparisonRun> self, RequestPtr request) {
    request->phase("tcp", "started");
    auto dialing = dial(self, request, *request->address, request->endpoint.port);
    std::shared_ptr<TunDiagnosticSocketSlot> slot = co_await std::move(dialing);
    request->phase("tcp", "completed");
    auto observing = observe(self, request, slot);
    co_await std::move(observing);
    // Moves the socket out of the slot and into the transport, which owns it from here on. The
    // result is null if the slot lost its socket while the observer was being asked.
    std::unique_ptr<net::TcpSocket> socket = slot->take();
    if (!socket) throw DiagnosticHttpsTransportCancelled();
    if (request->endpoint.https) {
        auto secured = exchangeDiagnosticHttpsTransport(request, std::move(socket), std::nullopt,
                                                        self->config_.transport);
        DiagnosticHttpsTransportResponse response = co_await std::move(secured);
        co_return response;
    }
    auto plain = exchangeDiagnosticHttpTransport(request, std::move(socket));
    DiagnosticHttpsTransportResponse response = co_await std::move(plain);
    co_return response;
}

}  // namespace

TunDnsHttpsComparisonProbe::TunDnsHttpsComparisonProbe(
    std::optional<net::IpAddress> resolverAddress, bool systemHttpsOnly,
    TunDnsHttpsComparisonDependencies dependencies)
    : systemHttpsOnly_(systemHttpsOnly), dependencies_(std::move(dependencies)) {
    auto endpoints = dependencies_.endpoints ? *dependencies_.endpoints
                                             : dependencies_.settings.defaultEndpoints();
    // Cuts the list to its first entry, which is then checked below to be the HTTPS Mozilla
    // target.
    if (systemHttpsOnly_ && !endpoints.empty()) endpoints.resize(1);
    if (endpoints.empty() || endpoints.size() > 2) configurationError();
    // Rows are told apart by target and resolution, so two endpoints with the same target could
    // not be distinguished in the results.
    if (endpoints.size() == 2 && endpoints[0].target == endpoints[1].target) configurationError();
    // The result is dropped. The call is made for its exceptions, so that a bad endpoint fails
    // when the probe is built and not when a run starts.
    for (const auto& endpoint : endpoints) parseEndpoint(endpoint);
    if (systemHttpsOnly_) {
        if (endpoints.size() != 1 || endpoints[0].target != TunDiagnosticMatrixTarget::mozillaHttps ||
            !parseEndpoint(endpoints[0]).https) {
            configurationError();
        }
    }
    endpoints_ = std::move(endpoints);
    // A resolver passed in must be a public IPv4 address. The default from the settings needs only
    // to be IPv4, so a local one can be configured there.
    if (resolverAddress) {
        if (!resolverAddress->isV4() || !isPublic(*resolverAddress)) configurationError();
        resolverAddress_ = *resolverAddress;
    } else {
        const auto fallback = net::IpAddress::parse(dependencies_.settings.defaultResolver);
        if (!fallback || !fallback->isV4()) configurationError();
        resolverAddress_ = *fallback;
    }
}

std::vector<TunDnsHttpsComparisonResolution> TunDnsHttpsComparisonProbe::resolutions() const {
    if (systemHttpsOnly_) return {Resolution::system};
    return {Resolution::system, Resolution::explicitTcp};
}

// Tells whether an IPv4 address can belong to a public host. It filters both the resolved
// addresses and the resolver passed to the constructor; IPv6 is refused outright.
bool TunDnsHttpsComparisonProbe::isPublic(const net::IpAddress& address) {
    if (!address.isV4()) return false;
    const auto& b = address.bytes();
    const int a = b[0];
    const int second = b[1];
    const int third = b[2];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 169 && second == 254) return false;
    if (a == 172 && second >= 16 && second <= 31) return false;
    if (a == 192 && second == 168) return false;
    if (a == 100 && second >= 64 && second <= 127) return false;
    if (a == 198 && (second == 18 || second == 19)) return false;
    // Protocol assignments and the documentation ranges are never answers of a public name.
    if (a == 192 && second == 0 && (third == 0 || third == 2)) return false;
    if (a == 198 && second == 51 && third == 100) return false;
    if (a == 203 && second == 0 && third == 113) return false;
    return true;
}

std::shared_ptr<TunDnsHttpsComparisonRun> TunDnsHttpsComparisonProbe::start(
    std::function<bool()> isCurrent, std::shared_ptr<diagnostics::DiagnosticObservationLease> lease,
    TunDiagnosticRecordSink sink, TunDiagnosticSocketClosed socketClosed,
    TunDiagnosticSocketConnected socketConnected) const {
    RunConfig config;
    for (const auto& endpoint : endpoints_) config.endpoints.push_back(parseEndpoint(endpoint));
    config.resolutions = resolutions();
    config.resolverAddress = resolverAddress_;
    // Must be settled before the rest, since the default connector and the transport options below
    // share this clock. A clock passed in then drives their timing as well as the run's own.
    config.clock = dependencies_.clock ? dependencies_.clock : async::Clock::system();
    config.resolver = dependencies_.resolver ? dependencies_.resolver : net::SystemResolver::create();
    config.connect = dependencies_.connect ? dependencies_.connect
                                           : defaultTunDiagnosticConnect(config.clock);
    config.dnsId = dependencies_.dnsId ? dependencies_.dnsId : []() {
        // The upper bound is exclusive, so ids cover the full 16 bits, 0 to 65535. The parser
        // refuses a reply that carries any other id than the one drawn here.
        return static_cast<std::uint16_t>(QRandomGenerator::system()->bounded(65536));
    };
    config.transport.clock = config.clock;
    config.transport.extraCaPem = dependencies_.extraCaPem;
    config.transport.extraCaPath = dependencies_.extraCaPath;
    std::string runId = dependencies_.runId ? dependencies_.runId()
                                             : diagnostics::DiagnosticService::newId();
    auto run = std::make_shared<ComparisonRun>(std::move(config), std::move(runId),
                                               std::move(isCurrent), std::move(lease),
                                               std::move(sink), std::move(socketClosed),
                                               std::move(socketConnected));
    // Runs up to its first wait before returning, so records may reach the sink before the caller
    // has the run in hand.
    run->begin();
    return run;
}

const providers::Provider<std::shared_ptr<const TunDnsHttpsComparisonProbe>>
    tunDnsHttpsComparisonProbeProvider{"tunDnsHttpsComparisonProbe", [](providers::Ref&) {
                                           return std::make_shared<const TunDnsHttpsComparisonProbe>();
                                       }};

}  // namespace zorv::vpn
