// The monitor with real health probes against loopback listeners that refuse every
// connection, its observations forwarded to the proxy health diagnostics as the session
// controller forwards them: three refused checks hand the session over, and the failure
// context carries the refused round with its OS error numbers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_diagnostics.h"
#include "client/features/vpn/probes/mac_proxy_health_monitor.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using diagnostics::DiagnosticContextCapture;
using diagnostics::DiagnosticEvent;
using Stage = MacProxyHealthObservationStage;

// Passed to each runTask call below, as the limit for one whole check.
constexpr std::chrono::milliseconds kTaskLimit{20'000};
constexpr char kGeneration[] = "00112233445566778899aabbccddeeff";

TEST(MacProxyHealthMonitorProbeTest, RefusedListenersHandTheSessionOverWithTheirContext) {
    MacProxyHealthSettings settings = MacProxyHealthSettings::builtIn();
    // Both port objects live until the test ends, past the last check that connects to their
    // ports.
    const testing::ClosedTcpPort closedHttp;
    const testing::ClosedTcpPort closedSocks;
    settings.httpListenerPort = closedHttp.port();
    settings.socksListenerPort = closedSocks.port();

    // Declared before the diagnostics object, so it is destroyed after it: the recorder below
    // holds a reference to it.
    std::vector<std::pair<DiagnosticEvent, json::Value>> records;
    MacProxyHealthDiagnosticsOptions diagOptions;
    diagOptions.connectionId = "core-instance-1";
    // Each capture is the same: a fixed generation, a currency check that answers true and a
    // recorder that appends to records in the order the events arrive.
    diagOptions.captureContext = [&records]() -> std::optional<DiagnosticContextCapture> {
        DiagnosticContextCapture capture;
        capture.generation = kGeneration;
        capture.currency = [] { return true; };
        capture.recorder = [&records](DiagnosticEvent event, const json::Value& data) {
            // The safety check runs on each record before it is stored; a failing one prints its
            // payload and the test goes on.
            EXPECT_TRUE(diagnostics::isSafeDiagnosticData(data)) << data.dump();
            records.emplace_back(event, data);
        };
        return capture;
    };
    MacProxyHealthDiagnostics diag(std::move(diagOptions));

    int handOvers = 0;
    std::vector<MacProxyHealthObservation> seen;
    MacProxyHealthMonitorOptions options;
    // The manual clock is never advanced, so no periodic tick fires and each check comes from a
    // checkNow() call below.
    options.clock = std::make_shared<async::ManualClock>();
    // The settings are captured by value, so both ports have to be set before this line. Each call
    // builds a new probe from them.
    options.probeFactory = macProxyMonitorProbeFactory([settings] {
        MacProxyHealthProbeOptions probeOptions;
        probeOptions.requireAllListeners = false;
        probeOptions.totalTimeout = kMacProxyConnectedProbeTimeout;
        probeOptions.settings = settings;
        return std::make_shared<MacProxyHealthProbe>(probeOptions);
    });
    // This is a plain function that returns a finished task, not a coroutine, so the counter rises
    // as soon as it is called.
    options.onFailure = [&handOvers]() -> QCoro::Task<void> {
        ++handOvers;
        async::Completer<void> done;
        done.complete();
        return async::toTask(done.future());
    };
    // Maps each stage to one diagnostics call. Started has to come before the attempt it belongs
    // to, because begin() opens the check that attempt() adds to. The fallbacks 1 and false apply
    // only if an observation lacks those optional fields.
    options.onObservation = [&](const MacProxyHealthObservation& o) {
        seen.push_back(o);
        const auto scope = wireName(o.trigger);
        switch (o.stage) {
            case Stage::started:
                diag.begin(scope);
                break;
            case Stage::attemptCompleted:
                diag.attempt(o.result, o.attempt.value_or(1), o.healthy.value_or(false));
                break;
            case Stage::skippedInFlight:
                diag.skipped(scope);
                break;
            case Stage::failed:
                // The hand-over is recorded under the automatic recovery scope, not under the
                // trigger of the last check.
                diag.failed(o.attempt.value_or(1), kMacProxyAutomaticRecoveryScope);
                break;
        }
    };
    MacProxyHealthMonitor monitor(std::move(options));
    monitor.start();

    // Three different triggers, so the test also shows that failures add up across triggers.
    const MacProxyHealthCheckTrigger triggers[] = {MacProxyHealthCheckTrigger::appResume,
                                                   MacProxyHealthCheckTrigger::nativeWake,
                                                   MacProxyHealthCheckTrigger::settingsChange};
    // Each check is run to its end before the next begins; an overlapping one would be reported as
    // skipped and would not count.
    for (auto trigger : triggers) async::runTask(monitor.checkNow(trigger), kTaskLimit);

    EXPECT_EQ(handOvers, 1);
    EXPECT_FALSE(monitor.isRunning());
    // Three checks give started and attempt each, and the third adds failed: 3 * 2 + 1 = 7. The
    // attempts therefore sit at the odd indexes 1, 3 and 5, which the loop computes as 2 * i + 1.
    ASSERT_EQ(seen.size(), 7u);
    for (int i = 0; i < 3; ++i) {
        const auto& completed = seen[2 * i + 1];
        ASSERT_EQ(completed.stage, Stage::attemptCompleted);
        EXPECT_EQ(completed.attempt, i + 1);
        // Comparing the optional with a value also fails when it is empty, so a missing verdict
        // does not pass as unhealthy.
        EXPECT_EQ(completed.healthy, false);
        ASSERT_TRUE(completed.result.has_value());
        ASSERT_EQ(completed.result->endpoints.size(), 4u);
        for (const auto& e : completed.result->endpoints) {
            EXPECT_EQ(e.outcome, MacProxyProbeOutcome::failed);
            EXPECT_EQ(e.cause, "connection_refused");
        }
    }

    // Each check begins a new diagnostic check, so the context holds the last refused round.
    const auto context = diag.failureContext();
    ASSERT_TRUE(context.has_value());
    const auto& rounds = (*context)["rounds"];
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0]["trigger"], "settings_change");
    for (const auto& endpoint : rounds[0]["endpoints"]) {
        EXPECT_EQ(endpoint["errorClass"], "socket");
        EXPECT_EQ(endpoint["cause"], "connection_refused");
        // ECONNREFUSED has the number 111 on Linux; other systems use other numbers, so this line
        // ties the test to Linux.
        EXPECT_EQ(endpoint["osError"], 111);
    }
    ASSERT_FALSE(records.empty());
    // The hand-over is the last thing recorded, after the third attempt, and it carries that
    // attempt's number.
    EXPECT_EQ(records.back().first, DiagnosticEvent::recoveryStage);
    EXPECT_EQ(records.back().second["scope"], "automatic_recovery");
    EXPECT_EQ(records.back().second["attempt"], 3);
}

}  // namespace
}  // namespace zorv::vpn
