#pragma once

#include <functional>

namespace zorv::net::detail {

// Runs `callback` on the application's event loop after the current call stack has returned.
// Callable from any thread. Used so that a call (close, cancel) never resumes a waiting
// coroutine before it returns to its caller. Dropped when the application is already gone.
void postToLoop(std::function<void()> callback);

}  // namespace zorv::net::detail
