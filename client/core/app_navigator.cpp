#include "client/core/app_navigator.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QVariant>

namespace zorv::core {

namespace {

// Where an engine keeps its navigator.
constexpr const char* kNavigatorProperty = "_zorvAppNavigator";

}  // namespace

AppNavigator* AppNavigator::of(const QObject* qmlObject) {
    QQmlEngine* engine = qmlObject == nullptr ? nullptr : qmlEngine(qmlObject);
    return dynamic_cast<AppNavigator*>(registeredOn(engine));
}

QQuickItem* AppNavigator::pageItemOf(const QObject* controller) {
    // A Page keeps what it declares in its content item, which Qt makes without a QML context;
    // the page itself is the first item up the chain that QML made.
    auto* item = controller == nullptr ? nullptr : qobject_cast<QQuickItem*>(controller->parent());
    while (item != nullptr && qmlEngine(item) == nullptr) item = item->parentItem();
    return item;
}

QObject* AppNavigator::registeredOn(const QQmlEngine* engine) {
    if (engine == nullptr) return nullptr;
    return engine->property(kNavigatorProperty).value<QObject*>();
}

void AppNavigator::registerOn(QQmlEngine& engine, QObject* navigator) {
    engine.setProperty(kNavigatorProperty, QVariant::fromValue(navigator));
}

}  // namespace zorv::core
