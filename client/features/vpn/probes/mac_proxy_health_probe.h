#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/vpn/probes/connectivity_probe.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// The two loopback listeners of the VPN core in proxy mode.
enum class MacProxyListener { http, socks };

// How far one request got; the wire names go into diagnostic records.
enum class MacProxyProbePhase {
    loopbackConnect,
    httpConnect,
    socksAuth,
    socksConnect,
    tlsHandshake,
    httpHeaders,
    httpBody,
    responseValidation,
};

enum class MacProxyProbeOutcome { success, failed, deadline, cancelled };

// "http", "socks".
std::string_view wireName(MacProxyListener listener);
// "loopback_connect", "http_connect", "socks_auth", "socks_connect", "tls_handshake",
// "http_headers", "http_body", "response_validation".
std::string_view wireName(MacProxyProbePhase phase);
// "success", "failed", "deadline", "cancelled".
std::string_view wireName(MacProxyProbeOutcome outcome);

// Target ids written into results: the HTTP-204 check (primary) and the trace endpoint
// addressed by a numeric address (fallback).
inline constexpr std::string_view kMacProxyPrimaryTargetId = "google_204";
inline constexpr std::string_view kMacProxyFallbackTargetId = "cloudflare_trace";

// Round limits of the two configurations in use, and the largest one allowed.
inline constexpr async::Duration kMacProxyStartupProbeTimeout = std::chrono::seconds{5};
inline constexpr async::Duration kMacProxyConnectedProbeTimeout = std::chrono::seconds{8};
inline constexpr async::Duration kMacProxyMaxProbeTimeout = std::chrono::seconds{8};

// Where the probe connects and what it asks for. Production uses builtIn(); tests point the
// listeners at local proxies, the targets at a local HTTPS server and trust it through the
// extra CA.
struct MacProxyHealthSettings {
    // The VPN core's loopback listeners.
    std::string listenerAddress = "127.0.0.1";
    std::uint16_t httpListenerPort = 2081;
    std::uint16_t socksListenerPort = 2080;
    // The two HTTPS targets (the fallback by a numeric address, so nothing needs resolving):
    // the connectivity probe's own two, so that both probes judge a path by the same answers.
    std::string primaryUrl = ConnectivityCheckEndpoints::builtIn().primaryUrl;
    std::string fallbackUrl = ConnectivityCheckEndpoints::builtIn().fallbackUrl;
    // Certificates trusted besides the system's default store (tests only; empty in
    // production). Verification is never turned off.
    std::string extraCaPem;
    std::string extraCaPath;

    static const MacProxyHealthSettings& builtIn();
};

// The record of one request (one listener and one target) of a round. Never holds free text:
// errorClass and cause come from closed vocabularies.
struct MacProxyEndpointResult {
    MacProxyListener listener = MacProxyListener::http;
    std::string target;  // kMacProxyPrimaryTargetId or kMacProxyFallbackTargetId
    MacProxyProbePhase phase = MacProxyProbePhase::loopbackConnect;
    MacProxyProbeOutcome outcome = MacProxyProbeOutcome::cancelled;
    std::int64_t durationMs = 0;  // from the request's creation to the record
    // "socket", "tls", "proxy_handshake", "http_response", "response_validation", "timeout",
    // "unexpected"; none for success and for requests closed by the round.
    std::optional<std::string> errorClass;
    std::optional<std::string> cause;
    std::optional<int> httpStatus;
    std::optional<std::int64_t> bodyBytes;
    // Socket and TLS failures: the OS error number when the system reported one.
    std::optional<int> osError;
    // TLS failures: the classified handshake reason ("reported_tls_..." or "unavailable").
    std::optional<std::string> tlsReason;

    friend bool operator==(const MacProxyEndpointResult&,
                           const MacProxyEndpointResult&) = default;
};

// The result of one round: its duration and one entry per request, in the order http primary,
// http fallback, socks primary, socks fallback.
struct MacProxyHealthResult {
    std::int64_t durationMs = 0;
    std::vector<MacProxyEndpointResult> endpoints;

    friend bool operator==(const MacProxyHealthResult&, const MacProxyHealthResult&) = default;
};

// A construction argument out of range; code "invalid_argument", argumentName() names it.
class MacProxyProbeArgumentError : public CodedError {
public:
    explicit MacProxyProbeArgumentError(std::string argumentName)
        : CodedError("invalid_argument"), argumentName_(std::move(argumentName)) {}
    const std::string& argumentName() const noexcept { return argumentName_; }

private:
    std::string argumentName_;
};

struct MacProxyHealthProbeOptions {
    // True: both listeners must pass. False: the first listener that passes decides.
    bool requireAllListeners = true;
    // Limit of one round; 0 < totalTimeout <= kMacProxyMaxProbeTimeout.
    async::Duration totalTimeout = kMacProxyStartupProbeTimeout;
    MacProxyHealthSettings settings = MacProxyHealthSettings::builtIn();
    // Runs the round's deadline and the stopwatches; the system clock when null.
    std::shared_ptr<async::Clock> clock;
};

// Proves that the loopback proxy listeners carry HTTPS traffic: per listener it fetches the
// primary and the fallback target through the listener (CONNECT or SOCKS5, then TLS with the
// certificate checked, then one bounded GET) and judges the answers; the first valid answer of
// a listener wins. One run is a round limited by totalTimeout.
//
// Single-threaded (the event loop). Destroying the probe disposes it; a round that is still
// running then ends cancelled and its awaiters get false.
class MacProxyHealthProbe {
public:
    // Throws MacProxyProbeArgumentError("totalTimeout") for a limit outside (0, 8 s].
    explicit MacProxyHealthProbe(MacProxyHealthProbeOptions options = {});
    ~MacProxyHealthProbe();
    MacProxyHealthProbe(const MacProxyHealthProbe&) = delete;
    MacProxyHealthProbe& operator=(const MacProxyHealthProbe&) = delete;

    // The verdict of a round. While a round runs, every call joins it. After dispose(): false
    // at once, and lastResult() is cleared. Failures of the exchanges never reach the caller;
    // they become endpoint results.
    QCoro::Task<bool> run();
    // Ends the running round (if any) with cause "session_cancelled"; its verdict becomes
    // false unless already decided. May be called any number of times.
    void cancel();
    // Marks the probe disposed (final), then cancel().
    void dispose();

    bool requireAllListeners() const;
    async::Duration totalTimeout() const;
    bool isDisposed() const;
    bool isRunning() const;
    // The result of the most recent finished round; cleared when a round starts.
    std::optional<MacProxyHealthResult> lastResult() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

using MacProxyHealthProbeFactory = std::function<std::shared_ptr<MacProxyHealthProbe>()>;

// The settings every probe of the app is built with (builtIn() unless overridden).
extern const providers::Provider<MacProxyHealthSettings> macProxyHealthSettingsProvider;
// Start-up verification after a proxy-mode connect: 5 s, every listener must pass. A new
// probe per call.
extern const providers::Provider<MacProxyHealthProbeFactory> macProxyHealthProbeFactoryProvider;
// Checks of the connected monitor: 8 s, any one listener suffices. A new probe per call.
extern const providers::Provider<MacProxyHealthProbeFactory>
    macProxyConnectedHealthProbeFactoryProvider;

}  // namespace zorv::vpn
