#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channels/binary_messenger.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// Methods of the native control-error notifications on the VPN bridge channel.
inline constexpr const char* kGetControlErrorNotificationAuthorization =
    "getControlErrorNotificationAuthorization";
inline constexpr const char* kRequestControlErrorNotificationAuthorization =
    "requestControlErrorNotificationAuthorization";
inline constexpr const char* kOpenControlErrorNotificationSettings =
    "openControlErrorNotificationSettings";
inline constexpr const char* kSetControlErrorNotificationLocale =
    "setControlErrorNotificationLocale";

// Whether the native side may show a notification when a Control Center control fails.
enum class ControlErrorNotificationAuthorization {
    unsupported,
    notDetermined,
    ready,
    settingsRequired,
    unavailable,
};

// "unsupported", "not_determined", "ready", "settings_required", "unavailable"
std::string_view wireName(ControlErrorNotificationAuthorization authorization);
// "ControlErrorNotificationAuthorization.notDetermined"
std::string textForm(ControlErrorNotificationAuthorization authorization);

// Reads a native reply leniently: one of the first four wire values gives its member; anything
// else ("unavailable", an unknown word, null, a value that is not a text) is `unavailable`.
// Never throws. The anti-phishing notification permission reads its replies with it too.
ControlErrorNotificationAuthorization parseControlErrorNotificationAuthorization(
    const json::Value& value);
// The same for a reply that may be missing altogether (nullptr): `unavailable`.
ControlErrorNotificationAuthorization parseControlErrorNotificationAuthorization(
    const json::Value* value);

// What the Control Center guide's notification card offers for an authorisation.
enum class ControlErrorNotificationGuideAction { enable, enabled, openSettings, unavailable };

// "enable", "enabled", "openSettings", "unavailable"
std::string_view memberName(ControlErrorNotificationGuideAction action);
// "ControlErrorNotificationGuideAction.openSettings"
std::string textForm(ControlErrorNotificationGuideAction action);

// The language tag the native notifications understand, or nothing for a language they are not
// written in. "_" counts as "-" and case is ignored: "zh_TW" gives "zh-Hant", "zh-CN" "zh-Hans",
// "ja-JP" "ja", "en" "en", "ko" "ko". Other regions of those languages ("en-US", "zh-HK") give
// nothing.
std::optional<QString> canonicalControlErrorNotificationLocale(const QString& tag);

// Receives the interface language for the native notifications.
class ControlErrorNotificationLocaleClient {
public:
    virtual ~ControlErrorNotificationLocaleClient() = default;

    // True only when the native side took the language. Never fails: a tag without a
    // canonical form, an unsupported platform or a failing call all give false.
    virtual QCoro::Task<bool> setLocale(QString locale) = 0;
};

// The client side of the native control-error notifications on the VPN bridge's method channel.
// Only the iOS platform identity has the feature; elsewhere (this macOS build) the support
// check is false, nothing reaches the channel and every operation answers its "unsupported"
// value. No operation fails: the authorisation calls degrade to `unavailable`, setLocale to
// false.
class ControlErrorNotificationBridge final : public ControlErrorNotificationLocaleClient {
public:
    // Whether this platform can have the feature. Asked at most once per bridge, on the first
    // request that needs it; every other request shares that answer (or that failure).
    using PlatformCheck = std::function<QCoro::Task<bool>()>;
    // Sends one method-codec call; an empty `arguments` sends no argument. Fails with the
    // channel's error (a platform error, a missing native handler). Same shape as the shortcut
    // bridge's invoker.
    using NativeInvoker = std::function<QCoro::Task<json::Value>(
        std::string method, std::optional<json::Value> arguments)>;

    ControlErrorNotificationBridge(PlatformCheck platformCheck, NativeInvoker invoke);

    // A platform check that answers `isIOS` without waiting.
    static PlatformCheck platformIdentityCheck(bool isIOS);
    // The plain invoker on the VPN bridge channel of `messenger` (which must outlive the calls).
    static NativeInvoker channelInvoker(
        channels::BinaryMessenger& messenger = channels::defaultMessenger());

    QCoro::Task<ControlErrorNotificationAuthorization> getAuthorization();
    QCoro::Task<ControlErrorNotificationAuthorization> requestAuthorization();
    QCoro::Task<ControlErrorNotificationAuthorization> openSettings();
    // Sends {"locale": canonical tag}; a tag without a canonical form gives false before the
    // support check is even asked. True only for the reply true.
    QCoro::Task<bool> setLocale(QString locale) override;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

// A new ControlErrorNotificationBridge with the platform's iOS check and the plain invoker on
// the default messenger. Tests override it.
extern const providers::Provider<std::shared_ptr<ControlErrorNotificationLocaleClient>>
    controlErrorNotificationLocaleClientProvider;

}  // namespace zorv::vpn
