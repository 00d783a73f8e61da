/*
 * Watches the window's route property and saves a picture once the route has held still. Each
 * change restarts the settle timer, whose timeout runs grab; a saved picture then starts the
 * optional idle timer. Nothing happens until start() has connected the property's change signal.
 */
#include "host/route_screenshotter.h"

#include <QDir>
#include <QImage>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQuickWindow>
#include <QRegularExpression>

namespace zorv::host {

namespace {
const char* const kRouteProperty = "currentRoute";
}  // namespace

RouteScreenshotter::RouteScreenshotter(QQuickWindow* window, QString directory, int settleMs,
                                       std::optional<int> idleMs, QObject* parent)
    : QObject(parent), window_(window), directory_(std::move(directory)), idleMs_(idleMs) {
    settleTimer_.setSingleShot(true);
    settleTimer_.setInterval(settleMs);
    connect(&settleTimer_, &QTimer::timeout, this, &RouteScreenshotter::grab);
    idleTimer_.setSingleShot(true);
    if (idleMs_) idleTimer_.setInterval(*idleMs_);
    connect(&idleTimer_, &QTimer::timeout, this, &RouteScreenshotter::idle);
}

std::optional<QString> RouteScreenshotter::start() {
    if (window_.isNull()) return QStringLiteral("the app shows no window");
    const QMetaObject* meta = window_->metaObject();
    const int index = meta->indexOfProperty(kRouteProperty);
    if (index < 0) return QStringLiteral("the app window has no route property");
    const QMetaProperty property = meta->property(index);
    if (!property.hasNotifySignal())
        return QStringLiteral("the app window's route property has no change signal");
    if (!QDir().mkpath(directory_)) return QStringLiteral("could not create %1").arg(directory_);

    // The property's change signal is known only at run time, so both ends are joined as
    // meta-methods. The slot is looked up by its text, so renaming it compiles but breaks this
    // lookup.
    const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("onRouteChanged()"));
    connect(window_, property.notifySignal(), this, slot);
    // The route the window starts with is treated like a change.
    onRouteChanged();
    return std::nullopt;
}

QString RouteScreenshotter::fileNameFor(int number, const QString& route) {
    // Nested routes keep their parts apart; nothing outside a plain file name survives.
    QString name = route;
    while (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
    while (name.endsWith(QLatin1Char('/'))) name.chop(1);
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_.-]"));
    name.replace(unsafe, QStringLiteral("_"));
    // A leading dot would make a hidden file: "/../x" becomes "..-x" above and "_.-x" here.
    if (name.startsWith(QLatin1Char('.'))) name[0] = QLatin1Char('_');
    // The root route is the splash screen the app starts on.
    if (name.isEmpty()) name = QStringLiteral("splash");
    // Picture 3 of "/settings/vpn" is "03-settings-vpn.png"; from 100 on the number simply grows
    // wider.
    return QStringLiteral("%1-%2.png").arg(number, 2, 10, QLatin1Char('0')).arg(name);
}

void RouteScreenshotter::onRouteChanged() {
    // Any change ends the idle wait, which starts afresh after the next picture or on an empty
    // route.
    idleTimer_.stop();
    if (currentRoute().isEmpty()) {
        settleTimer_.stop();
        if (idleMs_) idleTimer_.start();
        return;
    }
    // Starting a running timer restarts it: with 1200 ms, changes at 0 and 500 give one picture,
    // at about 1700.
    settleTimer_.start();
}

QString RouteScreenshotter::currentRoute() const {
    if (window_.isNull()) return {};
    return window_->property(kRouteProperty).toString();
}

void RouteScreenshotter::grab() {
    const QString route = currentRoute();
    // Built before the window is checked, so that a failure can name its file too.
    const QString path = QDir(directory_).filePath(fileNameFor(saves_ + 1, route));
    if (window_.isNull()) {
        emit saveFailed(path);
        return;
    }
    const QImage image = window_->grabWindow();
    if (image.isNull() || !image.save(path, "PNG")) {
        emit saveFailed(path);
        return;
    }
    // Counted only after a successful save, so the number of a failed picture goes to the next
    // one.
    ++saves_;
    emit saved(path);
    if (idleMs_) idleTimer_.start();
}

}  // namespace zorv::host
