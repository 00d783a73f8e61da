/*
 * Passes a URL to the desktop only once isOpenable has accepted it.
 */
#include "platform/system/desktop_url_opener.h"

#include <QDesktopServices>

namespace zorv::sys {

bool DesktopUrlOpener::open(const QUrl& url) {
    return isOpenable(url) && QDesktopServices::openUrl(url);
}

}  // namespace zorv::sys
