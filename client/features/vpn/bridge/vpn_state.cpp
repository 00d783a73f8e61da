/*
 * Converts session states to and from their names by scanning one table in both directions, so
 * that the two cannot disagree.
 */
#include "client/features/vpn/bridge/vpn_state.h"

#include <array>
#include <utility>

namespace zorv::vpn {

namespace {

constexpr std::array<std::pair<VpnState, std::string_view>, 5> kNames{{
    {VpnState::disconnected, "disconnected"},
    {VpnState::connecting, "connecting"},
    {VpnState::connected, "connected"},
    {VpnState::disconnecting, "disconnecting"},
    {VpnState::error, "error"},
}};

}  // namespace

std::string_view wireName(VpnState state) {
    for (const auto& [value, name] : kNames) {
        if (value == state) return name;
    }
    // Reached only when a value has no row in kNames, so a state added to the enum needs a row
    // too, or it goes out as disconnected.
    return "disconnected";
}

std::string textForm(VpnState state) {
    return "VpnState." + std::string(wireName(state));
}

std::optional<VpnState> vpnStateFromName(std::string_view name) {
    for (const auto& [value, text] : kNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

}  // namespace zorv::vpn
