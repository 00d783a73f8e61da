#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace zorv::dashboard {

// The dashboard's faint teal dots (`SubtleParticles` in QML): the 18 dots of subtleParticles()
// spread over the full width and the upper three quarters of the item's height.
class SubtleParticles : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit SubtleParticles(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

signals:
    void colorChanged();

private:
    QColor color_{0xFF14B8A6u};
};

}  // namespace zorv::dashboard
