#pragma once

// Finding a window's items by objectName, as a person finds a control on screen: only visible
// items count.

#include <QQuickItem>
#include <QString>
#include <QVariant>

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

// A property ("name", "description", "role", …) of the accessibility node of `item`, as
// assistive technology reads it: Qt Quick keeps it in an attached object parented to the item.
// Invalid when the item sets no accessibility property.
inline QVariant accessibleProperty(const QQuickItem* item, const char* property) {
    if (item == nullptr) return {};
    for (QObject* child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child->property(property);
    }
    return {};
}

}  // namespace zorv::testing
