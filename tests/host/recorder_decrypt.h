#pragma once

// Reads a ".zorvdiag" report back with the recipient's private key, the way support would:
// an independent reader of the file layout documented in host/diagnostics/report_cipher.h.

#include <string>
#include <vector>

#include "platform/channels/value.h"

namespace zorv::host::testing {

struct DecryptedReport {
    std::string keyId;                     // from the file header
    channels::Value header;                // the first line of the plain text
    std::vector<channels::Value> entries;  // every further line, in order
};

// The private key of the development recipient, from tests/fixtures/diagnostics.
std::string developmentPrivateKeyPath();

// Throws CodedError:
//   report_truncated       the file ends inside its header
//   report_bad_magic       not a report file, or another format version
//   report_key_unwrap_failed  the wrapped key does not open with this private key
//   report_authentication_failed  the GCM tag does not match (the file was changed)
//   report_bad_plain_text  the plain text is not JSON lines
std::string decryptReportText(const std::string& file, const std::string& privateKeyPemPath,
                              std::string* keyId = nullptr);
DecryptedReport decryptReport(const std::string& file, const std::string& privateKeyPemPath);

std::string readFileBytes(const std::string& path);

}  // namespace zorv::host::testing
