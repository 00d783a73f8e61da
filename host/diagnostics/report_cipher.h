#pragma once

// The encrypted report file (".zorvdiag"). Every report gets a fresh AES-256-GCM key and a
// fresh 12-byte nonce; the AES key is wrapped with RSA-OAEP (SHA-256, MGF1 with SHA-256) to the
// recipient's public key, so only the holder of the matching private key can read the report.
//
// Layout (integers big-endian):
//   offset  size      field
//   0       8         magic "ZORVDIAG"
//   8       1         format version, 1
//   9       1         n = length of the key id (1..64)
//   10      n         key id, ASCII: names the recipient key the report was sealed to
//   10+n    2         m = length of the wrapped key (384 for an RSA-3072 recipient)
//   12+n    m         the AES key wrapped with RSA-OAEP
//   12+n+m  12        GCM nonce
//   24+n+m  16        GCM tag
//   40+n+m  rest      ciphertext, as long as the plain text
// The header (magic through nonce) is the GCM additional data, so a changed version, key id or
// wrapped key fails the tag check just like a changed ciphertext.

#include <cstddef>
#include <string>
#include <string_view>

#include "host/diagnostics/recipient_key.h"

namespace zorv::host {

inline constexpr std::string_view kReportMagic = "ZORVDIAG";
inline constexpr unsigned char kReportFormatVersion = 1;
inline constexpr std::size_t kReportAesKeyBytes = 32;
inline constexpr std::size_t kReportNonceBytes = 12;
inline constexpr std::size_t kReportTagBytes = 16;

class ReportCipher {
public:
    // The report file for `plainText`. Throws CodedError("recorder_encryption_failed") when
    // OpenSSL fails (no random bytes, a key it cannot use).
    static std::string seal(const RecipientKey& recipient, std::string_view plainText);
};

}  // namespace zorv::host
