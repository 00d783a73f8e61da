#include "client/features/vpn/bridge/vpn_bridge_impl.h"

#include <QDebug>
#include <algorithm>
#include <utility>

#include "platform/async/coded_error.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/event_channel.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_read.h"

namespace zorv::vpn {

namespace {

using channels::MethodChannel;
using channels::MissingPluginException;
using channels::PlatformException;
using json::Value;

constexpr const char* kStartReceiptMessage = "Native did not acknowledge the current START owner";
constexpr const char* kStopReceiptMessage = "Native did not confirm the captured STOP owner";

// The call coroutines below take everything by value and never touch the bridge, so a bridge
// that goes away while a reply is outstanding leaves nothing dangling.

QCoro::Task<Value> invokeWithin(MethodChannel channel, std::shared_ptr<async::Clock> clock,
                                async::Duration limit, std::string method,
                                std::optional<Value> arguments) {
    QCoro::Task<Value> call = arguments ? channel.invoke(std::move(method), std::move(*arguments))
                                        : channel.invoke(std::move(method));
    Value reply = co_await async::withTimeout(*clock, limit, std::move(call));
    co_return reply;
}

template <typename T>
void putIfPresent(Value& map, const char* key, const std::optional<T>& value) {
    if (value) map[key] = *value;
}

// The text under `key` of a receipt; null and a missing key are both absent. A value of
// another kind matches nothing, which the caller sees as a mismatch.
std::optional<std::optional<std::string>> receiptText(const Value& reply, const char* key) {
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>{it->get<std::string>()};
}

bool receiptMatches(const Value& reply, const char* flag, const std::string& requestId,
                    const std::optional<std::string>& parentStartId) {
    if (!reply.is_object()) return false;
    auto confirmed = reply.find(flag);
    if (confirmed == reply.end() || !confirmed->is_boolean() || !confirmed->get<bool>())
        return false;
    const auto echoedRequest = receiptText(reply, "requestId");
    const auto echoedParent = receiptText(reply, "parentStartId");
    return echoedRequest && *echoedRequest == requestId && echoedParent &&
           *echoedParent == parentStartId;
}

std::int64_t counterOrZero(const Value& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return 0;
    return json::asTruncatedInt(*it);
}

QCoro::Task<VpnStatusPtr> readStatus(MethodChannel channel, std::shared_ptr<async::Clock> clock) {
    Value reply =
        co_await invokeWithin(channel, clock, kPolledCallLimit, "getStatus", std::nullopt);
    // Only "nothing" means no session. Any other reply that is not a map is a fault of the
    // native side and fails as one: a teardown waiting for a terminal state must never take
    // garbage for a confirmed stop.
    if (reply.is_null()) co_return VpnStatus::stamped(VpnStatus{}, *clock);
    co_return VpnStatus::fromMap(reply, *clock);
}

QCoro::Task<bool> callPrepare(MethodChannel channel, VpnPermissionPrompt prompt) {
    Value texts = Value::object();
    texts["title"] = prompt.title;
    texts["body"] = prompt.body;
    texts["continue"] = prompt.continueLabel;
    texts["cancel"] = prompt.cancelLabel;
    Value arguments = Value::object();
    arguments["prompt"] = std::move(texts);
    Value reply = co_await channel.invoke("prepare", std::move(arguments));
    if (reply.is_null()) co_return false;
    co_return json::asBool(reply);
}

QCoro::Task<void> callConnect(MethodChannel channel, VpnConnectRequest request) {
    Value arguments = Value::object();
    arguments["configJson"] = request.configJson;
    putIfPresent(arguments, "lanHostToken", request.lanHostToken);
    putIfPresent(arguments, "lanAccountScope", request.lanAccountScope);
    arguments["serverName"] = request.serverName;
    putIfPresent(arguments, "nodeKey", request.nodeKey);
    arguments["assetDir"] = request.assetDir;
    putIfPresent(arguments, "serverIp", request.serverIp);
    putIfPresent(arguments, "requestId", request.requestId);
    putIfPresent(arguments, "parentStartId", request.parentStartId);
    putIfPresent(arguments, "cause", request.cause);
    putIfPresent(arguments, "lifecycleDiagnosticContext", request.lifecycleDiagnosticContext);
    Value reply = co_await channel.invoke("connect", std::move(arguments));
    if (!request.requestId) co_return;
    if (!receiptMatches(reply, "accepted", *request.requestId, request.parentStartId))
        throw PlatformException(kInvalidStartReceipt, std::string(kStartReceiptMessage));
}

QCoro::Task<void> callDisconnect(MethodChannel channel, VpnDisconnectRequest request) {
    Value arguments = Value::object();
    putIfPresent(arguments, "requestId", request.requestId);
    putIfPresent(arguments, "parentStartId", request.parentStartId);
    putIfPresent(arguments, "cause", request.cause);
    putIfPresent(arguments, "lifecycleDiagnosticContext", request.lifecycleDiagnosticContext);
    // No argument at all (not an empty map) when nothing was given.
    QCoro::Task<Value> call = arguments.empty()
                                  ? channel.invoke("disconnect")
                                  : channel.invoke("disconnect", std::move(arguments));
    Value reply = co_await call;
    if (!request.requestId) co_return;
    if (!receiptMatches(reply, "stopped", *request.requestId, request.parentStartId))
        throw PlatformException(kInvalidStopReceipt, std::string(kStopReceiptMessage));
}

QCoro::Task<void> callSetMode(MethodChannel channel, std::shared_ptr<async::Clock> clock,
                              std::string mode) {
    Value arguments = Value::object();
    arguments["mode"] = std::move(mode);
    co_await invokeWithin(channel, clock, kPolledCallLimit, "setMode", std::move(arguments));
}

QCoro::Task<std::optional<VpnTrafficStats>> callTrafficStats(MethodChannel channel,
                                                             std::shared_ptr<async::Clock> clock) {
    Value reply =
        co_await invokeWithin(channel, clock, kTrafficStatsLimit, "getTrafficStats", std::nullopt);
    if (reply.is_null()) co_return std::nullopt;
    if (!reply.is_object()) throw json::JsonError(json::kWrongType);
    VpnTrafficStats stats;
    stats.txBytes = counterOrZero(reply, "txBytes");
    stats.rxBytes = counterOrZero(reply, "rxBytes");
    co_return stats;
}

QCoro::Task<std::optional<std::int64_t>> callPingNode(MethodChannel channel,
                                                      std::shared_ptr<async::Clock> clock,
                                                      std::string host, std::int64_t port) {
    Value arguments = Value::object();
    arguments["host"] = std::move(host);
    arguments["port"] = port;
    Value reply;
    try {
        reply = co_await invokeWithin(channel, clock, kPolledCallLimit, "pingNode",
                                      std::move(arguments));
    } catch (const MissingPluginException&) {
        co_return std::nullopt;  // latency pings are optional for the native side
    }
    if (reply.is_null()) co_return std::nullopt;
    co_return json::asInt(reply);
}

QCoro::Task<void> callPingRoutes(MethodChannel channel, std::shared_ptr<async::Clock> clock,
                                 std::vector<std::string> hosts, bool add) {
    Value arguments = Value::object();
    arguments["hosts"] = hosts;
    arguments["add"] = add;
    try {
        co_await invokeWithin(channel, clock, kPolledCallLimit, "pingRoutes", std::move(arguments));
    } catch (const MissingPluginException&) {
        // Ping routes are optional for the native side.
    }
}

QCoro::Task<VpnStatusPtr> callFailOpenProxy(MethodChannel channel,
                                            std::shared_ptr<async::Clock> clock,
                                            std::string expectedSessionId, std::string reason,
                                            std::optional<Value> diagnosticContext) {
    Value arguments = Value::object();
    arguments["expectedSessionId"] = std::move(expectedSessionId);
    arguments["reason"] = std::move(reason);
    putIfPresent(arguments, "diagnosticContext", diagnosticContext);
    Value reply = co_await channel.invoke("failOpenProxy", std::move(arguments));
    if (reply.is_null()) throw PlatformException(kMacProxyCleanupFailed);
    co_return VpnStatus::fromMap(reply, *clock);
}

QCoro::Task<bool> callForTrue(MethodChannel channel, std::string method,
                              std::optional<Value> arguments) {
    QCoro::Task<Value> call = arguments ? channel.invoke(std::move(method), std::move(*arguments))
                                        : channel.invoke(std::move(method));
    Value reply = co_await call;
    co_return reply.is_boolean() && reply.get<bool>();
}

QCoro::Task<VpnStatusPtr> callRecoverColdStart(MethodChannel channel,
                                               std::shared_ptr<async::Clock> clock,
                                               std::string requestId, bool authorized) {
    Value arguments = Value::object();
    arguments["requestId"] = std::move(requestId);
    if (!authorized) arguments["authorized"] = false;
    Value reply = co_await channel.invoke("recoverColdStart", std::move(arguments));
    if (reply.is_null()) co_return VpnStatus::stamped(VpnStatus{}, *clock);
    co_return VpnStatus::fromMap(reply, *clock);
}

// The macOS identity's observation control: never current, makes no call, yields nothing.
class InertTunAddressObservationControl final : public WindowsTunAddressObservationControl {
public:
    bool isCurrent() const override { return false; }
    QCoro::Task<void> setEnabled(bool) override { co_return; }
    async::Subscription subscribeObservations(std::function<void(const Value&)>) override {
        return async::Subscription();
    }
};

// The text that an error status carries. It is the native side's free text: it goes into the
// status only, never into a log.
std::optional<std::string> streamErrorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MissingPluginException&) {
        return std::nullopt;
    } catch (const PlatformException& platform) {
        return platform.textForm();
    } catch (...) {
    }
    return errorCode(error);
}

}  // namespace

VpnBridgeImpl::VpnBridgeImpl(std::shared_ptr<async::Clock> clock,
                             channels::BinaryMessenger& messenger, bool isWindows)
    : clock_(std::move(clock)),
      channel_(kVpnBridgeChannel, messenger),
      events_(channels::EventChannel(kVpnBridgeEventsChannel, messenger).receiveBroadcastStream()) {
    if (isWindows) throw CodedError(kWindowsIdentityUnsupported);
}

VpnBridgeImpl::~VpnBridgeImpl() {
    dispose();
}

QCoro::Task<VpnStatusPtr> VpnBridgeImpl::getStatus() {
    return readStatus(channel_, clock_);
}

QCoro::Task<bool> VpnBridgeImpl::prepare(VpnPermissionPrompt prompt) {
    return callPrepare(channel_, std::move(prompt));
}

QCoro::Task<void> VpnBridgeImpl::connect(VpnConnectRequest request) {
    return callConnect(channel_, std::move(request));
}

QCoro::Task<void> VpnBridgeImpl::disconnect(VpnDisconnectRequest request) {
    return callDisconnect(channel_, std::move(request));
}

QCoro::Task<void> VpnBridgeImpl::setMode(std::string mode) {
    return callSetMode(channel_, clock_, std::move(mode));
}

QCoro::Task<std::optional<VpnTrafficStats>> VpnBridgeImpl::getTrafficStats() {
    return callTrafficStats(channel_, clock_);
}

QCoro::Task<std::optional<std::int64_t>> VpnBridgeImpl::pingNode(std::string host,
                                                                 std::int64_t port) {
    return callPingNode(channel_, clock_, std::move(host), port);
}

QCoro::Task<void> VpnBridgeImpl::pingRoutes(std::vector<std::string> hosts, bool add) {
    return callPingRoutes(channel_, clock_, std::move(hosts), add);
}

QCoro::Task<VpnStatusPtr> VpnBridgeImpl::failOpenProxy(
    std::string expectedSessionId, std::string reason,
    std::optional<json::Value> diagnosticContext) {
    return callFailOpenProxy(channel_, clock_, std::move(expectedSessionId), std::move(reason),
                             std::move(diagnosticContext));
}

QCoro::Task<bool> VpnBridgeImpl::cancelPendingProxyQuit(std::string requestId) {
    Value arguments = Value::object();
    arguments["requestId"] = std::move(requestId);
    return callForTrue(channel_, "cancelPendingProxyQuit", std::move(arguments));
}

QCoro::Task<bool> VpnBridgeImpl::quitWithPendingProxyCleanup(std::optional<std::string> requestId) {
    std::optional<Value> arguments;
    if (requestId) {
        arguments = Value::object();
        (*arguments)["requestId"] = std::move(*requestId);
    }
    return callForTrue(channel_, "quitWithPendingProxyCleanup", std::move(arguments));
}

async::Subscription VpnBridgeImpl::subscribeStatus(StatusListener onStatus,
                                                   std::function<void()> onDone) {
    const std::uint64_t since = lastSeq_;
    auto subscription = statusStream_.subscribe(
        [since, onStatus = std::move(onStatus)](const StatusItem& item) {
            if (item.seq > since && onStatus) onStatus(item.status);
        },
        {}, std::move(onDone));
    ensureListening();
    return subscription;
}

async::Subscription VpnBridgeImpl::subscribeProxyRecheck(RecheckListener onReason,
                                                         std::function<void()> onDone) {
    const std::uint64_t since = lastSeq_;
    auto subscription = recheckStream_.subscribe(
        [since, onReason = std::move(onReason)](const RecheckItem& item) {
            if (item.seq > since && onReason) onReason(item.reason);
        },
        {}, std::move(onDone));
    ensureListening();
    return subscription;
}

QCoro::Task<VpnStatusPtr> VpnBridgeImpl::recoverColdStart(std::string requestId, bool authorized) {
    return callRecoverColdStart(channel_, clock_, std::move(requestId), authorized);
}

QCoro::Task<void> VpnBridgeImpl::requestShutdown() {
    co_return;
}

void VpnBridgeImpl::beginWindowsDiagnosticAttempt() {}

void VpnBridgeImpl::clearWindowsDiagnosticError() {}

std::shared_ptr<WindowsTunAddressObservationControl>
VpnBridgeImpl::captureTunAddressObservationControl() {
    return std::make_shared<InertTunAddressObservationControl>();
}

std::shared_ptr<WindowsDiagnosticProbeLease> VpnBridgeImpl::captureDiagnosticProbeLease() {
    return nullptr;
}

void VpnBridgeImpl::dispose() {
    if (disposed_) return;
    disposed_ = true;
    streamOpen_ = false;
    eventSubscription_.cancel();
    renewTimer_.cancel();
    deliveryTimer_.cancel();
    pending_.clear();
    statusStream_.close();
    recheckStream_.close();
}

void VpnBridgeImpl::ensureListening() {
    if (listened_ || disposed_) return;
    listened_ = true;
    listen();
}

void VpnBridgeImpl::listen() {
    if (disposed_ || streamOpen_) return;
    streamOpen_ = true;
    // The native side may answer inside subscribe (even end the stream there); the flag above
    // is what counts, the handle only keeps the subscription.
    eventSubscription_ = events_.subscribe(
        [this](const Value& event) { onNativeEvent(event); },
        [this](std::exception_ptr error) { onNativeError(error); }, [this]() { onNativeDone(); });
}

void VpnBridgeImpl::onNativeEvent(const json::Value& event) {
    if (disposed_) return;
    renewDelay_ = kEventRenewFirstDelay;  // the native side is alive again
    if (!event.is_object()) return;
    if (auto kind = event.find("event"); kind != event.end() && kind->is_string()) {
        const auto& name = kind->get_ref<const std::string&>();
        if (name == "mac_proxy_wake") {
            auto source = event.find("source");
            const bool fromSettings = source != event.end() && source->is_string() &&
                                      source->get_ref<const std::string&>() == "settings_observer";
            publishRecheck(fromSettings ? "settings_change" : "native_wake");
            return;
        }
        // Address observations belong to the Windows identity only.
        if (name == "tun_address_observation") return;
    }
    VpnStatusPtr status;
    try {
        status = VpnStatus::fromMap(event, *clock_);
    } catch (...) {
        qDebug("[VpnBridge] status_rejected");
        return;
    }
    publishStatus(std::move(status));
}

void VpnBridgeImpl::onNativeError(std::exception_ptr error) {
    if (disposed_) return;
    std::optional<std::string> text = streamErrorText(error);
    if (!text) {
        // A native side without the event stream: there is no stream to fail.
        qDebug("[VpnBridge] events_not_implemented");
        return;
    }
    qDebug("[VpnBridge] event_stream_error");
    VpnStatus failed;
    failed.state = VpnState::error;
    failed.errorMessage = std::move(text);
    publishStatus(VpnStatus::stamped(std::move(failed), *clock_));
}

void VpnBridgeImpl::onNativeDone() {
    if (disposed_) return;
    streamOpen_ = false;
    qDebug("[VpnBridge] event_stream_ended");
    // A native host that restarted ends its stream; listen again after a pause, longer each
    // time the stream ends without having delivered anything.
    renewTimer_ = clock_->singleShot(renewDelay_, [this]() { listen(); });
    renewDelay_ = std::min(renewDelay_ * 2, kEventRenewMaxDelay);
}

void VpnBridgeImpl::publishStatus(VpnStatusPtr status) {
    if (disposed_) return;
    StatusItem item{++lastSeq_, std::move(status)};
    pending_.push_back([this, item = std::move(item)]() { statusStream_.add(item); });
    scheduleDelivery();
}

void VpnBridgeImpl::publishRecheck(std::string reason) {
    if (disposed_) return;
    RecheckItem item{++lastSeq_, std::move(reason)};
    pending_.push_back([this, item = std::move(item)]() { recheckStream_.add(item); });
    scheduleDelivery();
}

void VpnBridgeImpl::scheduleDelivery() {
    if (deliveryTimer_.active()) return;
    deliveryTimer_ = clock_->singleShot(async::Duration::zero(), [this]() { deliverPending(); });
}

void VpnBridgeImpl::deliverPending() {
    // A listener may dispose the bridge; what is left then is dropped by dispose.
    while (!pending_.empty() && !disposed_) {
        auto deliver = std::move(pending_.front());
        pending_.pop_front();
        deliver();
    }
}

}  // namespace zorv::vpn
