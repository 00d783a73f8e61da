/*
 * Ties Windows statuses, diagnostic calls and address events to one connection attempt, numbered
 * by the generation in the shared WindowsBridgeState. Native maps pass through readStatus, which
 * refuses those of older attempts, adopts a newer number under conditions, and remembers the first
 * specific failure code. Probe leases and address controls copy the generation when they are made
 * and compare it again before and after each awaited native reply, so work left over from an
 * earlier attempt goes quiet. Native text is matched against fixed lists or turned into a known
 * error code before it is passed on. A recorded shutdown phase stops new attempts, leases and
 * guarded calls.
 */
#include "client/features/vpn/bridge/vpn_bridge_windows.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>
#include <utility>

#include "client/features/vpn/bridge/windows_connection_error.h"
#include "platform/async/with_timeout.h"
#include "platform/channels/platform_exception.h"

namespace zorv::vpn {

namespace {

using channels::MissingPluginException;
using channels::PlatformException;
using json::Value;

// True when the state is one of those listed; an empty list gives false.
bool isState(VpnState state, std::initializer_list<VpnState> states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

// The integer under `key`, or nothing when it is absent or not an integer.
std::optional<std::int64_t> integerAt(const Value& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The returned pointer points into the map, so it is valid only while that value lives unchanged.
// Null stands for both an absent key and a value that is not a string.
const std::string* textAt(const Value& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A null text counts as not allowed, so the result of textAt can be passed straight in.
template <std::size_t N>
bool oneOf(const std::string* text, const std::array<std::string_view, N>& allowed) {
    return text && std::find(allowed.begin(), allowed.end(), *text) != allowed.end();
}

// Reads one word of a native reply and replaces anything outside the list with the fallback. A
// release reply with the status "matched" becomes "unavailable", because kReleaseStatuses lacks
// that word.
template <std::size_t N>
std::string allowedOr(const Value& reply, const char* key,
                      const std::array<std::string_view, N>& allowed, std::string_view fallback) {
    const std::string* text = textAt(reply, key);
    return oneOf(text, allowed) ? *text : std::string(fallback);
}

// These three lists decide which address events acceptTunAddressEvent lets through; one unlisted
// word drops the whole event instead of being replaced by a fallback.
constexpr std::array<std::string_view, 2> kAddressFamilies{"ipv4", "ipv6"};
constexpr std::array<std::string_view, 4> kAddressStatuses{"ready", "pending", "unavailable",
                                                           "unknown"};
constexpr std::array<std::string_view, 4> kAddressCauses{"sample", "complete", "query_failed",
                                                         "interface_changed"};

// The targets a native probe binding knows, shared with the diagnostic matrix.
constexpr std::array<std::string_view, 13> kProbeTargets{
    "googleIpv4",      "googleIpv6",       "cloudflareHttps",    "mozillaHttps",
    "mozillaHttp",     "microsoftHttps",   "microsoftHttp",      "googleDoh",
    "cloudflareDoh",   "googleTcpDns",     "cloudflareTcpDns",   "googleCanonicalDoh",
    "cloudflareCanonicalDoh"};
constexpr std::array<std::string_view, 5> kRegisterStatuses{"pending", "matched", "ambiguous",
                                                            "unavailable", "suppressed"};
constexpr std::array<std::string_view, 4> kRouteStatuses{"observed", "query_failed",
                                                         "unavailable", "suppressed"};
constexpr std::array<std::string_view, 3> kReleaseStatuses{"observed", "unavailable",
                                                           "suppressed"};
constexpr std::array<std::string_view, 4> kProbePaths{"tun", "physical", "other", "unknown"};
constexpr std::array<std::string_view, 11> kProbeCauses{
    "awaiting_core_tuple",       "unique_tuple_matched",     "socket_tuple_not_live",
    "socket_tuple_ambiguous",    "tuple_digest_ambiguous",   "probe_binding_overflow",
    "probe_registration_stale",  "probe_binding_unsupported", "probe_released",
    "route_query_succeeded",     "route_query_failed"};
constexpr std::array<std::string_view, 3> kProbeFamilies{"ipv4", "ipv6", "unknown"};

// The pattern is compiled once, on first use. Ids of 1 to 64 letters, digits, underscores, dots or
// hyphens match; an empty id or one of 65 characters fails.
bool validProbeId(const std::string& probeId) {
    static const std::regex pattern("^[A-Za-z0-9_.-]{1,64}$");
    return std::regex_match(probeId, pattern);
}

bool validTarget(const std::string& target) {
    return std::find(kProbeTargets.begin(), kProbeTargets.end(), target) != kProbeTargets.end();
}

// Accepts numeric IPv4 or IPv6 text only, so a host name fails without any lookup. The 16-byte
// buffer is the size inet_pton needs for an IPv6 address; the parsed bytes themselves are not
// used.
bool validAddress(const std::string& address) {
    if (address.empty() || address.size() > 64) return false;
    unsigned char buffer[16];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

bool validPort(std::int64_t port) {
    return port >= 1 && port <= 65535;
}

// The one test of whether work begun under a generation may still act. Beginning an attempt,
// adopting a newer native generation, a shutdown or disposal each make it false for holders of the
// old number.
bool leaseCurrent(const WindowsBridgeState& state, std::int64_t generation) {
    return !state.disposed && state.shutdownPhase == VpnShutdownPhase::idle &&
           state.generation == generation;
}

// The result used when no native reply can be reported: only the status says why, while the other
// three fields hold the same defaults that probeLeaseCall falls back to.
WindowsDiagnosticProbeResult probeResult(const char* status) {
    return {status, "unknown", "probe_binding_unsupported", "unknown"};
}

enum class ProbeMethod { registerSocket, route, release };

// One probe-lease call. `arguments` is empty when the arguments failed their check.
QCoro::Task<WindowsDiagnosticProbeResult> probeLeaseCall(std::shared_ptr<WindowsBridgeState> state,
                                                         std::int64_t generation,
                                                         ProbeMethod method,
                                                         std::optional<Value> arguments) {
    if (!arguments) co_return probeResult("unavailable");
    // Checked before sending, so a lease that outlived its attempt costs no native call. The
    // generation added below lets the native side tell which attempt the call belongs to.
    if (!leaseCurrent(*state, generation)) co_return probeResult("suppressed");
    (*arguments)["windowsDiagnosticGeneration"] = generation;
    const char* name = method == ProbeMethod::registerSocket ? "registerProbeSocket"
                       : method == ProbeMethod::route        ? "getDiagnosticRoute"
                                                             : "releaseProbeSocket";
    Value reply;
    // The failure is only noted here and judged after the generation check below. A call that
    // fails because its attempt has ended is thus reported as "suppressed", not as "unavailable".
    bool failed = false;
    try {
        QCoro::Task<Value> call = state->channel.invoke(name, std::move(*arguments));
        auto bounded =
            async::withTimeout(*state->clock, kWindowsProbeLeaseCallLimit, std::move(call));
        reply = co_await std::move(bounded);
    } catch (...) {
        failed = true;
    }
    // The attempt may have changed during the wait. With a lease of generation 3 and a state that
    // moved on to 4, even a well-formed reply is dropped.
    if (!leaseCurrent(*state, generation)) co_return probeResult("suppressed");
    if (failed || !reply.is_object()) co_return probeResult("unavailable");
    WindowsDiagnosticProbeResult result;
    // Each method has its own set of statuses: "observed" is valid for a route or a release but
    // not for a registration, where it would turn into "unavailable".
    switch (method) {
        case ProbeMethod::registerSocket:
            result.status = allowedOr(reply, "status", kRegisterStatuses, "unavailable");
            break;
        case ProbeMethod::route:
            result.status = allowedOr(reply, "status", kRouteStatuses, "unavailable");
            break;
        case ProbeMethod::release:
            result.status = allowedOr(reply, "status", kReleaseStatuses, "unavailable");
            break;
    }
    result.path = allowedOr(reply, "path", kProbePaths, "unknown");
    result.cause = allowedOr(reply, "cause", kProbeCauses, "probe_binding_unsupported");
    result.addressFamily = allowedOr(reply, "addressFamily", kProbeFamilies, "unknown");
    co_return result;
}

// A lease holds the state by shared_ptr and a fixed generation, so it may outlive the attempt and
// even the bridge; its calls then answer "suppressed" or "unavailable" instead of throwing. Once a
// new attempt has begun, a new lease is needed.
class WindowsProbeLease final : public WindowsDiagnosticProbeLease {
public:
    WindowsProbeLease(std::shared_ptr<WindowsBridgeState> state, std::int64_t generation)
        : state_(std::move(state)), generation_(generation) {}

    bool isCurrent() const override { return leaseCurrent(*state_, generation_); }

    QCoro::Task<WindowsDiagnosticProbeResult> registerProbeSocket(
        std::string localAddress, std::int64_t localPort, std::string probeId,
        std::string remoteAddress, std::int64_t remotePort, std::string target) override {
        std::optional<Value> arguments;
        // Every field is checked before the first one is moved. If one fails, the arguments stay
        // empty and probeLeaseCall answers "unavailable" without reaching the native side.
        if (validProbeId(probeId) && validTarget(target) && validAddress(localAddress) &&
            validAddress(remoteAddress) && validPort(localPort) && validPort(remotePort)) {
            arguments = Value::object();
            (*arguments)["probeId"] = std::move(probeId);
            (*arguments)["target"] = std::move(target);
            (*arguments)["localAddress"] = std::move(localAddress);
            (*arguments)["localPort"] = localPort;
            (*arguments)["remoteAddress"] = std::move(remoteAddress);
            (*arguments)["remotePort"] = remotePort;
        }
        return probeLeaseCall(state_, generation_, ProbeMethod::registerSocket,
                              std::move(arguments));
    }

    QCoro::Task<WindowsDiagnosticProbeResult> getDiagnosticRoute(std::string numericAddress,
                                                                 std::string probeId,
                                                                 std::string target) override {
        std::optional<Value> arguments;
        if (validProbeId(probeId) && validTarget(target) && validAddress(numericAddress)) {
            arguments = Value::object();
            (*arguments)["probeId"] = std::move(probeId);
            (*arguments)["target"] = std::move(target);
            (*arguments)["numericAddress"] = std::move(numericAddress);
        }
        return probeLeaseCall(state_, generation_, ProbeMethod::route, std::move(arguments));
    }

    QCoro::Task<WindowsDiagnosticProbeResult> releaseProbeSocket(std::string probeId) override {
        std::optional<Value> arguments;
        if (validProbeId(probeId)) {
            arguments = Value::object();
            (*arguments)["probeId"] = std::move(probeId);
        }
        return probeLeaseCall(state_, generation_, ProbeMethod::release, std::move(arguments));
    }

private:
    std::shared_ptr<WindowsBridgeState> state_;
    std::int64_t generation_;
};

// What the observation control of one generation knows; shared with its calls.
struct AddressControlState {
    std::shared_ptr<WindowsBridgeState> bridge;
    std::int64_t generation = 0;
    // Set before the first enabling call and not reset here, so one control asks the native side
    // to start at most once, even if that call fails.
    bool enableRequested = false;
    // Final for this control: once switched off it cannot be enabled again, and a fresh control
    // has to be made.
    bool disabled = false;
    // The native id of the observation, empty until a matching reply has come. Events are matched
    // against it, so none pass before that.
    std::optional<std::int64_t> observationId;

    bool current() const { return leaseCurrent(*bridge, generation); }
};

QCoro::Task<void> disableAddressObservation(std::shared_ptr<AddressControlState> control) {
    // Set before anything else, so events stop at once and an enabling call still in flight sees
    // it. Without an id there is nothing to name to the native side yet; enableAddressObservation
    // then sends the switch-off itself when its reply brings one.
    control->disabled = true;
    if (!control->current() || !control->observationId) co_return;
    Value arguments = Value::object();
    arguments["enabled"] = false;
    arguments["windowsDiagnosticGeneration"] = control->generation;
    arguments["observationId"] = *control->observationId;
    try {
        QCoro::Task<Value> call =
            control->bridge->channel.invoke("setTunAddressObservation", std::move(arguments));
        co_await std::move(call);
    } catch (...) {
        // The native side ends its observation with the generation anyway.
    }
}

QCoro::Task<void> enableAddressObservation(std::shared_ptr<AddressControlState> control) {
    if (control->enableRequested || control->disabled || !control->current()) co_return;
    // Marked before the await, so a second enable during the wait returns early instead of
    // starting another observation.
    control->enableRequested = true;
    Value arguments = Value::object();
    arguments["enabled"] = true;
    arguments["windowsDiagnosticGeneration"] = control->generation;
    try {
        QCoro::Task<Value> call =
            control->bridge->channel.invoke("setTunAddressObservation", std::move(arguments));
        Value reply = co_await std::move(call);
        const auto generation = reply.is_object() ? integerAt(reply, "windowsDiagnosticGeneration")
                                                  : std::nullopt;
        const auto id = reply.is_object() ? integerAt(reply, "observationId") : std::nullopt;
        // The id counts only when the reply names this control's generation and the id is
        // positive. A control of generation 4 that gets a reply for 5 stays without an id, so
        // isObserving remains false.
        if (generation == control->generation && id && *id > 0) control->observationId = id;
    } catch (...) {
        co_return;
    }
    // Switched off, or the attempt ended, while the reply was on its way.
    if (control->disabled || !control->current()) {
        auto disabling = disableAddressObservation(control);
        co_await std::move(disabling);
    }
}

class WindowsTunAddressControl final : public WindowsTunAddressObservationControl {
public:
    explicit WindowsTunAddressControl(std::shared_ptr<AddressControlState> state)
        : state_(std::move(state)) {}

    bool isCurrent() const override { return state_->current(); }

    // Both branches hand the shared state to the coroutine by value, so a running call does not
    // depend on this object staying alive.
    QCoro::Task<void> setEnabled(bool enabled) override {
        if (enabled) return enableAddressObservation(state_);
        return disableAddressObservation(state_);
    }

    bool isObserving() const override {
        return state_->current() && !state_->disabled && state_->observationId.has_value();
    }

    async::Subscription subscribeObservations(
        std::function<void(const Value& record)> onObservation) override {
        const auto& subscribe = state_->bridge->subscribeAddressEvents;
        if (state_->bridge->disposed || !subscribe || !onObservation) return async::Subscription();
        // A weak reference keeps the subscription from holding the control alive. When the control
        // and its running calls are gone, the lock fails and later events are ignored.
        std::weak_ptr<AddressControlState> weak = state_;
        return subscribe([weak, onObservation = std::move(onObservation)](const Value& event) {
            auto control = weak.lock();
            if (!control || !control->current() || control->disabled ||
                !control->observationId)
                return;
            // Both numbers must match: the generation rules out another attempt, the id another
            // observation within the same one. An absent number compares unequal and is dropped
            // too.
            if (integerAt(event, "windowsDiagnosticGeneration") != control->generation ||
                integerAt(event, "observationId") != control->observationId)
                return;
            // The record has fixed labels plus four fields of the event. The generation and the id
            // are left out, and "family", the key acceptTunAddressEvent writes, goes back to
            // "addressFamily".
            Value record = Value::object();
            record["stage"] = "tun.address_readiness";
            record["source"] = "windows_native";
            record["scope"] = "background_snapshot";
            record["attempt"] = event["attempt"];
            record["addressFamily"] = event["family"];
            record["status"] = event["status"];
            record["cause"] = event["cause"];
            onObservation(record);
        });
    }

private:
    std::shared_ptr<AddressControlState> state_;
};

}  // namespace

// The first status is stamped from the member clock, since the parameter has been moved from by
// then; clock must therefore be declared before lastStatus. Starting with a status lets
// beginWindowsAttempt and clearWindowsError copy it without a null check.
WindowsBridgeState::WindowsBridgeState(std::shared_ptr<async::Clock> clockIn,
                                       channels::MethodChannel channelIn)
    : clock(std::move(clockIn)),
      channel(std::move(channelIn)),
      lastStatus(VpnStatus::stamped(VpnStatus{}, *clock)) {}

// Refuses a call once a shutdown phase is recorded, with the same general code that other
// unspecific connection failures carry.
void WindowsBridgeState::requireOpen() const {
    if (shutdownPhase != VpnShutdownPhase::idle)
        throw PlatformException(std::string(kWindowsConnectionFailed));
}

// Works as a latch: a map whose phase reads as idle changes nothing, so a late reply cannot reopen
// the bridge. One shutdown phase can still replace another.
void WindowsBridgeState::recordShutdownPhase(const Value& map) {
    if (!map.is_object()) return;
    auto it = map.find("shutdownPhase");
    const VpnShutdownPhase phase = shutdownPhaseFromWire(it == map.end() ? nullptr : &*it);
    if (phase != VpnShutdownPhase::idle) shutdownPhase = phase;
}

// Returns the same pointer while no shutdown is on. Otherwise it edits a copy, because statuses
// are shared and const: the recovery flags are cleared, and the message comes from the sticky
// error, else from the last status, else stays as it was.
VpnStatusPtr WindowsBridgeState::withShutdown(const VpnStatusPtr& status) const {
    if (shutdownPhase == VpnShutdownPhase::idle || !status) return status;
    VpnStatus copy = *status;
    copy.shutdownPhase = shutdownPhase;
    copy.isRecovering = false;
    copy.needsRecovery = false;
    if (stickyError) {
        copy.errorMessage = stickyError;
    } else if (lastStatus && lastStatus->errorMessage) {
        copy.errorMessage = lastStatus->errorMessage;
    }
    return std::make_shared<const VpnStatus>(std::move(copy));
}

// Turns a native map into the status to show, or nothing when it belongs to another attempt.
// startGeneration is the generation at the time the caller sent its call; if it was 3 and a new
// attempt has made it 4, the reply is refused.
std::optional<VpnStatusPtr> WindowsBridgeState::readStatus(const Value& map,
                                                           std::int64_t startGeneration) {
    // Comes before every refusal below, so a report of an older attempt still makes a shutdown
    // known.
    recordShutdownPhase(map);
    if (generation != startGeneration) return std::nullopt;
    std::optional<std::int64_t> reported;
    if (map.is_object()) reported = integerAt(map, "windowsDiagnosticGeneration");
    // A map without a generation passes both comparisons and is read as one for the current
    // attempt, apart from nativeStopped below.
    if (reported && *reported < generation) return std::nullopt;
    if (reported && *reported > generation) {
        // A newer attempt that the native side began by itself is adopted, but never one that
        // overtakes an attempt this side began.
        if (attemptStarted) return std::nullopt;
        generation = *reported;
    }
    VpnStatus status = *safeWindowsVpnStatus(*VpnStatus::fromMap(map, *clock));
    // nativeStopped is kept only when the map names the current generation. An unnumbered map
    // could describe an earlier attempt, and its stop must not count for this one.
    if (reported != generation) status.nativeStopped.reset();
    // Only the first code that the allow-list returns unchanged sticks. The general
    // kWindowsConnectionFailed is skipped, so it cannot take the place of a more specific code
    // that comes later.
    if (!stickyError) {
        const std::string* message = textAt(map, "errorMessage");
        if (message && *message != kWindowsConnectionFailed &&
            safeWindowsConnectionErrorCode(Value(*message)) == *message)
            stickyError = *message;
    }
    // Limited to the ending states: a status that is connecting or connected does not show the
    // remembered failure.
    if (stickyError &&
        isState(status.state, {VpnState::error, VpnState::disconnected, VpnState::disconnecting}))
        status.errorMessage = stickyError;
    // withShutdown may take its message from the previous lastStatus, so lastStatus is replaced
    // only afterwards.
    VpnStatusPtr result = withShutdown(std::make_shared<const VpnStatus>(std::move(status)));
    lastStatus = result;
    return result;
}

// Replaces a native failure with one that carries only a known code. The code becomes sticky if
// the attempt is still the one the call began under; a late failure is still converted for its
// caller but leaves the new attempt's error alone.
std::exception_ptr WindowsBridgeState::safeException(std::exception_ptr failure,
                                                     std::int64_t startGeneration) {
    std::string code = safeWindowsExceptionCode(failure);
    if (generation == startGeneration && code != kWindowsConnectionFailed && !stickyError)
        stickyError = code;
    return std::make_exception_ptr(PlatformException(std::move(code)));
}

// Does nothing after disposal or while no publisher is set.
void WindowsBridgeState::republish(VpnStatusPtr status) const {
    if (!disposed && publish) publish(std::move(status));
}

// Works on a copy, so holders of the given status see no change. The status must not be null.
VpnStatusPtr withoutMessage(const VpnStatusPtr& status, bool dropNativeStopped) {
    VpnStatus copy = *status;
    copy.errorMessage.reset();
    if (dropNativeStopped) copy.nativeStopped.reset();
    return std::make_shared<const VpnStatus>(std::move(copy));
}

// Checks a raw native event before it may reach subscribers. It needs the current generation, a
// positive id, an attempt from 1 to 20 and three listed words; attempt 21, for example, is
// dropped. Nothing passes after disposal or during a shutdown.
std::optional<Value> acceptTunAddressEvent(const WindowsBridgeState& state, const Value& event) {
    if (state.disposed || state.shutdownPhase != VpnShutdownPhase::idle) return std::nullopt;
    if (integerAt(event, "windowsDiagnosticGeneration") != state.generation) return std::nullopt;
    const auto id = integerAt(event, "observationId");
    const auto attempt = integerAt(event, "attempt");
    if (!id || *id <= 0 || !attempt || *attempt < 1 || *attempt > 20) return std::nullopt;
    const std::string* family = textAt(event, "addressFamily");
    const std::string* status = textAt(event, "status");
    const std::string* cause = textAt(event, "cause");
    if (!oneOf(family, kAddressFamilies) || !oneOf(status, kAddressStatuses) ||
        !oneOf(cause, kAddressCauses))
        return std::nullopt;
    // Built anew rather than copied, so extra native fields are not passed on. The family is
    // stored under "family", the key subscribeObservations reads.
    Value accepted = Value::object();
    accepted["windowsDiagnosticGeneration"] = state.generation;
    accepted["observationId"] = *id;
    accepted["attempt"] = *attempt;
    accepted["family"] = *family;
    accepted["status"] = *status;
    accepted["cause"] = *cause;
    return accepted;
}

// Runs a call that yields no status to judge, and reduces its failure to a known code. Taking
// start by value keeps its captures alive in the coroutine across the await.
QCoro::Task<void> windowsAuxiliary(std::shared_ptr<WindowsBridgeState> state, bool guarded,
                                   bool allowMissingPlugin,
                                   std::function<QCoro::Task<void>()> start) {
    // Stands outside the try block because its exception already carries a known code.
    if (guarded) state->requireOpen();
    try {
        auto call = start();
        co_await std::move(call);
    } catch (const MissingPluginException&) {
        // Rethrown as it is, so a caller that asked for this can tell a missing native handler
        // from a failed call. This handler must stay ahead of the general one, which would
        // otherwise convert it.
        if (allowMissingPlugin) throw;
        throw PlatformException(safeWindowsExceptionCode(std::current_exception()));
    } catch (...) {
        throw PlatformException(safeWindowsExceptionCode(std::current_exception()));
    }
}

// The same rules as windowsAuxiliary, for calls that return a value.
template <typename T>
QCoro::Task<T> windowsAuxiliaryValue(std::shared_ptr<WindowsBridgeState> state, bool guarded,
                                     bool allowMissingPlugin,
                                     std::function<QCoro::Task<T>()> start) {
    if (guarded) state->requireOpen();
    try {
        auto call = start();
        T result = co_await std::move(call);
        co_return result;
    } catch (const MissingPluginException&) {
        if (allowMissingPlugin) throw;
        throw PlatformException(safeWindowsExceptionCode(std::current_exception()));
    } catch (...) {
        throw PlatformException(safeWindowsExceptionCode(std::current_exception()));
    }
}

// The template body is visible only in this source file, so other units can link just the result
// types instantiated here. A new result type needs its own line.
template QCoro::Task<std::optional<VpnTrafficStats>> windowsAuxiliaryValue(
    std::shared_ptr<WindowsBridgeState>, bool, bool,
    std::function<QCoro::Task<std::optional<VpnTrafficStats>>()>);
template QCoro::Task<std::optional<std::int64_t>> windowsAuxiliaryValue(
    std::shared_ptr<WindowsBridgeState>, bool, bool,
    std::function<QCoro::Task<std::optional<std::int64_t>>()>);
template QCoro::Task<VpnStatusPtr> windowsAuxiliaryValue(
    std::shared_ptr<WindowsBridgeState>, bool, bool, std::function<QCoro::Task<VpnStatusPtr>()>);

// Raising the generation is what retires the leases, controls and pending replies of the attempt
// before; going from 3 to 4 makes all holders of 3 fail leaseCurrent. attemptStarted then keeps
// readStatus from adopting a higher native number. During a shutdown nothing changes, so its error
// stays visible.
void beginWindowsAttempt(WindowsBridgeState& state) {
    if (state.shutdownPhase != VpnShutdownPhase::idle) return;
    ++state.generation;
    state.attemptStarted = true;
    clearWindowsError(state);
    VpnStatus copy = *state.lastStatus;
    // A stop reported for the previous attempt must not be read as the stop of this one.
    copy.nativeStopped.reset();
    state.lastStatus = std::make_shared<const VpnStatus>(std::move(copy));
}

// Clears both places an error is kept; otherwise withShutdown could bring the old message back
// from lastStatus. The generation and nativeStopped stay, since the attempt is still the same.
void clearWindowsError(WindowsBridgeState& state) {
    if (state.shutdownPhase != VpnShutdownPhase::idle) return;
    state.stickyError.reset();
    state.lastStatus = withoutMessage(state.lastStatus, false);
}

std::shared_ptr<WindowsTunAddressObservationControl> makeWindowsTunAddressControl(
    std::shared_ptr<WindowsBridgeState> state) {
    auto control = std::make_shared<AddressControlState>();
    // Read before the move on the next line, which leaves the state pointer null.
    control->generation = state->generation;
    control->bridge = std::move(state);
    return std::make_shared<WindowsTunAddressControl>(std::move(control));
}

// Gives null unless this side has begun an attempt; a generation merely adopted from the native
// side is not enough. An address control, by contrast, is made in any case and stays inactive
// while it is not current.
std::shared_ptr<WindowsDiagnosticProbeLease> makeWindowsProbeLease(
    std::shared_ptr<WindowsBridgeState> state) {
    if (state->disposed || state->shutdownPhase != VpnShutdownPhase::idle ||
        !state->attemptStarted)
        return nullptr;
    const std::int64_t generation = state->generation;
    return std::make_shared<WindowsProbeLease>(std::move(state), generation);
}

}  // namespace zorv::vpn
