#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <optional>

class QQuickWindow;

namespace zorv::host {

// Saves a picture of the app's window each time its route settles, for reviewing the screens
// without a display. The window tells its route through a `currentRoute` string property with
// a change signal ("/", "/welcome", "/home", ...). After a change (and for the route the window
// starts with) the screenshotter waits `settleMs` for transitions and loading to finish; a
// further change restarts the wait, so only the route the user would have stayed on is saved.
// Pictures go to <directory>/NN-<name>.png: NN counts from 01, <name> is the route without its
// slashes ("/" is "splash"). An empty route means the window has not navigated yet: it is not
// saved.
class RouteScreenshotter : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultSettleMs = 1200;

    // `idleMs`: when set, idle() is emitted once the route has not changed for that long after
    // the last picture was saved (or since the start, while the route is empty).
    RouteScreenshotter(QQuickWindow* window, QString directory, int settleMs = kDefaultSettleMs,
                       std::optional<int> idleMs = std::nullopt, QObject* parent = nullptr);

    // Starts watching. Returns a one-line reason, and watches nothing, when the window has no
    // route property or the directory cannot be created.
    std::optional<QString> start();

    // The file name a route is saved under, as the `number`th picture.
    static QString fileNameFor(int number, const QString& route);

signals:
    void saved(const QString& path);
    // The window went away or the picture could not be written.
    void saveFailed(const QString& path);
    void idle();

private slots:
    void onRouteChanged();

private:
    QString currentRoute() const;
    void grab();

    QPointer<QQuickWindow> window_;
    QString directory_;
    std::optional<int> idleMs_;
    QTimer settleTimer_;
    QTimer idleTimer_;
    int saves_ = 0;
};

}  // namespace zorv::host
