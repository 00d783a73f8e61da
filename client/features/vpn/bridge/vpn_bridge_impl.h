#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "client/features/vpn/bridge/vpn_bridge.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/event_stream.h"
#include "platform/channels/method_channel.h"

namespace zorv::vpn {

inline constexpr const char* kVpnBridgeChannel = "com.velmarshnetworks.app/vpn_bridge";
inline constexpr const char* kVpnBridgeEventsChannel = "com.velmarshnetworks.app/vpn_bridge_events";

// Limits of the calls that callers poll. They are far above what a healthy native side takes
// and above the callers' own limits, so they only end waits that would otherwise never end.
inline constexpr std::chrono::seconds kTrafficStatsLimit{10};
inline constexpr std::chrono::seconds kPolledCallLimit{20};
// The native stop's limit: the longest wait of a caller of the session's shared stop, so a stop
// the native side never answers has ended by the time its callers give up, and the next stop
// sends a call of its own.
inline constexpr std::chrono::seconds kNativeStopLimit{25};
// Pause before listening again after the native side ended its event stream (a restarted
// native host), doubled on each end without an event in between, up to the cap.
inline constexpr std::chrono::seconds kEventRenewFirstDelay{1};
inline constexpr std::chrono::seconds kEventRenewMaxDelay{30};

struct WindowsBridgeState;

// The one implementation of VpnBridge and the only holder of its two channels. Under the macOS
// identity the Windows and Android members are inert (see VpnBridge).
//
// Under the Windows identity it also keeps the attempt generation: calls and native statuses
// carry it, a report of an older attempt is refused, and the status stream delivers only what
// was published under the generation current at delivery. The first allow-listed failure code
// of an attempt sticks to its later end statuses, and once a shutdown has begun every status
// shows its phase and the session calls are refused (windows_connection_failed).
class VpnBridgeImpl final : public VpnBridge {
public:
    // The clock stamps statuses, runs the call limits, the event delivery and the renewal of
    // the native event stream. The messenger must outlive the bridge.
    VpnBridgeImpl(std::shared_ptr<async::Clock> clock, channels::BinaryMessenger& messenger,
                  bool isWindows = false);
    ~VpnBridgeImpl() override;
    VpnBridgeImpl(const VpnBridgeImpl&) = delete;
    VpnBridgeImpl& operator=(const VpnBridgeImpl&) = delete;

    QCoro::Task<VpnStatusPtr> getStatus() override;
    QCoro::Task<bool> prepare(VpnPermissionPrompt prompt) override;
    QCoro::Task<void> connect(VpnConnectRequest request) override;
    QCoro::Task<void> disconnect(VpnDisconnectRequest request = {}) override;
    QCoro::Task<void> setMode(std::string mode) override;
    QCoro::Task<std::optional<VpnTrafficStats>> getTrafficStats() override;
    QCoro::Task<std::optional<std::int64_t>> pingNode(std::string host, std::int64_t port) override;
    QCoro::Task<void> pingRoutes(std::vector<std::string> hosts, bool add) override;
    QCoro::Task<VpnStatusPtr> failOpenProxy(std::string expectedSessionId, std::string reason,
                                            std::optional<json::Value> diagnosticContext) override;
    QCoro::Task<bool> cancelPendingProxyQuit(std::string requestId) override;
    QCoro::Task<bool> quitWithPendingProxyCleanup(std::optional<std::string> requestId) override;

    [[nodiscard]] async::Subscription subscribeStatus(StatusListener onStatus,
                                                      std::function<void()> onDone = {}) override;
    [[nodiscard]] async::Subscription subscribeProxyRecheck(
        RecheckListener onReason, std::function<void()> onDone = {}) override;

    QCoro::Task<VpnStatusPtr> recoverColdStart(std::string requestId,
                                               bool authorized = true) override;
    QCoro::Task<void> requestShutdown() override;
    void beginWindowsDiagnosticAttempt() override;
    void clearWindowsDiagnosticError() override;
    std::shared_ptr<WindowsTunAddressObservationControl> captureTunAddressObservationControl()
        override;
    std::shared_ptr<WindowsDiagnosticProbeLease> captureDiagnosticProbeLease() override;

    // Stops listening, closes both streams (listeners get onDone) and drops what was not
    // delivered yet. Later native events are ignored; calls still work. Idempotent.
    void dispose();

private:
    // One published item; `seq` lets a subscriber skip what was published before it came.
    struct StatusItem {
        std::uint64_t seq;
        VpnStatusPtr status;
        std::int64_t generation;  // the Windows attempt generation at publication
    };
    struct AddressItem {
        std::uint64_t seq;
        json::Value observation;
    };
    struct RecheckItem {
        std::uint64_t seq;
        std::string reason;
    };

    void ensureListening();
    void listen();
    void onNativeEvent(const json::Value& event);
    void onNativeError(std::exception_ptr error);
    void onNativeDone();
    void publishStatus(VpnStatusPtr status);
    void publishRecheck(std::string reason);
    void publishAddressObservation(json::Value observation);
    async::Subscription subscribeAddressEvents(std::function<void(const json::Value&)> onEvent);
    void onWindowsStatusEvent(const json::Value& event);
    void scheduleDelivery();
    void deliverPending();

    std::shared_ptr<async::Clock> clock_;
    channels::MethodChannel channel_;
    channels::EventStream events_;
    bool disposed_ = false;
    bool listened_ = false;    // the native events were asked for once
    bool streamOpen_ = false;  // a native listening run is on
    std::chrono::seconds renewDelay_ = kEventRenewFirstDelay;
    std::uint64_t lastSeq_ = 0;
    std::deque<std::function<void()>> pending_;
    async::BroadcastStream<StatusItem> statusStream_;
    async::BroadcastStream<RecheckItem> recheckStream_;
    async::BroadcastStream<AddressItem> addressStream_;
    std::shared_ptr<WindowsBridgeState> windows_;  // Windows identity only
    async::Timer deliveryTimer_;
    async::Timer renewTimer_;
    async::Subscription eventSubscription_;
};

}  // namespace zorv::vpn
