/*
 * Turns requests about control-error notifications into method-channel calls and turns the replies
 * into enum values or a bool. The public operations hand over to coroutines on a shared Core,
 * which first await one cached support answer and call the native side only when it is true.
 * Authorisation replies go through the wire-name table, and a language tag is mapped to a native
 * tag before it is sent. Failures end inside those coroutines as plain values, so callers need no
 * error path of their own.
 */
#include "client/features/vpn/bridge/control_error_notification_bridge.h"

#include <array>
#include <exception>
#include <utility>

#include "client/features/shortcuts/zorv_shortcut_bridge.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "platform/async/completer.h"

namespace zorv::vpn {

namespace {

using Authorization = ControlErrorNotificationAuthorization;
using GuideAction = ControlErrorNotificationGuideAction;

// Read in both directions: wireName looks up the text for a member, and the reply parser looks up
// the member for a text. A changed spelling therefore alters both what is written and what is
// recognised.
constexpr std::array<std::pair<Authorization, std::string_view>, 5> kWireNames{{
    {Authorization::unsupported, "unsupported"},
    {Authorization::notDetermined, "not_determined"},
    {Authorization::ready, "ready"},
    {Authorization::settingsRequired, "settings_required"},
    {Authorization::unavailable, "unavailable"},
}};

// Serves textForm only. It differs from the wire names in two entries, for example "notDetermined"
// here against "not_determined" on the wire, so the tables cannot be merged.
constexpr std::array<std::pair<Authorization, std::string_view>, 5> kMemberNames{{
    {Authorization::unsupported, "unsupported"},
    {Authorization::notDetermined, "notDetermined"},
    {Authorization::ready, "ready"},
    {Authorization::settingsRequired, "settingsRequired"},
    {Authorization::unavailable, "unavailable"},
}};

constexpr std::array<std::pair<GuideAction, std::string_view>, 4> kActionNames{{
    {GuideAction::enable, "enable"},
    {GuideAction::enabled, "enabled"},
    {GuideAction::openSettings, "openSettings"},
    {GuideAction::unavailable, "unavailable"},
}};

// Scans the table in order and gives `fallback` for a value without an entry, such as an integer
// cast to the enum. The result is a view, so the names and the fallback must outlive it; the
// callers here pass string literals.
template <typename E, std::size_t N>
std::string_view nameIn(const std::array<std::pair<E, std::string_view>, N>& names, E value,
                        std::string_view fallback) {
    for (const auto& [member, name] : names) {
        if (member == value) return name;
    }
    return fallback;
}

// The native notifications are written in these languages only (lower-case tag → native tag).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNativeLocales{{
    {"zh-tw", "zh-Hant"},
    {"zh-cn", "zh-Hans"},
    {"en", "en"},
    {"ko", "ko"},
    {"ja-jp", "ja"},
}};

// Takes the answer as a parameter, which is copied into the coroutine's frame. A lambda that was
// itself a coroutine would read its capture from the lambda object, which might be gone by the
// time the task runs.
QCoro::Task<bool> fixedAnswer(bool answer) {
    co_return answer;
}

}  // namespace

std::string_view wireName(ControlErrorNotificationAuthorization authorization) {
    return nameIn(kWireNames, authorization, "unavailable");
}

std::string textForm(ControlErrorNotificationAuthorization authorization) {
    return "ControlErrorNotificationAuthorization." +
           std::string(nameIn(kMemberNames, authorization, "unavailable"));
}

ControlErrorNotificationAuthorization parseControlErrorNotificationAuthorization(
    const json::Value& value) {
    // Must come before get_ref, which throws on a value of another type.
    if (!value.is_string()) return Authorization::unavailable;
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [member, name] : kWireNames) {
        if (name == text) return member;
    }
    return Authorization::unavailable;
}

ControlErrorNotificationAuthorization parseControlErrorNotificationAuthorization(
    const json::Value* value) {
    return value ? parseControlErrorNotificationAuthorization(*value) : Authorization::unavailable;
}

std::string_view memberName(ControlErrorNotificationGuideAction action) {
    return nameIn(kActionNames, action, "unavailable");
}

std::string textForm(ControlErrorNotificationGuideAction action) {
    return "ControlErrorNotificationGuideAction." + std::string(memberName(action));
}

std::optional<QString> canonicalControlErrorNotificationLocale(const QString& tag) {
    // The whole normalised tag has to match an entry. "ja_JP" becomes "ja-jp" and gives "ja", but
    // a bare "ja" finds nothing, and neither does the native form "zh-Hant", so a result cannot in
    // general be passed through again.
    const QString key = QString(tag).replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
    for (const auto& [lowered, native] : kNativeLocales) {
        if (key == QLatin1String(lowered.data(), static_cast<qsizetype>(lowered.size()))) {
            return QString::fromLatin1(native.data(), static_cast<qsizetype>(native.size()));
        }
    }
    return std::nullopt;
}

// --- ControlErrorNotificationBridge -----------------------------------------------------------

struct ControlErrorNotificationBridge::Core {
    PlatformCheck platformCheck;
    NativeInvoker invoke;
    // Empty until the first request needs it and not reset afterwards, so a failed check stays the
    // answer for as long as this Core lives.
    std::optional<async::Future<bool>> support;

    // The first request starts the platform check; every later one, also while that check is
    // still running, shares its outcome.
    async::Future<bool> supportFuture() {
        // The future is stored before the check is called, so a request that arrives while the
        // check is starting finds it and does not start a second one.
        if (!support) {
            async::Completer<bool> done;
            support = done.future();
            try {
                if (platformCheck) {
                    // The forwarding task finishes on its own when the check ends.
                    async::forwardTo(platformCheck(), done);
                } else {
                    // Without a check function the platform counts as unsupported.
                    done.complete(false);
                }
            } catch (...) {
                // A check that throws before returning its task must still complete the future;
                // otherwise everyone awaiting it would wait forever.
                done.completeError(std::current_exception());
            }
        }
        return *support;
    }

    // Static, with the Core held by value in the coroutine's frame, so a call in flight stays
    // valid after the bridge itself is destroyed.
    static QCoro::Task<Authorization> authorization(std::shared_ptr<Core> core,
                                                    std::string method) {
        Authorization result = Authorization::unavailable;
        try {
            auto check = core->supportFuture();
            const bool supported = co_await check;
            if (!supported) co_return Authorization::unsupported;
            // Inside the try because starting the call can throw as well as awaiting it: an empty
            // `invoke` raises std::bad_function_call, which ends as `unavailable`.
            auto call = core->invoke(std::move(method), std::nullopt);
            const json::Value reply = co_await call;
            result = parseControlErrorNotificationAuthorization(reply);
        } catch (...) {
            result = Authorization::unavailable;
        }
        co_return result;
    }

    static QCoro::Task<bool> pushLocale(std::shared_ptr<Core> core, QString locale) {
        const auto canonical = canonicalControlErrorNotificationLocale(locale);
        if (!canonical) co_return false;
        bool accepted = false;
        try {
            auto check = core->supportFuture();
            const bool supported = co_await check;
            if (!supported) co_return false;
            json::Value arguments = json::Value::object();
            arguments["locale"] = canonical->toStdString();
            auto call = core->invoke(kSetControlErrorNotificationLocale, std::move(arguments));
            const json::Value reply = co_await call;
            // The type test guards get<bool>, which throws on other types. A reply of null, 1 or
            // "true" gives false.
            accepted = reply.is_boolean() && reply.get<bool>();
        } catch (...) {
            accepted = false;
        }
        co_return accepted;
    }
};

ControlErrorNotificationBridge::ControlErrorNotificationBridge(PlatformCheck platformCheck,
                                                               NativeInvoker invoke)
    : core_(
          std::make_shared<Core>(Core{std::move(platformCheck), std::move(invoke), std::nullopt})) {
}

ControlErrorNotificationBridge::PlatformCheck ControlErrorNotificationBridge::platformIdentityCheck(
    bool isIOS) {
    return [isIOS]() { return fixedAnswer(isIOS); };
}

ControlErrorNotificationBridge::NativeInvoker ControlErrorNotificationBridge::channelInvoker(
    channels::BinaryMessenger& messenger) {
    return ZorvShortcutBridge::channelInvoker(messenger);
}

QCoro::Task<ControlErrorNotificationAuthorization>
ControlErrorNotificationBridge::getAuthorization() {
    // The three authorisation operations differ only in the method name; each reply is read as the
    // resulting authorisation.
    return Core::authorization(core_, kGetControlErrorNotificationAuthorization);
}

QCoro::Task<ControlErrorNotificationAuthorization>
ControlErrorNotificationBridge::requestAuthorization() {
    return Core::authorization(core_, kRequestControlErrorNotificationAuthorization);
}

QCoro::Task<ControlErrorNotificationAuthorization> ControlErrorNotificationBridge::openSettings() {
    return Core::authorization(core_, kOpenControlErrorNotificationSettings);
}

QCoro::Task<bool> ControlErrorNotificationBridge::setLocale(QString locale) {
    return Core::pushLocale(core_, std::move(locale));
}

// Each run of the factory builds a bridge with its own Core, so a cached support answer does not
// carry over from an earlier bridge.
const providers::Provider<std::shared_ptr<ControlErrorNotificationLocaleClient>>
    controlErrorNotificationLocaleClientProvider{
        "controlErrorNotificationLocaleClient", [](providers::Ref& ref) {
            const bool isIOS = ref.watch(vpnPlatformIsIOSProvider);
            return std::static_pointer_cast<ControlErrorNotificationLocaleClient>(
                std::make_shared<ControlErrorNotificationBridge>(
                    ControlErrorNotificationBridge::platformIdentityCheck(isIOS),
                    ControlErrorNotificationBridge::channelInvoker()));
        }};

}  // namespace zorv::vpn
