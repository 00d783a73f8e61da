#pragma once

#include <string_view>

#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// The privacy gate of every diagnostic record: a map is safe when each entry's key is one of
// the allowed keys and its value passes the test of that key's kind (counts, a flag, closed
// vocabularies, identifiers, a host, a numeric address, a fixed word, a few short free texts).
// Entries are tested in order and the first failure decides; an empty map is safe; anything
// that is not a map is not. Pure and synchronous.
bool isSafeDiagnosticData(const json::Value& data);

// A recording generation as the native recorder mints it: exactly 32 characters of 0-9, a-f.
bool isWellFormedGeneration(std::string_view generation);

// Text of 1 to 64 characters from A-Z, a-z, 0-9, '_', '.', ':' and '-' (enumerations and
// identifiers of records).
bool isSafeEnumText(std::string_view text);

}  // namespace zorv::diagnostics
