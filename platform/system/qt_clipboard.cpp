/*
 * Moves plain text to and from the system clipboard, asking QGuiApplication for the clipboard
 * object on each call.
 */
#include "platform/system/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace zorv::sys {

void QtClipboard::setText(const QString& text) {
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
}

QString QtClipboard::text() const {
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

}  // namespace zorv::sys
