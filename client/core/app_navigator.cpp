#include "client/core/app_navigator.h"

#include <QQmlEngine>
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

QObject* AppNavigator::registeredOn(const QQmlEngine* engine) {
    if (engine == nullptr) return nullptr;
    return engine->property(kNavigatorProperty).value<QObject*>();
}

void AppNavigator::registerOn(QQmlEngine& engine, QObject* navigator) {
    engine.setProperty(kNavigatorProperty, QVariant::fromValue(navigator));
}

}  // namespace zorv::core
