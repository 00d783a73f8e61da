/*
 * Finds items in a Qt Quick window by objectName and acts on them or reads their state. Each
 * lookup starts again from the window's content item, so no item pointer is kept between calls.
 * The waits are coroutines that repeat such checks between short sleeps, which leaves the event
 * loop free to run the app. Clicking, pressing and typing look once and return false on a miss, so
 * a caller waits for a control first.
 */
#include "host/ui_driver.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <qcoro/qcorotimer.h>

namespace zorv::host {
namespace {

// A hidden item ends the search of its whole subtree. An item is tested before its children, so
// among items sharing a name the outer or earlier one wins.
QQuickItem* findVisible(QQuickItem* item, const QString& objectName) {
    if (item == nullptr || !item->isVisible()) return nullptr;
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findVisible(child, objectName)) return found;
    }
    return nullptr;
}

// Qt Quick keeps an item's accessibility properties in an attached object parented to the item.
QObject* accessibleOf(const QQuickItem* item) {
    if (item == nullptr) return nullptr;
    for (QObject* child : item->children()) {
        // Compared by class name because the attached type is private to Qt Quick, with no public
        // header to cast to.
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    }
    return nullptr;
}

}  // namespace

QQuickItem* UiDriver::find(const QString& objectName) const {
    return window_ ? findVisible(window_->contentItem(), objectName) : nullptr;
}

QString UiDriver::route() const {
    return window_ ? window_->property("currentRoute").toString() : QString();
}

bool UiDriver::settled() const {
    QQuickItem* stack = find(QStringLiteral("app.stack"));
    return stack != nullptr && !stack->property("busy").toBool();
}

QString UiDriver::accessibleDescription(const QQuickItem* item) {
    const QObject* accessible = accessibleOf(item);
    return accessible ? accessible->property("description").toString() : QString();
}

QString UiDriver::accessibleName(const QQuickItem* item) {
    const QObject* accessible = accessibleOf(item);
    return accessible ? accessible->property("name").toString() : QString();
}

QCoro::Task<bool> UiDriver::waitUntil(std::function<bool()> condition,
                                      std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is tested before the clock, so a zero limit still gives it one try.
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(25));
    }
    co_return true;
}

QCoro::Task<QQuickItem*> UiDriver::waitFor(QString objectName, std::chrono::milliseconds limit) {
    QQuickItem* found = nullptr;
    // The lambda refers to locals in this coroutine's frame, which stays alive while the wait is
    // suspended. On a timeout the last check has left `found` null, so the wait's own result is
    // not needed.
    const auto condition = [&] { return (found = find(objectName)) != nullptr; };
    auto wait = waitUntil(condition, limit);
    co_await std::move(wait);
    co_return found;
}

QCoro::Task<bool> UiDriver::waitForRoute(QString wanted, std::chrono::milliseconds limit) {
    const auto condition = [&] { return route() == wanted && settled(); };
    auto wait = waitUntil(condition, limit);
    co_return co_await std::move(wait);
}

bool UiDriver::click(const QString& objectName) {
    QQuickItem* target = find(objectName);
    if (target == nullptr || !target->isEnabled()) return false;
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    // A press and a release at its centre, delivered to the window as the windowing system would.
    const QPointF global = window_->mapToGlobal(centre);
    // The last button argument is what is still held after the event: left for the press, none for
    // the release. sendEvent delivers before it returns, so both events can live on the stack.
    QMouseEvent pressed(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                        Qt::NoModifier);
    QGuiApplication::sendEvent(window_, &pressed);
    QMouseEvent released(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                         Qt::NoModifier);
    QGuiApplication::sendEvent(window_, &released);
    return true;
}

bool UiDriver::press(const QString& objectName) {
    QQuickItem* target = find(objectName);
    if (target == nullptr || !target->isEnabled()) return false;
    // Emits the signal by name; this is also false when the item has no `clicked` without
    // arguments.
    return QMetaObject::invokeMethod(target, "clicked");
}

bool UiDriver::type(const QString& objectName, const QString& text) {
    QQuickItem* field = find(objectName);
    if (field == nullptr) return false;
    return field->setProperty("text", text);
}

bool UiDriver::screenshot(const QString& path) const {
    if (window_ == nullptr) return false;
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QImage picture = window_->grabWindow();
    return !picture.isNull() && picture.save(path);
}

}  // namespace zorv::host
