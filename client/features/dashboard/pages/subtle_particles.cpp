/*
 * Gives QML the background dots as a list of maps, along with a colour that signals only real
 * changes.
 */
#include "client/features/dashboard/pages/subtle_particles.h"

#include <QVariantMap>

#include "client/features/dashboard/pages/dashboard_view.h"

namespace zorv::dashboard {

SubtleParticles::SubtleParticles(QQuickItem* parent) : QQuickItem(parent) {}

void SubtleParticles::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    emit colorChanged();
}

QVariantList SubtleParticles::dots() const {
    // Built on the first call and shared by every item afterwards, which suits a CONSTANT
    // property: the dots depend on nothing an item can change.
    static const QVariantList dots = [] {
        QVariantList list;
        for (const Particle& dot : subtleParticles()) {
            list.append(QVariantMap{{QStringLiteral("x"), dot.x},
                                    {QStringLiteral("y"), dot.y},
                                    {QStringLiteral("radius"), dot.radius},
                                    {QStringLiteral("opacity"), dot.opacity}});
        }
        return list;
    }();
    return dots;
}

}  // namespace zorv::dashboard
