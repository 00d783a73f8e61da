#pragma once

// Finding a window's items by objectName, as a person finds a control on screen: only visible
// items count.

#include <QQuickItem>
#include <QString>

namespace zorv::testing {

// The first visible item named `objectName` at or below `item` (depth first), or null.
inline QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == objectName && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

}  // namespace zorv::testing
