#pragma once

#include <optional>
#include <string>

#include "platform/channels/value.h"

namespace zorv::channels {

// One method call on a channel. A call without an argument (`arguments` empty) and a call whose
// argument is null or an empty map are different calls and stay different on the wire.
struct MethodCall {
    std::string method;
    std::optional<Value> arguments;
};

}  // namespace zorv::channels
