#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/clock.h"
#include "platform/async/sleep.h"
#include "platform/http/http_client.h"
#include "tests/support/test_ca.h"

namespace zorv::http::testutil {

using namespace std::chrono_literals;

// Limit of every coroutine test driven by runTask.
inline constexpr std::chrono::milliseconds kTestLimit{15000};

inline HttpClientOptions trustingTestCa(std::shared_ptr<async::Clock> clock = nullptr) {
    HttpClientOptions options;
    options.trustedCaFile = zorv::testing::testCertificates().caCertPath;
    options.clock = std::move(clock);
    return options;
}

// The HttpError a task fails with, or nothing when it succeeds.
template <typename T>
QCoro::Task<std::optional<HttpError>> failureOf(QCoro::Task<T> task) {
    try {
        co_await task;
    } catch (const HttpError& e) {
        co_return e;
    }
    co_return std::nullopt;
}

// Polls `condition` on the event loop (the server runs on its own threads).
inline QCoro::Task<void> waitUntil(std::function<bool()> condition) {
    while (!condition()) co_await async::sleep(*async::Clock::system(), 5ms);
}

}  // namespace zorv::http::testutil
