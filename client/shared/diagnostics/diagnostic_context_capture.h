#pragma once

#include <functional>
#include <string>

#include "client/shared/diagnostics/diagnostic_event.h"
#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// A function that hands one record (an event and its data map) to the diagnostics service.
// Fire and forget: it never raises, and a record it may not write is silently lost.
using DiagnosticRecorder = std::function<void(DiagnosticEvent, const json::Value&)>;

// A snapshot of the recording in force: its generation, a recorder bound to it and a test
// whether it is still the recording in force. Once the recording ends (a clear, a switch, an
// account change, a new generation, the expiry) the recorder silently writes nothing.
struct DiagnosticContextCapture {
    std::string generation;
    DiagnosticRecorder recorder;
    std::function<bool()> currency;

    bool isCurrent() const { return currency && currency(); }
};

}  // namespace zorv::diagnostics
