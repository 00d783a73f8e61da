#pragma once

#include <memory>

#include "host/diagnostics/diagnostic_recorder.h"
#include "host/native_channel_router.h"

namespace zorv::host {

// The channel on which the app reaches the native diagnostics recorder.
inline constexpr char kDiagnosticsChannel[] = "com.velmarshnetworks/diagnostics";

// Serves every method of the diagnostics channel from `recorder`: configure, getState,
// setRecording, clearDiagnostics, markIncident, recordEvents, recordLifecycleEvents,
// prepareReport and shareOrSaveReport. Each call is answered once, with the method's reply value
// or with the error frame of the recorder's fixed code (see DiagnosticRecorder); anything else
// the recorder throws answers its code, or "unknown_error". The router keeps the recorder alive.
class DiagnosticsChannel {
public:
    static void serve(NativeChannelRouter& router, std::shared_ptr<DiagnosticRecorder> recorder);
};

}  // namespace zorv::host
