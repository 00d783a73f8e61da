#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "client/shared/network/geo_region.h"
#include "platform/storage/preferences.h"

namespace zorv::core {

// The two brands an account can belong to (the account's platform, remembered for the last
// signed-in account in the preference kUserPlatformPreference).
inline constexpr char kBrandVelmarsh[] = "velmarsh";
inline constexpr char kBrandZorvvpn[] = "zorvvpn";
// The preference that holds the platform of the last signed-in account; every publish of a
// signed-in account saves it.
inline constexpr char kUserPlatformPreference[] = "user_platform";

// The website redirect service: its origin is a setting, overridable for a development or test
// set-up by the environment variable below (an https origin without path, query or user).
inline constexpr char kDefaultWebsiteRedirectOrigin[] = "https://go.zorv.example";
inline constexpr char kWebsiteRedirectEnv[] = "ZORV_WEBSITE_REDIRECT";

// `text` as an https origin ("https://host[:port]", a trailing "/" dropped), or nothing when it
// is anything else (another scheme, no host, user info, a path, a query or a fragment).
std::optional<QString> httpsOriginFrom(const QString& text);

// The origin in use: the environment's when it is a well-formed https origin (a trailing "/" is
// dropped), otherwise the built-in one.
QString websiteRedirectOrigin();

// The maker's help site, whose privacy page the sign-in screens link to: its origin is a setting
// like the redirect service's.
inline constexpr char kDefaultHelpSiteOrigin[] = "https://help.zorv.example";
inline constexpr char kHelpSiteEnv[] = "ZORV_HELP_SITE";

// The help site's privacy page: origin + "/en/privacy".
QString privacyPageUrl();

// The redirect address of a brand ("velmarsh" -> origin + "/go/kalo", "zorvvpn" -> origin +
// "/go/zorv"), or nothing for any other text.
std::optional<QString> websiteRedirectUrl(const QString& brand);

// Where the brand choice reads from. Empty members take the production ones.
struct WebsiteBrandSources {
    // Opens the preferences store; may throw (default: shared::appPreferences()).
    std::function<std::shared_ptr<storage::Preferences>()> preferences;
    // The process-wide region decision, without starting a detection (default:
    // vpn::GeoDetector::cachedDecision).
    std::function<std::optional<vpn::GeoDecision>()> cachedDecision;
};

// The brand whose website the user is sent to, given the platform of the signed-in account
// (nothing without an account):
// 1. with an account: its brand when it is one of the two, else "velmarsh";
// 2. else the preference "user_platform" when it holds one of the two;
// 3. else "velmarsh" when the cached region decision is china, "zorvvpn" otherwise (global, or
//    no decision yet).
// Never fails: any error on the way gives "velmarsh". Synchronous, because every source it
// reads answers at once.
QString getWebsitePlatform(const std::optional<QString>& accountPlatform = std::nullopt,
                           const WebsiteBrandSources& sources = {});

// The redirect address of getWebsitePlatform(accountPlatform, sources). Never fails.
QString getWebsiteUrl(const std::optional<QString>& accountPlatform = std::nullopt,
                      const WebsiteBrandSources& sources = {});

}  // namespace zorv::core
