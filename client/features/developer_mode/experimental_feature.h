#pragma once

#include <array>
#include <compare>
#include <initializer_list>
#include <string_view>

#include "client/features/developer_mode/app_platform.h"
#include "platform/providers/provider.h"
#include "platform/providers/provider_family.h"

namespace zorv::developer {

// A feature still in testing, shown on the developer-mode page: an identifier, a display name
// and a description (plain English, not looked up), and the platform identities on which it
// exists. Descriptors are constants; two are the same feature when their identifiers match.
struct ExperimentalFeature {
    std::string_view id;
    std::string_view displayName;
    std::string_view description;
    unsigned platformMask = 0;

    static constexpr unsigned maskOf(std::initializer_list<AppPlatform> platforms) {
        unsigned mask = 0;
        for (AppPlatform p : platforms) mask |= 1u << static_cast<unsigned>(p);
        return mask;
    }
    constexpr bool existsOn(AppPlatform platform) const {
        return (platformMask & (1u << static_cast<unsigned>(platform))) != 0;
    }

    friend constexpr bool operator==(const ExperimentalFeature& a, const ExperimentalFeature& b) {
        return a.id == b.id;
    }
    friend constexpr auto operator<=>(const ExperimentalFeature& a, const ExperimentalFeature& b) {
        return a.id <=> b.id;
    }
};

inline constexpr ExperimentalFeature kDnsOnlyModeFeature{
    "dns_only_mode", "DNS-only mode",
    "Encrypts DNS lookups (DoH) without connecting to a VPN node. iOS 17+.",
    ExperimentalFeature::maskOf({AppPlatform::ios})};

inline constexpr ExperimentalFeature kAntiPhishingAlertsFeature{
    "anti_phishing_alerts", "Anti-phishing alerts",
    "Checks the domains you visit on this device and notifies you about suspicious ones. Never "
    "blocks. iOS 17+.",
    ExperimentalFeature::maskOf({AppPlatform::ios})};

// Every experimental feature, in the order the developer-mode page lists them.
inline constexpr std::array<ExperimentalFeature, 2> kExperimentalFeatures{
    kDnsOnlyModeFeature, kAntiPhishingAlertsFeature};

// Whether a feature is enabled: developer mode is on (a loading or failed switch counts as off)
// and the platform identity is known and one of the feature's platforms. Follows later changes
// of the switch.
extern const providers::ProviderFamily<providers::Provider<bool>, ExperimentalFeature>
    experimentalFeatureEnabledProvider;

}  // namespace zorv::developer
