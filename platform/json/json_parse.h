#pragma once

#include <cstddef>
#include <string_view>

#include "platform/json/json_error.h"

namespace zorv::json {

// Nesting bound for text from outside the process: deep enough for every document the system
// exchanges, shallow enough that no reader or writer recurses far.
inline constexpr int kDefaultMaxDepth = 64;

// Parses JSON text that came from outside the process. The caller names the size bound that
// fits the source (a channel frame, a server reply, a file). Fails with json_too_large when
// `text` is longer than `maxBytes`, json_too_deep when arrays and objects nest deeper than
// `maxDepth`, and json_malformed for anything that is not exactly one JSON value (trailing
// text, invalid UTF-8 and comments included). Integers stay integers and decimals stay
// decimals; object keys keep their order (a repeated key keeps its first position and its
// last value).
Value parse(std::string_view text, std::size_t maxBytes, int maxDepth = kDefaultMaxDepth);

}  // namespace zorv::json
