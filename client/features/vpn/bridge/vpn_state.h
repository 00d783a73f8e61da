#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::vpn {

// The session state that the interface shows. The wire value of each state is its name.
enum class VpnState { disconnected, connecting, connected, disconnecting, error };

// "disconnected", "connecting", ...
std::string_view wireName(VpnState state);
// "VpnState.connected"
std::string textForm(VpnState state);
// The state whose name is exactly `name` (letter case counts), or nothing.
std::optional<VpnState> vpnStateFromName(std::string_view name);

}  // namespace zorv::vpn
