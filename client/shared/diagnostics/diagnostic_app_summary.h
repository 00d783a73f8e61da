#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/shared/diagnostics/diagnostic_delivery.h"
#include "client/shared/diagnostics/diagnostic_lifetime.h"
#include "client/shared/diagnostics/diagnostic_recording_status.h"
#include "platform/json/json_error.h"

namespace zorv::diagnostics {

// The environment summary (platform, versions, device model, network type, build source),
// recorded as appStart when the recorder is configured and whenever recording is switched on
// or extended. A part of DiagnosticService.
class DiagnosticAppSummary {
public:
    static constexpr std::size_t kMaxTextUnits = 256;

    // `deviceInfo` gives the device summary of the client report ("os", "osVersion",
    // "appVersion", "build", "deviceModel", "network"); it may be null or throw.
    DiagnosticAppSummary(DiagnosticLifetime& life, const DiagnosticRecordingStatus& status,
                         DiagnosticDelivery& delivery, std::function<json::Value()> deviceInfo,
                         std::string buildSourceId);
    DiagnosticAppSummary(const DiagnosticAppSummary&) = delete;
    DiagnosticAppSummary& operator=(const DiagnosticAppSummary&) = delete;

    // Records the summary with the given "source" while recording. Never fails.
    QCoro::Task<void> record(std::string source);

    // The summary's data from a device summary: only safe values, texts cut to kMaxTextUnits
    // UTF-16 units, the build source only when it is 64 lower-case hex characters, and
    // "checkEndpoints": "overridden" when the connection's check endpoints are a development
    // override (never where they point).
    static json::Value build(const json::Value& info, std::string_view buildSourceId = {},
                             bool checkEndpointsOverridden = false);

private:
    DiagnosticLifetime& life_;
    const DiagnosticRecordingStatus& status_;
    DiagnosticDelivery& delivery_;
    std::function<json::Value()> deviceInfo_;
    std::string buildSourceId_;
};

}  // namespace zorv::diagnostics
