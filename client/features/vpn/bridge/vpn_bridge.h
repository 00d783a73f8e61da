#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/bridge/windows_diagnostic_probe_lease.h"
#include "client/features/vpn/bridge/windows_tun_address_observation_control.h"
#include "platform/async/broadcast_stream.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// Texts of the native permission prompt that "prepare" may show.
struct VpnPermissionPrompt {
    std::string title;
    std::string body;
    std::string continueLabel;
    std::string cancelLabel;
};

// Arguments of a native start. Optional members are sent only when present.
struct VpnConnectRequest {
    std::string configJson;
    std::optional<std::string> lanHostToken;     // the start identifier of the attempt
    std::optional<std::string> lanAccountScope;  // Android identity only
    std::string serverName;
    std::optional<std::string> nodeKey;  // iOS identity only
    std::string assetDir;
    std::optional<std::string> serverIp;   // the pre-resolved server address
    std::optional<std::string> requestId;  // makes the start an owned one (receipt checked)
    std::optional<std::string> parentStartId;
    std::optional<std::string> cause;  // "manual_connect" or "auto_recovery"
    std::optional<json::Value> lifecycleDiagnosticContext;
};

// Arguments of a native stop; with none present the call carries no argument at all.
struct VpnDisconnectRequest {
    std::optional<std::string> requestId;  // makes the stop an owned one (receipt checked)
    std::optional<std::string> parentStartId;
    std::optional<std::string> cause;
    std::optional<json::Value> lifecycleDiagnosticContext;
};

// Cumulative byte counters of the running core.
struct VpnTrafficStats {
    std::int64_t txBytes = 0;
    std::int64_t rxBytes = 0;
};

// Codes that the bridge raises itself (as channels::PlatformException).
inline constexpr const char* kInvalidStartReceipt = "invalid_start_receipt";
inline constexpr const char* kInvalidStopReceipt = "invalid_stop_receipt";
inline constexpr const char* kMacProxyCleanupFailed = "mac_proxy_cleanup_failed";

// The client's one road to the native VPN host. Obtain it from vpnBridgeProvider, which owns
// it. Everything runs on the main thread; calls may be outstanding together and are not
// ordered by the bridge.
//
// Failures of every call: a native error arrives as channels::PlatformException with the
// native code; a method the native side does not serve as channels::MissingPluginException
// ("channel_not_implemented"); a reply of the wrong kind as json::JsonError
// ("json_wrong_type", "json_out_of_range"). Calls that callers poll have a generous limit of
// the bridge's own and then fail with async::TimeoutError ("timeout"); the others wait as long
// as the native side takes, and their callers bound them.
class VpnBridge {
public:
    using StatusListener = std::function<void(const VpnStatusPtr& status)>;
    using RecheckListener = std::function<void(const std::string& reason)>;

    virtual ~VpnBridge() = default;

    // "getStatus": the native status; a disconnected status when the reply is not a map.
    // Rejected status maps fail (json_*). Limited (timeout).
    virtual QCoro::Task<VpnStatusPtr> getStatus() = 0;
    // "prepare" {"prompt"}: true when the user granted what the session needs; false for a
    // null reply. May wait for the user: no limit of its own.
    virtual QCoro::Task<bool> prepare(VpnPermissionPrompt prompt) = 0;
    // "connect": completes once the native start has been taken on. An owned start (with a
    // requestId) fails with invalid_start_receipt unless the reply acknowledges that owner.
    virtual QCoro::Task<void> connect(VpnConnectRequest request) = 0;
    // "disconnect": an owned stop fails with invalid_stop_receipt unless the reply confirms
    // that owner. Limited (timeout), so a native stop that never answers cannot hold the
    // session's shared stop for good.
    virtual QCoro::Task<void> disconnect(VpnDisconnectRequest request = {}) = 0;
    // "setMode" {"mode": "tun"|"proxy"}; the reply is ignored. Limited (timeout).
    virtual QCoro::Task<void> setMode(std::string mode) = 0;
    // "getTrafficStats": nothing for a null reply; counters truncated, a missing one 0.
    // Limited (timeout), so a hung native side cannot freeze a poller.
    virtual QCoro::Task<std::optional<VpnTrafficStats>> getTrafficStats() = 0;
    // "pingNode" {"host", "port"}: the latency in ms, or nothing (also when the native side
    // does not implement it). Limited (timeout).
    virtual QCoro::Task<std::optional<std::int64_t>> pingNode(std::string host,
                                                              std::int64_t port) = 0;
    // "pingRoutes" {"hosts", "add"}; not implemented is fine. Limited (timeout).
    virtual QCoro::Task<void> pingRoutes(std::vector<std::string> hosts, bool add) = 0;
    // "failOpenProxy": the status after the fail-open step; a null reply fails with
    // mac_proxy_cleanup_failed. A manual cleanup may wait for the user: no limit of its own.
    virtual QCoro::Task<VpnStatusPtr> failOpenProxy(
        std::string expectedSessionId, std::string reason,
        std::optional<json::Value> diagnosticContext) = 0;
    // "cancelPendingProxyQuit" {"requestId"}: true only for the reply true.
    virtual QCoro::Task<bool> cancelPendingProxyQuit(std::string requestId) = 0;
    // "quitWithPendingProxyCleanup" {"requestId"} or no argument: true only for the reply true.
    virtual QCoro::Task<bool> quitWithPendingProxyCleanup(std::optional<std::string> requestId) = 0;

    // Native status maps as statuses, and an error status when the native stream fails. The
    // first subscription to either stream starts listening to the native events. Delivery is
    // asynchronous (after the native frame has been handled, from a zero-delay timer of the
    // bridge's clock), in order, and only of what was published after subscribing. onDone runs
    // when the bridge is disposed.
    [[nodiscard]] virtual async::Subscription subscribeStatus(
        StatusListener onStatus, std::function<void()> onDone = {}) = 0;
    // Proxy re-check reasons: "settings_change" and "native_wake". Delivered like statuses.
    [[nodiscard]] virtual async::Subscription subscribeProxyRecheck(
        RecheckListener onReason, std::function<void()> onDone = {}) = 0;

    // Android identity: "recoverColdStart" {"requestId", ["authorized": false]}. Not called
    // under the macOS identity.
    virtual QCoro::Task<VpnStatusPtr> recoverColdStart(std::string requestId,
                                                       bool authorized = true) = 0;
    // Windows identity only; under the macOS identity they return at once without effect,
    // the probe lease is null and the observation control is never current.
    virtual QCoro::Task<void> requestShutdown() = 0;
    virtual void beginWindowsDiagnosticAttempt() = 0;
    virtual void clearWindowsDiagnosticError() = 0;
    virtual std::shared_ptr<WindowsTunAddressObservationControl>
    captureTunAddressObservationControl() = 0;
    virtual std::shared_ptr<WindowsDiagnosticProbeLease> captureDiagnosticProbeLease() = 0;
};

// `connect` with a lifecycle diagnostic context.
QCoro::Task<void> connectWithLifecycle(VpnBridge& bridge, VpnConnectRequest request,
                                       json::Value lifecycleDiagnosticContext);
// `disconnect` with a cause, a lifecycle diagnostic context and the optional owner ids.
QCoro::Task<void> disconnectWithLifecycle(VpnBridge& bridge, std::string cause,
                                          json::Value lifecycleDiagnosticContext,
                                          std::optional<std::string> requestId = std::nullopt,
                                          std::optional<std::string> parentStartId = std::nullopt);

}  // namespace zorv::vpn
