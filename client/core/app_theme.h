#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

namespace zorv::core {

// The app's one visual theme (the light theme given to the root view), as colours and metrics
// that screens bind to: `AppTheme.light.pageBackground` and so on. Sizes are in points.
class AppThemeData : public QObject {
    Q_OBJECT
    QML_ANONYMOUS

    // Colour scheme: generated from the accent seed with the page colour as surface.
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor pageBackground MEMBER pageBackground CONSTANT)
    // Title bar: flat (no elevation, no tint), title centred.
    Q_PROPERTY(QColor titleBarBackground MEMBER titleBarBackground CONSTANT)
    Q_PROPERTY(QColor titleBarForeground MEMBER titleBarForeground CONSTANT)
    Q_PROPERTY(qreal titleBarElevation MEMBER titleBarElevation CONSTANT)
    Q_PROPERTY(bool titleCentered MEMBER titleCentered CONSTANT)
    Q_PROPERTY(qreal titleFontSize MEMBER titleFontSize CONSTANT)
    Q_PROPERTY(int titleFontWeight MEMBER titleFontWeight CONSTANT)
    // Filled buttons: accent background, full width.
    Q_PROPERTY(QColor buttonBackground MEMBER buttonBackground CONSTANT)
    Q_PROPERTY(QColor buttonForeground MEMBER buttonForeground CONSTANT)
    Q_PROPERTY(qreal buttonFontSize MEMBER buttonFontSize CONSTANT)
    Q_PROPERTY(int buttonFontWeight MEMBER buttonFontWeight CONSTANT)
    Q_PROPERTY(qreal buttonMinHeight MEMBER buttonMinHeight CONSTANT)
    Q_PROPERTY(qreal buttonRadius MEMBER buttonRadius CONSTANT)
    // Text fields: filled, outlined; the label floats when the field has focus or text.
    Q_PROPERTY(QColor fieldFill MEMBER fieldFill CONSTANT)
    Q_PROPERTY(qreal fieldPaddingHorizontal MEMBER fieldPaddingHorizontal CONSTANT)
    Q_PROPERTY(qreal fieldPaddingVertical MEMBER fieldPaddingVertical CONSTANT)
    Q_PROPERTY(qreal fieldRadius MEMBER fieldRadius CONSTANT)
    Q_PROPERTY(QColor fieldBorder MEMBER fieldBorder CONSTANT)
    Q_PROPERTY(qreal fieldBorderWidth MEMBER fieldBorderWidth CONSTANT)
    Q_PROPERTY(QColor fieldFocusBorder MEMBER fieldFocusBorder CONSTANT)
    Q_PROPERTY(qreal fieldFocusBorderWidth MEMBER fieldFocusBorderWidth CONSTANT)
    // Cards: flat.
    Q_PROPERTY(QColor cardBackground MEMBER cardBackground CONSTANT)
    Q_PROPERTY(qreal cardElevation MEMBER cardElevation CONSTANT)
    Q_PROPERTY(qreal cardRadius MEMBER cardRadius CONSTANT)
    // Bottom navigation (the floating tab bar draws its own), fixed layout.
    Q_PROPERTY(QColor navigationBackground MEMBER navigationBackground CONSTANT)
    Q_PROPERTY(qreal navigationElevation MEMBER navigationElevation CONSTANT)
    Q_PROPERTY(QColor navigationSelected MEMBER navigationSelected CONSTANT)
    Q_PROPERTY(QColor navigationUnselected MEMBER navigationUnselected CONSTANT)

public:
    using QObject::QObject;

    QColor accent{0xFF14B8A6u};
    QColor surface{0xFFECF0F3u};
    QColor pageBackground{0xFFECF0F3u};
    QColor titleBarBackground{0xFFECF0F3u};
    QColor titleBarForeground{0xFF1A1A1Au};
    qreal titleBarElevation = 0;
    bool titleCentered = true;
    qreal titleFontSize = 17;
    int titleFontWeight = 600;  // QFont::DemiBold
    QColor buttonBackground{0xFF14B8A6u};
    QColor buttonForeground{0xFFFFFFFFu};
    qreal buttonFontSize = 16;
    int buttonFontWeight = 600;
    qreal buttonMinHeight = 52;
    qreal buttonRadius = 12;
    QColor fieldFill{0xFFFFFFFFu};
    qreal fieldPaddingHorizontal = 16;
    qreal fieldPaddingVertical = 14;
    qreal fieldRadius = 12;
    QColor fieldBorder{0xFFE0E0E0u};
    qreal fieldBorderWidth = 1;
    QColor fieldFocusBorder{0xFF14B8A6u};
    qreal fieldFocusBorderWidth = 2;
    QColor cardBackground{0xFFFFFFFFu};
    qreal cardElevation = 0;
    qreal cardRadius = 16;
    QColor navigationBackground{0xFFFFFFFFu};
    qreal navigationElevation = 8;
    QColor navigationSelected{0xFF14B8A6u};
    QColor navigationUnselected{0xFF9E9E9Eu};
};

// The QML singleton `AppTheme`; `AppTheme.light` is the theme of the root view.
class AppTheme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(zorv::core::AppThemeData* light READ light CONSTANT)

public:
    explicit AppTheme(QObject* parent = nullptr)
        : QObject(parent), light_(new AppThemeData(this)) {}

    AppThemeData* light() const { return light_; }

private:
    AppThemeData* light_;
};

}  // namespace zorv::core
