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

}  // namespace zorv::vpn
