#pragma once

// Helpers shared by the channel tests: the three roads from the app's channels to the fake
// native host, and outcome texts that make tables of cases easy to read.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_write.h"
#include "tests/support/fake_native_host.h"

namespace zorv::channels::test {

using namespace std::chrono_literals;
using zorv::testing::FakeNativeHost;

inline constexpr auto kTaskLimit = std::chrono::seconds(10);

// The app reaches the host directly (the host is the messenger), through the C ABI with a
// HostMessenger of its own, or through the default messenger after installHostMessenger.
enum class Path { direct, hostAbi, defaultMessenger };

inline std::string pathName(const ::testing::TestParamInfo<Path>& info) {
    switch (info.param) {
        case Path::direct:
            return "direct";
        case Path::hostAbi:
            return "host_abi";
        case Path::defaultMessenger:
            return "default_messenger";
    }
    return "unknown";
}

class ChannelPathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam() == Path::hostAbi) app_.emplace(host.abi());
        if (GetParam() == Path::defaultMessenger) installHostMessenger(host.abi());
    }
    void TearDown() override {
        if (GetParam() == Path::defaultMessenger) installHostMessenger(nullptr);
        app_.reset();
    }
    BinaryMessenger& messenger() {
        switch (GetParam()) {
            case Path::direct:
                return host;
            case Path::hostAbi:
                return *app_;
            case Path::defaultMessenger:
                break;
        }
        return defaultMessenger();
    }

    async::ManualClock clock;
    FakeNativeHost host{clock};

private:
    std::optional<HostMessenger> app_;
};

inline std::string text(const Value& value) {
    return json::writeCompact(value);
}

// "ok:<compact result>", "error:<code>|<message or <none>>|<details>" or "not_implemented".
inline std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformException& e) {
        return "error:" + e.code() + "|" + e.message().value_or("<none>") + "|" + text(e.details());
    } catch (const MissingPluginException&) {
        return "not_implemented";
    } catch (const CodedError& e) {
        return "other:" + e.code();
    }
}

inline std::string outcomeOf(QCoro::Task<Value> task) {
    try {
        return "ok:" + text(async::runTask(std::move(task), kTaskLimit));
    } catch (const CodedError&) {
        return describe(std::current_exception());
    }
}

// Starts a task and gives a future that tells, without running the loop, whether it ended.
template <typename T>
async::Future<T> start(QCoro::Task<T> task) {
    async::Completer<T> done;
    async::forwardTo(std::move(task), done);
    return done.future();
}

}  // namespace zorv::channels::test
