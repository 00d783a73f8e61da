#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/channels/value.h"

namespace zorv::host {

// One status of the host's VPN session, as the app's bridge reads it: the status map's keys
// are these fields' names. This host runs proxy-mode sessions only, so a session's statuses
// always say "proxy" and name the session by coreInstanceId (also the helper's lease id).
// The shutdown phase stays "idle": only a Windows host reports shutdown progress.
struct HostVpnStatus {
    std::string state =
        "disconnected";  // disconnected, connecting, connected, disconnecting, error
    std::optional<std::string> serverName;
    std::optional<std::string> activeMode;
    std::optional<std::string> errorMessage;
    bool nativeStopped = true;  // the core has ended and the user's proxy settings are back
    std::optional<std::string> coreInstanceId;
    std::optional<std::string> reasonCode;
    std::optional<std::string> stopReasonCode;
    std::optional<std::string> cause;
    std::optional<std::string> phase;
    bool requiresExplicitRetry = false;
    std::optional<std::int64_t> cleanupFailures;
    std::optional<std::string> proxyQuitRequestId;

    // The map in the record's key order, stamped with the local time now.
    channels::Value toMap() const;
};

}  // namespace zorv::host
