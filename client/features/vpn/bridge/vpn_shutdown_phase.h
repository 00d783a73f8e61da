#pragma once

#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace zorv::vpn {

// Progress of a native shutdown. Only the Windows identity ever leaves `idle`.
enum class VpnShutdownPhase { idle, running, failed, complete };

// "idle", "running", "failed", "complete"
std::string_view wireName(VpnShutdownPhase phase);
// "VpnShutdownPhase.running"
std::string textForm(VpnShutdownPhase phase);
// Reads the wire value leniently: absent (nullptr), null or the empty text is `idle`, a phase
// name is that phase, and any other text or any value that is not a text is `failed`. Never
// throws.
VpnShutdownPhase shutdownPhaseFromWire(const json::Value* value);

}  // namespace zorv::vpn
