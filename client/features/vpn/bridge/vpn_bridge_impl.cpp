/*
 * Carries the client's VPN calls over a method channel and turns the native event stream into
 * three local streams: statuses, proxy re-check reasons and address observations. The session
 * calls choose between a plain coroutine and, when windows_ is set, a form that works on the
 * shared Windows state and its attempt generation. Incoming events are sorted by kind, numbered,
 * queued in pending_ and handed out by a zero-delay timer, so listeners do not run inside the
 * native callback. Listening begins with the first subscription; dispose stops the timers, drops
 * the queue and closes the streams.
 */
#include "client/features/vpn/bridge/vpn_bridge_impl.h"

#include <QDebug>
#include <algorithm>
#include <utility>

#include "client/features/vpn/bridge/vpn_bridge_windows.h"
#include "client/features/vpn/bridge/windows_connection_error.h"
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
    // Without arguments the one-parameter invoke is used, so no empty map is sent in their place.
    QCoro::Task<Value> call = arguments ? channel.invoke(std::move(method), std::move(*arguments))
                                        : channel.invoke(std::move(method));
    Value reply = co_await async::withTimeout(*clock, limit, std::move(call));
    co_return reply;
}

// Leaves the key out altogether when the value is absent, so the native side finds a missing key
// and not a null.
template <typename T>
void putIfPresent(Value& map, const char* key, const std::optional<T>& value) {
    if (value) map[key] = *value;
}

// The text under `key` of a receipt; null and a missing key are both absent. A value of
// another kind matches nothing, which the caller sees as a mismatch.
std::optional<std::optional<std::string>> receiptText(const Value& reply, const char* key) {
    // Two levels of absence: an outer empty result means the wrong kind, an inner one means no
    // text. With {"parentStartId": 7} the outer one is empty and the receipt fails; with
    // {"parentStartId": null} only the inner one is, which equals a request sent without a parent.
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;
    return std::optional<std::string>{it->get<std::string>()};
}

// Accepts a receipt only when the flag is the boolean true and both ids come back as they were
// sent. For request "r1" without a parent, {"accepted": true, "requestId": "r1"} matches, while
// the same reply with an added "parentStartId": "p0" does not.
bool receiptMatches(const Value& reply, const char* flag, const std::string& requestId,
                    const std::optional<std::string>& parentStartId) {
    if (!reply.is_object()) return false;
    auto confirmed = reply.find(flag);
    if (confirmed == reply.end() || !confirmed->is_boolean() || !confirmed->get<bool>())
        return false;
    const auto echoedRequest = receiptText(reply, "requestId");
    const auto echoedParent = receiptText(reply, "parentStartId");
    // A missing requestId in the reply fails here even if the request's own id is empty text,
    // because an empty optional equals no string.
    return echoedRequest && *echoedRequest == requestId && echoedParent &&
           *echoedParent == parentStartId;
}

// The map must already be known to be an object. A reply of {"txBytes": 1500} gives 1500 for
// txBytes and 0 for rxBytes, and an explicit null counts as missing.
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

// Windows identity: the attempt generation at the start of a call goes with its arguments.
using WindowsGeneration = std::optional<std::int64_t>;

// A generation is passed by windowsPrepare alone; without one its key is left out and the map
// holds just the prompt.
QCoro::Task<bool> callPrepare(MethodChannel channel, VpnPermissionPrompt prompt,
                              WindowsGeneration windowsGeneration = std::nullopt) {
    Value texts = Value::object();
    texts["title"] = prompt.title;
    texts["body"] = prompt.body;
    texts["continue"] = prompt.continueLabel;
    texts["cancel"] = prompt.cancelLabel;
    Value arguments = Value::object();
    if (windowsGeneration) arguments["windowsDiagnosticGeneration"] = *windowsGeneration;
    arguments["prompt"] = std::move(texts);
    Value reply = co_await channel.invoke("prepare", std::move(arguments));
    if (reply.is_null()) co_return false;
    co_return json::asBool(reply);
}

QCoro::Task<void> callConnect(MethodChannel channel, VpnConnectRequest request,
                              WindowsGeneration windowsGeneration = std::nullopt) {
    // The request's members are copied into the map, not moved, because the receipt check after
    // the wait still needs requestId and parentStartId.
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
    putIfPresent(arguments, "windowsDiagnosticGeneration", windowsGeneration);
    Value reply = co_await channel.invoke("connect", std::move(arguments));
    // An unowned start has no id to compare, so any reply, null included, counts as success.
    if (!request.requestId) co_return;
    if (!receiptMatches(reply, "accepted", *request.requestId, request.parentStartId))
        throw PlatformException(kInvalidStartReceipt, std::string(kStartReceiptMessage));
}

QCoro::Task<void> callDisconnect(MethodChannel channel, std::shared_ptr<async::Clock> clock,
                                 VpnDisconnectRequest request,
                                 WindowsGeneration windowsGeneration = std::nullopt) {
    Value arguments = Value::object();
    putIfPresent(arguments, "requestId", request.requestId);
    putIfPresent(arguments, "parentStartId", request.parentStartId);
    putIfPresent(arguments, "cause", request.cause);
    putIfPresent(arguments, "lifecycleDiagnosticContext", request.lifecycleDiagnosticContext);
    // The Windows identity always sends its generation, so always a map.
    putIfPresent(arguments, "windowsDiagnosticGeneration", windowsGeneration);
    // No argument at all (not an empty map) when nothing was given.
    QCoro::Task<Value> call = arguments.empty()
                                  ? channel.invoke("disconnect")
                                  : channel.invoke("disconnect", std::move(arguments));
    // Bounded: the session's stops are shared, and one the native side never answers would
    // otherwise hold every later stop.
    Value reply = co_await async::withTimeout(*clock, kNativeStopLimit, std::move(call));
    // Reached only if a reply came within the limit; a timeout has already left the coroutine as
    // an exception. As with a start, an unowned stop accepts whatever was answered.
    if (!request.requestId) co_return;
    if (!receiptMatches(reply, "stopped", *request.requestId, request.parentStartId))
        throw PlatformException(kInvalidStopReceipt, std::string(kStopReceiptMessage));
}

QCoro::Task<void> callSetMode(MethodChannel channel, std::shared_ptr<async::Clock> clock,
                              std::string mode) {
    Value arguments = Value::object();
    arguments["mode"] = std::move(mode);
    // The value of the reply is dropped, but a native error or an elapsed limit still reaches the
    // awaiting caller.
    co_await invokeWithin(channel, clock, kPolledCallLimit, "setMode", std::move(arguments));
}

QCoro::Task<std::optional<VpnTrafficStats>> callTrafficStats(MethodChannel channel,
                                                             std::shared_ptr<async::Clock> clock) {
    Value reply =
        co_await invokeWithin(channel, clock, kTrafficStatsLimit, "getTrafficStats", std::nullopt);
    // Keeps three cases apart: null means there are no figures, a reply that is not a map is an
    // error, and a map without a counter gives 0. A caller can therefore tell missing figures from
    // zero traffic.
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
    // Latency pings are optional for the native side; asked once per node of a sweep, so its
    // absence is an answer, not a failure thrown through every waiting frame.
    auto call = channel.invokeIfImplemented("pingNode", std::move(arguments));
    auto bounded = async::withTimeout(*clock, kPolledCallLimit, std::move(call));
    std::optional<Value> reply = co_await std::move(bounded);
    // An empty optional means the method is not implemented and a null means no latency was
    // measured; both become nothing. Any other reply has to pass asInt.
    if (!reply || reply->is_null()) co_return std::nullopt;
    co_return json::asInt(*reply);
}

QCoro::Task<void> callPingRoutes(MethodChannel channel, std::shared_ptr<async::Clock> clock,
                                 std::vector<std::string> hosts, bool add) {
    Value arguments = Value::object();
    arguments["hosts"] = hosts;
    arguments["add"] = add;
    // Ping routes are optional for the native side.
    auto call = channel.invokeIfImplemented("pingRoutes", std::move(arguments));
    auto bounded = async::withTimeout(*clock, kPolledCallLimit, std::move(call));
    // Whether the method exists makes no difference to the caller, but running out of time does:
    // the timeout is passed on.
    co_await std::move(bounded);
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
    // In readStatus a null stands for no session. Here it must not, since a disconnected status
    // would report a cleanup that the native side never confirmed.
    if (reply.is_null()) throw PlatformException(kMacProxyCleanupFailed);
    co_return VpnStatus::fromMap(reply, *clock);
}

QCoro::Task<bool> callForTrue(MethodChannel channel, std::string method,
                              std::optional<Value> arguments) {
    QCoro::Task<Value> call = arguments ? channel.invoke(std::move(method), std::move(*arguments))
                                        : channel.invoke(std::move(method));
    Value reply = co_await call;
    // Replies such as null, 1 or the text "true" give false and do not throw; the caller sees an
    // exception only when the call itself fails.
    co_return reply.is_boolean() && reply.get<bool>();
}

QCoro::Task<VpnStatusPtr> callRecoverColdStart(MethodChannel channel,
                                               std::shared_ptr<async::Clock> clock,
                                               std::string requestId, bool authorized,
                                               bool windowsSafe = false) {
    Value arguments = Value::object();
    arguments["requestId"] = std::move(requestId);
    if (!authorized) arguments["authorized"] = false;
    Value reply = co_await channel.invoke("recoverColdStart", std::move(arguments));
    // A null reply yields a default status stamped with the clock. It holds no native text, so it
    // skips the Windows filter applied to mapped replies below.
    if (reply.is_null()) co_return VpnStatus::stamped(VpnStatus{}, *clock);
    VpnStatusPtr status = VpnStatus::fromMap(reply, *clock);
    if (windowsSafe) status = safeWindowsVpnStatus(*status);
    co_return status;
}

// Gives a call whose reply does not matter the Task<void> shape that windowsAuxiliary takes.
// Errors of the call still pass through.
QCoro::Task<void> callIgnoringReply(MethodChannel channel, std::string method, Value arguments) {
    co_await channel.invoke(std::move(method), std::move(arguments));
}

// ---- the Windows forms of the session calls. They hold the shared Windows state, never the
// bridge, and check the generation after every wait.

QCoro::Task<VpnStatusPtr> windowsGetStatus(std::shared_ptr<WindowsBridgeState> w) {
    // Repeats until an answer arrives under the attempt it was asked in. If the generation is 4 at
    // the start and 5 when the reply comes, that reply is dropped and getStatus is asked again. A
    // failure is not retried: it leaves the loop at once, judged against the generation it started
    // with.
    for (;;) {
        const std::int64_t start = w->generation;
        Value reply;
        std::exception_ptr failure;
        try {
            auto call = invokeWithin(w->channel, w->clock, kPolledCallLimit, "getStatus",
                                     std::nullopt);
            reply = co_await std::move(call);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) std::rethrow_exception(w->safeException(failure, start));
        // Recorded before the generation check, so the shutdown phase is kept even from an answer
        // that is then dropped as belonging to an earlier attempt.
        w->recordShutdownPhase(reply);
        // A new attempt began meanwhile: this answer may describe the old one.
        if (w->generation != start) continue;
        // A reply that is not a map takes the end iterator, so one condition covers the wrong
        // kind, a missing state, a state that is not text and an unknown name. A null reply also
        // fails here, whereas the plain readStatus turns it into a disconnected status.
        const auto stateField = reply.is_object() ? reply.find("state") : reply.end();
        if (stateField == reply.end() || !stateField->is_string() ||
            !vpnStateFromName(stateField->get_ref<const std::string&>()))
            throw PlatformException(std::string(kWindowsConnectionFailed));
        std::optional<VpnStatusPtr> reading;
        try {
            reading = w->readStatus(reply, start);
            if (!reading) {
                // Refused as stale: the state still stands, but no message or stop mark of
                // another attempt may reach the caller.
                VpnStatusPtr stale =
                    w->withShutdown(withoutMessage(VpnStatus::fromMap(reply, *w->clock), true));
                // The stripped status becomes the last known one as well, so a later republish
                // during a shutdown starts from it and cannot bring the removed message back.
                w->lastStatus = stale;
                reading = stale;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) std::rethrow_exception(w->safeException(failure, start));
        co_return *reading;
    }
}

QCoro::Task<bool> windowsPrepare(std::shared_ptr<WindowsBridgeState> w,
                                 VpnPermissionPrompt prompt) {
    // Taken before the wait and used twice: it goes out with the arguments, and safeException
    // judges a failure by it. An attempt that begins while the prompt is open changes neither.
    const std::int64_t start = w->generation;
    std::exception_ptr failure;
    bool granted = false;
    try {
        // Stands inside the try so that its refusal goes through safeException just as a native
        // error does.
        w->requireOpen();
        auto call = callPrepare(w->channel, std::move(prompt), start);
        granted = co_await std::move(call);
        // The user may have taken long enough for a shutdown to begin.
        w->requireOpen();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(w->safeException(failure, start));
    co_return granted;
}

QCoro::Task<void> windowsConnect(std::shared_ptr<WindowsBridgeState> w,
                                 VpnConnectRequest request) {
    const std::int64_t start = w->generation;
    std::exception_ptr failure;
    try {
        // Checked only before the call, unlike in windowsPrepare: once the native side has taken
        // on the start, a shutdown that began meanwhile does not turn the result into a failure.
        w->requireOpen();
        auto call = callConnect(w->channel, std::move(request), start);
        co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(w->safeException(failure, start));
}

QCoro::Task<void> windowsDisconnect(std::shared_ptr<WindowsBridgeState> w,
                                    VpnDisconnectRequest request) {
    const std::int64_t start = w->generation;
    std::exception_ptr failure;
    try {
        w->requireOpen();
        // callDisconnect keeps its time limit and receipt check here, so a timeout or a mismatched
        // receipt is also caught below and mapped by safeException.
        auto call = callDisconnect(w->channel, w->clock, std::move(request), start);
        co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(w->safeException(failure, start));
}

// Works on a copy because a published status is shared and const; listeners that hold the old one
// see no change. The pointer is dereferenced unchecked and must not be null.
VpnStatusPtr withoutNativeStopped(const VpnStatusPtr& status) {
    VpnStatus copy = *status;
    copy.nativeStopped.reset();
    return std::make_shared<const VpnStatus>(std::move(copy));
}

QCoro::Task<void> windowsRequestShutdown(std::shared_ptr<WindowsBridgeState> w) {
    // The phase is set and published before the native call, so listeners see the shutdown without
    // waiting for a reply. An earlier stop mark is removed so that it cannot be taken for the
    // outcome of this shutdown.
    w->shutdownPhase = VpnShutdownPhase::running;
    w->republish(w->withShutdown(withoutNativeStopped(w->lastStatus)));
    Value arguments = Value::object();
    arguments["windowsDiagnosticGeneration"] = w->generation;
    std::exception_ptr failure;
    try {
        MethodChannel channel = w->channel;
        // A QCoro task starts running as soon as it is created, so the call is handed over as a
        // callable and windowsAuxiliary decides when it begins. The lambda holds its own copies of
        // the channel and the arguments.
        auto call = windowsAuxiliary(w, false, false, [channel, arguments]() {
            return callIgnoringReply(channel, "requestShutdown", arguments);
        });
        co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    // On success the phase is left alone; this coroutine itself writes only running and failed.
    if (!failure) co_return;
    // The failed phase is published before the rethrow, so status listeners learn of it as well as
    // the caller. The exception goes on exactly as windowsAuxiliary delivered it, without another
    // pass through safeException.
    w->shutdownPhase = VpnShutdownPhase::failed;
    w->republish(w->withShutdown(withoutNativeStopped(w->lastStatus)));
    std::rethrow_exception(failure);
}

// The macOS identity's observation control: never current, makes no call, yields nothing.
class InertTunAddressObservationControl final : public WindowsTunAddressObservationControl {
public:
    bool isCurrent() const override { return false; }
    QCoro::Task<void> setEnabled(bool) override { co_return; }
    bool isObserving() const override { return false; }
    async::Subscription subscribeObservations(std::function<void(const Value&)>) override {
        return async::Subscription();
    }
};

// The text that an error status carries. It is the native side's free text: it goes into the
// status only, never into a log.
std::optional<std::string> streamErrorText(std::exception_ptr error) {
    // Rethrown only to sort the error by type. An empty result is kept for a missing plugin and
    // tells onNativeError that there is no failure to show; errors of other types fall through to
    // errorCode below.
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
    // The identity is settled here for the life of the bridge: windows_ is never created later or
    // reset, so testing it is enough to choose the form of a call.
    if (!isWindows) return;
    windows_ = std::make_shared<WindowsBridgeState>(clock_, channel_);
    // Both callbacks hold a bare this, while tasks and captured controls can keep the shared state
    // alive longer than the bridge. The dispose step that clears them is therefore essential.
    windows_->publish = [this](VpnStatusPtr status) { publishStatus(std::move(status)); };
    windows_->subscribeAddressEvents = [this](std::function<void(const Value&)> onEvent) {
        return subscribeAddressEvents(std::move(onEvent));
    };
}

VpnBridgeImpl::~VpnBridgeImpl() {
    // Does nothing after an explicit dispose; otherwise it ends the timers and streams while the
    // members that their callbacks use still exist.
    dispose();
}

QCoro::Task<VpnStatusPtr> VpnBridgeImpl::getStatus() {
    if (windows_) return windowsGetStatus(windows_);
    return readStatus(channel_, clock_);
}

QCoro::Task<bool> VpnBridgeImpl::prepare(VpnPermissionPrompt prompt) {
    if (windows_) return windowsPrepare(windows_, std::move(prompt));
    return callPrepare(channel_, std::move(prompt));
}

QCoro::Task<void> VpnBridgeImpl::connect(VpnConnectRequest request) {
    if (windows_) return windowsConnect(windows_, std::move(request));
    return callConnect(channel_, std::move(request));
}

QCoro::Task<void> VpnBridgeImpl::disconnect(VpnDisconnectRequest request) {
    if (windows_) return windowsDisconnect(windows_, std::move(request));
    return callDisconnect(channel_, clock_, std::move(request));
}

QCoro::Task<void> VpnBridgeImpl::setMode(std::string mode) {
    if (windows_) {
        // The lambda owns the mode and copies it into the call instead of moving it out, so the
        // callable stays intact if it is run again. The other auxiliary calls capture their
        // arguments the same way.
        return windowsAuxiliary(windows_, true, false,
                                [channel = channel_, clock = clock_, mode = std::move(mode)]() {
                                    return callSetMode(channel, clock, mode);
                                });
    }
    return callSetMode(channel_, clock_, std::move(mode));
}

QCoro::Task<std::optional<VpnTrafficStats>> VpnBridgeImpl::getTrafficStats() {
    if (windows_) {
        return windowsAuxiliaryValue<std::optional<VpnTrafficStats>>(
            windows_, false, false,
            [channel = channel_, clock = clock_]() { return callTrafficStats(channel, clock); });
    }
    return callTrafficStats(channel_, clock_);
}

QCoro::Task<std::optional<std::int64_t>> VpnBridgeImpl::pingNode(std::string host,
                                                                 std::int64_t port) {
    if (windows_) {
        return windowsAuxiliaryValue<std::optional<std::int64_t>>(
            windows_, true, true,
            [channel = channel_, clock = clock_, host = std::move(host), port]() {
                return callPingNode(channel, clock, host, port);
            });
    }
    return callPingNode(channel_, clock_, std::move(host), port);
}

QCoro::Task<void> VpnBridgeImpl::pingRoutes(std::vector<std::string> hosts, bool add) {
    if (windows_) {
        return windowsAuxiliary(windows_, true, true,
                                [channel = channel_, clock = clock_, hosts = std::move(hosts),
                                 add]() { return callPingRoutes(channel, clock, hosts, add); });
    }
    return callPingRoutes(channel_, clock_, std::move(hosts), add);
}

QCoro::Task<VpnStatusPtr> VpnBridgeImpl::failOpenProxy(
    std::string expectedSessionId, std::string reason,
    std::optional<json::Value> diagnosticContext) {
    // There is no Windows form: this call and the two quit calls below go out alike under either
    // identity and carry no generation.
    return callFailOpenProxy(channel_, clock_, std::move(expectedSessionId), std::move(reason),
                             std::move(diagnosticContext));
}

QCoro::Task<bool> VpnBridgeImpl::cancelPendingProxyQuit(std::string requestId) {
    Value arguments = Value::object();
    arguments["requestId"] = std::move(requestId);
    return callForTrue(channel_, "cancelPendingProxyQuit", std::move(arguments));
}

QCoro::Task<bool> VpnBridgeImpl::quitWithPendingProxyCleanup(std::optional<std::string> requestId) {
    // Left empty without an id, which makes callForTrue invoke the method with no argument instead
    // of an empty map.
    std::optional<Value> arguments;
    if (requestId) {
        arguments = Value::object();
        (*arguments)["requestId"] = std::move(*requestId);
    }
    return callForTrue(channel_, "quitWithPendingProxyCleanup", std::move(arguments));
}

async::Subscription VpnBridgeImpl::subscribeStatus(StatusListener onStatus,
                                                   std::function<void()> onDone) {
    // Marks what was published before this subscription, even if it still waits in pending_. With
    // lastSeq_ at 7 and item 7 not yet delivered, the new listener skips 7 and begins with 8,
    // while earlier subscribers still receive 7.
    const std::uint64_t since = lastSeq_;
    auto subscription = statusStream_.subscribe(
        [since, windows = windows_, onStatus = std::move(onStatus)](const StatusItem& item) {
            // Windows: a status published under an attempt that has been left meanwhile is old.
            if (windows && item.generation != windows->generation) return;
            if (item.seq > since && onStatus) onStatus(item.status);
        },
        {}, std::move(onDone));
    // Comes after the local subscription, so that events the native side sends while listening
    // starts get numbers above since and find the listener in place.
    ensureListening();
    return subscription;
}

async::Subscription VpnBridgeImpl::subscribeProxyRecheck(RecheckListener onReason,
                                                         std::function<void()> onDone) {
    // The counter is shared by all three kinds of item, so gaps are normal: a status may take 8
    // and the next reason 9. Only the comparison with since matters, not the distance.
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
    if (windows_) {
        return windowsAuxiliaryValue<VpnStatusPtr>(
            windows_, true, false,
            [channel = channel_, clock = clock_, requestId = std::move(requestId), authorized]() {
                // The final true sends a mapped reply through safeWindowsVpnStatus before the
                // caller sees it; the plain call below leaves that off.
                return callRecoverColdStart(channel, clock, requestId, authorized, true);
            });
    }
    return callRecoverColdStart(channel_, clock_, std::move(requestId), authorized);
}

QCoro::Task<void> VpnBridgeImpl::requestShutdown() {
    if (windows_) return windowsRequestShutdown(windows_);
    // A coroutine lambda run on the spot. It captures nothing, so its frame does not depend on the
    // temporary lambda, which is gone after this statement.
    return []() -> QCoro::Task<void> { co_return; }();
}

void VpnBridgeImpl::beginWindowsDiagnosticAttempt() {
    if (windows_) beginWindowsAttempt(*windows_);
}

void VpnBridgeImpl::clearWindowsDiagnosticError() {
    if (windows_) clearWindowsError(*windows_);
}

std::shared_ptr<WindowsTunAddressObservationControl>
VpnBridgeImpl::captureTunAddressObservationControl() {
    if (windows_) return makeWindowsTunAddressControl(windows_);
    return std::make_shared<InertTunAddressObservationControl>();
}

std::shared_ptr<WindowsDiagnosticProbeLease> VpnBridgeImpl::captureDiagnosticProbeLease() {
    if (windows_) return makeWindowsProbeLease(windows_);
    // The observation control above falls back to an inert object, but here the result is a null
    // pointer, so callers must test it before use.
    return nullptr;
}

void VpnBridgeImpl::dispose() {
    if (disposed_) return;
    // Set before anything is torn down: closing the streams can run onDone callbacks, and if these
    // call back into the bridge, publishing and listening already return at once.
    disposed_ = true;
    streamOpen_ = false;
    eventSubscription_.cancel();
    renewTimer_.cancel();
    deliveryTimer_.cancel();
    // Items still waiting are lost on purpose: their listeners get no more values, just the end of
    // the stream.
    pending_.clear();
    if (windows_) {
        // Tells the holders of the shared state that the bridge is gone and takes away the two
        // callbacks through which they could still reach it.
        windows_->disposed = true;
        windows_->publish = nullptr;
        windows_->subscribeAddressEvents = nullptr;
    }
    statusStream_.close();
    recheckStream_.close();
    addressStream_.close();
}

void VpnBridgeImpl::ensureListening() {
    // listened_ is never cleared, so later subscriptions change nothing here. Listening again
    // after the stream has ended is the job of the timer set in onNativeDone.
    if (listened_ || disposed_) return;
    listened_ = true;
    listen();
}

void VpnBridgeImpl::listen() {
    if (disposed_ || streamOpen_) return;
    // Must precede subscribe. If the stream ends inside that call, onNativeDone clears the flag;
    // setting it afterwards would mark a dead stream as open, and the renewed listen() would
    // return without subscribing.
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
    // An event that is not a map is dropped without a log line, although it has already reset the
    // renewal delay.
    if (!event.is_object()) return;
    // Two event names are handled here. A map with another name, or with no text under "event",
    // falls through and is tried as a status.
    if (auto kind = event.find("event"); kind != event.end() && kind->is_string()) {
        const auto& name = kind->get_ref<const std::string&>();
        if (name == "mac_proxy_wake") {
            auto source = event.find("source");
            // The text "settings_observer" gives "settings_change". A source that is missing, of
            // another kind or of another value gives "native_wake", so a re-check is published in
            // either case.
            const bool fromSettings = source != event.end() && source->is_string() &&
                                      source->get_ref<const std::string&>() == "settings_observer";
            publishRecheck(fromSettings ? "settings_change" : "native_wake");
            return;
        }
        // Address observations belong to the Windows identity only.
        if (name == "tun_address_observation") {
            if (!windows_) return;
            // What gets published is the value that acceptTunAddressEvent returns, not the raw
            // event; an empty result drops the event.
            if (auto accepted = acceptTunAddressEvent(*windows_, event))
                publishAddressObservation(std::move(*accepted));
            return;
        }
    }
    if (windows_) {
        onWindowsStatusEvent(event);
        return;
    }
    VpnStatusPtr status;
    try {
        status = VpnStatus::fromMap(event, *clock_);
    } catch (...) {
        // Logs a fixed text without the event's content. Nothing is published, so listeners keep
        // the last status they received.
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
    // The failure becomes an ordinary status, so subscribers need no separate error path. The
    // stream still counts as open: renewal is left to onNativeDone, should the stream end.
    VpnStatus failed;
    failed.state = VpnState::error;
    // The Windows identity lets nothing but an allow-listed code into a status.
    failed.errorMessage = windows_ ? safeWindowsExceptionCode(error) : std::move(*text);
    VpnStatusPtr status = VpnStatus::stamped(std::move(failed), *clock_);
    if (windows_) status = windows_->withShutdown(status);
    publishStatus(std::move(status));
}

void VpnBridgeImpl::onWindowsStatusEvent(const json::Value& event) {
    std::optional<VpnStatusPtr> reading;
    try {
        reading = windows_->readStatus(event, windows_->generation);
    } catch (...) {
        qDebug("[VpnBridge] status_rejected");
        return;
    }
    // An empty reading means the report was refused as stale. While no shutdown is under way it is
    // dropped and nothing is published.
    if (reading) {
        publishStatus(std::move(*reading));
    } else if (windows_->shutdownPhase != VpnShutdownPhase::idle) {
        // A stale report during a shutdown still shows the shutdown.
        publishStatus(windows_->withShutdown(windows_->lastStatus));
    }
}

void VpnBridgeImpl::onNativeDone() {
    if (disposed_) return;
    // Has to be cleared, or the listen() that the timer runs would stop at its own guard.
    streamOpen_ = false;
    qDebug("[VpnBridge] event_stream_ended");
    // A native host that restarted ends its stream; listen again after a pause, longer each
    // time the stream ends without having delivered anything.
    renewTimer_ = clock_->singleShot(renewDelay_, [this]() { listen(); });
    // Raised only after the timer has taken the current value. From a delay of 2 units and a cap
    // of 10, streams that end without an event wait 2, 4, 8 and then 10 each time; one event puts
    // the delay back to the first value.
    renewDelay_ = std::min(renewDelay_ * 2, kEventRenewMaxDelay);
}

void VpnBridgeImpl::publishStatus(VpnStatusPtr status) {
    if (disposed_) return;
    // The generation is stored at publishing and compared at delivery, because an attempt can
    // change in between: a status queued under 4 is withheld from listeners once 5 has begun.
    // Without Windows state a 0 is stored and not compared.
    StatusItem item{++lastSeq_, std::move(status), windows_ ? windows_->generation : 0};
    // Statuses, reasons and observations share this one queue, which keeps their order across the
    // streams as well as within each.
    pending_.push_back([this, item = std::move(item)]() { statusStream_.add(item); });
    scheduleDelivery();
}

void VpnBridgeImpl::publishRecheck(std::string reason) {
    if (disposed_) return;
    RecheckItem item{++lastSeq_, std::move(reason)};
    pending_.push_back([this, item = std::move(item)]() { recheckStream_.add(item); });
    scheduleDelivery();
}

void VpnBridgeImpl::publishAddressObservation(json::Value observation) {
    if (disposed_) return;
    AddressItem item{++lastSeq_, std::move(observation)};
    pending_.push_back([this, item = std::move(item)]() { addressStream_.add(item); });
    scheduleDelivery();
}

async::Subscription VpnBridgeImpl::subscribeAddressEvents(
    std::function<void(const json::Value&)> onEvent) {
    // Serves the Windows state through the callback set in the constructor, and can itself be the
    // subscription that starts the native listening. It registers no onDone, so the subscriber is
    // not told when dispose closes the stream.
    const std::uint64_t since = lastSeq_;
    auto subscription = addressStream_.subscribe(
        [since, onEvent = std::move(onEvent)](const AddressItem& item) {
            if (item.seq > since && onEvent) onEvent(item.observation);
        });
    ensureListening();
    return subscription;
}

void VpnBridgeImpl::scheduleDelivery() {
    // One timer serves the whole queue: whatever is published before it fires goes out in the same
    // pass.
    if (deliveryTimer_.active()) return;
    deliveryTimer_ = clock_->singleShot(async::Duration::zero(), [this]() { deliverPending(); });
}

void VpnBridgeImpl::deliverPending() {
    // A listener may dispose the bridge; what is left then is dropped by dispose.
    while (!pending_.empty() && !disposed_) {
        // Taken off the queue before it runs. A listener may publish, which appends to the queue
        // and is served in this same pass, or dispose the bridge, which clears the queue and would
        // destroy a closure still stored there while it was running.
        auto deliver = std::move(pending_.front());
        pending_.pop_front();
        deliver();
    }
}

}  // namespace zorv::vpn
