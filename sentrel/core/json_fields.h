#pragma once
// Field readers of the helper's JSON records: a required key must be present, not null and of
// its type; an optional key may be absent or null; integers must fit the field. Every refusal
// is a MacProxyDecodeError naming the key.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sentrel::json_fields {

using Json = nlohmann::ordered_json;

// The whole text as one JSON document. A raw NUL byte refuses the text (JSON writes it \u0000
// inside strings): the parser would take it for the end of its input and read a document
// followed by a NUL and anything at all as the document alone. Other refusals are the parser's
// own exceptions.
Json parseDocument(std::string_view text);

const Json& required(const Json& record, const char* key);
// Nothing when the key is absent or null.
const Json* optional(const Json& record, const char* key);

std::string asString(const Json& value, const char* key);
bool asBool(const Json& value, const char* key);
std::int64_t asInteger(const Json& value, const char* key, std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t high = std::numeric_limits<std::int64_t>::max());
std::uint64_t asUnsigned(const Json& value, const char* key);

}  // namespace sentrel::json_fields
