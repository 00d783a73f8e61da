/*
 * Holds the local proxy card's decisions and texts as functions of their arguments, with no state
 * kept between calls. The card view is derived from mode and status, and both label functions fill
 * one placeholder in a translated text.
 */
#include "client/features/settings/widgets/desktop_proxy_info_rules.h"

#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/l10n/s.h"

namespace zorv::settings {

LocalProxyCardView localProxyCardView(const providers::AsyncValue<std::string>& mode,
                                      const vpn::VpnStatusPtr& status) {
    LocalProxyCardView view;
    // While the mode loads, the default view is returned and the status is not considered.
    if (mode.isLoading()) return view;
    view.visible = true;
    const std::string* value = mode.valueOrNull();
    // A mode without a value counts as not tun, so the status line shows.
    view.tun = value != nullptr && *value == vpn::kVpnModeTun;
    view.ready = status != nullptr && status->state == vpn::VpnState::connected;
    view.showStatus = !view.tun;
    view.statusKey = view.ready ? "local_proxy_status_ready" : "local_proxy_status_offline";
    view.statusColour = view.ready ? kLocalProxyReadyColour : kLocalProxyOfflineColour;
    return view;
}

QString replaceFirstPlaceholder(QString text, const QString& name, const QString& value) {
    const QString placeholder = QLatin1Char('{') + name + QLatin1Char('}');
    // Only the first occurrence is replaced, and the inserted value is not searched again. A text
    // without the placeholder comes back unchanged.
    const qsizetype at = text.indexOf(placeholder);
    if (at >= 0) text.replace(at, placeholder.size(), value);
    return text;
}

QString localProxyPortLabel(const QString& language, const QString& protocol) {
    return replaceFirstPlaceholder(l10n::S::of(language, QStringLiteral("local_proxy_port")),
                                   QStringLiteral("protocol"), protocol);
}

QString localProxyCopyTooltip(const QString& language, const QString& label, bool copied) {
    const QString key = copied ? QStringLiteral("local_proxy_copied")
                               : QStringLiteral("local_proxy_copy");
    return replaceFirstPlaceholder(l10n::S::of(language, key), QStringLiteral("field"), label);
}

QString argbHex(std::uint32_t colour) {
    // Padding keeps leading zeros that the number form drops: 0x00FF8000 becomes "ff8000", then
    // "00ff8000", and finally "#00FF8000". With six digits Qt would read an opaque colour and lose
    // the alpha value.
    return QLatin1Char('#') +
           QString::number(colour, 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

}  // namespace zorv::settings
