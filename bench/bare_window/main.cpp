// The bare window the launch benchmark compares the app with: the same Qt, the same controls
// style ("Basic") and the same window size as the app's window, one label, nothing else.
// Started by bench_launch as a child process, the same way it starts the development host.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 420
    height: 760
    visible: true
    title: "Bare"
    Label { anchors.centerIn: parent; text: "Bare Qt Quick Controls window" }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}
