/*
 * Converts shutdown phases to and from their wire names by scanning one table in both directions,
 * so that a phase written out reads back as itself.
 */
#include "client/features/vpn/bridge/vpn_shutdown_phase.h"

#include <array>
#include <utility>

namespace zorv::vpn {

namespace {

constexpr std::array<std::pair<VpnShutdownPhase, std::string_view>, 4> kNames{{
    {VpnShutdownPhase::idle, "idle"},
    {VpnShutdownPhase::running, "running"},
    {VpnShutdownPhase::failed, "failed"},
    {VpnShutdownPhase::complete, "complete"},
}};

}  // namespace

std::string_view wireName(VpnShutdownPhase phase) {
    for (const auto& [value, name] : kNames) {
        if (value == phase) return name;
    }
    return "idle";
}

std::string textForm(VpnShutdownPhase phase) {
    return "VpnShutdownPhase." + std::string(wireName(phase));
}

VpnShutdownPhase shutdownPhaseFromWire(const json::Value* value) {
    if (value == nullptr || value->is_null()) return VpnShutdownPhase::idle;
    if (!value->is_string()) return VpnShutdownPhase::failed;
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) return VpnShutdownPhase::idle;
    for (const auto& [phase, name] : kNames) {
        if (name == text) return phase;
    }
    // The match is exact, so "Running" ends here as failed; answering idle instead would make a
    // phase that was not understood look like no shutdown at all.
    return VpnShutdownPhase::failed;
}

}  // namespace zorv::vpn
