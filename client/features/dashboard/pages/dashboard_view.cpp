/*
 * Turns the account, the VPN status, the selected node and the speed reading into the keys, flags
 * and numbers the dashboard shows. blockedBanner first settles whether there is a banner, then
 * takes its text from blockedBannerMessageKey; selectedServerLabel asks secureDnsLabel before it
 * looks for a name. The time comes in as an argument and the background dots come from a fixed
 * seed, so equal inputs give equal results.
 */
#include "client/features/dashboard/pages/dashboard_view.h"

#include <random>

#include "client/features/vpn/providers/secure_dns_providers.h"

namespace zorv::dashboard {

QString blockedBannerMessageKey(const auth::UserModel& user, bool storeVariant,
                                async::WallTime now) {
    if (!user.enabled()) return QStringLiteral("account_disabled");
    // Tested before expiry and overage, so an account with neither a date nor a plan type is told
    // it has no plan, whatever the later tests would say.
    if (!user.expireDate() && !user.type())
        return storeVariant ? QStringLiteral("service_no_plan_hint")
                            : QStringLiteral("service_no_plan");
    if (user.isExpired(now)) return QStringLiteral("service_expired");
    if (user.isOverage(now))
        return storeVariant ? QStringLiteral("overage_mode_store") : QStringLiteral("overage_mode");
    return QStringLiteral("data_exhausted");
}

std::optional<BlockedBanner> blockedBanner(const std::optional<auth::UserModel>& user,
                                           async::WallTime now) {
    if (!user) return std::nullopt;
    const bool overage = user->isOverage(now);
    if (!user->isBlocked(now) && !overage) return std::nullopt;
    BlockedBanner banner;
    banner.messageKey = blockedBannerMessageKey(*user, false, now);
    banner.amber = overage;
    // The key follows the first matching rule while amber follows overage alone. A user both
    // disabled and in overage would get an amber banner with "account_disabled", and tappable
    // would then rest on the first two tests.
    banner.tappable = user->isExpired(now) || !user->isOutOfData() ||
                      banner.messageKey == QLatin1String("overage_mode");
    return banner;
}

bool secureDnsLabel(const vpn::VpnStatusPtr& status, bool secureDnsActive) {
    if (vpn::isSecureDnsSession(status)) return true;
    // A missing status counts as not connected, so active Secure DNS is then enough for the label.
    const bool connected = status && status->state == vpn::VpnState::connected;
    return secureDnsActive && !connected;
}

QString SelectedServerLabel::textKey() const {
    if (secureDns) return QStringLiteral("secure_dns_title");
    if (name) return QString();
    return QStringLiteral("select_node_first");
}

SelectedServerLabel selectedServerLabel(const vpn::VpnStatusPtr& status,
                                        const subscription::ProxyNodePtr& selectedNode,
                                        bool secureDnsActive) {
    SelectedServerLabel label;
    if (secureDnsLabel(status, secureDnsActive)) {
        label.secureDns = true;
        return label;
    }
    if (selectedNode) {
        label.name = QString::fromStdString(selectedNode->label());
    } else if (status && status->state == vpn::VpnState::connected && status->serverName) {
        label.name = QString::fromStdString(*status->serverName);
    }
    return label;
}

bool showsSecureDnsCard(const vpn::VpnStatusPtr& status) {
    return vpn::isSecureDnsSession(status);
}

QString secureDnsProviderKey(const std::optional<vpn::GeoDecision>& cachedDecision) {
    return cachedDecision && cachedDecision->region == vpn::GeoRegion::china
               ? QStringLiteral("secure_dns_provider_china")
               : QStringLiteral("secure_dns_provider_global");
}

bool showsControlCenterGuide(bool shortcutsSupported, bool signedIn, bool blocked) {
    return shortcutsSupported && signedIn && !blocked;
}

namespace {

SpeedColumnText column(bool connected, std::int64_t bytesPerSecond) {
    SpeedColumnText text;
    if (connected) {
        text.value = QString::fromStdString(vpn::SpeedData::format(bytesPerSecond));
        text.bitsPerSecond = bytesPerSecond * 8;
    } else {
        text.value = QStringLiteral("--");
    }
    text.accessibleValue = QString::number(text.bitsPerSecond) + QStringLiteral(" bps");
    return text;
}

}  // namespace

SpeedTexts speedTexts(bool connected, const std::optional<vpn::SpeedData>& speed) {
    const vpn::SpeedData rates = speed.value_or(vpn::kZeroSpeed);
    return {column(connected, rates.uploadBytesPerSecond),
            column(connected, rates.downloadBytesPerSecond)};
}

std::vector<Particle> subtleParticles() {
    // A fixed engine and our own scaling (the standard distributions differ between libraries),
    // so the pattern is the same everywhere.
    std::mt19937 engine(kParticleSeed);
    // Dividing the 32-bit draw by 2^32 gives a value from 0 up to but not including 1. A draw of
    // 2147483648 gives 0.5, which would mean y 0.375, radius 2.3 or opacity 0.08.
    auto unit = [&engine]() { return static_cast<double>(engine()) / 4294967296.0; };
    std::vector<Particle> particles;
    particles.reserve(kParticleCount);
    for (int i = 0; i < kParticleCount; ++i) {
        Particle dot;
        // The order of the four draws is part of the pattern: a draw added or moved shifts the
        // values after it.
        dot.x = unit();
        dot.y = unit() * 0.75;
        dot.radius = 1.2 + unit() * (3.4 - 1.2);
        dot.opacity = 0.06 + unit() * (0.10 - 0.06);
        particles.push_back(dot);
    }
    return particles;
}

}  // namespace zorv::dashboard
