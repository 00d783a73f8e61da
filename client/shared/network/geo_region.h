#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::vpn {

// The region policy that picks public resolvers and probe targets. The wire value of each
// region (in preferences and diagnostic records) is its name.
enum class GeoRegion { global, china };

// "global", "china".
constexpr std::string_view wireName(GeoRegion region) {
    return region == GeoRegion::china ? "china" : "global";
}

// "GeoRegion.global", "GeoRegion.china".
inline std::string textForm(GeoRegion region) {
    return "GeoRegion." + std::string(wireName(region));
}

// The region whose name is exactly `name` (letter case counts), or nothing.
constexpr std::optional<GeoRegion> geoRegionFromName(std::string_view name) {
    if (name == "global") return GeoRegion::global;
    if (name == "china") return GeoRegion::china;
    return std::nullopt;
}

// Where a region decision came from. The wire value of each source is its name.
enum class GeoSource { storedProbe, freshProbe, fallback };

// "storedProbe", "freshProbe", "fallback".
constexpr std::string_view wireName(GeoSource source) {
    switch (source) {
        case GeoSource::storedProbe:
            return "storedProbe";
        case GeoSource::freshProbe:
            return "freshProbe";
        case GeoSource::fallback:
            return "fallback";
    }
    return "fallback";
}

// Whether a VPN tunnel is up, as far as the native host says.
enum class GeoTunnelState { active, inactive, unknown };

// One region decision. `isFreshProbe` is true only for a decision that a probe made in this
// process.
struct GeoDecision {
    GeoRegion region = GeoRegion::china;
    GeoSource source = GeoSource::fallback;
    bool isFreshProbe = false;

    friend bool operator==(const GeoDecision&, const GeoDecision&) = default;
};

// What every detection falls back to when nothing better is known.
inline constexpr GeoDecision kFallbackGeoDecision{GeoRegion::china, GeoSource::fallback, false};

}  // namespace zorv::vpn
