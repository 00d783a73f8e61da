/*
 * Translates libcurl failures into the client's own terms. A fixed table turns result codes into
 * failure kinds, and a small parser digs the OpenSSL reason number out of curl's error text, where
 * the result code alone is too coarse. Both are pure lookups without shared state, and both have a
 * neutral answer, Unknown or 0, for input they don't recognize.
 */
#include "platform/http/curl_error_table.h"

#include <openssl/err.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace zorv::http::detail {

namespace {

using K = HttpErrorKind;

// curl enforces only the connect limit (the total and idle limits are the client's own timers),
// so its time-out code always means "no connection in time".
constexpr std::pair<CURLcode, HttpErrorKind> kCurlCodes[] = {
    {CURLE_OPERATION_TIMEDOUT, K::ConnectTimeout},

    {CURLE_COULDNT_RESOLVE_HOST, K::ConnectionError},
    {CURLE_COULDNT_RESOLVE_PROXY, K::ConnectionError},
    {CURLE_COULDNT_CONNECT, K::ConnectionError},
    {CURLE_INTERFACE_FAILED, K::ConnectionError},
    {CURLE_SEND_ERROR, K::ConnectionError},
    {CURLE_RECV_ERROR, K::ConnectionError},
    {CURLE_GOT_NOTHING, K::ConnectionError},
    {CURLE_PARTIAL_FILE, K::ConnectionError},
    {CURLE_SSL_SHUTDOWN_FAILED, K::ConnectionError},
    {CURLE_AGAIN, K::ConnectionError},

    {CURLE_PEER_FAILED_VERIFICATION, K::BadCertificate},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, K::BadCertificate},
    {CURLE_SSL_INVALIDCERTSTATUS, K::BadCertificate},
    {CURLE_SSL_ISSUER_ERROR, K::BadCertificate},

    {CURLE_SSL_CONNECT_ERROR, K::TlsError},
    {CURLE_SSL_CIPHER, K::TlsError},
    {CURLE_SSL_CERTPROBLEM, K::TlsError},
    {CURLE_SSL_CACERT_BADFILE, K::TlsError},
    {CURLE_SSL_CRL_BADFILE, K::TlsError},
    {CURLE_SSL_ENGINE_NOTFOUND, K::TlsError},
    {CURLE_SSL_ENGINE_SETFAILED, K::TlsError},
    {CURLE_SSL_ENGINE_INITFAILED, K::TlsError},
    {CURLE_USE_SSL_FAILED, K::TlsError},

    {CURLE_WEIRD_SERVER_REPLY, K::ProtocolError},
    {CURLE_HTTP2, K::ProtocolError},
    {CURLE_HTTP2_STREAM, K::ProtocolError},
    {CURLE_BAD_CONTENT_ENCODING, K::ProtocolError},
    {CURLE_UNSUPPORTED_PROTOCOL, K::InvalidRequest},

    {CURLE_FILESIZE_EXCEEDED, K::BodyTooLarge},

    {CURLE_URL_MALFORMAT, K::InvalidRequest},
    {CURLE_BAD_FUNCTION_ARGUMENT, K::InvalidRequest},
    {CURLE_NOT_BUILT_IN, K::InvalidRequest},
};

}  // namespace

// Scans the table from the top. A code is listed once, so the order of rows doesn't affect the
// result. CURLE_PARTIAL_FILE gives ConnectionError, while an unlisted code such as
// CURLE_OUT_OF_MEMORY falls through to Unknown.
HttpErrorKind kindForCurlCode(CURLcode code) {
    for (const auto& [curlCode, kind] : kCurlCodes) {
        if (curlCode == code) return kind;
    }
    return K::Unknown;
}

int tlsReasonFromCurlMessage(const char* message) {
    // OpenSSL prints a packed error as "error:" followed by eight hex digits.
    constexpr std::size_t kHexDigits = 8;
    if (!message) return 0;
    // Only the first "error:" in the text is tried.
    const char* at = std::strstr(message, "error:");
    if (!at) return 0;
    at += std::strlen("error:");
    // Zero-filled with one spare place, so strtoul finds a terminator after the eighth digit.
    char digits[kHexDigits + 1] = {};
    for (std::size_t i = 0; i < kHexDigits; ++i) {
        const char c = at[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // The terminating zero of a short message is no hex digit, so the loop stops there and
        // never reads past the end.
        if (!hex) return 0;
        digits[i] = c;
    }
    // The colon proves that the number ends after eight digits; a longer run of digits is refused
    // instead of being cut.
    if (at[kHexDigits] != ':') return 0;
    const auto packed = static_cast<unsigned long>(std::strtoul(digits, nullptr, 16));
    // The packed number also holds the library, which the macro strips: 0A00010B leaves reason
    // 0x10B, which is 267.
    return ERR_GET_REASON(packed);
}

}  // namespace zorv::http::detail
