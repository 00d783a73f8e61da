#include "platform/system/qt_app_lifecycle.h"

#include <QGuiApplication>

namespace zorv::sys {

QtAppLifecycle::QtAppLifecycle(QObject* parent)
    : AppLifecycle(parent), state_(fromQt(QGuiApplication::applicationState())) {
    if (qGuiApp == nullptr) return;  // headless: stays as it started, nothing is reported
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { report(fromQt(state)); });
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this,
            [this]() { report(LifecycleState::Detached); });
}

LifecycleState QtAppLifecycle::fromQt(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            return LifecycleState::Resumed;
        case Qt::ApplicationInactive:
            return LifecycleState::Inactive;
        case Qt::ApplicationHidden:
            return LifecycleState::Hidden;
        case Qt::ApplicationSuspended:
            return LifecycleState::Paused;
    }
    return LifecycleState::Inactive;
}

void QtAppLifecycle::report(LifecycleState state) {
    state_ = state;
    emit stateChanged(state);
}

}  // namespace zorv::sys
