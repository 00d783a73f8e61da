/*
 * Turns one AllowLanState value, plus the interface key the page may have chosen, into what the
 * LAN-sharing page displays. The functions keep no state of their own, so equal input gives equal
 * answers as long as the texts stay the same. They build on each other: the switch rule rests on
 * the working and selection rules, and an error note goes from the shown reason through the
 * quiet-reason filter, then from code to text key to text in the page's language.
 */
#include "client/features/lan_sharing/pages/allow_lan_view.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "client/features/vpn/config/lan_proxy_config.h"
#include "client/l10n/s.h"

namespace zorv::lan {

namespace {

// Reasons that end a session without anything for the user to fix: the user's own stop and the
// VPN or its owner going away (sharing comes back with the next connection).
constexpr std::array<std::string_view, 7> kQuietReasons = {
    "sessionRevoked", "coreStopped", "hostNotConnected", "hostStopped",
    "ownerDisconnected", "disconnected", "revoked"};

// Failures of the native listener's start, all explained by the port text.
constexpr std::array<std::string_view, 4> kListenerStartCodes = {
    "listenerStartFailed", "listenerStartTimedOut", "lanStartFailed", "startFailed"};
// The same condition arrives in two spellings; lanErrorKey folds both into one key, so one text
// serves them.
constexpr std::array<std::string_view, 2> kHostUnavailableCodes = {"lanHostUnavailable",
                                                                   "LAN_HOST_UNAVAILABLE"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

bool listed(const AllowLanState& state, const std::string& key) {
    return std::any_of(state.networks.begin(), state.networks.end(),
                       [&key](const LanInterface& n) { return n.key() == key; });
}

}  // namespace

bool lanWorking(const AllowLanState& state) { return state.busy || !state.ready; }

// A page choice takes the place of the session's interface even when it is no longer listed. With
// networks [b, c] and pageKey a the result is none, because two entries leave nothing obvious to
// pick; with [b] alone it is b.
std::optional<std::string> lanSelectionKey(const AllowLanState& state,
                                           const std::optional<std::string>& pageKey) {
    std::optional<std::string> wanted = pageKey;
    if (!wanted && state.session) wanted = state.session->network.key();
    if (wanted && listed(state, *wanted)) return wanted;
    if (state.networks.size() == 1) return state.networks.front().key();
    return std::nullopt;
}

std::optional<LanInterface> lanSelectedInterface(const AllowLanState& state,
                                                 const std::optional<std::string>& pageKey) {
    const std::optional<std::string> key = lanSelectionKey(state, pageKey);
    if (!key) return std::nullopt;
    for (const LanInterface& network : state.networks)
        if (network.key() == *key) return network;
    return std::nullopt;
}

// The order of the tests decides. A failed or unconfirmed stop comes before "listening", so the
// page does not claim a definite state while the native side is in doubt. "suspended" is what
// remains: a session exists, but it neither listens nor is starting.
std::string lanStatusWord(const AllowLanState& state) {
    if (!state.ready || state.stopUnconfirmed || state.error == lan_code::kStopFailed)
        return "unconfirmed";
    if (state.listening()) return "listening";
    if (!state.session) return "off";
    if (state.native.state == kLanStateStarting) return "starting";
    return "suspended";
}

bool lanSwitchOn(const AllowLanState& state) { return state.session.has_value(); }

bool lanSwitchEnabled(const AllowLanState& state, const std::optional<std::string>& pageKey) {
    // Tested before lanWorking, so a running operation cannot keep the user from switching sharing
    // off.
    if (state.session) return true;
    return !lanWorking(state) && state.native.supported &&
           lanSelectionKey(state, pageKey).has_value();
}

std::string lanCapabilityNoteKey(const AllowLanState& state) {
    if (!state.ready || state.native.supported) return {};
    // A missing reason becomes the empty string, matches none of the known reasons and ends at the
    // general "unsupported" text.
    const std::string reason = state.native.capabilityReason.value_or(std::string());
    if (reason == lan_code::kTunHostValidationPending) return "allow_lan_tun_pending";
    if (reason == "noVerifiedLanInterface") return "allow_lan_no_network";
    if (reason == lan_code::kLocalNetworkPermission)
        return "allow_lan_error_androidLocalNetworkPermissionRequired";
    return "allow_lan_unsupported";
}

bool lanNoNetworkNote(const AllowLanState& state) {
    return state.ready && state.native.supported && state.networks.empty();
}

std::optional<std::string> lanShownReason(const AllowLanState& state) {
    if (state.error) return state.error;
    return state.native.reason;
}

std::optional<std::string> lanErrorNoteCode(const AllowLanState& state) {
    const std::optional<std::string> reason = lanShownReason(state);
    // The capability reason already has its own note, so repeating it here would show the same
    // cause twice. An absent capability reason never matches, since the reason is known to be set
    // by then.
    if (!reason || reason == state.native.capabilityReason || among(kQuietReasons, *reason))
        return std::nullopt;
    return reason;
}

// Both tests look at the original code, and a code in neither list passes through unchanged. For
// example "startFailed" gives "allow_lan_error_lanListenerBindFailed".
QString lanErrorKey(const std::string& code) {
    std::string mapped = code;
    if (among(kListenerStartCodes, code)) mapped = "lanListenerBindFailed";
    if (among(kHostUnavailableCodes, code)) mapped = lan_code::kUnavailable;
    return QStringLiteral("allow_lan_error_") + QString::fromStdString(mapped);
}

QString lanErrorText(const QString& language, const std::string& code) {
    const QString key = lanErrorKey(code);
    const QString text = l10n::S::of(language, key);
    // A lookup that hands back the key itself counts as having no text, which keeps raw keys off
    // the page.
    if (text != key) return text;
    return l10n::S::of(language, QStringLiteral("allow_lan_error_generic"));
}

QString lanInterfaceLabel(const LanInterface& network) {
    return QString::fromStdString(network.name()) + QStringLiteral(" · ") +
           QString::fromStdString(network.address()) + QLatin1Char('/') +
           QString::number(network.prefixLength());
}

QString lanProxyAddress(const LanSession& session) {
    return QString::fromStdString(session.network.address()) + QLatin1Char(':') +
           QString::number(vpn::kLanProxyPort);
}

QString lanConfirmBody(const QString& language, bool authEnabled) {
    const QString confirm = l10n::S::of(language, QStringLiteral("allow_lan_confirm"));
    if (authEnabled) return confirm;
    return l10n::S::of(language, QStringLiteral("allow_lan_confirm_open")) +
           QStringLiteral("\n\n") + confirm;
}

}  // namespace zorv::lan
