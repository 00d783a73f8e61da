#pragma once

#include <QUrl>
#include <memory>

namespace zorv::sys {

// Opens addresses in the external browser (or mail client). Synchronous, main thread.
// - canOpen: true for a valid absolute http, https or mailto address with a host (mailto: with
//   a recipient). Nothing else is handed to the system (no file:, no custom schemes).
// - open: hands the address to the system; false when canOpen is false or the system had no
//   handler or refused. True means the request was handed over, not that a page loaded.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    virtual bool canOpen(const QUrl& url) const = 0;
    virtual bool open(const QUrl& url) = 0;

    // The rule of canOpen, shared by every implementation.
    static bool isOpenable(const QUrl& url);
};

// The platform's opener (QDesktopServices; needs a QGuiApplication).
std::unique_ptr<UrlOpener> createUrlOpener();

}  // namespace zorv::sys
