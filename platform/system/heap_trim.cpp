/*
 * Delays and merges heap trims: accepted requests restart one single-shot timer, whose timeout
 * runs trimNow on the application's thread.
 */
#include "platform/system/heap_trim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace zorv::sys {

namespace {

std::function<void()> gTrimReplacement;
int gRequests = 0;

void trimNow() {
    if (gTrimReplacement) {
        gTrimReplacement();
        return;
    }
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

void scheduleHeapTrim() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() != app->thread()) return;
    // Counts accepted requests, not trims; calls from other threads have already returned.
    ++gRequests;
    // One timer for the process, owned by the application: it goes with it.
    static QPointer<QTimer> timer;
    // The QPointer turns null when the application deletes the timer, so a later application gets
    // a new one.
    if (timer.isNull()) {
        timer = new QTimer(app);
        timer->setSingleShot(true);
        timer->setInterval(kHeapTrimDelay);
        QObject::connect(timer, &QTimer::timeout, timer, [] { trimNow(); });
    }
    // Restarts a pending wait: requests at 0 and 600 ms trim once, at 1600 ms.
    timer->start();
}

void replaceHeapTrimForTesting(std::function<void()> trim) { gTrimReplacement = std::move(trim); }

int heapTrimRequestsForTesting() { return gRequests; }

}  // namespace zorv::sys
