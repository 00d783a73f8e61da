#pragma once

#include <QStringList>

#include "platform/system/clipboard.h"

namespace zorv::testing {

// Clipboard in memory, with the history of everything put on it.
class FakeClipboard final : public sys::Clipboard {
public:
    void setText(const QString& text) override {
        content = text;
        history.append(text);
    }
    QString text() const override { return content; }

    QString content;
    QStringList history;
};

}  // namespace zorv::testing
