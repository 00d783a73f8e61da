#include "host/first_frame_grabber.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

namespace zorv::host {

FirstFrameGrabber::FirstFrameGrabber(QQuickWindow* window, QString path, QObject* parent)
    : QObject(parent), window_(window), path_(std::move(path)) {
    // Grabbing renders the scene again, which must not happen inside the render pass that
    // swapped the frame: the grab waits for the next turn of the event loop.
    connect(window, &QQuickWindow::frameSwapped, this, [this] {
        if (grabbing_) return;
        grabbing_ = true;
        QTimer::singleShot(0, this, &FirstFrameGrabber::grab);
    });
    // A window shown before we listened may already have rendered: ask for one more frame.
    window->update();
}

void FirstFrameGrabber::grab() {
    if (window_.isNull()) {
        emit finished(false);
        return;
    }
    const QImage image = window_->grabWindow();
    const QFileInfo target(path_);
    const bool saved =
        !image.isNull() && QDir().mkpath(target.absolutePath()) && image.save(path_, "PNG");
    emit finished(saved);
}

}  // namespace zorv::host
