/*
 * Turns a loosely typed JSON reply into a DiagnosticState in which a bad field falls back to its
 * default instead of failing the whole read. fromMap looks up each key on its own, so one
 * malformed entry leaves the others intact. Flags go through exactlyTrue, while numbers share
 * nonNegativeCount, with an extra range check for the expiry.
 */
#include "client/shared/diagnostics/diagnostic_state.h"

#include <cmath>
#include <limits>

#include "platform/json/json_read.h"

namespace zorv::diagnostics {

namespace {

using json::member;

// Latest instant a date-time can hold (100,000,000 days after the epoch), exclusive.
constexpr double kMaxExpiryMs = 8'640'000'000'000'000.0;

bool exactlyTrue(const json::Value& map, const char* key) {
    const auto* v = member(map, key);
    return v && v->is_boolean() && v->get<bool>();
}

// A finite, non-negative number truncated towards zero; saturates at the int64 maximum.
std::optional<std::int64_t> nonNegativeCount(const json::Value* v) {
    if (!v) return std::nullopt;
    // Must come before the signed test, which also accepts unsigned values: 2^63 read as int64
    // would turn negative instead of saturating.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(u > kMax ? kMax : u);
    }
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return i;
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!std::isfinite(d) || d < 0) return std::nullopt;
        // As a double this literal rounds to 2^63, so everything below it fits the cast.
        if (d >= 9'223'372'036'854'775'807.0) return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(std::trunc(d));
    }
    return std::nullopt;
}

}  // namespace

DiagnosticState DiagnosticState::fromMap(const json::Value& map) {
    DiagnosticState s;
    s.enabled = exactlyTrue(map, "enabled");
    s.available = exactlyTrue(map, "available");
    s.cleanupPending = exactlyTrue(map, "cleanupPending");
    s.stopUnconfirmed = exactlyTrue(map, "stopUnconfirmed");
    if (const auto* e = member(map, "expiresAt"); e && e->is_number()) {
        const double d = e->get<double>();
        // This check also makes the dereference below sound: an integer that passes is not
        // negative, so nonNegativeCount returns a value.
        if (std::isfinite(d) && d >= 0 && d < kMaxExpiryMs) {
            // Integers are read exactly; decimals are truncated to whole milliseconds.
            s.expiresAtMs = e->is_number_float() ? static_cast<std::int64_t>(std::trunc(d))
                                                 : *nonNegativeCount(e);
        }
    }
    s.bytes = nonNegativeCount(member(map, "bytes")).value_or(0);
    s.dropped = nonNegativeCount(member(map, "dropped")).value_or(0);
    if (const auto* g = member(map, "generation"); g && g->is_string()) {
        s.generation = g->get<std::string>();
    }
    return s;
}

}  // namespace zorv::diagnostics
