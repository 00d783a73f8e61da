#include "client/features/dashboard/pages/subtle_particles.h"

#include <QPainter>

#include "client/features/dashboard/pages/dashboard_view.h"

namespace zorv::dashboard {

SubtleParticles::SubtleParticles(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SubtleParticles::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
    update();
}

void SubtleParticles::paint(QPainter* painter) {
    static const std::vector<Particle> dots = subtleParticles();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    for (const Particle& dot : dots) {
        QColor fill = color_;
        fill.setAlphaF(static_cast<float>(dot.opacity));
        painter->setBrush(fill);
        painter->drawEllipse(QPointF(dot.x * width(), dot.y * height()), dot.radius, dot.radius);
    }
}

}  // namespace zorv::dashboard
