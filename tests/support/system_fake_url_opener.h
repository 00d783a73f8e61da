#pragma once

#include <QList>
#include <optional>

#include "platform/system/url_opener.h"

namespace zorv::testing {

// UrlOpener that records what it was asked to open. canOpen follows the real rule unless
// overridden; open answers `openResult` for openable addresses and records every call.
class RecordingUrlOpener final : public sys::UrlOpener {
public:
    bool canOpen(const QUrl& url) const override {
        canOpenAsked.append(url);
        return canOpenOverride.value_or(isOpenable(url));
    }
    bool open(const QUrl& url) override {
        opened.append(url);
        return openResult && canOpen(url);
    }

    std::optional<bool> canOpenOverride;
    bool openResult = true;
    mutable QList<QUrl> canOpenAsked;
    QList<QUrl> opened;
};

}  // namespace zorv::testing
