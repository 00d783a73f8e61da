#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// The native recorder's state as the client last accepted it (or the local revoked or
// unavailable state derived from it). A value; the default is the state before any reply.
struct DiagnosticState {
    bool enabled = false;          // recording is on
    bool available = false;        // the native recorder is present and configured
    bool cleanupPending = false;   // records are disabled but their deletion has not finished
    bool stopUnconfirmed = false;  // a stop was requested and not confirmed across processes
    // End of the consented recording period, in milliseconds since the Unix epoch.
    std::optional<std::int64_t> expiresAtMs;
    std::int64_t bytes = 0;    // size of the recorder's files
    std::int64_t dropped = 0;  // records the native side reports as lost
    std::string generation;    // identifier of the current recording

    // Reads a native reply leniently: a flag is true only for the boolean true; "expiresAt" is
    // kept when it is a finite number in [0, 8.64e15) (truncated to whole milliseconds);
    // "bytes"/"dropped" when finite and not negative (truncated, saturating at 2^63-1);
    // "generation" when it is a text. Anything else (including a reply that is not a map)
    // reads as the default of that field. Never throws.
    static DiagnosticState fromMap(const json::Value& map);

    friend bool operator==(const DiagnosticState&, const DiagnosticState&) = default;
};

}  // namespace zorv::diagnostics
