#pragma once

#include "platform/system/clipboard.h"

namespace zorv::sys {

// Clipboard over QGuiApplication::clipboard() (the clipboard, not the X11 selection).
class QtClipboard final : public Clipboard {
public:
    void setText(const QString& text) override;
    QString text() const override;
};

}  // namespace zorv::sys
