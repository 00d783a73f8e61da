#pragma once

#include <optional>
#include <string>

#include "platform/async/coded_error.h"

namespace zorv::net {

// What OpenSSL said about a failed TLS operation, kept as numbers and OpenSSL's own fixed
// texts (never bytes from the peer), so that a classifier can map it to a closed set of reasons.
struct TlsFailure {
    // Library and reason of the first queued OpenSSL error (ERR_GET_LIB / ERR_GET_REASON),
    // 0 when the queue was empty. Libssl reasons are the SSL_R_* constants; an alert sent by
    // the peer shows as 1000 + the alert's description (SSL_AD_REASON_OFFSET).
    int library = 0;
    int reason = 0;
    // OpenSSL's fixed text for the reason ("certificate verify failed"); empty when none.
    std::string reasonText;
    // Result of the certificate check (X509_V_OK = 0 or an X509_V_ERR_* value) and its fixed
    // text; X509_V_ERR_HOSTNAME_MISMATCH (62) and X509_V_ERR_IP_ADDRESS_MISMATCH (64) report a
    // certificate that does not name the host.
    long verifyResult = 0;
    std::string verifyText;

    // The alert description the peer sent, when the failure is a received alert.
    std::optional<int> receivedAlert() const;
};

// A TLS failure. Kinds (by type): TlsError itself for failures after the handshake,
// TlsHandshakeError for a failed handshake, TlsCertificateError for a trust setting that cannot
// be used. Codes:
//   tls_handshake_failed, tls_certificate_verify_failed (the handshake failed because the
//   server certificate was not trusted or did not name the host; see failure().verifyResult),
//   tls_read_failed, tls_write_failed, tls_setup_failed, tls_invalid_host, tls_invalid_alpn,
//   tls_ca_invalid.
// A failure of the underlying socket is not a TlsError: it arrives as the SocketError (with
// errno) of that socket.
class TlsError : public CodedError {
public:
    TlsError(std::string code, TlsFailure failure, std::optional<int> osError = std::nullopt);

    const TlsFailure& failure() const noexcept { return failure_; }
    const std::optional<int>& osError() const noexcept { return osError_; }

private:
    TlsFailure failure_;
    std::optional<int> osError_;
};

class TlsHandshakeError : public TlsError {
public:
    using TlsError::TlsError;
};

class TlsCertificateError : public TlsError {
public:
    using TlsError::TlsError;
};

}  // namespace zorv::net
