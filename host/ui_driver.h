#pragma once

#include <QString>
#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

class QObject;
class QQuickItem;
class QQuickWindow;

namespace zorv::host {

// Drives the app's window as a person would, by the objectName of its controls: finds them,
// clicks them with the mouse or through their button signal, types into fields, waits for a
// route or a state, and saves pictures. Used by the host's scripted walk and by the end-to-end
// tests of the screens; it knows nothing about the app beyond the window's `currentRoute`
// property and the objectNames it is given.
class UiDriver {
public:
    explicit UiDriver(QQuickWindow* window) : window_(window) {}

    QQuickWindow* window() const { return window_; }

    // The first visible item with this objectName, depth first from the window's content (open
    // dialogs included), or null.
    QQuickItem* find(const QString& objectName) const;
    // The route on top of the navigator ("" before the first one).
    QString route() const;
    // Whether the navigator's stack has finished its transition.
    bool settled() const;
    // The text of an item's accessibility description or name ("" when it has none).
    static QString accessibleDescription(const QQuickItem* item);
    static QString accessibleName(const QQuickItem* item);

    // Waits until `condition` holds, checking every 25 ms; false when `limit` passed first.
    static QCoro::Task<bool> waitUntil(std::function<bool()> condition,
                                       std::chrono::milliseconds limit);
    // Waits for the visible item; null when it did not come within `limit`.
    QCoro::Task<QQuickItem*> waitFor(QString objectName, std::chrono::milliseconds limit);
    // Waits until `route` is on top and its transition has ended.
    QCoro::Task<bool> waitForRoute(QString route, std::chrono::milliseconds limit);

    // A mouse click in the middle of the item. False when it is missing, hidden or disabled.
    bool click(const QString& objectName);
    // The button's own click (its `clicked` signal), for controls a click cannot reach in
    // an offscreen window of any size. False when it is missing or disabled.
    bool press(const QString& objectName);
    // Sets the field's text. False when the field is missing.
    bool type(const QString& objectName, const QString& text);
    // Saves a picture of the window as it is now. False when it could not be written.
    bool screenshot(const QString& path) const;

private:
    QQuickWindow* window_;
};

}  // namespace zorv::host
