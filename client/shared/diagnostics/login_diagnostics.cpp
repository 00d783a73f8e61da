#include "client/shared/diagnostics/login_diagnostics.h"

#include <QStringDecoder>
#include <algorithm>
#include <cstdlib>
#include <climits>
#include <optional>
#include <typeinfo>
#include <utility>
#include <variant>

#include "platform/async/coded_error.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/platform_exception.h"
#include "platform/http/http_error.h"
#include "platform/json/json_error.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::diagnostics {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDefaultScope = "manual_login";
constexpr std::string_view kApiSocketScope = "api_socket_unmapped_request";
constexpr std::string_view kDefaultPhase = "prepare";
constexpr std::string_view kDefaultTarget = "unclassified";
constexpr int kMinHttpStatus = 100;
constexpr int kMaxHttpStatus = 599;
// OS codes whose magnitude is larger are not recorded.
constexpr long long kMaxOsCodeMagnitude = INT32_MAX;
// A UTF-8 body longer than this many bytes has more than kMaxApiCauseBodyChars UTF-16 units
// (no character takes more than three bytes per UTF-16 unit), so it is not decoded at all.
constexpr std::size_t kMaxApiCauseBodyBytes = 3 * kMaxApiCauseBodyChars;
// Secure credential store failures come from the platform's keychain, as a platform error would.
constexpr std::string_view kSecureStorageCodePrefix = "secure_storage_";
constexpr std::string_view kWritePhasePrefix = "write_";

// Identifiers only need to differ within the process.
std::int64_t gApiSocketOperations = 0;
std::int64_t gLoginOperations = 0;

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& vocabulary, std::string_view value) {
    return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

bool isHttpStatus(int status) {
    return status >= kMinHttpStatus && status <= kMaxHttpStatus;
}

// What the failure is, below the HTTP client: the error the request error wraps, or the error
// itself when there is no request error.
enum class SubjectKind { Socket, Tls, Timeout, Format, Type, Platform, Other };

struct Subject {
    SubjectKind kind = SubjectKind::Other;
    std::optional<long long> osCode;  // only for Socket and Tls
};

// The strict JSON readers fail on a value of the wrong shape the way a cast fails; everything
// else they raise is about unreadable text.
bool isShapeCode(const std::string& code) {
    return code == json::kWrongType || code == json::kMissingKey || code == json::kOutOfRange;
}

Subject subjectOf(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const net::TlsError& e) {
        return {SubjectKind::Tls, e.osError()};
    } catch (const net::SocketError& e) {
        return {SubjectKind::Socket, e.osError()};
    } catch (const async::TimeoutError&) {
        return {SubjectKind::Timeout, std::nullopt};
    } catch (const json::JsonError& e) {
        return {isShapeCode(e.code()) ? SubjectKind::Type : SubjectKind::Format, std::nullopt};
    } catch (const Json::parse_error&) {
        return {SubjectKind::Format, std::nullopt};
    } catch (const Json::type_error&) {
        return {SubjectKind::Type, std::nullopt};
    } catch (const std::bad_cast&) {
        return {SubjectKind::Type, std::nullopt};
    } catch (const std::bad_variant_access&) {
        return {SubjectKind::Type, std::nullopt};
    } catch (const std::bad_optional_access&) {
        return {SubjectKind::Type, std::nullopt};
    } catch (const channels::PlatformException&) {
        return {SubjectKind::Platform, std::nullopt};
    } catch (const CodedError& e) {
        if (std::string_view(e.code()).starts_with(kSecureStorageCodePrefix))
            return {SubjectKind::Platform, std::nullopt};
        return {};
    } catch (...) {
        return {};
    }
}

// The HTTP client keeps no wrapped error object, only the errno and TLS reason of the failure:
// a TLS or certificate failure stands for a TLS error, any other failure that carries an errno
// for a socket error.
std::optional<Subject> requestSubject(const http::HttpError& error) {
    const int osErrno = error.osErrno();
    std::optional<long long> osCode;
    if (osErrno != 0) osCode = osErrno;
    switch (error.kind()) {
        case http::HttpErrorKind::TlsError:
        case http::HttpErrorKind::BadCertificate:
            return Subject{SubjectKind::Tls, osCode};
        default:
            if (osCode) return Subject{SubjectKind::Socket, osCode};
            return std::nullopt;
    }
}

// The request error's own kind, for the kinds that decide the class before the subject does.
std::optional<std::string_view> requestKindClass(http::HttpErrorKind kind) {
    switch (kind) {
        case http::HttpErrorKind::BadResponse:
            return "http_rejected";
        case http::HttpErrorKind::BadCertificate:
            return "tls_certificate";
        case http::HttpErrorKind::ConnectTimeout:
            return "connection_timeout";
        case http::HttpErrorKind::ReceiveTimeout:
            return "receive_timeout";
        case http::HttpErrorKind::Cancelled:
            return "cancelled";
        default:
            return std::nullopt;
    }
}

std::string_view subjectClass(SubjectKind kind, std::string_view phase) {
    switch (kind) {
        case SubjectKind::Tls:
            return "tls_handshake";
        case SubjectKind::Socket:
            return "socket_error";
        case SubjectKind::Timeout:
            return "wall_clock_timeout";
        case SubjectKind::Format:
            return "format_error";
        case SubjectKind::Type:
            return "type_error";
        case SubjectKind::Platform:
            return phase.starts_with(kWritePhasePrefix) ? "platform_storage" : "platform_error";
        case SubjectKind::Other:
            break;
    }
    return {};
}

// The server's answer is compared, never copied: a short text body that is exactly one of the
// known answers (surrounding white space aside) names the cause.
std::optional<std::string_view> apiCause(const std::string& body) {
    if (body.size() > kMaxApiCauseBodyBytes) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(body.data(), qsizetype(body.size())));
    if (decoder.hasError() || std::size_t(text.size()) > kMaxApiCauseBodyChars) return std::nullopt;
    const QString trimmed = text.trimmed();
    static constexpr std::pair<std::string_view, std::string_view> kKnownAnswers[] = {
        {"WRONG_PASSWORD", "api_wrong_password"},
        {"NO_ACCOUNT", "api_no_account"},
        {"email not verified", "api_email_unverified"},
        {"ACCOUNT_DISABLED", "api_account_disabled"},
        {"REFUND_LOCKED", "api_refund_locked"},
    };
    for (const auto& [answer, cause] : kKnownAnswers) {
        if (trimmed == QLatin1StringView(answer.data(), qsizetype(answer.size()))) return cause;
    }
    return std::nullopt;
}

struct Classification {
    std::string errorClass;
    std::optional<int> httpStatus;
    std::optional<std::string> cause;
};

Classification classifyRequest(const http::HttpError& error, std::string_view phase) {
    Classification out;
    const std::optional<Subject> subject = requestSubject(error);
    if (auto byKind = requestKindClass(error.kind())) {
        out.errorClass = *byKind;
    } else if (subject) {
        out.errorClass = subjectClass(subject->kind, phase);
    } else if (error.kind() == http::HttpErrorKind::ConnectionError) {
        out.errorClass = "connection_error";
    } else {
        out.errorClass = "http_client_unknown";
    }
    if (const auto& response = error.response()) {
        if (isHttpStatus(response->status)) out.httpStatus = response->status;
        if (auto cause = apiCause(response->body)) out.cause = std::string(*cause);
    }
    if (!out.cause && subject && subject->osCode &&
        std::llabs(*subject->osCode) <= kMaxOsCodeMagnitude) {
        out.cause = "os_" + std::to_string(*subject->osCode);
    }
    return out;
}

Classification classify(const std::exception_ptr& error, std::string_view phase) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const http::HttpError& e) {
            return classifyRequest(e, phase);
        } catch (...) {
        }
    }
    Classification out;
    const Subject subject = subjectOf(error);
    const std::string_view bySubject = subjectClass(subject.kind, phase);
    out.errorClass = bySubject.empty() ? "unknown_error" : std::string(bySubject);
    if (subject.osCode && std::llabs(*subject.osCode) <= kMaxOsCodeMagnitude)
        out.cause = "os_" + std::to_string(*subject.osCode);
    return out;
}

std::string drawOperationId(std::string_view requestedScope) {
    if (requestedScope == kApiSocketScope)
        return "api_socket_" + std::to_string(++gApiSocketOperations);
    return "auth_login_" + std::to_string(++gLoginOperations);
}

}  // namespace

AuthLoginDiagnostics::AuthLoginDiagnostics(LoginDiagnosticRecorder recorder, std::string_view scope,
                                           std::shared_ptr<async::Clock> clock)
    : recorder_(std::move(recorder)),
      clock_(clock ? std::move(clock) : async::Clock::system()),
      scope_(isIn(kLoginScopes, scope) ? scope : kDefaultScope),
      operationId_(drawOperationId(scope)),
      started_(clock_->now()) {}

std::int64_t AuthLoginDiagnostics::elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_).count();
}

void AuthLoginDiagnostics::begin(std::string_view phase) noexcept {
    try {
        phase_ = isIn(kLoginPhases, phase) ? phase : kDefaultPhase;
        started_ = clock_->now();
    } catch (...) {
        // Assigning a short text can only fail for lack of memory; the trace goes on as it was.
    }
    record("started", Json::object());
}

void AuthLoginDiagnostics::endpoint(int attempt, std::string_view target) noexcept {
    attempt_ = attempt >= 0 && attempt <= kMaxLoginAttempt ? attempt : 0;
    try {
        target_ = isIn(kLoginTargets, target) ? target : kDefaultTarget;
    } catch (...) {
    }
}

void AuthLoginDiagnostics::recordSocketFamily(std::string_view family) noexcept {
    if (family != "ipv4" && family != "ipv6") return;
    try {
        addressFamily_ = std::string(family);
    } catch (...) {
    }
}

void AuthLoginDiagnostics::complete(std::optional<std::string_view> cause,
                                    std::optional<int> httpStatus) noexcept {
    Json extra;
    try {
        extra = Json::object();
        if (httpStatus && isHttpStatus(*httpStatus)) extra["httpStatus"] = *httpStatus;
        if (cause && isIn(kLoginCompletionCauses, *cause)) extra["cause"] = *cause;
    } catch (...) {
        extra = Json::object();
    }
    record("completed", extra);
}

void AuthLoginDiagnostics::failure(std::exception_ptr error,
                                   std::optional<std::string_view> uiErrorKey) noexcept {
    Json extra;
    try {
        const Classification found = classify(error, phase_);
        extra = Json::object();
        extra["errorClass"] = found.errorClass;
        if (found.httpStatus) extra["httpStatus"] = *found.httpStatus;
        if (found.cause) extra["cause"] = *found.cause;
        if (uiErrorKey && isIn(kLoginReportedReasons, *uiErrorKey))
            extra["reportedReason"] = *uiErrorKey;
    } catch (...) {
        try {
            extra = Json::object({{"errorClass", "diagnostic_error_unavailable"}});
        } catch (...) {
            return;
        }
    }
    record("failed", extra);
}

void AuthLoginDiagnostics::record(std::string_view status, const Json& extra) noexcept {
    if (!recorder_) return;
    try {
        Json data = Json::object();
        data["stage"] = "login_diagnostic";
        data["source"] = "app";
        data["scope"] = scope_;
        data["operationId"] = operationId_;
        data["phase"] = phase_;
        data["target"] = target_;
        data["attempt"] = attempt_;
        data["status"] = status;
        data["durationMs"] = elapsedMs();
        if (addressFamily_) data["addressFamily"] = *addressFamily_;
        for (const auto& [key, value] : extra.items()) data[key] = value;
        recorder_(DiagnosticEvent::authStage, data);
    } catch (...) {
        // A record that cannot be made or stored is lost; the login goes on.
    }
}

}  // namespace zorv::diagnostics
