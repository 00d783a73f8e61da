/*
 * Sorts a caught failure into plain numbers and turns those into short words for a record.
 * diagnosticErrorFacts rethrows the exception and fills DiagnosticErrorFacts according to its
 * type; cause and reportedTlsReason both start there, then format through causeFromCode and
 * reportedTlsReasonFromFacts. No message text is copied on the way, so a result holds fixed words
 * and at most one number. Calls share nothing but constant tables.
 */
#include "client/features/vpn/probes/diagnostic_error_metadata.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <utility>

#include "platform/async/with_timeout.h"
#include "platform/http/http_error.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::vpn {

namespace {

// Neither prefix ends in an underscore, because causeFromCode adds the one that joins it to the
// rest.
constexpr std::string_view kSocketPrefix = "io_socket_os_code";
constexpr std::string_view kTlsPrefix = "io_tls_code";
constexpr std::string_view kUnavailable = "unavailable";

// The range joins signed and unsigned 32-bit numbers, so a code read either way fits: -1 and
// 4294967295 both pass, 4294967296 does not.
constexpr std::int64_t kLowestCode = -2147483648LL;  // -2^31
constexpr std::int64_t kHighestCode = 4294967295LL;  // 2^32 - 1

// OpenSSL's packed code of a failure, the number its own error queue would show.
std::optional<std::int64_t> packedTlsCode(int library, int reason) {
    // Reason 0 means unknown. Packing it would give a number that holds only the library and looks
    // like a real code.
    if (reason == 0) return std::nullopt;
    // For library ERR_LIB_SSL (20) and reason SSL_R_CERTIFICATE_VERIFY_FAILED (134) this gives 20
    // * 2^23 + 134 = 167772294, which cause() writes as "io_tls_code_pos_167772294".
    return static_cast<std::int64_t>(ERR_PACK(library, 0, reason));
}

// Shared by the three TLS handlers of diagnosticErrorFacts. The kind comes from the caller, since
// the exception's type decides it and not its contents.
DiagnosticErrorFacts tlsFacts(const net::TlsError& error, DiagnosticErrorKind kind) {
    DiagnosticErrorFacts facts;
    facts.kind = kind;
    const auto& failure = error.failure();
    facts.tlsLibrary = failure.library;
    facts.tlsReason = failure.reason;
    // The socket's errno wins over OpenSSL's code. Both land in the same field, so a reader of the
    // record cannot tell from the field alone which one it was.
    if (error.osError()) {
        facts.osCode = *error.osError();
    } else {
        facts.osCode = packedTlsCode(failure.library, failure.reason);
    }
    // Either sign is enough: the TLS layer's own code, or OpenSSL's reason. The reason is compared
    // together with its library because reason numbers repeat between libraries.
    facts.certificateRejected =
        error.code() == "tls_certificate_verify_failed" ||
        (failure.library == ERR_LIB_SSL && failure.reason == SSL_R_CERTIFICATE_VERIFY_FAILED);
    if (facts.certificateRejected) facts.verifyResult = failure.verifyResult;
    return facts;
}

DiagnosticErrorFacts httpFacts(const http::HttpError& error) {
    using K = http::HttpErrorKind;
    DiagnosticErrorFacts facts;
    switch (error.kind()) {
        case K::ConnectionError:
            facts.kind = DiagnosticErrorKind::socket;
            // An errno of 0 means none was given. osCode then stays empty and the cause ends in
            // "_unavailable" instead of "_pos_0".
            if (error.osErrno() != 0) facts.osCode = error.osErrno();
            break;
        case K::BadCertificate:
        case K::TlsError:
            // The HTTP client reports only failed handshakes as TLS failures, with OpenSSL's
            // reason (when it printed one) and, for a rejected certificate, the check's result.
            facts.kind = DiagnosticErrorKind::tlsHandshake;
            // The library is set even when the reason is 0. That is harmless, since 0 matches no
            // entry of kReportedReasons and packedTlsCode gives no code for it.
            facts.tlsLibrary = ERR_LIB_SSL;
            facts.tlsReason = error.tlsReason();
            facts.certificateRejected = error.kind() == K::BadCertificate;
            if (facts.certificateRejected) facts.verifyResult = error.verifyResult();
            // Same precedence as in tlsFacts: errno first, packed code otherwise.
            if (error.osErrno() != 0) {
                facts.osCode = error.osErrno();
            } else {
                facts.osCode = packedTlsCode(ERR_LIB_SSL, error.tlsReason());
            }
            break;
        case K::ConnectTimeout:
        case K::ReceiveTimeout:
            facts.kind = DiagnosticErrorKind::timeout;
            break;
        case K::ProtocolError:
            facts.kind = DiagnosticErrorKind::httpProtocol;
            break;
        case K::BodyTooLarge:
            facts.kind = DiagnosticErrorKind::format;
            break;
        default:
            facts.kind = DiagnosticErrorKind::other;
            break;
    }
    return facts;
}

// The certificate check results that name a cause worth reporting; any other rejection is
// reported as unavailable.
constexpr std::array<long, 8> kReportedVerifyResults = {
    X509_V_ERR_CERT_HAS_EXPIRED,
    X509_V_ERR_CERT_NOT_YET_VALID,
    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
    X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE,
    X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
    X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
    X509_V_ERR_HOSTNAME_MISMATCH,
    X509_V_ERR_IP_ADDRESS_MISMATCH,
};

// OpenSSL reasons (library SSL) of a failed handshake and the reported reason of each. A
// received alert shows as SSL_AD_REASON_OFFSET + its description.
constexpr std::array<std::pair<int, std::string_view>, 8> kReportedReasons = {{
    {SSL_R_TLSV1_ALERT_INTERNAL_ERROR, "reported_tls_alert_internal"},
    {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "reported_tls_alert_handshake_failure"},
    {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, "reported_tls_alert_protocol_version"},
    {SSL_R_TLSV1_UNRECOGNIZED_NAME, "reported_tls_alert_unrecognized_name"},
    {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "reported_tls_alert_bad_certificate"},
    {SSL_R_TLSV1_ALERT_UNKNOWN_CA, "reported_tls_alert_unknown_ca"},
    {SSL_R_WRONG_VERSION_NUMBER, "reported_tls_wrong_version"},
    {SSL_R_UNEXPECTED_EOF_WHILE_READING, "reported_tls_unexpected_eof"},
}};

}  // namespace

DiagnosticErrorFacts diagnosticErrorFacts(std::exception_ptr error) noexcept {
    DiagnosticErrorFacts facts;
    // Rethrowing a null exception_ptr is undefined, so no error returns the defaults: kind other
    // and no code.
    if (!error) return facts;
    try {
        // Rethrowing is how the type behind the pointer is recovered. Handlers are tried from top
        // to bottom, so the handshake and certificate errors must stand before the general
        // TlsError; behind it, a failed handshake would be filed as plain tls and
        // reportedTlsReason would answer "unavailable".
        std::rethrow_exception(error);
    } catch (const net::SocketError& e) {
        facts.kind = DiagnosticErrorKind::socket;
        if (e.osError()) facts.osCode = *e.osError();
    } catch (const net::TlsHandshakeError& e) {
        facts = tlsFacts(e, DiagnosticErrorKind::tlsHandshake);
    } catch (const net::TlsCertificateError& e) {
        facts = tlsFacts(e, DiagnosticErrorKind::tlsCertificate);
    } catch (const net::TlsError& e) {
        facts = tlsFacts(e, DiagnosticErrorKind::tls);
    } catch (const http::HttpError& e) {
        facts = httpFacts(e);
    } catch (const async::TimeoutError&) {
        facts.kind = DiagnosticErrorKind::timeout;
    } catch (const DiagnosticFormatError&) {
        facts.kind = DiagnosticErrorKind::format;
    } catch (const DiagnosticStateError&) {
        facts.kind = DiagnosticErrorKind::state;
    } catch (...) {
        facts = DiagnosticErrorFacts{};
    }
    return facts;
}

std::string DiagnosticErrorMetadata::causeFromCode(std::string_view prefix,
                                                   std::optional<std::int64_t> code) {
    std::string result(prefix);
    // The range test runs before the sign is looked at, so the negation below only sees small
    // values. The sign becomes a word: 111 ends in "_pos_111", -1 in "_neg_1", and 0 counts as
    // positive.
    if (!code || *code < kLowestCode || *code > kHighestCode) {
        result += "_unavailable";
    } else if (*code < 0) {
        // -2^31 negated still fits in 64 bits.
        result += "_neg_" + std::to_string(-*code);
    } else {
        result += "_pos_" + std::to_string(*code);
    }
    return result;
}

std::optional<std::string> DiagnosticErrorMetadata::cause(std::exception_ptr error) noexcept {
    try {
        const auto facts = diagnosticErrorFacts(error);
        switch (facts.kind) {
            case DiagnosticErrorKind::socket:
                return causeFromCode(kSocketPrefix, facts.osCode);
            case DiagnosticErrorKind::tls:
            case DiagnosticErrorKind::tlsCertificate:
            case DiagnosticErrorKind::tlsHandshake:
                return causeFromCode(kTlsPrefix, facts.osCode);
            default:
                // No value means the failure has no socket or TLS cause at all; a socket or TLS
                // failure without a number still gets its prefix with "_unavailable".
                return std::nullopt;
        }
    } catch (...) {
        // Building the string can throw when memory runs out, and an exception leaving a noexcept
        // function would end the process.
        return std::nullopt;
    }
}

std::string DiagnosticErrorMetadata::reportedTlsReasonFromFacts(const DiagnosticErrorFacts& facts) {
    if (facts.kind != DiagnosticErrorKind::tlsHandshake) return std::string(kUnavailable);
    // A rejected certificate is judged by its check result alone and never reaches the reason
    // table. An expired one (X509_V_ERR_CERT_HAS_EXPIRED) is listed and gives
    // "reported_tls_certificate_verify"; a revoked one is not listed and gives "unavailable".
    if (facts.certificateRejected) {
        if (!facts.verifyResult) return std::string(kUnavailable);
        for (long result : kReportedVerifyResults) {
            if (result == *facts.verifyResult) return "reported_tls_certificate_verify";
        }
        return std::string(kUnavailable);
    }
    // The table holds reasons of the SSL library only. An equal number from another library means
    // something else and would pick a wrong name.
    if (facts.tlsLibrary != ERR_LIB_SSL) return std::string(kUnavailable);
    for (const auto& [reason, name] : kReportedReasons) {
        if (reason == facts.tlsReason) return std::string(name);
    }
    return std::string(kUnavailable);
}

std::string DiagnosticErrorMetadata::reportedTlsReason(std::exception_ptr error) noexcept {
    try {
        return reportedTlsReasonFromFacts(diagnosticErrorFacts(error));
    } catch (...) {
        return std::string(kUnavailable);
    }
}

}  // namespace zorv::vpn
