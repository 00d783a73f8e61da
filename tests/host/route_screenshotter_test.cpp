// The host's route screenshotter against small QML windows that navigate on a timer, drawn
// offscreen by the software renderer.

#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "host/route_screenshotter.h"

namespace zorv::host {
namespace {

// Short waits keep the test quick; what matters is their order, not their length.
constexpr int kSettleMs = 300;
// Must stay longer than kSettleMs, and long enough that a change at kSettleMs + kIdleMs / 2 still
// comes before the screenshotter goes idle.
constexpr int kIdleMs = 800;
// Far beyond any run of a case; reaching it means the screenshotter never went idle.
constexpr int kRunLimitMs = 30000;

// A window that starts on `currentRoute` and then moves through `nextRoutes`, one every
// `changeEvery` ms; the route is written on the window so that every screen looks different.
const QByteArray kNavigatingWindow = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    id: window
    property string currentRoute
    property var nextRoutes: []
    property int changeEvery: 100
    property int step: 0
    width: 240
    height: 160
    visible: true
    Timer {
        interval: window.changeEvery
        repeat: true
        running: window.nextRoutes.length > 0
        onTriggered: {
            window.currentRoute = window.nextRoutes[window.step]
            window.step += 1
            if (window.step >= window.nextRoutes.length) stop()
        }
    }
    Label { anchors.centerIn: parent; text: window.currentRoute }
}
)";

// Loads as a proper window but lacks the currentRoute property, so start has something to refuse.
const QByteArray kWindowWithoutRoute = R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow { width: 240; height: 160; visible: true }
)";

struct NavigationCase {
    const char* name;
    QString startRoute;
    QStringList nextRoutes;
    // In milliseconds; it has no effect when nextRoutes is empty, because the window's timer then
    // never runs.
    int changeEvery;
    // Listed in name order, which the number prefix makes the order of saving too; the test relies
    // on both.
    QStringList files;  // what the directory holds once the screenshotter is idle
};

// False for a blank picture: the route's label must have been drawn.
bool showsSomething(const QImage& image) {
    // Compares every pixel with the top left one and stops at the first that differs. The image
    // must not be null, which the caller checks beforehand.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first) return true;
        }
    }
    return false;
}

void PrintTo(const NavigationCase& c, std::ostream* os) {
    *os << c.name;
}

class QmlWindowTest : public ::testing::Test {
protected:
    // Creates the window from QML text and hands it to the caller. If the text does not load, the
    // test is marked as failed and null is returned, so callers must check the result.
    std::unique_ptr<QQuickWindow> createWindow(const QByteArray& qml,
                                               const QVariantMap& properties = {}) {
        QQmlComponent component(&engine_);
        component.setData(qml, QUrl());
        // The properties are set before creation completes, so the window's timer sees the given
        // routes and interval from the start.
        std::unique_ptr<QObject> made(component.createWithInitialProperties(properties));
        EXPECT_TRUE(made) << component.errorString().toStdString();
        auto* window = qobject_cast<QQuickWindow*>(made.get());
        // Ownership moves only if the object really is a window; otherwise made keeps it and
        // deletes it on return, so it neither leaks nor is deleted twice.
        if (window != nullptr) made.release();
        return std::unique_ptr<QQuickWindow>(window);
    }

    // A member of the fixture, so that it outlives the windows, which are locals of the test
    // bodies.
    QQmlEngine engine_;
};

class RouteScreenshots : public QmlWindowTest,
                         public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(RouteScreenshots, SavesTheRoutesTheWindowSettlesOn) {
    const NavigationCase& c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Neither "shots" nor "run" exists yet, so the screenshotter has to create the whole path.
    const QString dir = root.filePath(QStringLiteral("shots/run"));

    auto window = createWindow(kNavigatingWindow, {{"currentRoute", c.startRoute},
                                                   {"nextRoutes", c.nextRoutes},
                                                   {"changeEvery", c.changeEvery}});
    ASSERT_TRUE(window);
    // Declared after the window, so it is destroyed first and its raw pointer stays valid for as
    // long as it lives.
    RouteScreenshotter screenshotter(window.get(), dir, kSettleMs, kIdleMs);

    QStringList announced;
    QStringList failed;
    QEventLoop loop;
    // Connected before start so that no signal is missed. The loop is the context object and is
    // destroyed before the lists captured by reference, which ends these connections in time.
    QObject::connect(&screenshotter, &RouteScreenshotter::saved, &loop,
                     [&announced](const QString& path) { announced << path; });
    QObject::connect(&screenshotter, &RouteScreenshotter::saveFailed, &loop,
                     [&failed](const QString& path) { failed << path; });
    QObject::connect(&screenshotter, &RouteScreenshotter::idle, &loop, &QEventLoop::quit);
    // Both idle and the time limit quit the loop; this flag tells the two apart afterwards.
    bool limitReached = false;
    QTimer::singleShot(kRunLimitMs, &loop, [&] {
        limitReached = true;
        loop.quit();
    });

    ASSERT_EQ(screenshotter.start(), std::nullopt);
    loop.exec();
    ASSERT_FALSE(limitReached) << "the screenshotter never went idle";

    EXPECT_TRUE(failed.isEmpty()) << failed.join(' ').toStdString();
    const QStringList files = QDir(dir).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files.join(' ').toStdString(), c.files.join(' ').toStdString());
    QStringList expectedPaths;
    for (const QString& file : c.files) expectedPaths << QDir(dir).filePath(file);
    // Besides the files on disk, the saved signals must name the same full paths, once each and in
    // order.
    EXPECT_EQ(announced.join(' ').toStdString(), expectedPaths.join(' ').toStdString());

    for (const QString& file : files) {
        const QImage image(QDir(dir).filePath(file));
        ASSERT_FALSE(image.isNull()) << file.toStdString();
        // The window's size is in device-independent pixels and the picture's in real ones: at a
        // ratio of 2, 240 x 160 becomes 480 x 320.
        EXPECT_EQ(image.size(), window->size() * window->devicePixelRatio()) << file.toStdString();
        EXPECT_TRUE(showsSomething(image)) << file.toStdString() << " is one flat colour";
    }
}

// The change interval decides each case. At 300 + 400 = 700 ms every route outlasts the 300 ms
// settle time, yet the next comes before the 800 ms idle time. At 60 ms "/" and "/login" are gone
// before they settle, so only "/home", reached after 120 ms, is saved, and it gets number 01. An
// empty route takes no number either. In the nested case the inner slashes become dashes, so ".."
// is only part of a file name.
INSTANTIATE_TEST_SUITE_P(
    Host, RouteScreenshots,
    ::testing::Values(
        NavigationCase{"each_settled_route_in_order",
                       "/",
                       {"/disclosure", "/welcome"},
                       // each change comes before the screenshotter goes idle
                       kSettleMs + kIdleMs / 2,
                       {"01-splash.png", "02-disclosure.png", "03-welcome.png"}},
        NavigationCase{"a_change_during_the_wait_restarts_it",
                       "/",
                       {"/login", "/home"},
                       kSettleMs / 5,
                       {"01-home.png"}},
        NavigationCase{
            "no_route_yet_is_not_saved", "", {"/welcome"}, kSettleMs, {"01-welcome.png"}},
        NavigationCase{"nested_route_stays_inside_the_directory",
                       "/settings/../about",
                       {},
                       kSettleMs,
                       {"01-settings-..-about.png"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QmlWindowTest, WindowWithoutRouteIsRefused) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString dir = root.filePath(QStringLiteral("shots"));
    auto window = createWindow(kWindowWithoutRoute);
    ASSERT_TRUE(window);

    RouteScreenshotter screenshotter(window.get(), dir, kSettleMs, kIdleMs);
    EXPECT_EQ(screenshotter.start(), QStringLiteral("the app window has no route property"));
    // A refused start must leave nothing behind, so the directory may not be created before the
    // window has been checked.
    EXPECT_FALSE(QDir(dir).exists());
}

}  // namespace
}  // namespace zorv::host
