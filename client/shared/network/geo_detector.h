#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>
#include <QString>

#include "client/shared/network/dns_resolver.h"
#include "client/shared/network/geo_region.h"
#include "client/shared/network/resolver_settings.h"
#include "platform/async/clock.h"
#include "platform/http/http_client.h"
#include "platform/storage/preferences.h"

namespace zorv::vpn {

// Limits of a detection. A detection never takes much longer than kGeoHardDeadline, and a
// caller that joins running work waits at most kGeoJoinDeadline.
inline constexpr async::Duration kGeoHardDeadline = std::chrono::seconds{3};
inline constexpr async::Duration kGeoJoinDeadline = std::chrono::seconds{3};
// Tunnel-state read: the status request, and the read as a whole (the reader's set-up included).
inline constexpr async::Duration kGeoTunnelStateTimeout = std::chrono::milliseconds{500};
// Region probe as a whole, the wait for a global answer, and one DoH probe.
inline constexpr async::Duration kGeoProbeTimeout = std::chrono::seconds{2};
inline constexpr async::Duration kGeoGlobalAnswerTimeout = std::chrono::seconds{2};
inline constexpr async::Duration kGeoDohProbeTimeout = std::chrono::milliseconds{1800};
// The probe's own HTTP client: connection and idle limits.
inline constexpr async::Duration kGeoProbeConnectTimeout = std::chrono::seconds{2};
inline constexpr async::Duration kGeoProbeIdleTimeout = std::chrono::seconds{2};

// The stored decision of the last successful probe, and its two values.
inline constexpr const char* kGeoRegionPreference = "geo_region_v1";
inline constexpr const char* kGeoStoredChina = "v1|china|probe";
inline constexpr const char* kGeoStoredGlobal = "v1|global|probe";

// One DoH probe: endpoint URL and time limit -> whether a usable answer came.
using GeoDohProbe = std::function<QCoro::Task<bool>(std::string url, async::Duration timeout)>;

// Reads the state of the VPN tunnel, running its limits on `clock`.
using GeoTunnelStateReader =
    std::function<QCoro::Task<GeoTunnelState>(std::shared_ptr<async::Clock> clock)>;

// The decision and the running work that detectors share. Detectors built without a state of
// their own share the process's, so concurrent callers share one piece of work and, once a
// probe of this process has decided, that decision is kept for the life of the process. A
// detector given a new state starts from nothing.
class GeoDetectorState {
public:
    GeoDetectorState();
    ~GeoDetectorState();
    GeoDetectorState(const GeoDetectorState&) = delete;
    GeoDetectorState& operator=(const GeoDetectorState&) = delete;

    // The state of the process; never replaced.
    static const std::shared_ptr<GeoDetectorState>& process();

    // The latest decision, or nothing before the first one.
    std::optional<GeoDecision> cachedDecision() const;
    // The source of the decision that detect or resolveForConfig last returned.
    std::optional<GeoSource> lastSource() const;

    // What the detectors keep here (defined beside the detector).
    struct Data;

private:
    friend class GeoDetector;
    std::shared_ptr<Data> data_;
};

// What a detector is built from. Empty members take the production ones.
struct GeoDetectorDependencies {
    // Runs every limit (system clock when null).
    std::shared_ptr<async::Clock> clock;
    // The shared decision and running work (default: GeoDetectorState::process()).
    std::shared_ptr<GeoDetectorState> state;
    // Reads the tunnel state (default: the reader installed with installTunnelStateReader, on
    // `clock`; unknown while none is installed).
    std::function<QCoro::Task<GeoTunnelState>()> tunnelState;
    // Probes the region (default: probeRegionThrough the shared DNS resolver).
    std::function<QCoro::Task<std::optional<GeoRegion>>()> probeRegion;
    // Opens the preferences store; may throw (default: the app's preferences file).
    std::function<std::shared_ptr<storage::Preferences>()> preferences;
    // Writes one preference; its result is ignored (default: Preferences::setString).
    std::function<bool(storage::Preferences&, const QString& key, const QString& value)>
        writePreference;
};

// Decides the region policy from the decision stored by an earlier probe, the state of the VPN
// tunnel and a probe of public DNS-over-HTTPS resolvers: global when a global resolver answers,
// china when only the regional one does. While a tunnel is up nothing is probed, because the
// answer would describe the tunnel's exit rather than the user's network.
//
// Decisions are process-wide: every detector shares the cached decision and the running
// detection and refresh (GeoDetectorState::process(), unless it is given a state of its own),
// so concurrent callers share one piece of work. Once a probe of this process has decided, that
// decision is kept for the life of the process.
//
// Everything runs on the main thread. No call throws: failures, time-outs and an unreadable
// preferences store end in the stored decision or kFallbackGeoDecision (china). Work whose
// caller stopped waiting runs on to its own limits without keeping the detector alive.
class GeoDetector {
public:
    explicit GeoDetector(GeoDetectorDependencies dependencies = {});

    // The decision for building a tunnel configuration; waits for a running background
    // refresh. Completes within about kGeoHardDeadline + kGeoJoinDeadline.
    QCoro::Task<GeoDecision> resolveForConfig() const;
    // The region, without waiting for a background refresh (a stored china decision is
    // answered at once while the refresh checks it).
    QCoro::Task<GeoRegion> detect() const;

    // The latest decision of the process, or nothing before the first one.
    static std::optional<GeoDecision> cachedDecision();
    // The source of the decision that detect or resolveForConfig of the process last returned.
    static std::optional<GeoSource> lastSource();

    // The tunnel-state reader of detectors built without their own `tunnelState`. The app
    // installs the one that asks the native side when it connects to its host; it is looked up
    // at each read, so detectors made earlier use it too.
    static void installTunnelStateReader(GeoTunnelStateReader reader);

    // The region probe with a replaceable single-endpoint probe: the regional resolver and the
    // two global ones are asked together; global as soon as a global one says yes within
    // kGeoGlobalAnswerTimeout, china when both global ones said no and the regional one yes,
    // otherwise nothing. Each probe is bounded by kGeoDohProbeTimeout; a throwing probe is a no.
    static QCoro::Task<std::optional<GeoRegion>> probeRegionWith(
        std::shared_ptr<async::Clock> clock, ResolverSettings settings, GeoDohProbe probe);
    // The production probe: probeRegionWith over `resolver`'s probeGeoDoh through a client of
    // its own (made from `options`), which is closed, dropping its connections, at the end.
    static QCoro::Task<std::optional<GeoRegion>> probeRegionThrough(
        std::shared_ptr<async::Clock> clock, DnsResolver resolver, http::HttpClientOptions options);
    // Options of the probe client: kGeoProbeConnectTimeout, kGeoProbeIdleTimeout, `clock`.
    static http::HttpClientOptions probeClientOptions(std::shared_ptr<async::Clock> clock);

    // The stored text of a region ("v1|china|probe"), and the region of a stored text.
    static QString storedText(GeoRegion region);
    static std::optional<GeoRegion> regionFromStoredText(const QString& text);

    struct Environment;

private:
    std::shared_ptr<const Environment> env_;
};

}  // namespace zorv::vpn
