#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/coded_error.h"

namespace zorv::vpn {

// A reply of a diagnostic exchange that breaks its expected form (a body over its cap, a
// malformed header). Its message is a fixed code.
class DiagnosticFormatError : public CodedError {
public:
    using CodedError::CodedError;
};

// A diagnostic step found that its owner no longer wants it (the exchange is not current).
// Its message is a fixed code.
class DiagnosticStateError : public CodedError {
public:
    using CodedError::CodedError;
};

// How a failure counts in a diagnostic record. The platform layers raise several kinds of
// error for one situation (a refused connection is a SocketError from a raw socket and an
// HttpError from the HTTP client); this is the one view every probe reads them through.
enum class DiagnosticErrorKind {
    socket,          // a socket-layer failure (refused, reset, closed early, name not found)
    tls,             // a TLS failure outside the handshake
    tlsCertificate,  // a trust setting that cannot be used
    tlsHandshake,    // a failed TLS handshake, an untrusted peer certificate included
    timeout,         // a time limit ran out
    httpProtocol,    // bytes that are no valid HTTP response
    format,          // a reply that breaks the expected form
    state,           // the step's owner went away
    other,           // anything else (cancellations among them)
};

// What a failure tells, kept as numbers and fixed values only.
struct DiagnosticErrorFacts {
    DiagnosticErrorKind kind = DiagnosticErrorKind::other;
    // The error number the failure carries: the errno of a socket failure; for a TLS failure
    // the errno of the socket under it when there was one, else OpenSSL's packed error code
    // (library and reason) of the failure.
    std::optional<std::int64_t> osCode;
    // TLS handshake failures: OpenSSL's library and reason (0 when unknown) and, when the
    // peer certificate was rejected, the certificate check's result (X509_V_ERR_*).
    int tlsLibrary = 0;
    int tlsReason = 0;
    std::optional<long> verifyResult;
    // The handshake failed because the peer certificate was rejected.
    bool certificateRejected = false;
};

// Reads a failure of the platform layers; never throws.
DiagnosticErrorFacts diagnosticErrorFacts(std::exception_ptr error) noexcept;

// Turns a failure of the socket or TLS layer into short values from a closed vocabulary that
// a diagnostic record may carry. No text of an error ever reaches a result: a cause keeps a
// prefix, a sign word and a number; a TLS reason is one of a fixed set. Neither call throws.
class DiagnosticErrorMetadata {
public:
    // "io_socket_os_code_pos_111", "io_tls_code_neg_1", "io_socket_os_code_unavailable"...;
    // nothing for an error that is neither a socket nor a TLS failure.
    static std::optional<std::string> cause(std::exception_ptr error) noexcept;
    // One of "reported_tls_certificate_verify", "reported_tls_alert_internal",
    // "reported_tls_alert_handshake_failure", "reported_tls_alert_protocol_version",
    // "reported_tls_alert_unrecognized_name", "reported_tls_alert_bad_certificate",
    // "reported_tls_alert_unknown_ca", "reported_tls_wrong_version",
    // "reported_tls_unexpected_eof", or "unavailable". Only failed handshakes are classified.
    static std::string reportedTlsReason(std::exception_ptr error) noexcept;

    // The cause for a prefix and an error number: codes outside -2^31 .. 2^32-1 (and no code)
    // give the prefix with "_unavailable".
    static std::string causeFromCode(std::string_view prefix, std::optional<std::int64_t> code);
    // The reported reason of a failed handshake from what OpenSSL said about it.
    static std::string reportedTlsReasonFromFacts(const DiagnosticErrorFacts& facts);
};

}  // namespace zorv::vpn
