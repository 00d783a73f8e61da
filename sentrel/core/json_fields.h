#pragma once
// Field readers of the helper's JSON records: a required key must be present, not null and of
// its type; an optional key may be absent or null; integers must fit the field. Every refusal
// is a MacProxyDecodeError naming the key.

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace sentrel::json_fields {

using Json = nlohmann::ordered_json;

const Json& required(const Json& record, const char* key);
// Nothing when the key is absent or null.
const Json* optional(const Json& record, const char* key);

std::string asString(const Json& value, const char* key);
bool asBool(const Json& value, const char* key);
std::int64_t asInteger(const Json& value, const char* key, std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t high = std::numeric_limits<std::int64_t>::max());
std::uint64_t asUnsigned(const Json& value, const char* key);

}  // namespace sentrel::json_fields
