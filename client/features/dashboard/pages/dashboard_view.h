#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/features/auth/models/user_model.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/providers/speed_provider.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/clock.h"

// What the dashboard shows, derived from the providers it watches. Plain functions without
// state, so that every rule can be checked as a table; the page's controller only gathers the
// inputs and hands the results to the QML page.
namespace zorv::dashboard {

// The banner's text key for `user`, taking the first rule that holds: not enabled ->
// "account_disabled"; neither an expiry date nor a plan type -> "service_no_plan" (with
// `storeVariant`: "service_no_plan_hint"); expired -> "service_expired"; in overage ->
// "overage_mode" ("overage_mode_store"); otherwise "data_exhausted". The dashboard passes false.
// `now` is the wall time the account's derived tests are computed at.
QString blockedBannerMessageKey(const auth::UserModel& user, bool storeVariant,
                                async::WallTime now);

// The blocked banner as the dashboard shows it.
struct BlockedBanner {
    QString messageKey;  // blockedBannerMessageKey(user, false, now)
    bool amber = false;  // in overage; red otherwise
    bool tappable = false;

    bool operator==(const BlockedBanner&) const = default;
};

// The banner, shown only for a signed-in user who is blocked or in overage. Tappable when the
// user is expired, or is not out of data, or the key is "overage_mode" (a user who is out of
// data but not expired can tap it only in overage mode).
std::optional<BlockedBanner> blockedBanner(const std::optional<auth::UserModel>& user,
                                           async::WallTime now);

// The Secure DNS label holds during a Secure DNS session, or while Secure DNS is active and the
// state is not connected. `secureDnsActive` is only consulted outside a Secure DNS session.
bool secureDnsLabel(const vpn::VpnStatusPtr& status, bool secureDnsActive);

// The selected-server label under the power button.
struct SelectedServerLabel {
    // The Secure DNS label holds (its text is "secure_dns_title").
    bool secureDns = false;
    // Without the Secure DNS label: the selected node's label, else while connected the
    // status's server name; none when there is neither.
    std::optional<QString> name;

    // Whether the label has a text (the Secure DNS title or a name).
    bool hasText() const { return secureDns || name.has_value(); }
    // The text key the label shows in place of a name: "secure_dns_title" with the Secure DNS
    // label, "select_node_first" with no text, empty when it shows `name`.
    QString textKey() const;

    bool operator==(const SelectedServerLabel&) const = default;
};

// Label text: "secure_dns_title" when the Secure DNS label holds; otherwise the label of the
// catalog's selected node (null: none); otherwise, while connected, the status's serverName;
// otherwise none.
SelectedServerLabel selectedServerLabel(const vpn::VpnStatusPtr& status,
                                        const subscription::ProxyNodePtr& selectedNode,
                                        bool secureDnsActive);

// The Secure DNS card shows only during a Secure DNS session.
bool showsSecureDnsCard(const vpn::VpnStatusPtr& status);
// The card's provider row: "secure_dns_provider_china" when the cached region decision is
// china, else "secure_dns_provider_global" (also when none is cached).
QString secureDnsProviderKey(const std::optional<vpn::GeoDecision>& cachedDecision);

// The Control Center guide prompt shows only when shortcuts are supported, a user is signed in
// and that user is not blocked.
bool showsControlCenterGuide(bool shortcutsSupported, bool signedIn, bool blocked);

// One column of the speed display.
struct SpeedColumnText {
    QString value;            // SpeedData.format of the rate, "--" when not connected
    std::int64_t bitsPerSecond = 0;  // bytes per second x 8, 0 when not connected
    QString accessibleValue;  // bitsPerSecond + " bps"

    bool operator==(const SpeedColumnText&) const = default;
};

struct SpeedTexts {
    SpeedColumnText upload;
    SpeedColumnText download;

    bool operator==(const SpeedTexts&) const = default;
};

// While connected: the meter's rates (no value counts as 0 and 0) through SpeedData.format;
// in any other state "--" in both columns and 0 bps.
SpeedTexts speedTexts(bool connected, const std::optional<vpn::SpeedData>& speed);

// One faint dot of the dashboard's background, in fractions of the painted area.
struct Particle {
    double x = 0;        // 0..1 of the width
    double y = 0;        // 0..0.75 of the height
    double radius = 0;   // 1.2..3.4 logical pixels
    double opacity = 0;  // 0.06..0.10

    bool operator==(const Particle&) const = default;
};

inline constexpr int kParticleCount = 18;
inline constexpr std::uint32_t kParticleSeed = 7;

// The 18 dots, placed by a pseudo-random generator with the fixed seed 7: the same pattern on
// every call.
std::vector<Particle> subtleParticles();

}  // namespace zorv::dashboard
