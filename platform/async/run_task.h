#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <chrono>
#include <optional>

#include "coded_error.h"
#include "completer.h"

namespace zorv::async {

// Drives the event loop until `task` ends and returns its value or rethrows its error. Throws
// CodedError("run_task_timeout") when the task is still running after `limit` of real time, so
// a hung coroutine fails its test instead of hanging the run. For tests, tools and benchmarks.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Completer<T> done;
    auto forwarding = forwardTo(std::move(task), done);
    auto future = done.future();
    QDeadlineTimer deadline(limit.count());
    while (!future.isCompleted()) {
        if (deadline.hasExpired()) throw CodedError("run_task_timeout");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                        static_cast<int>(std::min<qint64>(deadline.remainingTime(), 20)));
    }
    return future.get();
}

// Runs the event loop for `span` of real time (lets sockets and worker threads deliver).
inline void pumpEvents(std::chrono::milliseconds span) {
    QDeadlineTimer deadline(span.count());
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                        static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
    } while (!deadline.hasExpired());
}

}  // namespace zorv::async
