/*
 * Turns JSON values into C++ types in two layers: one set of readers checks the kind of a single
 * value and converts it, and the keyed readers look up a key and hand what they find to that first
 * set. A required lookup throws when the key is absent, while an optional one turns an absent key
 * or a null into an empty result before the kind is checked. A value of the wrong kind therefore
 * still throws from an optional reader. Objects and arrays come back as references or pointers
 * into the caller's document, so they must not outlive it.
 */
#include "platform/json/json_read.h"

#include <cmath>
#include <limits>

namespace zorv::json {

namespace {

// 2^63 as a double: the first value above the 64-bit signed range.
constexpr double kTwoPow63 = 9223372036854775808.0;

[[noreturn]] void fail(const char* code) {
    throw JsonError(code);
}

// A null counts as found here; the kind check applied to the result is what rejects it.
const Value& required(const Value& object, std::string_view key) {
    const Value* value = find(object, key);
    if (value == nullptr) fail(kMissingKey);
    return *value;
}

// The value under `key` unless it is absent or null.
const Value* present(const Value& object, std::string_view key) {
    const Value* value = find(object, key);
    return (value == nullptr || value->is_null()) ? nullptr : value;
}

// The `object` inside decltype is never evaluated; it only stands for a Value so that the result
// type follows from what `read` returns.
template <typename Read>
auto optional(const Value& object, std::string_view key, Read read)
    -> std::optional<decltype(read(object))> {
    const Value* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    return read(*value);
}

}  // namespace

std::string asString(const Value& value) {
    if (!value.is_string()) fail(kWrongType);
    return value.get_ref<const std::string&>();
}

bool asBool(const Value& value) {
    if (!value.is_boolean()) fail(kWrongType);
    return value.get<bool>();
}

std::int64_t asInt(const Value& value) {
    // This test has to come first: is_number_integer() is also true for unsigned values, so
    // without it 2^63 would skip the range check and turn negative. The parser stores non-negative
    // integers as unsigned, so a plain 443 takes this branch.
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(kOutOfRange);
        return static_cast<std::int64_t>(raw);
    }
    if (!value.is_number_integer()) fail(kWrongType);
    return value.get<std::int64_t>();
}

double asDouble(const Value& value) {
    if (!value.is_number_float()) fail(kWrongType);
    return value.get<double>();
}

double asNumber(const Value& value) {
    // A double holds every integer only up to 2^53, so larger ones may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_number_float()) return value.get<double>();
    fail(kWrongType);
}

std::int64_t asTruncatedInt(const Value& value) {
    // Integers go through asInt rather than a double, which keeps all 64 bits exact and applies
    // its range check.
    if (value.is_number_integer()) return asInt(value);
    if (!value.is_number_float()) fail(kWrongType);
    const double truncated = std::trunc(value.get<double>());
    // Checked before the cast, because converting a double that does not fit is undefined
    // behaviour. -2^63 itself fits and is let through, while 2^63 is one too many and is refused.
    // A NaN survives trunc and is caught by isfinite; -3.9 becomes -3.
    if (!std::isfinite(truncated) || truncated < -kTwoPow63 || truncated >= kTwoPow63)
        fail(kOutOfRange);
    return static_cast<std::int64_t>(truncated);
}

const Value& asObject(const Value& value) {
    if (!value.is_object()) fail(kWrongType);
    return value;
}

const Value& asArray(const Value& value) {
    if (!value.is_array()) fail(kWrongType);
    return value;
}

const Value* find(const Value& object, std::string_view key) {
    if (!object.is_object()) fail(kWrongType);
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

const Value* member(const Value& value, std::string_view key) noexcept {
    if (!value.is_object()) return nullptr;
    // Searches with the view itself: building a std::string, as find does, can throw on
    // allocation, and an exception leaving a noexcept function ends the process.
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const Value* presentMember(const Value& value, std::string_view key) noexcept {
    const Value* found = member(value, key);
    return (found == nullptr || found->is_null()) ? nullptr : found;
}

std::string requiredString(const Value& object, std::string_view key) {
    return asString(required(object, key));
}
std::optional<std::string> optionalString(const Value& object, std::string_view key) {
    return optional(object, key, asString);
}

bool requiredBool(const Value& object, std::string_view key) {
    return asBool(required(object, key));
}
std::optional<bool> optionalBool(const Value& object, std::string_view key) {
    return optional(object, key, asBool);
}

std::int64_t requiredInt(const Value& object, std::string_view key) {
    return asInt(required(object, key));
}
std::optional<std::int64_t> optionalInt(const Value& object, std::string_view key) {
    return optional(object, key, asInt);
}

double requiredDouble(const Value& object, std::string_view key) {
    return asDouble(required(object, key));
}
std::optional<double> optionalDouble(const Value& object, std::string_view key) {
    return optional(object, key, asDouble);
}

double requiredNumber(const Value& object, std::string_view key) {
    return asNumber(required(object, key));
}
std::optional<double> optionalNumber(const Value& object, std::string_view key) {
    return optional(object, key, asNumber);
}

std::int64_t requiredTruncatedInt(const Value& object, std::string_view key) {
    return asTruncatedInt(required(object, key));
}
std::optional<std::int64_t> optionalTruncatedInt(const Value& object, std::string_view key) {
    return optional(object, key, asTruncatedInt);
}

const Value& requiredObject(const Value& object, std::string_view key) {
    return asObject(required(object, key));
}
// A pointer rather than std::optional, which cannot hold a reference; nullptr covers both an
// absent key and a null.
const Value* optionalObject(const Value& object, std::string_view key) {
    const Value* value = present(object, key);
    return value == nullptr ? nullptr : &asObject(*value);
}

const Value& requiredArray(const Value& object, std::string_view key) {
    return asArray(required(object, key));
}
const Value* optionalArray(const Value& object, std::string_view key) {
    const Value* value = present(object, key);
    return value == nullptr ? nullptr : &asArray(*value);
}

}  // namespace zorv::json
