#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/features/vpn/bridge/vpn_shutdown_phase.h"
#include "client/features/vpn/bridge/vpn_state.h"
#include "platform/async/clock.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

struct VpnStatus;

// Statuses are shared immutable records; two statuses are the same only when they are one
// object, so compare these pointers, never the fields.
using VpnStatusPtr = std::shared_ptr<const VpnStatus>;

// The fields that copyWith may replace. An unset member keeps the current value, so the text
// fields cannot be cleared through a copy (that takes a new record). `nativeStopped` is the one
// field that can be cleared: set it to std::optional<bool>{} (given, but absent).
struct VpnStatusChanges {
    std::optional<VpnState> state;
    std::optional<std::string> serverName;
    std::optional<std::string> errorMessage;
    std::optional<bool> isRecovering;
    std::optional<bool> needsRecovery;
    std::optional<std::optional<bool>> nativeStopped;
    std::optional<std::string> reasonCode;
    std::optional<std::string> stopReasonCode;
    std::optional<bool> requiresExplicitRetry;
    std::optional<VpnShutdownPhase> shutdownPhase;
    std::optional<async::WallTime> timestamp;
};

// The VPN session at a moment: what the interface shows, the node and mode it runs on, the
// failure code, and the native side's identifiers and cleanup flags. Build one with designated
// initialisers and stamp it (VpnStatus::stamped), read it from the native map form (fromMap), or
// copy one (copyWith); hold it as VpnStatusPtr.
//
// `errorMessage` may carry the native side's free text (a failed stream, a failed connect
// stage). No screen shows it, and it must never be logged: neither is toString().
struct VpnStatus {
    VpnState state = VpnState::disconnected;
    std::optional<std::string> serverName;
    std::optional<std::string> activeNodeKey;
    std::optional<std::string> activeMode;  // "tun" or "proxy"
    std::optional<std::string> errorMessage;
    VpnShutdownPhase shutdownPhase = VpnShutdownPhase::idle;
    std::optional<bool> nativeStopped;  // absent: unknown
    std::optional<std::string> requestId;
    std::optional<std::string> parentStartId;
    std::optional<std::string> coreInstanceId;
    std::optional<std::string> stopReasonCode;
    std::optional<std::string> reasonCode;
    std::optional<std::string> cause;
    std::optional<std::string> phase;
    bool requiresExplicitRetry = false;
    std::optional<std::int64_t> recoveryRemainingMs;
    std::optional<std::int64_t> cleanupFailures;
    std::optional<std::string> proxyQuitRequestId;
    bool coldStartRecoveryRequired = false;
    bool coldStartRecoveryAuthorized = false;
    bool needsRecovery = false;
    bool isRecovering = false;
    // When the record was made (wall time); always set by the factories below.
    async::WallTime timestamp{};

    // The record `fields`, stamped with the clock's wall time now.
    static VpnStatusPtr stamped(VpnStatus fields, const async::Clock& clock);
    static VpnStatusPtr stamped(VpnStatus fields, async::WallTime now);

    // Reads the native map form (keys are the field names; other keys are ignored). "timestamp"
    // is never read: the record is stamped with the clock's wall time. Null counts as absent.
    // Texts, booleans and numbers must be of their kind: any other value rejects the whole map
    // with JsonError json_wrong_type (also when `map` is not a map); a number is truncated towards
    // zero, and a non-finite or out-of-range one is json_out_of_range. Lenient by design:
    // "state" (absent or an unknown text reads as disconnected, "reconnecting" as connecting),
    // "shutdownPhase" (shutdownPhaseFromWire), "nativeStopped" (only a boolean counts) and
    // "proxyQuitRequestId" (only a non-empty text counts).
    static VpnStatusPtr fromMap(const json::Value& map, const async::Clock& clock);
    static VpnStatusPtr fromMap(const json::Value& map, async::WallTime now);

    // The map form in its fixed key order; optional keys only when present (shutdownPhase only
    // when not idle), the others always (null for an absent text). The timestamp is the local
    // date and time in ISO-8601 with milliseconds (and microseconds when any) and no zone.
    json::Value toMap() const;

    // A new record with `changes` applied and everything else, the timestamp included, copied.
    VpnStatusPtr copyWith(const VpnStatusChanges& changes) const;

    // "VpnStatus(state: VpnState.x, server: <name|null>, error: <message|null>, recovering: b)".
    // Carries errorMessage: not for logs.
    std::string toString() const;
};

// ISO-8601 text of a wall time in local time, "2026-12-16T08:46:37.123" (".123456" when the
// microseconds are not zero), without a zone designator.
std::string localIsoTimestamp(async::WallTime time);

}  // namespace zorv::vpn
