#include "client/app/app_root.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>

namespace zorv::app {

namespace {
// Qt 6.4 has no loadFromModule: the module's files sit under its resource prefix.
const char* const kRootWindowUrl = "qrc:/qt/qml/Zorv/Main.qml";
// The one style that renders the same on screen and offscreen with the software renderer.
const char* const kControlsStyle = "Basic";

QPointer<AppRoot> gLoadedRoot;

// Post routines run last-registered first, so one added after the first window exists runs
// before the clean-up of the render loop that window registered.
void releaseLoadedRoot() {
    if (!gLoadedRoot.isNull()) gLoadedRoot->release();
}
}  // namespace

AppRoot::AppRoot(QObject* parent) : QObject(parent) {
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &AppRoot::release);
}

AppRoot::~AppRoot() = default;

bool AppRoot::load() {
    QQuickStyle::setStyle(QString::fromLatin1(kControlsStyle));
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->load(QUrl(QString::fromLatin1(kRootWindowUrl)));
    if (engine_->rootObjects().isEmpty()) {
        engine_.reset();
        return false;
    }
    gLoadedRoot = this;
    qAddPostRoutine(releaseLoadedRoot);
    return true;
}

void AppRoot::release() {
    engine_.reset();
}

}  // namespace zorv::app
