#include "spawn.h"

#include <QDebug>

namespace zorv::async {

namespace {
QCoro::Task<void> guard(std::string tag, QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
        // Only the tag: an error's own text may carry secrets or host names.
        qDebug("[%s] task_failed", tag.c_str());
    }
}
}  // namespace

void spawn(const char* tag, QCoro::Task<void> task) { guard(tag ? tag : "App", std::move(task)); }

}  // namespace zorv::async
