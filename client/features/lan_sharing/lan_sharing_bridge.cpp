/*
 * Each method sends one named call over the VPN host's method channel, awaits the answer and turns
 * it into this feature's records. The bridge holds nothing but the channel, so it keeps no memory
 * of earlier calls and sets no order between them. Only getStatus turns a missing native handler
 * into a result; from the other methods that failure reaches whoever awaits the task. The provider
 * at the end builds the bridge on the default messenger.
 */
#include "client/features/lan_sharing/lan_sharing_bridge.h"

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_read.h"

namespace zorv::lan {

MethodChannelLanSharingBridge::MethodChannelLanSharingBridge(channels::BinaryMessenger& messenger)
    : channel_(vpn::kVpnBridgeChannel, messenger) {}

QCoro::Task<LanNativeStatus> MethodChannelLanSharingBridge::getStatus() {
    channels::Value reply;
    try {
        auto call = channel_.invoke("getLanStatus");
        reply = co_await call;
    } catch (const channels::MissingPluginException&) {
        co_return LanNativeStatus::noHandler();
    }
    // Null gets a status of its own, whose state stays "off", whereas fromMap reads a missing
    // state as "error".
    if (reply.is_null()) co_return LanNativeStatus::noReply();
    co_return LanNativeStatus::fromMap(reply);
}

QCoro::Task<std::vector<LanInterface>> MethodChannelLanSharingBridge::getInterfaces() {
    auto call = channel_.invoke("getLanInterfaces");
    const channels::Value reply = co_await call;
    std::vector<LanInterface> interfaces;
    if (reply.is_null()) co_return interfaces;
    // One malformed entry never hides the others.
    for (const auto& element : json::asArray(reply)) {
        if (!element.is_object()) continue;
        try {
            // fromMap both parses and validates, so a wrong kind of value and an address the
            // configuration refuses end in the same catch. If the second of three entries has an
            // empty name, the first and third are returned in that order.
            interfaces.push_back(LanInterface::fromMap(element));
        } catch (...) {
        }
    }
    co_return interfaces;
}

QCoro::Task<std::optional<LanActiveHost>> MethodChannelLanSharingBridge::getActiveHost(
    QString accountScope) {
    channels::Value args = channels::Value::object();
    args["accountScope"] = accountScope.toStdString();
    auto call = channel_.invoke("getActiveLanHost", std::move(args));
    const channels::Value reply = co_await call;
    const channels::Value* config = json::member(reply, "configJson");
    const channels::Value* token = json::member(reply, "hostToken");
    // Both values must be present as texts before get() is called on them.
    if (!config || !config->is_string() || !token || !token->is_string()) co_return std::nullopt;
    LanActiveHost host{config->get<std::string>(), token->get<std::string>()};
    // An empty token counts as no host, even when a configuration came with it.
    if (host.hostToken.empty()) co_return std::nullopt;
    co_return host;
}

QCoro::Task<void> MethodChannelLanSharingBridge::start(LanStartRequest request) {
    channels::Value args = channels::Value::object();
    // The request is taken by value, so the session map and both documents can be moved into the
    // arguments instead of copied.
    args["session"] = std::move(request.session);
    args["configJson"] = std::move(request.configJson);
    args["configWithoutLanJson"] = std::move(request.configWithoutLanJson);
    args["hostToken"] = std::move(request.hostToken);
    auto call = channel_.invoke("startLanSharing", std::move(args));
    // The reply's value is dropped: finishing without an exception is the only sign of success.
    co_await call;
}

QCoro::Task<void> MethodChannelLanSharingBridge::revokeSession(std::string id) {
    channels::Value args = channels::Value::object();
    args["id"] = std::move(id);
    auto call = channel_.invoke("revokeLanSession", std::move(args));
    co_await call;
}

const providers::Provider<std::shared_ptr<LanSharingBridge>> lanSharingBridgeProvider{
    "lanSharingBridge", [](providers::Ref&) -> std::shared_ptr<LanSharingBridge> {
        return std::make_shared<MethodChannelLanSharingBridge>();
    }};

}  // namespace zorv::lan
