// Error metadata of diagnostic records: the OS-code cause and the reported TLS reason, as
// tables over every error kind the platform layers raise.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/vpn/probes/diagnostic_error_metadata.h"
#include "platform/async/with_timeout.h"
#include "platform/http/http_error.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_error.h"

namespace zorv::vpn {
namespace {

// Builds a TLS failure as OpenSSL's SSL library would report it, holding the bare reason number
// rather than a packed error code. The default verifyResult of 0 equals X509_V_OK, so a test that
// does not concern certificates can leave it out.
net::TlsFailure sslFailure(int reason, long verifyResult = 0) {
    net::TlsFailure failure;
    // The library has to be set along with the reason: reason numbers are only unique within one
    // OpenSSL library, and the last test expects the same reason under another library to be
    // "unavailable".
    failure.library = ERR_LIB_SSL;
    failure.reason = reason;
    failure.verifyResult = verifyResult;
    return failure;
}

// Gives the decimal text expected after "io_tls_code_pos_". ERR_PACK puts the library number in
// bits above the reason, so the result differs from the bare reason that sslFailure and httpError
// take. The cast selects the 64-bit to_string overload on every platform.
std::string packed(int reason) {
    return std::to_string(static_cast<std::int64_t>(ERR_PACK(ERR_LIB_SSL, 0, reason)));
}

// Both codes default to 0, which for HTTP errors stands for "no code": the table below expects a
// ConnectionError with osErrno 0 to give "io_socket_os_code_unavailable". A SocketError built with
// an explicit 0 differs, as it gives "io_socket_os_code_pos_0".
http::HttpError httpError(http::HttpErrorKind kind, int osErrno = 0, int tlsReason = 0) {
    http::HttpErrorDetails details;
    details.osErrno = osErrno;
    details.tlsReason = tlsReason;
    return http::HttpError(kind, details);
}

// The kind of error picks the prefix and the code supplies the rest: 111 becomes "pos_111" and -1
// becomes "neg_1". Message text must not leak into the cause, so "connect_failed" and
// "host.example" appear in no expected value.
TEST(DiagnosticErrorMetadata, CauseCarriesThePrefixSignAndNumberOnly) {
    using K = http::HttpErrorKind;
    struct Case {
        const char* name;
        std::exception_ptr error;
        // nullopt means the error has no OS-code cause at all, as for time-outs and format errors.
        // That is distinct from a string ending in "unavailable", where the kind is known but no
        // usable code came with it.
        std::optional<std::string> cause;
    };
    // Some rows look alike but pin separate rules. The failed lookup carries -2 yet expects
    // "unavailable", so a resolver code is not passed off as a socket errno. A TlsError with errno
    // 104 keeps the TLS prefix although the number came from the socket.
    const std::vector<Case> cases = {
        {"refused socket", std::make_exception_ptr(net::SocketError("connect_failed", 111)),
         "io_socket_os_code_pos_111"},
        {"socket code 0", std::make_exception_ptr(net::SocketError("read_failed", 0)),
         "io_socket_os_code_pos_0"},
        {"socket code -1", std::make_exception_ptr(net::SocketError("read_failed", -1)),
         "io_socket_os_code_neg_1"},
        {"socket without errno", std::make_exception_ptr(net::SocketError("closed")),
         "io_socket_os_code_unavailable"},
        {"failed lookup", std::make_exception_ptr(net::ResolveError("name_not_found", -2)),
         "io_socket_os_code_unavailable"},
        {"handshake without code",
         std::make_exception_ptr(net::TlsHandshakeError("tls_handshake_failed", net::TlsFailure{})),
         "io_tls_code_unavailable"},
        {"certificate error without code",
         std::make_exception_ptr(net::TlsCertificateError("tls_ca_invalid", net::TlsFailure{})),
         "io_tls_code_unavailable"},
        {"TLS error without code",
         std::make_exception_ptr(net::TlsError("tls_read_failed", net::TlsFailure{})),
         "io_tls_code_unavailable"},
        {"TLS error with the socket's errno",
         std::make_exception_ptr(net::TlsError("tls_read_failed", net::TlsFailure{}, 104)),
         "io_tls_code_pos_104"},
        {"handshake with OpenSSL's reason",
         std::make_exception_ptr(net::TlsHandshakeError("tls_handshake_failed",
                                                        sslFailure(SSL_R_TLSV1_ALERT_UNKNOWN_CA))),
         "io_tls_code_pos_" + packed(SSL_R_TLSV1_ALERT_UNKNOWN_CA)},
        {"HTTP refused", std::make_exception_ptr(httpError(K::ConnectionError, 111)),
         "io_socket_os_code_pos_111"},
        {"HTTP connection error without errno",
         std::make_exception_ptr(httpError(K::ConnectionError)), "io_socket_os_code_unavailable"},
        {"HTTP TLS failure",
         std::make_exception_ptr(httpError(K::TlsError, 0, SSL_R_WRONG_VERSION_NUMBER)),
         "io_tls_code_pos_" + packed(SSL_R_WRONG_VERSION_NUMBER)},
        {"HTTP bad certificate", std::make_exception_ptr(httpError(K::BadCertificate)),
         "io_tls_code_unavailable"},
        {"HTTP time-out", std::make_exception_ptr(httpError(K::ConnectTimeout)), std::nullopt},
        {"HTTP protocol error", std::make_exception_ptr(httpError(K::ProtocolError)), std::nullopt},
        {"time-out", std::make_exception_ptr(async::TimeoutError()), std::nullopt},
        {"format error", std::make_exception_ptr(DiagnosticFormatError("body_limit")),
         std::nullopt},
        {"state error", std::make_exception_ptr(DiagnosticStateError("inactive_observer")),
         std::nullopt},
        {"other exception", std::make_exception_ptr(std::runtime_error("host.example")),
         std::nullopt},
        {"no error", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiagnosticErrorMetadata::cause(c.error), c.cause);
    }
}

// The accepted range runs from the lowest signed 32-bit value, -2147483648, to the highest
// unsigned one, 4294967295. Each limit is paired with its neighbour one step outside, which must
// turn into "unavailable" rather than be wrapped or clamped.
TEST(DiagnosticErrorMetadata, CodesOutsideThe32BitRangesAreUnavailable) {
    struct Case {
        // 64 bits wide so that the values just past both limits can be written at all. The lower
        // limit also checks the sign handling: its magnitude, 2147483648, does not fit a signed
        // 32-bit integer, so negating it in 32 bits would overflow.
        std::int64_t code;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {4294967295LL, "io_tls_code_pos_4294967295"},
        {-2147483648LL, "io_tls_code_neg_2147483648"},
        {4294967296LL, "io_tls_code_unavailable"},
        {-2147483649LL, "io_tls_code_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(DiagnosticErrorMetadata::causeFromCode("io_tls_code", c.code), c.cause);
    }
    // A missing code gives the same suffix as one out of range, and the caller's prefix is kept.
    EXPECT_EQ(DiagnosticErrorMetadata::causeFromCode("io_socket_os_code", std::nullopt),
              "io_socket_os_code_unavailable");
}

// Runs each reason through both carriers, a TlsHandshakeError and an HTTP TlsError, so the two
// paths cannot drift apart. The mapping is a closed set: a decode_error alert is a genuine TLS
// alert too, yet it is expected as "unavailable".
TEST(DiagnosticErrorMetadata, HandshakeReasonsOfOpenSslMapOntoTheReportedSet) {
    struct Case {
        int reason;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {SSL_R_TLSV1_ALERT_INTERNAL_ERROR, "reported_tls_alert_internal"},
        {SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "reported_tls_alert_handshake_failure"},
        {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, "reported_tls_alert_protocol_version"},
        {SSL_R_TLSV1_UNRECOGNIZED_NAME, "reported_tls_alert_unrecognized_name"},
        {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, "reported_tls_alert_bad_certificate"},
        {SSL_R_TLSV1_ALERT_UNKNOWN_CA, "reported_tls_alert_unknown_ca"},
        {SSL_R_WRONG_VERSION_NUMBER, "reported_tls_wrong_version"},
        {SSL_R_UNEXPECTED_EOF_WHILE_READING, "reported_tls_unexpected_eof"},
        // Reasons outside the set.
        {SSL_R_TLSV1_ALERT_DECODE_ERROR, "unavailable"},
        {SSL_R_NO_SHARED_CIPHER, "unavailable"},
        {0, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(DiagnosticErrorMetadata::reportedTlsReason(std::make_exception_ptr(
                      net::TlsHandshakeError("tls_handshake_failed", sslFailure(c.reason)))),
                  c.reported);
        // The HTTP client's TLS failures carry OpenSSL's reason the same way.
        EXPECT_EQ(DiagnosticErrorMetadata::reportedTlsReason(std::make_exception_ptr(
                      httpError(http::HttpErrorKind::TlsError, 0, c.reason))),
                  c.reported);
    }
}

// The OpenSSL reason is the same in every row, so verifyResult alone decides the outcome. A
// revoked certificate or a wrong purpose stays "unavailable", and so does X509_V_OK, where the
// failure names no verification error.
TEST(DiagnosticErrorMetadata, RejectedCertificatesAreReportedOnlyForKnownCauses) {
    struct Case {
        long verifyResult;
        const char* reported;
    };
    const std::vector<Case> cases = {
        {X509_V_ERR_CERT_HAS_EXPIRED, "reported_tls_certificate_verify"},
        {X509_V_ERR_CERT_NOT_YET_VALID, "reported_tls_certificate_verify"},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "reported_tls_certificate_verify"},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "reported_tls_certificate_verify"},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "reported_tls_certificate_verify"},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "reported_tls_certificate_verify"},
        {X509_V_ERR_HOSTNAME_MISMATCH, "reported_tls_certificate_verify"},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, "reported_tls_certificate_verify"},
        {X509_V_ERR_CERT_REVOKED, "unavailable"},
        {X509_V_ERR_INVALID_PURPOSE, "unavailable"},
        {X509_V_OK, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verifyResult);
        EXPECT_EQ(DiagnosticErrorMetadata::reportedTlsReason(
                      std::make_exception_ptr(net::TlsHandshakeError(
                          "tls_certificate_verify_failed",
                          sslFailure(SSL_R_CERTIFICATE_VERIFY_FAILED, c.verifyResult)))),
                  c.reported);
    }
    // The HTTP client does not tell why it rejected a certificate.
    EXPECT_EQ(DiagnosticErrorMetadata::reportedTlsReason(
                  std::make_exception_ptr(httpError(http::HttpErrorKind::BadCertificate))),
              "unavailable");
}

// Uses a reason that the mapping test expects to be recognised, then changes what surrounds it. An
// "unavailable" here therefore comes from the exception type or the library, not from an unknown
// reason.
TEST(DiagnosticErrorMetadata, OnlyFailedHandshakesOfTheTlsLibraryAreClassified) {
    const auto unknownCa = sslFailure(SSL_R_TLSV1_ALERT_UNKNOWN_CA);
    // Copied from unknownCa so that the library is the only difference.
    net::TlsFailure otherLibrary = unknownCa;
    otherLibrary.library = ERR_LIB_X509;
    // The runtime_error spells out a reason name to show that message text is not searched. The
    // closing nullptr stands for "no error" and needs handling before any rethrow, since
    // std::rethrow_exception on a null pointer is undefined behaviour.
    const std::vector<std::exception_ptr> errors = {
        std::make_exception_ptr(net::TlsCertificateError("tls_ca_invalid", unknownCa)),
        std::make_exception_ptr(net::TlsError("tls_read_failed", unknownCa)),
        std::make_exception_ptr(net::TlsHandshakeError("tls_handshake_failed", otherLibrary)),
        std::make_exception_ptr(net::SocketError("connect_failed", 111)),
        std::make_exception_ptr(async::TimeoutError()),
        std::make_exception_ptr(std::runtime_error("TLSV1_ALERT_UNKNOWN_CA")),
        nullptr,
    };
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // The entries have no names, so a failure is traced by its zero-based position: 2 is the
        // handshake error with the other library.
        SCOPED_TRACE(i);
        EXPECT_EQ(DiagnosticErrorMetadata::reportedTlsReason(errors[i]), "unavailable");
    }
}

}  // namespace
}  // namespace zorv::vpn
