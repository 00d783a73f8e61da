#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickItem>
#include <QVariantList>

namespace zorv::dashboard {

// The dashboard's faint teal dots (`SubtleParticles` in QML): the 18 dots of subtleParticles()
// spread over the full width and the upper three quarters of the item's height. The page draws
// each dot as an item of its own from `dots`: a picture of the whole item would keep a
// window-sized image (two while it is repainted) alive for 18 dots of a few pixels.
class SubtleParticles : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // One map per dot: "x" and "y" (fractions of the width and height), "radius" (logical
    // pixels) and "opacity".
    Q_PROPERTY(QVariantList dots READ dots CONSTANT)

public:
    explicit SubtleParticles(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);

    QVariantList dots() const;

signals:
    void colorChanged();

private:
    QColor color_{0xFF14B8A6u};
};

}  // namespace zorv::dashboard
