#pragma once

#include "platform/channels/host_abi.h"

namespace zorv::app {

// Connects the app's channels to the host's messenger, which the app keeps for the life of the
// process, and lets the region detector read the tunnel state through it. Returns false, and
// connects nothing, when the messenger is unusable (null, or a null function).
bool attachHostMessenger(const ZorvMessenger* messenger);

}  // namespace zorv::app
