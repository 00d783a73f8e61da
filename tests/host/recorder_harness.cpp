/*
 * Carries diagnostics calls end to end for the tests: a call goes from a MethodChannel through the
 * HostMessenger to the router, where the channel serves a recorder, and its result comes back as
 * an Outcome. call waits for the coroutine through runTask, and ok turns an error code into a test
 * failure. The directory, options and clock belong to the harness, so a restart replaces only the
 * router, recorder and messenger. configure has to run before records are accepted, and again
 * after a restart.
 */
#include "tests/host/recorder_harness.h"

#include <gtest/gtest.h>

#include <chrono>

#include "client/shared/config/diagnostics_report_key.h"
#include "host/diagnostics/diagnostic_recorder.h"
#include "host/diagnostics/diagnostics_channel.h"
#include "platform/async/run_task.h"
#include "platform/channels/method_channel.h"
#include "platform/channels/platform_exception.h"

namespace zorv::host::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kCallLimit = 10s;

QCoro::Task<Outcome> invoke(channels::MethodChannel channel, std::string method,
                            std::optional<Value> args) {
    try {
        // Two statements: GCC 12 miscompiles co_await inside a conditional expression.
        Value result;
        if (args) {
            result = co_await channel.invoke(method, *args);
        } else {
            result = co_await channel.invoke(method);
        }
        // A null reply still counts as success: value then holds a JSON null, while nullopt marks
        // a failure. Callers must test the optional, not its content.
        co_return Outcome{std::move(result), {}};
    } catch (const channels::MissingPluginException&) {
        co_return Outcome{std::nullopt, "not_implemented"};
    } catch (const channels::PlatformException& error) {
        co_return Outcome{std::nullopt, error.code()};
    }
}

}  // namespace

RecorderHarness::RecorderHarness(std::int64_t recordBudgetBytes)
    : clock_(std::make_shared<async::ManualClock>()) {
    options_.dataDir = dir_.filePath(QStringLiteral("data/diagnostics"));
    options_.downloadDir = dir_.filePath(QStringLiteral("Downloads"));
    options_.recordBudgetBytes = recordBudgetBytes;
    restart();
}

RecorderHarness::~RecorderHarness() = default;

void RecorderHarness::restart() {
    // The messenger was made from the old router, so it goes before that router is replaced.
    app_.reset();
    router_ = std::make_unique<NativeChannelRouter>();
    // The new recorder gets the same options and clock, so it finds the earlier files and the time
    // does not jump.
    DiagnosticsChannel::serve(*router_, std::make_shared<DiagnosticRecorder>(options_, clock_));
    app_ = std::make_unique<channels::HostMessenger>(router_->messenger());
}

Outcome RecorderHarness::call(const std::string& method, std::optional<Value> args) {
    return async::runTask(
        invoke(channels::MethodChannel(kDiagnosticsChannel, *app_), method, std::move(args)),
        kCallLimit);
}

Value RecorderHarness::ok(const std::string& method, std::optional<Value> args) {
    Outcome outcome = call(method, std::move(args));
    if (!outcome.value) {
        ADD_FAILURE() << method << " failed with " << outcome.code;
        return nullptr;
    }
    return *outcome.value;
}

Value RecorderHarness::configure() {
    return ok("configure", Value{{"keyId", std::string(config::kDiagnosticsReportKeyId)},
                                 {"publicKey", std::string(config::kDiagnosticsReportPublicKey)}});
}

Value RecorderHarness::enable(bool extend) {
    return ok("setRecording", Value{{"enabled", true}, {"extend", extend}});
}

Value RecorderHarness::stop() {
    return ok("setRecording", Value{{"enabled", false}, {"extend", false}});
}

// The event is pasted into the JSON text unescaped, so a quote or backslash in it would break the
// parse.
Value RecorderHarness::envelope(int number, const std::string& event) {
    // 443.0 and the non-ASCII text check that a record comes back exactly as it was sent.
    return Value::parse(R"({"event":")" + event +
                        R"(","data":{"stage":"native_status","source":"app_lifecycle",)"
                        R"("producer":"ui_layer","producerSequence":)" +
                        std::to_string(number) + R"(,"durationMs":443.0,"nodeName":"Tōkyō 1"}})");
}

Value RecorderHarness::batch(const std::string& generation, int count, int first) {
    Value events = Value::array();
    // batch(g, 2, 10) holds the producerSequence values 10 and 11.
    for (int i = 0; i < count; ++i) events.push_back(envelope(first + i));
    return Value{{"generation", generation}, {"events", events}};
}

}  // namespace zorv::host::testing
