/*
 * Builds, reads, writes and copies the immutable status records. A native map enters through
 * fromMap, which fills a local record key by key and passes it to stamped, where it gets its time
 * and becomes shared and const; toMap writes the fields back under the same keys. A value that a
 * strict reader rejects throws before any record is shared, so a caller gets a whole record or an
 * exception. The overloads that take a clock only fetch the wall time and forward it.
 */
#include "client/features/vpn/bridge/vpn_status.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::vpn {

namespace {

using json::textOrNull;
using json::Value;

// A key that is absent or holds null reads as none (false for a flag).
std::optional<std::string> readText(const Value& map, std::string_view key) {
    return json::optionalString(map, key);
}

bool readFlag(const Value& map, std::string_view key) {
    return json::optionalBool(map, key).value_or(false);
}

std::optional<std::int64_t> readTruncated(const Value& map, std::string_view key) {
    return json::optionalTruncatedInt(map, key);
}

VpnState readState(const Value& map) {
    const std::optional<std::string> text = readText(map, "state");
    if (!text) return VpnState::disconnected;
    // Must come before the lookup: this text has no enum value of its own and would otherwise fall
    // back to disconnected, as "Connected" does because letter case counts.
    if (*text == "reconnecting") return VpnState::connecting;
    return vpnStateFromName(*text).value_or(VpnState::disconnected);
}

// Leaves the key out when there is no value, whereas the texts written through textOrNull keep
// their key and hold null.
template <typename T>
void putIfPresent(Value& map, const char* key, const std::optional<T>& value) {
    if (value) map[key] = *value;
}

}  // namespace

VpnStatusPtr VpnStatus::stamped(VpnStatus fields, const async::Clock& clock) {
    return stamped(std::move(fields), clock.wallNow());
}

VpnStatusPtr VpnStatus::stamped(VpnStatus fields, async::WallTime now) {
    // Overwrites whatever time the caller left in `fields`; the record can still be changed here
    // because it is not yet shared.
    fields.timestamp = now;
    return std::make_shared<const VpnStatus>(std::move(fields));
}

VpnStatusPtr VpnStatus::fromMap(const json::Value& map, const async::Clock& clock) {
    return fromMap(map, clock.wallNow());
}

VpnStatusPtr VpnStatus::fromMap(const json::Value& map, async::WallTime now) {
    if (!map.is_object()) throw json::JsonError(json::kWrongType);
    VpnStatus s;
    s.state = readState(map);
    s.serverName = readText(map, "serverName");
    s.activeNodeKey = readText(map, "activeNodeKey");
    s.activeMode = readText(map, "activeMode");
    s.errorMessage = readText(map, "errorMessage");
    // An absent key arrives as a null pointer, which the phase reader takes as idle.
    s.shutdownPhase = shutdownPhaseFromWire(json::find(map, "shutdownPhase"));
    // Tested by hand because the field has three readings: true, false and unknown. A value of
    // another kind, such as the number 1, leaves it unknown instead of rejecting the whole map.
    if (const Value* stopped = json::find(map, "nativeStopped"); stopped && stopped->is_boolean())
        s.nativeStopped = stopped->get<bool>();
    s.requestId = readText(map, "requestId");
    s.parentStartId = readText(map, "parentStartId");
    s.coreInstanceId = readText(map, "coreInstanceId");
    s.stopReasonCode = readText(map, "stopReasonCode");
    s.reasonCode = readText(map, "reasonCode");
    s.cause = readText(map, "cause");
    s.phase = readText(map, "phase");
    s.requiresExplicitRetry = readFlag(map, "requiresExplicitRetry");
    s.recoveryRemainingMs = readTruncated(map, "recoveryRemainingMs");
    s.cleanupFailures = readTruncated(map, "cleanupFailures");
    // The order of the tests matters: get_ref throws on a value that is not a text, so is_string
    // has to be checked first.
    if (const Value* quit = json::find(map, "proxyQuitRequestId");
        quit && quit->is_string() && !quit->get_ref<const std::string&>().empty())
        s.proxyQuitRequestId = quit->get<std::string>();
    s.coldStartRecoveryRequired = readFlag(map, "coldStartRecoveryRequired");
    s.coldStartRecoveryAuthorized = readFlag(map, "coldStartRecoveryAuthorized");
    s.needsRecovery = readFlag(map, "needsRecovery");
    s.isRecovering = readFlag(map, "isRecovering");
    return stamped(std::move(s), now);
}

json::Value VpnStatus::toMap() const {
    Value map = Value::object();
    map["state"] = std::string(wireName(state));
    map["serverName"] = textOrNull(serverName);
    map["activeNodeKey"] = textOrNull(activeNodeKey);
    putIfPresent(map, "activeMode", activeMode);
    map["errorMessage"] = textOrNull(errorMessage);
    // Written for the receiver only. fromMap does not read it back, so whoever sends a record
    // through both must hand over the old time separately.
    map["timestamp"] = localIsoTimestamp(timestamp);
    map["needsRecovery"] = needsRecovery;
    map["isRecovering"] = isRecovering;
    // Leaving idle out loses nothing, since an absent phase reads back as idle.
    if (shutdownPhase != VpnShutdownPhase::idle)
        map["shutdownPhase"] = std::string(wireName(shutdownPhase));
    putIfPresent(map, "nativeStopped", nativeStopped);
    putIfPresent(map, "requestId", requestId);
    putIfPresent(map, "parentStartId", parentStartId);
    putIfPresent(map, "coreInstanceId", coreInstanceId);
    putIfPresent(map, "reasonCode", reasonCode);
    putIfPresent(map, "stopReasonCode", stopReasonCode);
    putIfPresent(map, "cause", cause);
    putIfPresent(map, "phase", phase);
    map["requiresExplicitRetry"] = requiresExplicitRetry;
    putIfPresent(map, "recoveryRemainingMs", recoveryRemainingMs);
    putIfPresent(map, "cleanupFailures", cleanupFailures);
    putIfPresent(map, "proxyQuitRequestId", proxyQuitRequestId);
    map["coldStartRecoveryRequired"] = coldStartRecoveryRequired;
    map["coldStartRecoveryAuthorized"] = coldStartRecoveryAuthorized;
    return map;
}

VpnStatusPtr VpnStatus::copyWith(const VpnStatusChanges& changes) const {
    // Starting from a full copy carries over the fields that VpnStatusChanges does not offer, such
    // as requestId and activeMode.
    VpnStatus copy = *this;
    if (changes.state) copy.state = *changes.state;
    if (changes.serverName) copy.serverName = changes.serverName;
    if (changes.errorMessage) copy.errorMessage = changes.errorMessage;
    if (changes.isRecovering) copy.isRecovering = *changes.isRecovering;
    if (changes.needsRecovery) copy.needsRecovery = *changes.needsRecovery;
    // The dereference removes only the outer optional: unset keeps the current value, given but
    // empty makes it unknown, and given with false stores false.
    if (changes.nativeStopped) copy.nativeStopped = *changes.nativeStopped;
    if (changes.reasonCode) copy.reasonCode = changes.reasonCode;
    if (changes.stopReasonCode) copy.stopReasonCode = changes.stopReasonCode;
    if (changes.requiresExplicitRetry) copy.requiresExplicitRetry = *changes.requiresExplicitRetry;
    if (changes.shutdownPhase) copy.shutdownPhase = *changes.shutdownPhase;
    if (changes.timestamp) copy.timestamp = *changes.timestamp;
    // Does not go through stamped, which would replace the time that a copy has to keep.
    return std::make_shared<const VpnStatus>(std::move(copy));
}

std::string VpnStatus::toString() const {
    return "VpnStatus(state: " + textForm(state) + ", server: " + serverName.value_or("null") +
           ", error: " + errorMessage.value_or("null") +
           ", recovering: " + (isRecovering ? "true" : "false") + ")";
}

std::string localIsoTimestamp(async::WallTime time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch());
    // Floor, so that a time before the epoch still splits into whole seconds and a positive rest.
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    // The cast cuts towards zero. For -1.5 s it gives -1 s, which is later than the time itself,
    // so one second is taken off: -2 s with a rest of 500000 microseconds.
    if (seconds > sinceEpoch) seconds -= std::chrono::seconds(1);
    const auto micros = (sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&whole, &local);
    char text[64];
    const int n =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(micros / 1000));
    std::string result(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    // A rest of 123456 has already printed ".123" and now gains "456"; 123000 stays at ".123". The
    // zero padding matters, as a rest of 5 must read ".000005".
    if (micros % 1000 != 0) {
        std::snprintf(text, sizeof text, "%03d", static_cast<int>(micros % 1000));
        result += text;
    }
    return result;
}

}  // namespace zorv::vpn
