/*
 * Turns a status record into the map sent over the channel. Fields come in three kinds: some keys
 * are left out when empty, some are present with null, and some are constants because no field of
 * the record feeds them.
 */
#include "host/vpn/host_vpn_status.h"

#include <QDateTime>

namespace zorv::host {

namespace {

// Leaves the key out altogether when there is no value, unlike textOrNull(), which keeps the key
// and sends null.
template <typename T>
void putIfPresent(channels::Value& map, const char* key, const std::optional<T>& value) {
    if (value) map[key] = *value;
}

channels::Value textOrNull(const std::optional<std::string>& text) {
    return text ? channels::Value(*text) : channels::Value(nullptr);
}

}  // namespace

channels::Value HostVpnStatus::toMap() const {
    channels::Value map = channels::Value::object();
    map["state"] = state;
    map["serverName"] = textOrNull(serverName);
    map["activeNodeKey"] = nullptr;
    putIfPresent(map, "activeMode", activeMode);
    map["errorMessage"] = textOrNull(errorMessage);
    // Local time with milliseconds and no zone offset, taken at each call, so two maps of the same
    // status can differ here.
    map["timestamp"] = QDateTime::currentDateTime()
                           .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
                           .toStdString();
    map["needsRecovery"] = false;
    map["isRecovering"] = false;
    map["shutdownPhase"] = "idle";
    map["nativeStopped"] = nativeStopped;
    putIfPresent(map, "coreInstanceId", coreInstanceId);
    putIfPresent(map, "reasonCode", reasonCode);
    putIfPresent(map, "stopReasonCode", stopReasonCode);
    putIfPresent(map, "cause", cause);
    putIfPresent(map, "phase", phase);
    map["requiresExplicitRetry"] = requiresExplicitRetry;
    putIfPresent(map, "cleanupFailures", cleanupFailures);
    putIfPresent(map, "proxyQuitRequestId", proxyQuitRequestId);
    map["coldStartRecoveryRequired"] = false;
    map["coldStartRecoveryAuthorized"] = false;
    return map;
}

}  // namespace zorv::host
