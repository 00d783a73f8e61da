#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "tests/support/diag_native_recorder.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::testing {

using namespace std::chrono_literals;
using diagnostics::DiagnosticEvent;
using diagnostics::DiagnosticService;
using diagnostics::DiagnosticState;
using Json = channels::Value;

// Hard limit of every coroutine wait in these tests (real time; the service's own limits run
// on the manual clock).
inline constexpr auto kTaskLimit = std::chrono::milliseconds(5000);

// Starts a task and hands back its outcome, so a test can move the manual clock while the
// task waits on it.
template <typename T>
async::Future<T> start(QCoro::Task<T> task) {
    async::Completer<T> done;
    async::forwardTo(std::move(task), done);
    return done.future();
}

template <typename T>
T finish(const async::Future<T>& future) {
    return async::runTask(async::toTask(future), kTaskLimit);
}

// The code of the failure of a finished future ("" when it succeeded).
template <typename T>
std::string failureCode(const async::Future<T>& future) {
    try {
        finish(future);
        return "";
    } catch (const CodedError& e) {
        return e.code();
    } catch (...) {
        return "unknown_error";
    }
}

// The service over a native recorder fake, a memory preferences store and a manual clock.
class DiagServiceFixture : public ::testing::Test {
public:
    DiagServiceFixture() { makeService(); }

    void makeService() {
        diagnostics::DiagnosticServiceDeps deps;
        deps.messenger = &host;
        deps.preferences = [this]() -> std::shared_ptr<storage::Preferences> {
            if (storeUnavailable) throw CodedError("store_unavailable");
            return prefs;
        };
        deps.clock = clock;
        deps.random = [this](std::uint8_t* bytes, std::size_t n) {
            if (randomFails) throw CodedError("random_unavailable");
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(++randomSeed);
        };
        deps.deviceInfo = [] {
            return Json{{"os", "macos"},  {"osVersion", "14.5"},      {"appVersion", "2.1.0"},
                        {"build", "210"}, {"deviceModel", "Mac14,2"}, {"network", "wifi"}};
        };
        deps.keyId = "test-key-id";
        deps.publicKey = "TESTPUBLICKEY";
        service = DiagnosticService::create(std::move(deps));
    }

    // Configured and recording, with the summary records of the switch-on delivered.
    void startRecording() {
        auto state = async::runTask(service->setRecording(true), kTaskLimit);
        ASSERT_TRUE(state.enabled);
        clock->advance(DiagnosticService::kFlushDelay);
    }

    // Records sent through recordEvents so far, flattened, as their data maps.
    std::vector<Json> sentData(const std::string& method = "recordEvents") const {
        std::vector<Json> out;
        for (const auto& batch : native.batches(method)) {
            for (const auto& envelope : batch) out.push_back(envelope.at("data"));
        }
        return out;
    }
    std::vector<std::size_t> batchSizes(const std::string& method = "recordEvents") const {
        std::vector<std::size_t> out;
        for (const auto& batch : native.batches(method)) out.push_back(batch.size());
        return out;
    }

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    DiagNativeRecorder native{host, *clock};
    std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
    bool storeUnavailable = false;
    bool randomFails = false;
    std::uint8_t randomSeed = 0;
    std::shared_ptr<DiagnosticService> service;
};

}  // namespace zorv::testing
