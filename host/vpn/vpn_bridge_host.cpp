/*
 * Connects the app's method channel to one ProxySession and one LanSharingHost, and sends their
 * news back as events. A call passes through serve(), which locks the shared State, runs the
 * method's body and turns a thrown CodedError into an error reply; work that finishes later keeps
 * the reply in a shared holder. In the other direction, the session's listeners hand statuses and
 * wake events to State::push(), which drops them unless the app is listening. Handlers and
 * listeners hold State weakly, so the host alone decides how long the session lives.
 */
#include "host/vpn/vpn_bridge_host.h"

#include <QEvent>
#include <QObject>
#include <QWindow>
#include <cstdio>

#include "host/vpn/external_network_settings.h"
#include "host/vpn/proxy_session.h"
#include "host/vpn/vpn_host_codes.h"
#include "platform/async/coded_error.h"
#include "platform/channels/frame_codec.h"

namespace zorv::host {

namespace {

using channels::Value;

// The throw is caught in serve(), which answers the call with this code, so the parsing helpers
// need no error path of their own.
[[noreturn]] void invalidArguments() {
    throw CodedError(vpn_codes::kInvalidArguments);
}

// The argument map; absent counts as empty when `optional`.
const Value& argumentMap(const MethodCall& call, bool optional) {
    // Static, because the function returns a reference that has to outlive it. In the other case
    // the reference points into `call`, so it must not be used after the call is gone.
    static const Value kEmpty = Value::object();
    if (!call.args || call.args->is_null()) {
        if (optional) return kEmpty;
        invalidArguments();
    }
    if (!call.args->is_object()) invalidArguments();
    return *call.args;
}

// A missing key and a JSON null both give nullopt, while a value of another type is refused:
// {"cause": 5} fails the call and does not count as absent. An empty string counts as present.
std::optional<std::string> optionalText(const Value& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) invalidArguments();
    return it->get<std::string>();
}

std::string requiredText(const Value& map, const char* key) {
    auto text = optionalText(map, key);
    if (!text) invalidArguments();
    return std::move(*text);
}

// Closing the app's window waits for the session to agree.
class QuitGuard : public QObject {
public:
    QuitGuard(std::function<bool()> mayClose, std::function<void()> askToQuit, QObject* parent)
        : QObject(parent), mayClose_(std::move(mayClose)), askToQuit_(std::move(askToQuit)) {}

    // mayClose_ is asked afresh at each close event, so a close that was held back once goes
    // through when the session has agreed.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close || mayClose_())
            return QObject::eventFilter(watched, event);
        // Ignoring the event keeps the window open, and returning true keeps the event from
        // reaching the window's own handler.
        event->ignore();
        askToQuit_();
        return true;
    }

private:
    std::function<bool()> mayClose_;
    std::function<void()> askToQuit_;
};

}  // namespace

struct VpnBridgeHost::State {
    NativeChannelRouter* router = nullptr;
    QString systemConfigurationDir;
    std::unique_ptr<ProxySession> session;
    // Declared after the session, so it goes first: it asks the session for its owner.
    std::unique_ptr<LanSharingHost> lan;
    // Set by "listen" and cleared by "cancel" on the event channel.
    bool listening = false;

    // Events are not queued: one that arrives while the app is not listening, or has no handler
    // for the channel, is lost.
    void push(const Value& event) const {
        if (!listening || !router->appHandles(kVpnBridgeEventsChannel)) return;
        std::string frame;
        // An event that cannot be encoded is dropped with a log line, so the exception does not
        // reach the session code that reported it.
        try {
            frame = channels::FrameCodec::encodeEvent(event);
        } catch (const std::exception&) {
            std::fprintf(stderr, "[VpnHost] event_not_written\n");
            return;
        }
        router->sendToApp(kVpnBridgeEventsChannel, frame, nullptr);
    }
};

VpnBridgeHost::VpnBridgeHost(NativeChannelRouter& router, VpnHostOptions options,
                             LanSharingHost::InterfaceSource lanInterfaces)
    : state_(std::make_shared<State>()) {
    state_->router = &router;
    // This field, and the two copied into lanOptions, must be read before `options` is moved into
    // the session below.
    state_->systemConfigurationDir = options.systemConfigurationDir;
    LanSharingHost::Options lanOptions;
    lanOptions.v2ray = options.v2ray;
    lanOptions.workDir = options.workDir;
    state_->session = std::make_unique<ProxySession>(std::move(options));
    // The LAN side keeps this plain pointer in its owner callback. It stays valid because State
    // destroys `lan` before `session`.
    ProxySession* session = state_->session.get();
    state_->lan = std::make_unique<LanSharingHost>(
        std::move(lanOptions),
        lanInterfaces ? std::move(lanInterfaces) : LanSharingHost::systemInterfaces(),
        [session] { return session->lanOwner(); });
    // A strong reference here would form a cycle, since State owns the session and the session
    // owns its listeners, and neither would ever be destroyed.
    std::weak_ptr<State> weak = state_;
    // LAN sharing hears of a status before the app does, so it has already reacted when the app
    // receives the event.
    state_->session->setStatusListener([weak](const Value& status) {
        auto state = weak.lock();
        if (!state) return;
        if (state->lan) state->lan->vpnStatusChanged(status);
        state->push(status);
    });
    state_->session->setWakeListener([weak](const std::string& source) {
        Value event = Value::object();
        event["event"] = "mac_proxy_wake";
        event["source"] = source;
        if (auto state = weak.lock()) state->push(event);
    });

    // Each handler reaches the session through the shared state, and answers
    // "vpn_host_stopped" once the host is gone. Refusals are CodedErrors, answered by code.
    const auto serve = [&router, weak](const char* channel, const char* method,
                                       std::function<void(State&, MethodCall, MethodReply&)> body) {
        // The locked State lives until the body returns, even if the host is destroyed meanwhile.
        // The catch answers through the same `reply`, so a body whose work may throw after it has
        // moved the reply away must catch for itself, as "startLanSharing" does.
        router.handle(channel, method, [weak, body](MethodCall call, MethodReply reply) {
            const auto state = weak.lock();
            if (!state) return reply.error(vpn_codes::kHostStopped);
            try {
                body(*state, std::move(call), reply);
            } catch (const CodedError& refused) {
                reply.error(refused.code());
            }
        });
    };
    // Replies that come later travel in a shared holder: a MethodReply can only be moved.
    using Later = std::shared_ptr<MethodReply>;

    serve(kVpnBridgeChannel, "getStatus", [](State& state, MethodCall, MethodReply& reply) {
        reply.success(state.session->status());
    });
    // The answer is sent when the session calls back with the decision, so the app's call stays
    // open until then.
    serve(kVpnBridgeChannel, "prepare", [](State& state, MethodCall, MethodReply& reply) {
        auto later = std::make_shared<MethodReply>(std::move(reply));
        state.session->prepare([later](bool granted) { later->success(granted); });
    });
    // The three required texts are checked before the session is touched, so an incomplete request
    // changes nothing. The optional ones reach the session as nullopt when absent.
    serve(kVpnBridgeChannel, "connect", [](State& state, MethodCall call, MethodReply& reply) {
        const Value& args = argumentMap(call, false);
        ProxySession::ConnectRequest request;
        request.configJson = requiredText(args, "configJson");
        request.serverName = requiredText(args, "serverName");
        request.assetDir = requiredText(args, "assetDir");
        request.requestId = optionalText(args, "requestId");
        request.parentStartId = optionalText(args, "parentStartId");
        request.cause = optionalText(args, "cause");
        request.lanHostToken = optionalText(args, "lanHostToken");
        reply.success(state.session->connect(request));
    });
    // The argument map may be left out altogether, so a bare "disconnect" is valid.
    serve(kVpnBridgeChannel, "disconnect", [](State& state, MethodCall call, MethodReply& reply) {
        const Value& args = argumentMap(call, true);
        ProxySession::DisconnectRequest request;
        request.requestId = optionalText(args, "requestId");
        request.parentStartId = optionalText(args, "parentStartId");
        request.cause = optionalText(args, "cause");
        reply.success(state.session->disconnect(request));
    });
    serve(kVpnBridgeChannel, "setMode", [](State& state, MethodCall call, MethodReply& reply) {
        state.session->setMode(requiredText(argumentMap(call, false), "mode"));
        reply.success();
    });
    serve(kVpnBridgeChannel, "getTrafficStats", [](State& state, MethodCall, MethodReply& reply) {
        Later later = std::make_shared<MethodReply>(std::move(reply));
        // There are three outcomes: an error code, a success without a value when there are no
        // counters, or a map with both byte counts. The app therefore has to accept an empty
        // success.
        state.session->trafficStats([later](ProxySession::TrafficAnswer answer) {
            if (answer.errorCode) return later->error(*answer.errorCode);
            if (!answer.counters) return later->success();
            Value counters = Value::object();
            counters["txBytes"] = answer.counters->txBytes;
            counters["rxBytes"] = answer.counters->rxBytes;
            later->success(counters);
        });
    });
    serve(kVpnBridgeChannel, "pingRoutes",
          [](State&, MethodCall, MethodReply& reply) { reply.success(); });
    serve(kVpnBridgeChannel, "failOpenProxy",
          [](State& state, MethodCall call, MethodReply& reply) {
              // The arguments are read while `reply` is still in place, so that a refusal can be
              // answered; only then does it move into the holder.
              const Value& args = argumentMap(call, false);
              const std::string expected = requiredText(args, "expectedSessionId");
              const std::string reason = requiredText(args, "reason");
              Later later = std::make_shared<MethodReply>(std::move(reply));
              state.session->failOpen(expected, reason,
                                      [later](Value status) { later->success(status); });
          });
    serve(kVpnBridgeChannel, "quitWithPendingProxyCleanup",
          [](State& state, MethodCall call, MethodReply& reply) {
              // The id is optional here, whereas cancelling a pending quit requires one.
              const auto requestId = optionalText(argumentMap(call, true), "requestId");
              reply.success(state.session->quitWithPendingCleanup(requestId));
          });
    serve(kVpnBridgeChannel, "cancelPendingProxyQuit",
          [](State& state, MethodCall call, MethodReply& reply) {
              const std::string requestId = requiredText(argumentMap(call, false), "requestId");
              reply.success(state.session->cancelPendingQuit(requestId));
          });
    serve(kVpnBridgeChannel, "hasExternalMacNetworkSettings",
          [](State& state, MethodCall, MethodReply& reply) {
              // Reads the settings directory directly and does not involve the session.
              reply.success(hasExternalProxySettings(state.systemConfigurationDir));
          });
    serve(kVpnBridgeChannel, "getLanStatus", [](State& state, MethodCall, MethodReply& reply) {
        reply.success(state.lan->status());
    });
    serve(kVpnBridgeChannel, "getLanInterfaces", [](State& state, MethodCall, MethodReply& reply) {
        reply.success(state.lan->interfaces());
    });
    serve(kVpnBridgeChannel, "startLanSharing",
          [](State& state, MethodCall call, MethodReply& reply) {
              // Checked here and not through argumentMap(), because a wrong argument to LAN
              // sharing is answered with the LAN code.
              if (!call.args || !call.args->is_object())
                  throw CodedError(lan_codes::kInvalidArguments);
              Later later = std::make_shared<MethodReply>(std::move(reply));
              try {
                  // The callback's argument is the failure code; nullopt means that sharing has
                  // started.
                  state.lan->start(*call.args, [later](std::optional<std::string> failure) {
                      if (failure) return later->error(*failure);
                      later->success();
                  });
              } catch (const CodedError& refused) {
                  // The reply already sits in the holder, so the refusal is answered from there
                  // and not left to serve().
                  later->error(refused.code());
              }
          });
    serve(kVpnBridgeChannel, "revokeLanSession",
          [](State& state, MethodCall call, MethodReply& reply) {
              const Value& args = argumentMap(call, false);
              const auto id = args.find("id");
              if (id == args.end() || !id->is_string())
                  throw CodedError(lan_codes::kInvalidArguments);
              state.lan->revoke(id->get<std::string>());
              reply.success();
          });
    // Only opens the gate in push(). The present status is not sent, so the app has to ask for it
    // with "getStatus".
    serve(kVpnBridgeEventsChannel, "listen", [](State& state, MethodCall, MethodReply& reply) {
        state.listening = true;
        reply.success();
    });
    serve(kVpnBridgeEventsChannel, "cancel", [](State& state, MethodCall, MethodReply& reply) {
        state.listening = false;
        reply.success();
    });
}

// Drops the only lasting strong reference to State. A handler that is running at that moment keeps
// it alive until it returns.
VpnBridgeHost::~VpnBridgeHost() = default;

ProxySession& VpnBridgeHost::session() {
    return *state_->session;
}

LanSharingHost& VpnBridgeHost::lanSharing() {
    return *state_->lan;
}

// The listener receives `quit`, and the filter turns a held-back close into requestQuit(). The
// filter is a child of `window`, so Qt deletes it along with the window.
void VpnBridgeHost::guardQuit(QWindow* window, std::function<void()> quit) {
    state_->session->setQuitListener(std::move(quit));
    std::weak_ptr<State> weak = state_;
    // Once the host's VPN side is gone, nothing holds the window any more.
    window->installEventFilter(new QuitGuard(
        [weak] {
            const auto state = weak.lock();
            return !state || state->session->quitCanProceed();
        },
        [weak] {
            if (const auto state = weak.lock()) state->session->requestQuit();
        },
        window));
}

}  // namespace zorv::host
