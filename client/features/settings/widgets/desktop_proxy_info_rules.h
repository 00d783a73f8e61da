#pragma once

#include <QString>
#include <cstdint>
#include <string>

#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/providers/async_value.h"

namespace zorv::settings {

// The loopback listeners of proxy mode, as other applications enter them.
inline constexpr char kLocalProxyAddress[] = "127.0.0.1";
inline constexpr char kLocalProxyHttpPort[] = "2081";
inline constexpr char kLocalProxySocksPort[] = "2080";

// How long a copy button shows its check mark after the last copy.
inline constexpr int kLocalProxyCopiedMs = 1500;

// Colours of the status pill (its background is the same colour at 12 % opacity).
inline constexpr std::uint32_t kLocalProxyReadyColour = 0xFF10B981;
inline constexpr std::uint32_t kLocalProxyOfflineColour = 0xFF6B7280;

// What the local proxy card shows for the VPN mode and the session status.
struct LocalProxyCardView {
    // False while the mode is still being read: the card takes no space at all.
    bool visible = false;
    // Full VPN routes every app already: only that note, no copy rows and no pill.
    bool tun = false;
    // The session is connected, so the listeners answer.
    bool ready = false;
    // The status pill is shown (proxy mode only).
    bool showStatus = false;
    // Text key of the pill.
    std::string statusKey;
    // ARGB colour of the pill's dot and text.
    std::uint32_t statusColour = kLocalProxyOfflineColour;

    bool operator==(const LocalProxyCardView&) const = default;
};

// The card for a mode value (loading, "tun", "proxy" or a failed read, which counts as proxy)
// and the session's last status (none: not connected).
LocalProxyCardView localProxyCardView(const providers::AsyncValue<std::string>& mode,
                                      const vpn::VpnStatusPtr& status);

// `text` with the first "{name}" replaced by `value`.
QString replaceFirstPlaceholder(QString text, const QString& name, const QString& value);

// The label of a port row: "local_proxy_port" of `language` with {protocol} = `protocol`.
QString localProxyPortLabel(const QString& language, const QString& protocol);

// The copy button's tooltip: "local_proxy_copied" while the check mark shows, else
// "local_proxy_copy", with {field} = the row's label.
QString localProxyCopyTooltip(const QString& language, const QString& label, bool copied);

// "#AARRGGBB" for QML.
QString argbHex(std::uint32_t colour);

}  // namespace zorv::settings
