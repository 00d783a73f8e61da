#pragma once

// The Windows identity's part of the native bridge: the attempt generation that filters stale
// native reports, the sticky failure code, the shutdown phase, the TUN address observation
// control and the diagnostic probe lease. Only VpnBridgeImpl uses this header.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_bridge.h"
#include "client/features/vpn/bridge/vpn_shutdown_phase.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/channels/method_channel.h"

namespace zorv::vpn {

// Longest wait of one probe-lease call.
inline constexpr std::chrono::milliseconds kWindowsProbeLeaseCallLimit{250};

// The state the Windows members share with their calls, controls and leases. Calls hold it
// while their replies are outstanding, so it outlives the bridge; once the bridge is disposed
// every test of currency fails and nothing is published any more.
struct WindowsBridgeState {
    WindowsBridgeState(std::shared_ptr<async::Clock> clock, channels::MethodChannel channel);

    std::shared_ptr<async::Clock> clock;
    channels::MethodChannel channel;
    std::int64_t generation = 0;
    bool attemptStarted = false;
    std::optional<std::string> stickyError;
    VpnStatusPtr lastStatus;
    VpnShutdownPhase shutdownPhase = VpnShutdownPhase::idle;
    bool disposed = false;
    // Set by the bridge and dropped by its dispose: publication on the status stream (at the
    // generation current then), and a subscription to the accepted TUN address events.
    std::function<void(VpnStatusPtr)> publish;
    std::function<async::Subscription(std::function<void(const json::Value&)>)>
        subscribeAddressEvents;

    // Fails with windows_connection_failed once a shutdown has begun.
    void requireOpen() const;
    // A non-idle "shutdownPhase" of a native map moves the phase; idle never comes back.
    void recordShutdownPhase(const json::Value& map);
    // The shutdown overlay: while a shutdown runs the status shows that phase, no recovery,
    // and the sticky code (else the last status's message, else its own).
    VpnStatusPtr withShutdown(const VpnStatusPtr& status) const;
    // The Windows status reading of a native map taken when the generation was
    // `startGeneration`: nothing when refused as stale. Throws what VpnStatus::fromMap throws.
    std::optional<VpnStatusPtr> readStatus(const json::Value& map, std::int64_t startGeneration);
    // The platform error a failed call raises: only the safe code, no message. The code becomes
    // the sticky one when none is held, it is a specific code and the generation is unchanged.
    std::exception_ptr safeException(std::exception_ptr failure, std::int64_t startGeneration);
    // Publishes through the bridge unless it is disposed.
    void republish(VpnStatusPtr status) const;
};

// `status` without its message (and without nativeStopped when `dropNativeStopped`).
VpnStatusPtr withoutMessage(const VpnStatusPtr& status, bool dropNativeStopped);

// The accepted form of a "tun_address_observation" event, or nothing when it must be dropped.
std::optional<json::Value> acceptTunAddressEvent(const WindowsBridgeState& state,
                                                 const json::Value& event);

// The auxiliary-call wrapper: a failure leaves as a platform error with only the safe code; a
// not-implemented failure stays itself when `allowMissingPlugin`. With `guarded` the call is
// refused first once a shutdown has begun. `start` is called only when the call may go out.
QCoro::Task<void> windowsAuxiliary(std::shared_ptr<WindowsBridgeState> state, bool guarded,
                                   bool allowMissingPlugin,
                                   std::function<QCoro::Task<void>()> start);
template <typename T>
QCoro::Task<T> windowsAuxiliaryValue(std::shared_ptr<WindowsBridgeState> state, bool guarded,
                                     bool allowMissingPlugin,
                                     std::function<QCoro::Task<T>()> start);

void beginWindowsAttempt(WindowsBridgeState& state);
void clearWindowsError(WindowsBridgeState& state);

std::shared_ptr<WindowsTunAddressObservationControl> makeWindowsTunAddressControl(
    std::shared_ptr<WindowsBridgeState> state);
// Nothing unless an attempt has begun and the bridge is open.
std::shared_ptr<WindowsDiagnosticProbeLease> makeWindowsProbeLease(
    std::shared_ptr<WindowsBridgeState> state);

}  // namespace zorv::vpn
