#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/lan_sharing/lan_sharing_records.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/method_channel.h"
#include "platform/providers/provider.h"

namespace zorv::lan {

// The LAN host a native host program still runs for an account.
struct LanActiveHost {
    std::string configJson;
    std::string hostToken;
};

// What the native "startLanSharing" takes.
struct LanStartRequest {
    std::string configJson;            // the LAN-only document
    std::string configWithoutLanJson;  // the running document without LAN sharing
    std::string hostToken;             // the running session's host token
    channels::Value session;           // LanInterface::toSessionMap
};

// The native side of LAN sharing. Sets no time limits: the controller bounds every call.
class LanSharingBridge {
public:
    virtual ~LanSharingBridge() = default;

    // The native status; LanNativeStatus::noReply() for a null reply and noHandler() when the
    // native side has no handler. Other failures (PlatformException, json::JsonError) pass on.
    virtual QCoro::Task<LanNativeStatus> getStatus() = 0;
    // The offered interfaces in reply order; null is none. An element that is not a map or
    // does not make a valid interface is left out; a failed call passes on.
    virtual QCoro::Task<std::vector<LanInterface>> getInterfaces() = 0;
    // The host held in native code for `accountScope`, when the reply names one.
    virtual QCoro::Task<std::optional<LanActiveHost>> getActiveHost(QString accountScope) = 0;
    virtual QCoro::Task<void> start(LanStartRequest request) = 0;
    virtual QCoro::Task<void> revokeSession(std::string id) = 0;
};

// The bridge over the native VPN host's method channel.
class MethodChannelLanSharingBridge final : public LanSharingBridge {
public:
    explicit MethodChannelLanSharingBridge(
        channels::BinaryMessenger& messenger = channels::defaultMessenger());

    QCoro::Task<LanNativeStatus> getStatus() override;
    QCoro::Task<std::vector<LanInterface>> getInterfaces() override;
    QCoro::Task<std::optional<LanActiveHost>> getActiveHost(QString accountScope) override;
    QCoro::Task<void> start(LanStartRequest request) override;
    QCoro::Task<void> revokeSession(std::string id) override;

private:
    channels::MethodChannel channel_;
};

// One bridge per container; the controller reads it for each call and keeps it no longer.
extern const providers::Provider<std::shared_ptr<LanSharingBridge>> lanSharingBridgeProvider;

}  // namespace zorv::lan
