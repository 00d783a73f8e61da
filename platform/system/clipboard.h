#pragma once

#include <QString>
#include <memory>

namespace zorv::sys {

// The system clipboard, plain text only. Synchronous, main thread.
// - setText: puts `text` on the clipboard, replacing what was there.
// - text: the clipboard's plain text; empty when it holds none.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    virtual void setText(const QString& text) = 0;
    virtual QString text() const = 0;
};

// The platform's clipboard (QGuiApplication::clipboard(); needs a QGuiApplication).
std::unique_ptr<Clipboard> createClipboard();

}  // namespace zorv::sys
