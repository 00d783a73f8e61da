/*
 * Decides whether the client counts as being in the china or the global region, by asking public
 * DNS-over-HTTPS resolvers and seeing which answer. resolveForConfig and detect both pass through
 * resolveWithDeadline into coordinate, which joins running work, returns a cached decision or
 * starts a detection. A detection reads the stored region and the tunnel state, then answers from
 * the store or probes; a fresh result is stored and cached. Detectors share their slots and cache
 * through GeoDetectorState::Data, and a failure or timeout ends in a stored or fallback decision.
 */
#include "client/shared/network/geo_detector.h"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "client/shared/storage/preferences_provider.h"
#include "platform/async/completer.h"
#include "platform/async/with_timeout.h"
#include "platform/storage/app_paths.h"

namespace zorv::vpn {

// Running work is kept as a future plus a run number, so that a run clears its slot only while
// the slot still holds that run.
struct GeoDetectorState::Data {
    // The latest decision any run or timed-out joiner settled on. Once it holds a fresh probe,
    // coordinate starts no further detection.
    std::optional<GeoDecision> cachedDecision;
    // Source of the decision last handed to a caller, which is not always that of
    // `cachedDecision`.
    std::optional<GeoSource> lastSource;
    std::optional<async::Future<GeoDecision>> detection;
    std::uint64_t detectionRun = 0;
    std::optional<async::Future<GeoDecision>> refresh;
    std::uint64_t refreshRun = 0;
    // One counter numbers detections and refreshes alike. It is raised before use, so 0 never
    // names a run.
    std::uint64_t lastRun = 0;
};

// The dependencies with every default filled in. Coroutines hold it by shared pointer, so running
// work does not need the detector that started it.
struct GeoDetector::Environment {
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<GeoDetectorState::Data> shared;
    std::function<QCoro::Task<GeoTunnelState>()> tunnelState;
    std::function<QCoro::Task<std::optional<GeoRegion>>()> probeRegion;
    std::function<std::shared_ptr<storage::Preferences>()> preferences;
    std::function<bool(storage::Preferences&, const QString&, const QString&)> writePreference;
};

namespace {

using Env = std::shared_ptr<const GeoDetector::Environment>;
using Shared = std::shared_ptr<GeoDetectorState::Data>;

// One detection; a background refresh shares the context of the detection that started it.
// Once a run's hard deadline has passed, the context is abandoned and nothing it finds later
// may be cached or stored.
struct OperationContext {
    // Goes from false to true only. Work that timed out may still be running, so it reads this
    // flag after each wait before it touches the cache or the store.
    bool abandoned = false;
    // The region read from the preferences, marked as not fresh, so it serves as an answer without
    // stopping later detections.
    std::optional<GeoDecision> storedDecision;
    // Null when the preferences could not be opened or read; persistFresh then writes nothing.
    std::shared_ptr<storage::Preferences> preferences;
};
using Context = std::shared_ptr<OperationContext>;

GeoDecision safeDecision(const OperationContext& context) {
    return context.storedDecision.value_or(kFallbackGeoDecision);
}

void cacheIfCurrent(const Env& env, const OperationContext& context, GeoDecision decision) {
    if (!context.abandoned) env->shared->cachedDecision = decision;
}

// For a caller whose wait on someone else's run took too long. An existing cached decision stays
// as it is; only an empty cache takes the fallback.
GeoDecision joinTimeoutDecision(const Env& env) {
    auto& state = *env->shared;
    if (!state.cachedDecision) state.cachedDecision = kFallbackGeoDecision;
    return *state.cachedDecision;
}

QCoro::Task<GeoDecision> withHardDeadline(Env env, Context context, QCoro::Task<GeoDecision> work) {
    try {
        GeoDecision decision =
            co_await async::withTimeout(*env->clock, kGeoHardDeadline, std::move(work));
        co_return decision;
    } catch (...) {
    }
    // Set before anything else, so the late work can no longer cache or store. The cache is then
    // written directly, because cacheIfCurrent would now refuse this context.
    context->abandoned = true;
    const GeoDecision safe = safeDecision(*context);
    env->shared->cachedDecision = safe;
    co_return safe;
}

// The reader of detectors built without their own; nothing until the app installs one.
GeoTunnelStateReader& installedTunnelStateReader() {
    static GeoTunnelStateReader reader;
    return reader;
}

// Without a way to ask the native side, the tunnel state is not known.
QCoro::Task<GeoTunnelState> unknownTunnelState() {
    co_return GeoTunnelState::unknown;
}

// A reader that throws or takes too long counts as unknown. That differs from inactive: with a
// stored region, unknown means no probe is made.
QCoro::Task<GeoTunnelState> readTunnelStateBounded(Env env) {
    try {
        QCoro::Task<GeoTunnelState> read = env->tunnelState();
        GeoTunnelState tunnel =
            co_await async::withTimeout(*env->clock, kGeoTunnelStateTimeout, std::move(read));
        co_return tunnel;
    } catch (...) {
        co_return GeoTunnelState::unknown;
    }
}

void persistFresh(const Env& env, const OperationContext& context, GeoRegion region) {
    if (!context.preferences || context.abandoned) return;
    try {
        // A failed write only costs a probe at the next start.
        env->writePreference(*context.preferences, QString::fromLatin1(kGeoRegionPreference),
                             GeoDetector::storedText(region));
    } catch (...) {
    }
}

QCoro::Task<GeoDecision> probeAndCommit(Env env, Context context) {
    std::optional<GeoRegion> region;
    try {
        QCoro::Task<std::optional<GeoRegion>> probe = env->probeRegion();
        region = co_await async::withTimeout(*env->clock, kGeoProbeTimeout, std::move(probe));
    } catch (...) {
        region.reset();
    }
    // The deadline can pass during any wait, so the flag is read again after each one.
    if (context->abandoned) co_return safeDecision(*context);
    const GeoTunnelState tunnel = co_await readTunnelStateBounded(env);
    if (context->abandoned) co_return safeDecision(*context);
    // A tunnel that came up during the probe may have carried it: its answer says nothing.
    if (tunnel == GeoTunnelState::active) co_return safeDecision(*context);
    // Reached with the tunnel inactive or unknown; only a tunnel known to be active discards the
    // probe's answer.
    if (region) {
        const GeoDecision fresh{*region, GeoSource::freshProbe, true};
        persistFresh(env, *context, *region);
        // The write is a replaceable call, so the flag is checked once more before the cache is
        // touched.
        if (context->abandoned) co_return safeDecision(*context);
        cacheIfCurrent(env, *context, fresh);
        co_return fresh;
    }
    // The probe gave no region. With a stored region this caches a decision that is not fresh, so
    // a later call may detect again.
    const GeoDecision safe = safeDecision(*context);
    cacheIfCurrent(env, *context, safe);
    co_return safe;
}

// Runs `work` into `done` and then frees the slot of run `run` if it still holds it.
QCoro::Task<void> driveRun(Shared shared, QCoro::Task<GeoDecision> work,
                           async::Completer<GeoDecision> done, bool isRefresh, std::uint64_t run) {
    std::optional<GeoDecision> value;
    std::exception_ptr error;
    try {
        value = co_await work;
    } catch (...) {
        error = std::current_exception();
    }
    // The slot is freed before the result is delivered, so callers resumed by it do not find a
    // finished run still listed.
    auto& state = *shared;
    if (isRefresh && state.refreshRun == run) state.refresh.reset();
    if (!isRefresh && state.detectionRun == run) state.detection.reset();
    if (value) {
        done.complete(*value);
    } else {
        done.completeError(error);
    }
}

async::Future<GeoDecision> startRefresh(const Env& env, const Context& context) {
    auto& state = *env->shared;
    // At most one refresh runs at a time; a second request joins it and its own context goes
    // unused.
    if (state.refresh) return *state.refresh;
    async::Completer<GeoDecision> done;
    const std::uint64_t run = ++state.lastRun;
    // The slot is taken before the run starts: a run that ends at once frees it again.
    state.refresh = done.future();
    state.refreshRun = run;
    driveRun(env->shared, withHardDeadline(env, context, probeAndCommit(env, context)), done, true,
             run);
    // Taken from `done` and not from the slot, which is already empty if the run ended at once.
    return done.future();
}

// Picks between three paths. An active tunnel, or an unknown one with a stored region, answers
// without probing. An inactive tunnel with china stored answers from the store and refreshes in
// the background. The rest, such as nothing stored or an inactive tunnel with global stored, waits
// for a probe.
QCoro::Task<GeoDecision> runInitialDecision(Env env, Context context, bool forConfig) {
    try {
        context->preferences = env->preferences();
        if (context->preferences) {
            const auto text =
                context->preferences->getString(QString::fromLatin1(kGeoRegionPreference));
            if (text) {
                if (const auto region = GeoDetector::regionFromStoredText(*text)) {
                    context->storedDecision = GeoDecision{*region, GeoSource::storedProbe, false};
                }
            }
        }
    } catch (...) {
        // An error part way through is treated as nothing stored, and dropping the preferences
        // also keeps this run from writing to them.
        context->preferences.reset();
        context->storedDecision.reset();
    }
    if (context->abandoned) co_return safeDecision(*context);

    const GeoTunnelState tunnel = co_await readTunnelStateBounded(env);
    if (context->abandoned) co_return safeDecision(*context);

    if (tunnel == GeoTunnelState::active ||
        (tunnel == GeoTunnelState::unknown && context->storedDecision)) {
        const GeoDecision safe = safeDecision(*context);
        cacheIfCurrent(env, *context, safe);
        co_return safe;
    }
    if (tunnel == GeoTunnelState::inactive && context->storedDecision &&
        context->storedDecision->region == GeoRegion::china) {
        const GeoDecision stored = *context->storedDecision;
        // Cached before the refresh starts: a refresh that ends at once caches its fresh result,
        // which this older decision would otherwise overwrite.
        cacheIfCurrent(env, *context, stored);
        async::Future<GeoDecision> refresh = startRefresh(env, context);
        // detect takes the stored region now, while a configuration waits for the refresh, still
        // under this detection's hard deadline.
        if (!forConfig) co_return stored;
        GeoDecision refreshed = co_await refresh;
        co_return refreshed;
    }
    GeoDecision probed = co_await probeAndCommit(env, context);
    co_return probed;
}

// Takes the slot without looking whether it is free; coordinate calls it only when no detection is
// running.
async::Future<GeoDecision> startDetection(const Env& env, bool forConfig) {
    auto& state = *env->shared;
    auto context = std::make_shared<OperationContext>();
    async::Completer<GeoDecision> done;
    const std::uint64_t run = ++state.lastRun;
    state.detection = done.future();
    state.detectionRun = run;
    driveRun(env->shared,
             withHardDeadline(env, context, runInitialDecision(env, context, forConfig)), done,
             false, run);
    return done.future();
}

QCoro::Task<GeoDecision> coordinate(Env env, bool forConfig) {
    auto& state = *env->shared;
    if (state.detection) {
        // A copy, because driveRun empties the slot while this caller waits.
        const async::Future<GeoDecision> detection = *state.detection;
        GeoDecision detected = co_await detection;
        if (!forConfig) co_return detected;
        // The joined detection may have been started by detect and have returned a stored region
        // without waiting for its refresh, so a configuration waits for that refresh too.
        if (state.refresh) {
            const async::Future<GeoDecision> refresh = *state.refresh;
            GeoDecision refreshed = co_await refresh;
            co_return refreshed;
        }
        // A refresh that has already finished may have cached something newer than what the
        // detection returned.
        co_return state.cachedDecision.value_or(detected);
    }
    if (forConfig && state.refresh) {
        const async::Future<GeoDecision> refresh = *state.refresh;
        GeoDecision refreshed = co_await refresh;
        co_return refreshed;
    }
    if (state.cachedDecision && state.cachedDecision->isFreshProbe) {
        co_return *state.cachedDecision;
    }
    // detect does not wait for a running refresh if any decision is cached, even one that is not
    // fresh.
    if (!forConfig && state.refresh) {
        if (state.cachedDecision) co_return *state.cachedDecision;
        const async::Future<GeoDecision> refresh = *state.refresh;
        GeoDecision refreshed = co_await refresh;
        co_return refreshed;
    }
    // Nothing is running and no fresh decision is cached, so a new detection starts even if an
    // older decision is there.
    const async::Future<GeoDecision> detection = startDetection(env, forConfig);
    GeoDecision detected = co_await detection;
    co_return detected;
}

QCoro::Task<GeoDecision> resolveWithDeadline(Env env, bool forConfig) {
    auto& state = *env->shared;
    // Must be worked out before coordinate runs, since that call itself fills and empties the
    // slots.
    const bool joins = state.detection.has_value() || (forConfig && state.refresh.has_value());
    std::optional<GeoDecision> decision;
    try {
        if (joins) {
            QCoro::Task<GeoDecision> work = coordinate(env, forConfig);
            // Only this caller's wait is cut short; the joined run goes on for the others under
            // its own hard deadline.
            decision = co_await async::withTimeout(*env->clock, kGeoJoinDeadline, std::move(work));
        } else {
            // Needs no further limit here, because a run started by this call has the hard
            // deadline around it.
            decision = co_await coordinate(env, forConfig);
        }
    } catch (...) {
        decision.reset();
    }
    if (!decision) decision = joinTimeoutDecision(env);
    env->shared->lastSource = decision->source;
    co_return *decision;
}

// Completes with true at the first true, with false once every probe said false.
QCoro::Task<bool> anyTrue(std::vector<async::Future<bool>> probes) {
    if (probes.empty()) co_return false;
    async::Completer<bool> outcome;
    auto remaining = std::make_shared<std::size_t>(probes.size());
    for (const auto& probe : probes) {
        probe.onComplete([probe, outcome, remaining]() mutable {
            bool yes = false;
            try {
                yes = probe.get();
            } catch (...) {
            }
            // After a true, the last probe to finish still calls complete(false), so this relies
            // on the first completion being the one that counts. With false, true, false the
            // outcome is true at the second probe.
            if (yes) outcome.complete(true);
            if (--*remaining == 0) outcome.complete(false);
        });
    }
    bool result = co_await outcome.future();
    co_return result;
}

// The limit is handed to the probe and also put around it, so a probe that ignores its own limit
// cannot hold up the caller. Errors count as no answer.
QCoro::Task<bool> safeDohProbe(std::shared_ptr<async::Clock> clock, GeoDohProbe probe,
                               std::string url) {
    try {
        QCoro::Task<bool> call = probe(std::move(url), kGeoDohProbeTimeout);
        bool yes = co_await async::withTimeout(*clock, kGeoDohProbeTimeout, std::move(call));
        co_return yes;
    } catch (...) {
        co_return false;
    }
}

// Returns without waiting for the answer, which lets probeRegionWith run its three probes side by
// side.
async::Future<bool> startProbe(const std::shared_ptr<async::Clock>& clock, const GeoDohProbe& probe,
                               std::string url) {
    async::Completer<bool> done;
    async::forwardTo(safeDohProbe(clock, probe, std::move(url)), done);
    return done.future();
}

QCoro::Task<std::optional<GeoRegion>> probeThroughClient(std::shared_ptr<async::Clock> clock,
                                                         DnsResolver resolver,
                                                         std::shared_ptr<http::HttpClient> client) {
    GeoDohProbe probe = [resolver, client](std::string url,
                                           async::Duration timeout) -> QCoro::Task<bool> {
        return resolver.probeGeoDoh(std::move(url), client, timeout);
    };
    std::optional<GeoRegion> region;
    try {
        region =
            co_await GeoDetector::probeRegionWith(clock, resolver.settings(), std::move(probe));
    } catch (...) {
        region.reset();
    }
    co_return region;
}

}  // namespace

GeoDetectorState::GeoDetectorState() : data_(std::make_shared<Data>()) {}

GeoDetectorState::~GeoDetectorState() = default;

// Detectors built without a state of their own share this one, and with it the cache and the
// running work.
const std::shared_ptr<GeoDetectorState>& GeoDetectorState::process() {
    static const auto state = std::make_shared<GeoDetectorState>();
    return state;
}

std::optional<GeoDecision> GeoDetectorState::cachedDecision() const {
    return data_->cachedDecision;
}

std::optional<GeoSource> GeoDetectorState::lastSource() const {
    return data_->lastSource;
}

GeoDetector::GeoDetector(GeoDetectorDependencies dependencies) {
    auto env = std::make_shared<Environment>();
    env->clock = dependencies.clock ? std::move(dependencies.clock) : async::Clock::system();
    const std::shared_ptr<GeoDetectorState> state =
        dependencies.state ? std::move(dependencies.state) : GeoDetectorState::process();
    // Only the inner data is kept, so it lives as long as the running work even if the
    // GeoDetectorState object goes away.
    env->shared = state->data_;
    if (dependencies.tunnelState) {
        env->tunnelState = std::move(dependencies.tunnelState);
    } else {
        // Captures the clock and not `env`, which would then own itself through this function and
        // never be freed. The reader is looked up at each call, so one installed after the
        // detector was built is used too.
        env->tunnelState = [clock = env->clock]() {
            const GeoTunnelStateReader& reader = installedTunnelStateReader();
            return reader ? reader(clock) : unknownTunnelState();
        };
    }
    if (dependencies.probeRegion) {
        env->probeRegion = std::move(dependencies.probeRegion);
    } else {
        env->probeRegion = [clock = env->clock]() {
            return GeoDetector::probeRegionThrough(clock, DnsResolver::shared(),
                                                   GeoDetector::probeClientOptions(clock));
        };
    }
    if (dependencies.preferences) {
        env->preferences = std::move(dependencies.preferences);
    } else {
        env->preferences = [] { return shared::appPreferences(); };
    }
    if (dependencies.writePreference) {
        env->writePreference = std::move(dependencies.writePreference);
    } else {
        env->writePreference = [](storage::Preferences& store, const QString& key,
                                  const QString& value) { return store.setString(key, value); };
    }
    env_ = std::move(env);
}

QCoro::Task<GeoDecision> GeoDetector::resolveForConfig() const {
    return resolveWithDeadline(env_, true);
}

QCoro::Task<GeoRegion> GeoDetector::detect() const {
    QCoro::Task<GeoDecision> decision = resolveWithDeadline(env_, false);
    // The lambda captures nothing and takes the task as a parameter, because parameters live in
    // the coroutine's frame while captures would die with the temporary lambda.
    return [](QCoro::Task<GeoDecision> task) -> QCoro::Task<GeoRegion> {
        const GeoDecision result = co_await task;
        co_return result.region;
    }(std::move(decision));
}

// Reads the process-wide state, so decisions of a detector built with its own state do not show
// here.
std::optional<GeoDecision> GeoDetector::cachedDecision() {
    return GeoDetectorState::process()->cachedDecision();
}

std::optional<GeoSource> GeoDetector::lastSource() {
    return GeoDetectorState::process()->lastSource();
}

// Replaces the reader for every detector without its own; an empty reader makes the tunnel state
// unknown again.
void GeoDetector::installTunnelStateReader(GeoTunnelStateReader reader) {
    installedTunnelStateReader() = std::move(reader);
}

// Any global resolver that answers wins, even if the regional one answers as well. China needs the
// regional answer and a no from both global ones. With regional yes, global no and no the result
// is china; with three times no it is nothing.
QCoro::Task<std::optional<GeoRegion>> GeoDetector::probeRegionWith(
    std::shared_ptr<async::Clock> clock, ResolverSettings settings, GeoDohProbe probe) {
    try {
        const async::Future<bool> regional =
            startProbe(clock, probe, dohUrl(settings.aliDnsIpv4First, kDohResolvePath));
        std::vector<async::Future<bool>> globals;
        globals.push_back(
            startProbe(clock, probe, dohUrl(settings.googleDnsIpv4First, kDohResolvePath)));
        globals.push_back(
            startProbe(clock, probe, dohUrl(settings.cloudflareDnsIpv4First, kDohDnsQueryPath)));
        QCoro::Task<bool> anyGlobal = anyTrue(std::move(globals));
        // Running out of time here ends in the catch below and gives nothing, even if the regional
        // probe said yes, so a slow global answer is not taken for china.
        const bool global =
            co_await async::withTimeout(*clock, kGeoGlobalAnswerTimeout, std::move(anyGlobal));
        if (global) co_return GeoRegion::global;
        const bool china = co_await regional;
        if (china) co_return GeoRegion::china;
        co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<GeoRegion>> GeoDetector::probeRegionThrough(
    std::shared_ptr<async::Clock> clock, DnsResolver resolver, http::HttpClientOptions options) {
    // Declared outside the try so that it can be closed after a failure too; it stays null if
    // creating the client throws.
    std::shared_ptr<http::HttpClient> client;
    std::optional<GeoRegion> region;
    try {
        client = http::createHttpClient(std::move(options));
        region = co_await probeThroughClient(clock, resolver, client);
    } catch (...) {
        region.reset();
    }
    // Probes still running are cut off here, so no connection outlives the probe.
    if (client) client->close();
    co_return region;
}

http::HttpClientOptions GeoDetector::probeClientOptions(std::shared_ptr<async::Clock> clock) {
    http::HttpClientOptions options;
    options.clock = std::move(clock);
    options.connectTimeout = kGeoProbeConnectTimeout;
    options.idleTimeout = kGeoProbeIdleTimeout;
    options.maxBodyBytes = kMaxDohBodyBytes;
    return options;
}

QString GeoDetector::storedText(GeoRegion region) {
    return QString::fromLatin1(region == GeoRegion::china ? kGeoStoredChina : kGeoStoredGlobal);
}

// The inverse of storedText. The match is exact, and other text counts as nothing stored.
std::optional<GeoRegion> GeoDetector::regionFromStoredText(const QString& text) {
    if (text == QLatin1String(kGeoStoredChina)) return GeoRegion::china;
    if (text == QLatin1String(kGeoStoredGlobal)) return GeoRegion::global;
    return std::nullopt;
}

}  // namespace zorv::vpn
