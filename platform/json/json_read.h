#pragma once

// Strict typed readers over ordered JSON values. Each reader either returns the value in the
// asked kind or throws JsonError with a fixed code (json_wrong_type, json_missing_key,
// json_out_of_range); nothing is coerced unless the reader's name says so.
//
// Kinds:
//   String, Bool      exactly that JSON kind.
//   Int               a JSON integer that fits in 64 bits (-2^63 .. 2^63-1). A decimal such as
//                     443.0 is refused (json_wrong_type); an unsigned value above 2^63-1 is
//                     refused (json_out_of_range).
//   Double            exactly a JSON decimal (443.0); an integer is refused.
//   Number            an integer or a decimal, as a double (the caller asks for "any number").
//   TruncatedInt      an integer or a decimal, truncated towards zero to 64 bits; non-finite
//                     or out-of-range values fail with json_out_of_range.
//   Object, Array     exactly that JSON kind, returned by reference into the document.
//
// Keyed readers take an object (anything else is json_wrong_type). A required key that is
// absent fails with json_missing_key; a null under a required key is json_wrong_type. An
// optional reader answers "absent" for a missing key and for null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace zorv::json {

// Readers of one value.
std::string asString(const Value& value);
bool asBool(const Value& value);
std::int64_t asInt(const Value& value);
double asDouble(const Value& value);
double asNumber(const Value& value);
std::int64_t asTruncatedInt(const Value& value);
const Value& asObject(const Value& value);
const Value& asArray(const Value& value);

// The value under `key`, or nullptr when the key is absent. Throws json_wrong_type when
// `object` is not an object.
const Value* find(const Value& object, std::string_view key);

// Lenient lookups, for readers that judge what they find themselves: nullptr when `value` is
// not an object or has no such key; they never throw. `member` hands out a null under the key
// as it is, `presentMember` counts it as absent.
const Value* member(const Value& value, std::string_view key) noexcept;
const Value* presentMember(const Value& value, std::string_view key) noexcept;

// Readers of one key of an object.
std::string requiredString(const Value& object, std::string_view key);
std::optional<std::string> optionalString(const Value& object, std::string_view key);
bool requiredBool(const Value& object, std::string_view key);
std::optional<bool> optionalBool(const Value& object, std::string_view key);
std::int64_t requiredInt(const Value& object, std::string_view key);
std::optional<std::int64_t> optionalInt(const Value& object, std::string_view key);
double requiredDouble(const Value& object, std::string_view key);
std::optional<double> optionalDouble(const Value& object, std::string_view key);
double requiredNumber(const Value& object, std::string_view key);
std::optional<double> optionalNumber(const Value& object, std::string_view key);
std::int64_t requiredTruncatedInt(const Value& object, std::string_view key);
std::optional<std::int64_t> optionalTruncatedInt(const Value& object, std::string_view key);
const Value& requiredObject(const Value& object, std::string_view key);
const Value* optionalObject(const Value& object, std::string_view key);
const Value& requiredArray(const Value& object, std::string_view key);
const Value* optionalArray(const Value& object, std::string_view key);

}  // namespace zorv::json
