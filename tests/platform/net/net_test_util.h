#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/net/tcp_socket.h"
#include "tests/support/tls_test_server.h"

namespace zorv::net::test {

using namespace std::chrono_literals;

// Hard limit of every awaited step in these tests (a hung coroutine fails its test).
inline constexpr auto kTaskLimit = std::chrono::milliseconds(10s);

// The outcome of an awaited operation as a code: "ok", or the failure's fixed code.
struct Outcome {
    std::string code;
    std::optional<int> osError;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome> outcomeOf(QCoro::Task<T> task);

// Runs a task that yields an owned object (the async kit's completion copies values, so the
// object travels as a released pointer).
template <typename T>
QCoro::Task<T*> released(QCoro::Task<std::unique_ptr<T>> task) {
    std::unique_ptr<T> owned = co_await task;
    co_return owned.release();
}
template <typename T>
std::unique_ptr<T> runOwned(QCoro::Task<std::unique_ptr<T>> task) {
    return std::unique_ptr<T>(async::runTask(released(std::move(task)), kTaskLimit));
}

// Connects to a test server with the system clock.
std::unique_ptr<TcpSocket> connectTo(const testing::TlsTestServer& server);
SocketAddress addressOf(const testing::TlsTestServer& server);

// Fills a buffer with a pattern that shows shifted or repeated bytes.
QByteArray patternBytes(qsizetype size);

Outcome describe(std::exception_ptr error);

template <typename T>
QCoro::Task<Outcome> outcomeOf(QCoro::Task<T> task) {
    try {
        co_await task;
        co_return Outcome{"ok", std::nullopt, nullptr};
    } catch (...) {
        co_return describe(std::current_exception());
    }
}

}  // namespace zorv::net::test
