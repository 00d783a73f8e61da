/*
 * Queues the callback on the application object, so it runs later in that object's thread, even
 * when posted from there.
 */
#include "platform/net/loop_post.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace zorv::net::detail {

void postToLoop(std::function<void()> callback) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [fn = std::move(callback)]() { fn(); }, Qt::QueuedConnection);
}

}  // namespace zorv::net::detail
