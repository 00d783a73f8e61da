#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QQuickWindow;

namespace zorv::host {

// Saves an image of a window once it has shown its first frame.
class FirstFrameGrabber : public QObject {
    Q_OBJECT
public:
    FirstFrameGrabber(QQuickWindow* window, QString path, QObject* parent = nullptr);

signals:
    // Emitted once: saved is false when the window went away or the file could not be written.
    void finished(bool saved);

private:
    void grab();

    QPointer<QQuickWindow> window_;
    QString path_;
    bool grabbing_ = false;
};

}  // namespace zorv::host
