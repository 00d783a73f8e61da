#pragma once

#include <QString>

class QObject;
class QQmlEngine;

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

    // The navigator registered on the engine that created `qmlObject`, or null.
    static AppNavigator* of(const QObject* qmlObject);
    // The object registered on `engine` (null engine: null).
    static QObject* registeredOn(const QQmlEngine* engine);
    // Makes `navigator`, a QObject that implements this interface and lives as long as `engine`,
    // the one that the objects of `engine` find.
    static void registerOn(QQmlEngine& engine, QObject* navigator);
};

}  // namespace zorv::core
