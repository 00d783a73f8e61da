#pragma once

#include "platform/system/url_opener.h"

namespace zorv::sys {

// UrlOpener over QDesktopServices::openUrl (xdg-open on Linux, or a handler registered with
// QDesktopServices::setUrlHandler).
class DesktopUrlOpener final : public UrlOpener {
public:
    bool canOpen(const QUrl& url) const override { return isOpenable(url); }
    bool open(const QUrl& url) override;
};

}  // namespace zorv::sys
