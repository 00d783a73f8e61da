/*
 * Decides which addresses may leave the app and picks the desktop opener that applies the rule.
 */
#include "platform/system/url_opener.h"

#include "platform/system/desktop_url_opener.h"

namespace zorv::sys {

bool UrlOpener::isOpenable(const QUrl& url) {
    if (!url.isValid() || url.isRelative()) return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1StringView("http") || scheme == QLatin1StringView("https"))
        return !url.host().isEmpty();
    // The recipient is the path, so "mailto:?subject=x" is refused.
    if (scheme == QLatin1StringView("mailto")) return !url.path().isEmpty();
    return false;
}

std::unique_ptr<UrlOpener> createUrlOpener() {
    return std::make_unique<DesktopUrlOpener>();
}

}  // namespace zorv::sys
