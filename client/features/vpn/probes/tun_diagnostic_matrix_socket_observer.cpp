/*
 * Asks the core, for a connected probe socket, which route its remote address takes and whether
 * its address tuple can be registered, and turns the answers into diagnostic records. A connect
 * starts both questions side by side, each with its own time limit; a close releases the
 * registration and writes nothing. Failed questions become a fixed "unavailable" answer instead of
 * an error. Whether the observation still counts is tested before asking and again before writing,
 * because the session can end during a wait. The object must be owned by a shared_ptr, since
 * callbacks and coroutines take shares of it.
 */
#include "client/features/vpn/probes/tun_diagnostic_matrix_socket_observer.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "client/features/vpn/bridge/vpn_bridge.h"
#include "platform/async/with_timeout.h"

namespace zorv::vpn {

namespace {

// The words a record may carry; an answer's word outside its list is replaced in `record`.
constexpr std::array<std::string_view, 7> kStatuses = {
    "pending", "matched", "ambiguous", "observed", "query_failed", "unavailable", "suppressed"};
constexpr std::array<std::string_view, 4> kPaths = {"tun", "physical", "other", "unknown"};
constexpr std::array<std::string_view, 11> kCauses = {
    "awaiting_core_tuple",      "unique_tuple_matched",      "socket_tuple_not_live",
    "socket_tuple_ambiguous",   "tuple_digest_ambiguous",    "probe_binding_overflow",
    "probe_registration_stale", "probe_binding_unsupported", "probe_released",
    "route_query_succeeded",    "route_query_failed"};
constexpr std::array<std::string_view, 3> kFamilies = {"ipv4", "ipv6", "unknown"};

// Returns a copy of `value` when it is in the list, otherwise the replacement, so free text from
// an answer cannot enter a record.
template <std::size_t N>
std::string allowedOr(const std::array<std::string_view, N>& allowed, const std::string& value,
                      std::string_view replacement) {
    const bool known = std::find(allowed.begin(), allowed.end(), value) != allowed.end();
    return std::string(known ? std::string_view(value) : replacement);
}

// Accepts 1 to 64 ASCII letters, digits, '_', '.' or '-'. The ranges are spelled out so that the
// result does not depend on the locale.
bool isProbeId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

}  // namespace

// Used when there is no probe lease and whenever a question fails.
WindowsDiagnosticProbeResult unavailableWindowsDiagnosticProbeResult() {
    return WindowsDiagnosticProbeResult{"unavailable", "unknown", "probe_binding_unsupported",
                                        "unknown"};
}

TunDiagnosticMatrixSocketObserver::TunDiagnosticMatrixSocketObserver(
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease, std::function<bool()> isCurrent,
    TunDiagnosticRecordSink sink, std::shared_ptr<WindowsDiagnosticProbeLease> probeLease,
    std::shared_ptr<async::Clock> clock)
    : lease_(std::move(lease)),
      isCurrent_(std::move(isCurrent)),
      sink_(std::move(sink)),
      probeLease_(std::move(probeLease)),
      clock_(clock ? std::move(clock) : async::Clock::system()) {}

// A failure becomes null, which the observer accepts: it then records registration as unavailable
// without asking anything.
std::shared_ptr<WindowsDiagnosticProbeLease> TunDiagnosticMatrixSocketObserver::capture(
    VpnBridge& bridge) noexcept {
    try {
        return bridge.captureDiagnosticProbeLease();
    } catch (...) {
        return nullptr;
    }
}

// A missing diagnostics lease or session test counts as inactive, but a missing probe lease does
// not, or the "unavailable" record could not be written. A test that throws counts as inactive.
bool TunDiagnosticMatrixSocketObserver::active() const {
    try {
        if (!lease_ || !lease_->isActive() || !isCurrent_ || !isCurrent_()) return false;
        return !probeLease_ || probeLease_->isCurrent();
    } catch (...) {
        return false;
    }
}

// The returned callback holds a share of the observer, keeping it alive for as long as the
// callback is kept.
TunDiagnosticSocketConnected TunDiagnosticMatrixSocketObserver::connectedOperation() {
    auto self = shared_from_this();
    return [self](TunDiagnosticMatrixSocketObservation observation) {
        return self->socketConnected(std::move(observation));
    };
}

TunDiagnosticSocketClosed TunDiagnosticMatrixSocketObserver::closedOperation() {
    auto self = shared_from_this();
    return [self](std::string probeId) { return self->socketClosed(std::move(probeId)); };
}

QCoro::Task<void> TunDiagnosticMatrixSocketObserver::socketConnected(
    TunDiagnosticMatrixSocketObservation observation) {
    // The coroutine frame otherwise holds a bare `this`; this share keeps the members valid across
    // the awaits.
    auto self = shared_from_this();
    if (!active() || !observation.isActive()) co_return;
    // Without a probe lease a single registration record is written and no route record.
    if (!probeLease_) {
        record(observation.probeId, observation.target, false,
               unavailableWindowsDiagnosticProbeResult());
        co_return;
    }
    // Both questions go out at once; each one is limited on its own.
    auto route = routeSnapshot(observation);
    // Both tasks are created before either is awaited. Awaiting the route task where it is created
    // would hold this question back until the route answer or its time limit.
    auto tuple = tupleRegistration(observation);
    co_await std::move(route);
    co_await std::move(tuple);
}

QCoro::Task<void> TunDiagnosticMatrixSocketObserver::routeSnapshot(
    TunDiagnosticMatrixSocketObservation observation) {
    auto self = shared_from_this();
    if (!active() || !observation.isActive()) co_return;
    WindowsDiagnosticProbeResult answer = unavailableWindowsDiagnosticProbeResult();
    // The call sits inside the try as well, so a throw while asking is handled like a failed
    // answer.
    try {
        auto asked = async::withTimeout(
            *clock_, kAnswerLimit,
            probeLease_->getDiagnosticRoute(observation.remoteAddress, observation.probeId,
                                            std::string(tunDiagnosticMatrixTargetName(
                                                observation.target))));
        answer = co_await std::move(asked);
    } catch (...) {
        answer = unavailableWindowsDiagnosticProbeResult();
    }
    // The observation may have ended during the wait; its late answer is then dropped. `record`
    // repeats the session test itself.
    if (observation.isActive()) record(observation.probeId, observation.target, true, answer);
}

QCoro::Task<void> TunDiagnosticMatrixSocketObserver::tupleRegistration(
    TunDiagnosticMatrixSocketObservation observation) {
    auto self = shared_from_this();
    if (!active() || !observation.isActive()) co_return;
    WindowsDiagnosticProbeResult answer = unavailableWindowsDiagnosticProbeResult();
    try {
        auto asked = async::withTimeout(
            *clock_, kAnswerLimit,
            probeLease_->registerProbeSocket(
                observation.localAddress, observation.localPort, observation.probeId,
                observation.remoteAddress, observation.remotePort,
                std::string(tunDiagnosticMatrixTargetName(observation.target))));
        answer = co_await std::move(asked);
    } catch (...) {
        answer = unavailableWindowsDiagnosticProbeResult();
    }
    // `false` selects the registration form of the record, `true` the route form.
    if (observation.isActive()) record(observation.probeId, observation.target, false, answer);
}

// Tests the probe lease alone, not `active()`: a registration should still be released when the
// diagnostics lease has ended but the probe lease is current.
QCoro::Task<void> TunDiagnosticMatrixSocketObserver::socketClosed(std::string probeId) {
    auto self = shared_from_this();
    bool current = false;
    try {
        current = probeLease_ && probeLease_->isCurrent();
    } catch (...) {
    }
    // Also reached with `false` when there is no probe lease or its test threw.
    if (!current) co_return;
    try {
        auto released = async::withTimeout(*clock_, kAnswerLimit,
                                           probeLease_->releaseProbeSocket(probeId));
        // Awaited so that the task ends after the release has settled; its result is not used and
        // a failure is swallowed.
        co_await std::move(released);
    } catch (...) {
    }
}

// Writes one record, or none when the session is no longer active or the id is malformed.
void TunDiagnosticMatrixSocketObserver::record(const std::string& probeId,
                                               TunDiagnosticMatrixTarget target, bool route,
                                               const WindowsDiagnosticProbeResult& answer) {
    if (!active() || !isProbeId(probeId)) return;
    try {
        const std::string status = allowedOr(kStatuses, answer.status, "unavailable");
        json::Value map = json::Value::object();
        map["stage"] = route ? "diagnostic_probe.route" : "diagnostic_probe.registration";
        map["source"] = "app_tun_matrix";
        map["probeId"] = probeId;
        map["target"] = std::string(tunDiagnosticMatrixTargetName(target));
        map["component"] = route ? "route_snapshot" : "tuple_registration";
        map["status"] = status;
        if (route) {
            // The path is believed only for an observed route: status "query_failed" with path
            // "tun" gives cause "unknown". An unlisted status has already become "unavailable" and
            // ends the same way.
            map["cause"] = status == "observed" ? allowedOr(kPaths, answer.path, "unknown")
                                                : std::string("unknown");
        } else {
            map["cause"] = allowedOr(kCauses, answer.cause, "probe_binding_unsupported");
        }
        map["scope"] = route ? "per_probe_route_snapshot" : "per_probe_tuple_registration";
        map["evidence"] = route ? "unbound_os_route_lookup" : "native_tuple_registration_receipt";
        map["mapping"] = "unavailable";
        map["addressFamily"] = allowedOr(kFamilies, answer.addressFamily, "unknown");
        // An empty sink drops the record. An exception from the sink stops at the catch below, so
        // it cannot fail the coroutine that called.
        if (sink_) sink_(std::move(map));
    } catch (...) {
    }
}

}  // namespace zorv::vpn
