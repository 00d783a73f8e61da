#pragma once

#include <optional>
#include <string>

#include "platform/json/json_error.h"

namespace zorv::json {

// Compact JSON text of `value`: no spaces or line breaks, object keys in insertion order,
// decimals with their decimal point (443.0 stays "443.0"), non-ASCII text as UTF-8. Fails with
// json_unrepresentable when the value holds a NaN or an infinity or a string that is not valid
// UTF-8, rather than writing something else in their place.
std::string writeCompact(const Value& value);

// The text as a JSON string, or null when there is none.
Value textOrNull(const std::optional<std::string>& text);

}  // namespace zorv::json
