/*
 * Picks QtClipboard as the Clipboard implementation, owned by the caller.
 */
#include "platform/system/clipboard.h"

#include "platform/system/qt_clipboard.h"

namespace zorv::sys {

std::unique_ptr<Clipboard> createClipboard() {
    return std::make_unique<QtClipboard>();
}

}  // namespace zorv::sys
