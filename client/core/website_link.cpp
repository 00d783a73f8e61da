/*
 * Picks a brand from the account, the remembered preference or the cached region, in that order,
 * and turns it into a redirect address. getWebsiteUrl runs getWebsitePlatform, which contains
 * chooseBrand's exceptions, and passes the result to websiteRedirectUrl. The redirect and help
 * origins are read from the environment at each call and fall back to the built-in ones unless
 * httpsOriginFrom accepts the text.
 */
#include "client/core/website_link.h"

#include <QUrl>

#include "client/shared/network/geo_detector.h"
#include "client/shared/storage/preferences_provider.h"

namespace zorv::core {

namespace {

bool isBrand(const QString& text) {
    return text == QLatin1String(kBrandVelmarsh) || text == QLatin1String(kBrandZorvvpn);
}

QString chooseBrand(const std::optional<QString>& accountPlatform,
                    const WebsiteBrandSources& sources) {
    // An account settles the choice even when its platform is neither brand: "other" gives
    // velmarsh without a look at the preference or the region.
    if (accountPlatform) {
        return isBrand(*accountPlatform) ? *accountPlatform : QString::fromLatin1(kBrandVelmarsh);
    }
    const auto preferences = sources.preferences ? sources.preferences() : shared::appPreferences();
    if (preferences) {
        const auto remembered =
            preferences->getString(QString::fromLatin1(kUserPlatformPreference));
        if (remembered && isBrand(*remembered)) return *remembered;
    }
    const auto decision =
        sources.cachedDecision ? sources.cachedDecision() : vpn::GeoDetector::cachedDecision();
    if (decision && decision->region == vpn::GeoRegion::china) {
        return QString::fromLatin1(kBrandVelmarsh);
    }
    return QString::fromLatin1(kBrandZorvvpn);
}

}  // namespace

std::optional<QString> httpsOriginFrom(const QString& text) {
    // Strict mode makes malformed text invalid, where QUrl's tolerant default would try to repair
    // it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/"))) {
        return std::nullopt;
    }
    return url.toString(QUrl::RemovePath);
}

QString websiteRedirectOrigin() {
    const QString configured = qEnvironmentVariable(kWebsiteRedirectEnv);
    if (!configured.isEmpty()) {
        if (auto origin = httpsOriginFrom(configured)) return *origin;
    }
    return QString::fromLatin1(kDefaultWebsiteRedirectOrigin);
}

QString privacyPageUrl() {
    const QString configured = qEnvironmentVariable(kHelpSiteEnv);
    std::optional<QString> origin;
    if (!configured.isEmpty()) origin = httpsOriginFrom(configured);
    return origin.value_or(QString::fromLatin1(kDefaultHelpSiteOrigin)) +
           QStringLiteral("/en/privacy");
}

std::optional<QString> websiteRedirectUrl(const QString& brand) {
    if (brand == QLatin1String(kBrandVelmarsh)) return websiteRedirectOrigin() + "/go/kalo";
    if (brand == QLatin1String(kBrandZorvvpn)) return websiteRedirectOrigin() + "/go/zorv";
    return std::nullopt;
}

QString getWebsitePlatform(const std::optional<QString>& accountPlatform,
                           const WebsiteBrandSources& sources) {
    // Opening the preferences may throw. Catching everything keeps the result one of the two
    // brands, which getWebsiteUrl needs because it dereferences the redirect address unchecked.
    try {
        return chooseBrand(accountPlatform, sources);
    } catch (...) {
        return QString::fromLatin1(kBrandVelmarsh);
    }
}

QString getWebsiteUrl(const std::optional<QString>& accountPlatform,
                      const WebsiteBrandSources& sources) {
    // The brand is always one of the table's two keys.
    return *websiteRedirectUrl(getWebsitePlatform(accountPlatform, sources));
}

}  // namespace zorv::core
