#pragma once

#include <string>

#include <qcoro/qcorotask.h>

namespace zorv::async {

// Starts `task` without waiting for it. A failure is swallowed and logged as "[tag] event"
// (the tag only; the error's text never reaches the log).
void spawn(const char* tag, QCoro::Task<void> task);

template <typename T>
    requires(!std::is_void_v<T>)
void spawn(const char* tag, QCoro::Task<T> task) {
    spawn(tag, [](QCoro::Task<T> t) -> QCoro::Task<void> { co_await t; }(std::move(task)));
}

}  // namespace zorv::async
