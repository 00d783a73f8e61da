#pragma once

#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

class QObject;
class QQmlEngine;
class QQuickItem;

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::core {

// The app's one navigator as a screen sees it: the provider container of the app and the route
// changes the root view carries out ("/", "/disclosure", "/welcome", "/login", "/home"). The root
// view implements it and registers itself on its QML engine, so a screen's controller finds it
// from its own QML object without knowing the app.
class AppNavigator {
public:
    virtual ~AppNavigator() = default;

    virtual providers::ProviderContainer& container() const = 0;

    // Replace the current route, push on top of it, or clear the stack to it.
    virtual void replaceRoute(const QString& route) = 0;
    virtual void pushRoute(const QString& route) = 0;
    virtual void resetToRoute(const QString& route) = 0;

    // ---- snack bars -------------------------------------------------------------------------
    // Shows `text` in the app-wide snack bar at the foot of the window, replacing the one shown;
    // it outlives the page that asked. Nothing happens without a mounted navigator.
    virtual void showSnackBar(const QString& text) = 0;

    // ---- dialog routes ------------------------------------------------------------------------
    // A dialog route pushed on the root navigator, named by a number (0: none). A dialog route is
    // active from showDialog until it is gone (closed by its own buttons, dismissed, removed).

    using DialogRouteId = std::uint64_t;

    // Whether the root navigator is mounted (its stack is on screen).
    virtual bool navigatorMounted() const = 0;
    // Pushes the dialog `type`, a QML type of the Zorv module derived from Popup (for instance
    // "ConfirmationDialog"), made with `properties` and opened over the navigator. The dialog
    // answers by setting its `answerValue` property to true or false before it closes; a dialog that
    // closes without it gave no answer. Returns 0 (and shows nothing) without a mounted navigator
    // or when the type cannot be made.
    virtual DialogRouteId showDialog(const QString& type, const QVariantMap& properties = {}) = 0;
    // Completes once the route is gone: its answer, or none when it closed without one or was
    // removed. An unknown or finished route (0 included) answers none at once.
    virtual QCoro::Task<std::optional<bool>> dialogResult(DialogRouteId id) = 0;
    virtual bool isDialogActive(DialogRouteId id) const = 0;
    // Takes the route down when it is still active (its result is none); otherwise nothing.
    virtual void removeDialog(DialogRouteId id) = 0;
    // Whether any dialog route is active.
    virtual bool hasActiveDialog() const = 0;
    // The QML object of an active dialog route, or null (for tests and automation).
    virtual QObject* dialogObject(DialogRouteId id) const = 0;

    // ---- page routes --------------------------------------------------------------------------

    // The page route that shows `item`: the page of the root navigator's stack that holds it, or
    // null when the item is not on a page of the stack.
    virtual QQuickItem* pageRouteOf(const QQuickItem* item) const = 0;
    // Whether `pageRoute` is the topmost route: the stack's current page with no dialog route
    // over it.
    virtual bool isTopmostRoute(const QQuickItem* pageRoute) const = 0;

    // Runs `callback` after the next frame of the navigator's window (a frame is requested), or
    // on the next turn of the event loop when no window draws; never when `context` is gone.
    virtual void afterNextFrame(QObject* context, std::function<void()> callback) = 0;

    // The navigator registered on the engine that created `qmlObject`, or null.
    static AppNavigator* of(const QObject* qmlObject);
    // The page (or other QML-made item) that holds a screen's controller: the first item up
    // from the controller's parent that QML made, or null.
    static QQuickItem* pageItemOf(const QObject* controller);
    // The object registered on `engine` (null engine: null).
    static QObject* registeredOn(const QQmlEngine* engine);
    // Makes `navigator`, a QObject that implements this interface and lives as long as `engine`,
    // the one that the objects of `engine` find.
    static void registerOn(QQmlEngine& engine, QObject* navigator);
};

}  // namespace zorv::core
