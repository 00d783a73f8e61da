#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"

namespace zorv::testing {

// The fixed code a call fails with: "no_error" when it returns, "other_exception" when it
// throws something that carries no code. Lets a table of cases compare outcomes as text.
template <typename F>
std::string codeOf(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const CodedError& e) {
        return e.code();
    } catch (...) {
        return "other_exception";
    }
    return "no_error";
}

// The fixed code a task fails with, driving it for at most `limit`; "ok" when it ends normally.
// Anything that is not a CodedError propagates and fails the test.
template <typename T>
std::string codeOfTask(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    try {
        async::runTask(std::move(task), limit);
    } catch (const CodedError& error) {
        return error.code();
    }
    return "ok";
}

}  // namespace zorv::testing
