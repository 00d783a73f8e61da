#include "platform/system/qt_app_lifecycle.h"

#include <QGuiApplication>

namespace zorv::sys {

namespace {
// The GUI application, or null in a headless process (qGuiApp would cast a plain core
// application to the GUI type).
QGuiApplication* guiApplication() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}
}  // namespace

QtAppLifecycle::QtAppLifecycle(QObject* parent)
    : AppLifecycle(parent),
      // Without a GUI application (headless tools and tests) there is no state to ask for.
      state_(guiApplication() != nullptr ? fromQt(QGuiApplication::applicationState())
                                         : LifecycleState::Resumed) {
    QGuiApplication* app = guiApplication();
    if (app == nullptr) return;  // headless: stays as it started, nothing is reported
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { report(fromQt(state)); });
    connect(app, &QCoreApplication::aboutToQuit, this,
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
