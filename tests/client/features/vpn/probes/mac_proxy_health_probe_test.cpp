/*
 * Checks the proxy health probe end to end: a run sends each of two HTTPS targets through an HTTP
 * and a SOCKS listener, giving four endpoint results and one overall verdict. The tests build
 * settings from Targets or by hand, run the probe, then read lastResult() for phase, outcome and
 * cause. Real proxies cover working and failing chains, while scripted listeners cover rejection,
 * silence, shared runs and cancellation. The last tests check limits, factories and built-in
 * settings without running a round.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_probe_exchange.h"
#include "client/shared/network/check_endpoint_override.h"
#include "platform/async/run_task.h"
#include "platform/providers/provider_container.h"
#include "tests/client/features/vpn/probes/mac_proxy_health_probe_peers.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::HttpTestRoute;
using testing::PeerStep;
using testing::ScriptedListener;
using Outcome = MacProxyProbeOutcome;
using Phase = MacProxyProbePhase;

// Guards against a hang. It exceeds the 8 seconds that the probe accepts as its longest round, so
// the probe's own deadline comes first.
constexpr std::chrono::milliseconds kRunLimit{20000};

// The two HTTPS targets on one loopback server, trusted through the test CA. The primary is
// named "localhost": the probe never resolves it, the proxy does.
struct Targets {
    HttpsTestServer server;

    // By default both targets answer as the probe expects: 204 for the primary, 200 with a trace
    // body for the fallback. A test makes a target fail by passing another route.
    explicit Targets(HttpTestRoute primary = HttpTestRoute::respond(204, ""),
                     HttpTestRoute fallback = HttpTestRoute::respond(200, "fl=1\nh=x\n")) {
        server.setRoute("/generate_204", std::move(primary));
        server.setRoute("/cdn-cgi/trace", std::move(fallback));
    }

    // Both ports have the same type, so swapped arguments still compile; HTTP comes first. Both
    // URLs lead to the same server and differ in host and path, which lets a test tell them apart
    // by name.
    MacProxyHealthSettings settings(std::uint16_t httpPort, std::uint16_t socksPort) const {
        MacProxyHealthSettings s;
        s.httpListenerPort = httpPort;
        s.socksListenerPort = socksPort;
        s.primaryUrl = server.url("/generate_204", "localhost");
        s.fallbackUrl = server.url("/cdn-cgi/trace", "127.0.0.1");
        s.extraCaPath = testing::testCertificates().caCertPath;
        return s;
    }
};

// Keeps the default listener rule and time limit, under which one dead listener fails the whole
// run.
MacProxyHealthProbeOptions startupOptions(MacProxyHealthSettings settings) {
    MacProxyHealthProbeOptions options;
    options.settings = std::move(settings);
    return options;
}

// One working listener is enough here, so a run can pass while the other listener is refused.
MacProxyHealthProbeOptions connectedOptions(MacProxyHealthSettings settings) {
    MacProxyHealthProbeOptions options;
    options.requireAllListeners = false;
    options.totalTimeout = kMacProxyConnectedProbeTimeout;
    options.settings = std::move(settings);
    return options;
}

bool runProbe(MacProxyHealthProbe& probe) { return async::runTask(probe.run(), kRunLimit); }

// Needs a finished round: value() throws when there is no result, as after dispose().
std::vector<MacProxyEndpointResult> allEndpoints(const MacProxyHealthProbe& probe) {
    return probe.lastResult().value().endpoints;
}

std::vector<MacProxyEndpointResult> endpointsOf(const MacProxyHealthProbe& probe,
                                                MacProxyListener listener) {
    std::vector<MacProxyEndpointResult> out;
    // The local copy keeps the endpoints alive for the loop, whatever lastResult() returns.
    const auto result = probe.lastResult().value();
    for (const auto& e : result.endpoints) {
        if (e.listener == listener) out.push_back(e);
    }
    return out;
}

std::string describe(const MacProxyEndpointResult& e) {
    return std::string(wireName(e.listener)) + "/" + e.target + " " +
           std::string(wireName(e.phase)) + " " + std::string(wireName(e.outcome)) + " " +
           e.errorClass.value_or("-") + " " + e.cause.value_or("-");
}

// Every text of a result comes from a closed vocabulary: no host name, address or free text.
void expectClosedVocabulary(const MacProxyHealthResult& result) {
    const std::set<std::string> classes{"socket",       "tls",     "proxy_handshake",
                                        "http_response", "timeout", "response_validation",
                                        "unexpected"};
    const std::set<std::string> causes{
        "network_unreachable", "connection_reset", "connection_refused", "host_unreachable",
        "socket_error", "tls_handshake_failed", "proxy_handshake_eof", "connect_rejected",
        "socks_auth_rejected", "socks_connect_rejected", "socks_host_too_long",
        "malformed_proxy_response", "invalid_http_headers", "invalid_http_framing",
        "response_limit", "incomplete_response", "unexpected_body", "invalid_http_response",
        "probe_error", "unexpected_http_status", "round_finished", "sibling_succeeded",
        "session_cancelled", "round_deadline"};
    // Two listeners times two targets, reported in a fixed order even when a request was
    // cancelled. The fatal check keeps the indexing below in range, though it leaves only this
    // helper and the calling test goes on.
    ASSERT_EQ(result.endpoints.size(), 4u);
    const std::vector<std::pair<MacProxyListener, std::string_view>> order{
        {MacProxyListener::http, kMacProxyPrimaryTargetId},
        {MacProxyListener::http, kMacProxyFallbackTargetId},
        {MacProxyListener::socks, kMacProxyPrimaryTargetId},
        {MacProxyListener::socks, kMacProxyFallbackTargetId}};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& e = result.endpoints[i];
        EXPECT_EQ(e.listener, order[i].first);
        EXPECT_EQ(e.target, order[i].second);
        if (e.errorClass) {
            EXPECT_TRUE(classes.count(*e.errorClass)) << *e.errorClass;
        }
        if (e.cause) {
            EXPECT_TRUE(causes.count(*e.cause)) << *e.cause;
        }
        // Only the prefix is checked, so a new TLS reason passes without a change here, unlike a
        // new class or cause.
        if (e.tlsReason) {
            EXPECT_TRUE(e.tlsReason->starts_with("reported_tls_") || *e.tlsReason == "unavailable")
                << *e.tlsReason;
        }
        EXPECT_GE(e.durationMs, 0);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(MacProxyHealthProbe, WorkingChainThroughV2rayPassesBothListeners) {
    testing::V2rayProxies proxies;
    ASSERT_TRUE(proxies.ready());
    Targets targets;
    MacProxyHealthProbe probe(
        startupOptions(targets.settings(proxies.httpPort(), proxies.socksPort())));

    EXPECT_TRUE(runProbe(probe));
    const auto result = probe.lastResult();
    ASSERT_TRUE(result);
    expectClosedVocabulary(*result);
    // Each listener must have exactly one success, because the first target to succeed cancels the
    // other. Which one wins depends on timing, so the expected status follows the target.
    for (const auto listener : {MacProxyListener::http, MacProxyListener::socks}) {
        const auto entries = endpointsOf(probe, listener);
        int successes = 0;
        for (const auto& e : entries) {
            if (e.outcome == Outcome::success) {
                ++successes;
                EXPECT_EQ(e.phase, Phase::responseValidation);
                EXPECT_FALSE(e.errorClass);
                EXPECT_EQ(e.httpStatus, e.target == kMacProxyPrimaryTargetId ? 204 : 200);
            } else {
                // The sibling is stopped by the success, unless it had failed already.
                EXPECT_TRUE((e.outcome == Outcome::cancelled && e.cause == "sibling_succeeded") ||
                            e.outcome == Outcome::failed)
                    << describe(e);
            }
        }
        EXPECT_EQ(successes, 1) << wireName(listener);
    }
    // TLS ran end to end through the proxies: the server saw the target's name, and the
    // one fixed request.
    const auto names = targets.server.serverNames();
    // Only the primary URL carries this name, so finding it shows that the primary's TLS handshake
    // reached the server.
    EXPECT_NE(std::find(names.begin(), names.end(), "localhost"), names.end());
    for (const auto& request : targets.server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("connection"), "close");
        EXPECT_EQ(request.header("cache-control"), "no-store");
    }
}

// Startup options need both listeners to pass, so a true result shows that the SOCKS exchange also
// works with a second server implementation. Four entries are present although a success stops its
// sibling.
TEST(MacProxyHealthProbe, MicrosocksAndV2rayHttpPassTogether) {
    testing::V2rayProxies proxies;
    testing::Microsocks socks;
    ASSERT_TRUE(proxies.ready() && socks.ready());
    Targets targets;
    MacProxyHealthProbe probe(startupOptions(targets.settings(proxies.httpPort(), socks.port())));
    EXPECT_TRUE(runProbe(probe));
    EXPECT_EQ(allEndpoints(probe).size(), 4u);
}

// Answers that arrive but are wrong: the validation names what is wrong and keeps the status.
TEST(MacProxyHealthProbe, InvalidAnswersAreRecordedWithStatusAndBodySize) {
    testing::V2rayProxies proxies;
    ASSERT_TRUE(proxies.ready());
    // The same answer is wrong in two ways: the primary needs 204, so its status fails, while the
    // fallback accepts 200 and fails on the empty body.
    Targets targets(HttpTestRoute::respond(200, ""), HttpTestRoute::respond(200, ""));
    MacProxyHealthProbe probe(
        startupOptions(targets.settings(proxies.httpPort(), proxies.socksPort())));
    EXPECT_FALSE(runProbe(probe));
    expectClosedVocabulary(*probe.lastResult());
    // No request succeeds, so none is cancelled by its sibling and all four run to their own
    // failure.
    for (const auto& e : allEndpoints(probe)) {
        EXPECT_EQ(e.outcome, Outcome::failed) << describe(e);
        EXPECT_EQ(e.phase, Phase::responseValidation);
        EXPECT_EQ(e.errorClass, "response_validation");
        EXPECT_EQ(e.cause, e.target == kMacProxyPrimaryTargetId ? "unexpected_http_status"
                                                                 : "unexpected_body");
        EXPECT_EQ(e.httpStatus, 200);
        EXPECT_EQ(e.bodyBytes, 0);
    }
}

// One setup, two rules: only the options differ between the runs, and the same refused port fails
// the first and not the second.
TEST(MacProxyHealthProbe, RefusedSocksListenerFailsStartupButNotTheConnectedCheck) {
    testing::V2rayProxies proxies;
    ASSERT_TRUE(proxies.ready());
    Targets targets;
    const testing::ClosedTcpPort closedPort;
    const auto closed = closedPort.port();

    MacProxyHealthProbe startup(startupOptions(targets.settings(proxies.httpPort(), closed)));
    EXPECT_FALSE(runProbe(startup));
    expectClosedVocabulary(*startup.lastResult());
    for (const auto& e : endpointsOf(startup, MacProxyListener::socks)) {
        EXPECT_EQ(e.outcome, Outcome::failed);
        EXPECT_EQ(e.phase, Phase::loopbackConnect);
        EXPECT_EQ(e.errorClass, "socket");
        EXPECT_EQ(e.cause, "connection_refused");
        // ECONNREFUSED on Linux. There is no TLS reason, as the connection fails before any TLS.
        EXPECT_EQ(e.osError, 111);
        EXPECT_FALSE(e.tlsReason);
    }
    int httpSuccesses = 0;
    for (const auto& e : endpointsOf(startup, MacProxyListener::http)) {
        httpSuccesses += e.outcome == Outcome::success;
    }
    // The HTTP side passed, so the false verdict above comes from the SOCKS side alone.
    EXPECT_EQ(httpSuccesses, 1);

    MacProxyHealthProbe connected(connectedOptions(targets.settings(proxies.httpPort(), closed)));
    EXPECT_TRUE(runProbe(connected));
    for (const auto& e : endpointsOf(connected, MacProxyListener::socks)) {
        // A race decides which is seen: the refusal is recorded first, or HTTP succeeds first and
        // ends the round while this request is still open.
        EXPECT_TRUE((e.outcome == Outcome::failed && e.cause == "connection_refused") ||
                    (e.outcome == Outcome::cancelled && e.cause == "round_finished"))
            << describe(e);
    }
}

// The proxies run but nothing answers behind them.
TEST(MacProxyHealthProbe, DeadUpstreamFailsEveryRequest) {
    testing::V2rayProxies proxies;
    ASSERT_TRUE(proxies.ready());
    const testing::ClosedTcpPort deadPort;
    const auto dead = deadPort.port();
    // Built by hand because Targets would start a live server; both URLs point at the closed port.
    MacProxyHealthSettings settings;
    settings.httpListenerPort = proxies.httpPort();
    settings.socksListenerPort = proxies.socksPort();
    settings.primaryUrl = "https://localhost:" + std::to_string(dead) + "/generate_204";
    settings.fallbackUrl = "https://127.0.0.1:" + std::to_string(dead) + "/cdn-cgi/trace";
    settings.extraCaPath = testing::testCertificates().caCertPath;
    MacProxyHealthProbe probe(startupOptions(settings));
    EXPECT_FALSE(runProbe(probe));
    expectClosedVocabulary(*probe.lastResult());
    for (const auto& e : allEndpoints(probe)) {
        // v2ray accepts the tunnel before it dials; the dial's failure shows as the tunnel
        // ending in the middle of the TLS handshake: as an end of stream inside TLS, or, when
        // v2ray resets the connection first (a busy machine), as a socket failure.
        EXPECT_EQ(e.outcome, Outcome::failed) << describe(e);
        EXPECT_EQ(e.phase, Phase::tlsHandshake) << describe(e);
        if (e.errorClass == "tls") {
            EXPECT_EQ(e.cause, "tls_handshake_failed") << describe(e);
            EXPECT_EQ(e.tlsReason, "reported_tls_unexpected_eof") << describe(e);
        } else {
            EXPECT_EQ(e.errorClass, "socket") << describe(e);
        }
    }

    // microsocks dials before it answers: the refusal comes back as a SOCKS reply code.
    testing::Microsocks socks;
    ASSERT_TRUE(socks.ready());
    // Only the SOCKS port changes; HTTP still goes through v2ray, so the loop below looks at the
    // SOCKS entries alone.
    settings.socksListenerPort = socks.port();
    MacProxyHealthProbe viaMicrosocks(startupOptions(settings));
    EXPECT_FALSE(runProbe(viaMicrosocks));
    for (const auto& e : endpointsOf(viaMicrosocks, MacProxyListener::socks)) {
        EXPECT_EQ(e.phase, Phase::socksConnect) << describe(e);
        EXPECT_EQ(e.errorClass, "proxy_handshake");
        EXPECT_EQ(e.cause, "socks_connect_rejected");
    }
}

// The probe is given no credentials, so the refusal comes in the method exchange, before a target
// is named: the phase is socksAuth and not socksConnect. The verdict is false because startup
// needs both listeners.
TEST(MacProxyHealthProbe, SocksListenerDemandingAuthenticationIsRefused) {
    testing::V2rayProxies proxies;
    testing::Microsocks socks("user", "secret");
    ASSERT_TRUE(proxies.ready() && socks.ready());
    Targets targets;
    MacProxyHealthProbe probe(startupOptions(targets.settings(proxies.httpPort(), socks.port())));
    EXPECT_FALSE(runProbe(probe));
    for (const auto& e : endpointsOf(probe, MacProxyListener::socks)) {
        EXPECT_EQ(e.phase, Phase::socksAuth);
        EXPECT_EQ(e.errorClass, "proxy_handshake");
        EXPECT_EQ(e.cause, "socks_auth_rejected");
    }
}

TEST(MacProxyHealthProbe, UntrustedCertificateIsATlsFailureWithItsReason) {
    testing::V2rayProxies proxies;
    ASSERT_TRUE(proxies.ready());
    Targets targets;
    auto settings = targets.settings(proxies.httpPort(), proxies.socksPort());
    settings.extraCaPath.clear();  // the test CA is not trusted: the certificate chains to nothing
    MacProxyHealthProbe probe(startupOptions(settings));
    EXPECT_FALSE(runProbe(probe));
    expectClosedVocabulary(*probe.lastResult());
    // All four fail here, since the proxies pass TLS through and the probe itself checks the
    // certificate.
    for (const auto& e : allEndpoints(probe)) {
        EXPECT_EQ(e.phase, Phase::tlsHandshake) << describe(e);
        EXPECT_EQ(e.errorClass, "tls");
        EXPECT_EQ(e.cause, "tls_handshake_failed");
        EXPECT_EQ(e.tlsReason, "reported_tls_certificate_verify");
    }
}

// Scripted listeners: one that answers the CONNECT with a 502, one that never answers.
TEST(MacProxyHealthProbe, RejectedConnectAndSilentListenerAtTheDeadline) {
    // The script reads the whole request head before it answers, so the 502 follows a complete
    // CONNECT.
    ScriptedListener badGateway(
        {PeerStep::readRequest(), PeerStep::write("HTTP/1.1 502 Bad Gateway\r\n\r\n"),
         PeerStep::awaitClose()});
    // Accepts and reads but writes nothing, so a request can end only by the deadline or a cancel.
    ScriptedListener silent({PeerStep::awaitClose()});
    Targets targets;
    auto options = startupOptions(targets.settings(badGateway.port(), silent.port()));
    // Shortens the wait for the silent side. The HTTP requests get their answer before it, so they
    // count as failed and not as deadline.
    options.totalTimeout = 1s;
    MacProxyHealthProbe probe(options);
    EXPECT_FALSE(runProbe(probe));
    expectClosedVocabulary(*probe.lastResult());
    for (const auto& e : endpointsOf(probe, MacProxyListener::http)) {
        EXPECT_EQ(e.outcome, Outcome::failed);
        EXPECT_EQ(e.phase, Phase::httpConnect);
        EXPECT_EQ(e.errorClass, "proxy_handshake");
        EXPECT_EQ(e.cause, "connect_rejected");
        EXPECT_EQ(e.httpStatus, 502);
    }
    for (const auto& e : endpointsOf(probe, MacProxyListener::socks)) {
        EXPECT_EQ(e.outcome, Outcome::deadline);
        // The TCP connection was made and the greeting went unanswered, so the phase stays at
        // socksAuth until the deadline.
        EXPECT_EQ(e.phase, Phase::socksAuth);
        EXPECT_EQ(e.errorClass, "timeout");
        EXPECT_EQ(e.cause, "round_deadline");
    }
}

// One silent port serves as both listeners, so its count covers the whole round: 2 listeners x 2
// targets = 4 connections, where a second round would make 8.
TEST(MacProxyHealthProbe, ConcurrentRunsShareOneRound) {
    ScriptedListener silent({PeerStep::awaitClose()});
    Targets targets;
    auto options = startupOptions(targets.settings(silent.port(), silent.port()));
    options.totalTimeout = 500ms;
    MacProxyHealthProbe probe(options);
    auto first = probe.run();
    // Called while the first round is open, so it joins that round; both tasks then return its
    // result.
    auto second = probe.run();
    EXPECT_TRUE(probe.isRunning());
    EXPECT_FALSE(async::runTask(std::move(first), kRunLimit));
    EXPECT_FALSE(async::runTask(std::move(second), kRunLimit));
    // One round: two requests per listener.
    EXPECT_TRUE(testing::pumpUntil([&]() { return silent.connections() >= 4; }));
    // The listener counts on its own thread and may lag behind the probe, hence the wait above;
    // the exact check then catches extra connections.
    EXPECT_EQ(silent.connections(), 4);
    EXPECT_FALSE(probe.isRunning());
}

TEST(MacProxyHealthProbe, CancelEndsTheRoundAndDisposeIsFinal) {
    ScriptedListener silent({PeerStep::awaitClose()});
    Targets targets;
    MacProxyHealthProbe probe(startupOptions(targets.settings(silent.port(), silent.port())));
    auto running = probe.run();
    // Waits until all four requests are connected, so that the cancel meets each one in the middle
    // of its exchange.
    ASSERT_TRUE(testing::pumpUntil([&]() { return silent.connections() == 4; }));
    probe.cancel();
    // A second cancel must change nothing.
    probe.cancel();
    EXPECT_FALSE(async::runTask(std::move(running), kRunLimit));
    for (const auto& e : allEndpoints(probe)) {
        EXPECT_EQ(e.outcome, Outcome::cancelled);
        EXPECT_EQ(e.cause, "session_cancelled");
        EXPECT_FALSE(e.errorClass);
    }

    // After dispose a run returns false, the old result is gone, and the unchanged count shows
    // that no new connection was made.
    probe.dispose();
    EXPECT_FALSE(runProbe(probe));
    EXPECT_FALSE(probe.lastResult());
    EXPECT_EQ(silent.connections(), 4);
}

// The accepted range is above 0 and up to 8 s inclusive: 8 s + 1 ns is refused, 8 s passes.
TEST(MacProxyHealthProbe, RoundLimitMustLieWithinEightSeconds) {
    for (const auto limit : {async::Duration::zero(), async::Duration(-1s),
                             async::Duration(8s + 1ns), async::Duration(9s)}) {
        MacProxyHealthProbeOptions options;
        options.totalTimeout = limit;
        // Caught by hand, not with a throw macro, so that the argument's name can be checked as
        // well.
        try {
            MacProxyHealthProbe probe(options);
            ADD_FAILURE() << "accepted " << limit.count();
        } catch (const MacProxyProbeArgumentError& e) {
            EXPECT_EQ(e.argumentName(), "totalTimeout");
        }
    }
    MacProxyHealthProbeOptions options;
    options.totalTimeout = 8s;
    EXPECT_NO_THROW(MacProxyHealthProbe{options});
}

TEST(MacProxyHealthProbe, FactoriesBuildTheTwoConfigurations) {
    MacProxyHealthSettings settings;
    settings.httpListenerPort = 1;
    providers::ProviderContainer container(
        {macProxyHealthSettingsProvider.overrideWithValue(settings)});
    // The provider yields a factory and the second call builds the probe. startup stays held, so
    // the later comparison of pointers cannot meet a reused address.
    const auto startup = container.read(macProxyHealthProbeFactoryProvider)();
    const auto connected = container.read(macProxyConnectedHealthProbeFactoryProvider)();
    EXPECT_TRUE(startup->requireAllListeners());
    EXPECT_EQ(startup->totalTimeout(), kMacProxyStartupProbeTimeout);
    EXPECT_FALSE(connected->requireAllListeners());
    EXPECT_EQ(connected->totalTimeout(), kMacProxyConnectedProbeTimeout);
    // A new probe per call.
    EXPECT_NE(container.read(macProxyHealthProbeFactoryProvider)(), startup);

    const auto& builtIn = MacProxyHealthSettings::builtIn();
    EXPECT_EQ(builtIn.listenerAddress, "127.0.0.1");
    EXPECT_EQ(builtIn.socksListenerPort, 2080);
    EXPECT_EQ(builtIn.httpListenerPort, 2081);
    // Both probes ask the same two endpoints, or a path could pass one and fail the other.
    EXPECT_EQ(builtIn.primaryUrl, ConnectivityCheckEndpoints::builtIn().primaryUrl);
    EXPECT_EQ(builtIn.fallbackUrl, ConnectivityCheckEndpoints::builtIn().fallbackUrl);
}

// Reads the providers with no overrides and compares both probes' endpoints to one built-in
// source, so neither can drift from it alone.
TEST(MacProxyHealthProbe, WithoutTheDevelopmentOverrideEveryProbeAsksTheBuiltInEndpoints) {
    // An override in the environment would change the values compared below, so the test is
    // skipped then.
    if (checkEndpointOverride()) GTEST_SKIP() << "the environment overrides the check endpoints";
    providers::ProviderContainer container;
    const MacProxyHealthSettings health = container.read(macProxyHealthSettingsProvider);
    const auto& builtIn = ConnectivityCheckEndpoints::builtIn();
    EXPECT_EQ(health.primaryUrl, builtIn.primaryUrl);
    EXPECT_EQ(health.fallbackUrl, builtIn.fallbackUrl);
    EXPECT_EQ(health.extraCaPath, "");
    EXPECT_EQ(health.extraCaPem, "");

    const auto probe = container.read(connectivityProbeProvider);
    EXPECT_EQ(probe->settings().queryName, kConnectivityCheckHost);
    EXPECT_EQ(probe->dependencies().endpoints.primaryUrl, builtIn.primaryUrl);
    EXPECT_EQ(probe->dependencies().endpoints.fallbackUrl, builtIn.fallbackUrl);
    EXPECT_EQ(probe->dependencies().endpoints.trustedCaFile, "");
}

}  // namespace
}  // namespace zorv::vpn
