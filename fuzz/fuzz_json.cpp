// The strict JSON parser for text from outside the process, the typed readers over what it gives
// and the compact writer. The parser fails only with its three codes; a document it accepts
// always writes, and the written text parses back to the same document. The depth bound refuses
// exactly the documents that nest deeper than it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_check.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace {

namespace json = zorv::json;

constexpr std::size_t kMaxBytes = 1 << 20;
constexpr int kShallowDepth = 4;

// Nesting of arrays and objects, counted without recursion.
int depthOf(const json::Value& root) {
    int deepest = 0;
    std::vector<std::pair<const json::Value*, int>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

using Codes = std::initializer_list<const char*>;

// Runs one reader: true when it answers, false when it fails with one of `allowed`.
template <typename Read>
bool reads(Read read, Codes allowed) {
    try {
        read();
        return true;
    } catch (const json::JsonError& error) {
        bool known = false;
        for (const char* code : allowed) known = known || error.code() == code;
        FUZZ_CHECK(known);
        return false;
    }
}

bool fitsInt64(const json::Value& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return value.is_number_integer();
}

// Every reader of one value answers exactly for its own kind, and fails with a reader's code
// for every other.
void readValue(const json::Value& value) {
    const Codes codes = {json::kWrongType, json::kOutOfRange};
    FUZZ_CHECK(reads([&] { (void)json::asString(value); }, codes) == value.is_string());
    FUZZ_CHECK(reads([&] { (void)json::asBool(value); }, codes) == value.is_boolean());
    FUZZ_CHECK(reads([&] { FUZZ_CHECK(value == json::Value(json::asInt(value))); }, codes) ==
               fitsInt64(value));
    FUZZ_CHECK(reads([&] { (void)json::asDouble(value); }, codes) == value.is_number_float());
    FUZZ_CHECK(reads([&] { FUZZ_CHECK(std::isfinite(json::asNumber(value))); }, codes) ==
               value.is_number());
    const bool truncates = reads(
        [&] {
            const std::int64_t n = json::asTruncatedInt(value);
            if (value.is_number_float()) {
                FUZZ_CHECK(static_cast<double>(n) == std::trunc(value.get<double>()));
            }
        },
        codes);
    if (value.is_number_integer()) FUZZ_CHECK(truncates == fitsInt64(value));
    if (!value.is_number()) FUZZ_CHECK(!truncates);
    FUZZ_CHECK(reads([&] { FUZZ_CHECK(&json::asObject(value) == &value); }, codes) ==
               value.is_object());
    FUZZ_CHECK(reads([&] { FUZZ_CHECK(&json::asArray(value) == &value); }, codes) ==
               value.is_array());
}

// Every keyed reader on each key of an object, and on a key it does not have.
void readMembers(const json::Value& object) {
    const Codes codes = {json::kWrongType, json::kOutOfRange, json::kMissingKey};
    std::vector<std::string> keys;
    for (const auto& [key, member] : object.items()) {
        keys.push_back(key);
        readValue(member);
    }
    keys.push_back(std::string("\x01missing", 8));
    for (const std::string& key : keys) {
        reads([&] { (void)json::requiredString(object, key); }, codes);
        reads([&] { (void)json::optionalString(object, key); }, codes);
        reads([&] { (void)json::requiredBool(object, key); }, codes);
        reads([&] { (void)json::optionalBool(object, key); }, codes);
        reads([&] { (void)json::requiredInt(object, key); }, codes);
        reads([&] { (void)json::optionalInt(object, key); }, codes);
        reads([&] { (void)json::requiredDouble(object, key); }, codes);
        reads([&] { (void)json::optionalDouble(object, key); }, codes);
        reads([&] { (void)json::requiredNumber(object, key); }, codes);
        reads([&] { (void)json::optionalNumber(object, key); }, codes);
        reads([&] { (void)json::requiredTruncatedInt(object, key); }, codes);
        reads([&] { (void)json::optionalTruncatedInt(object, key); }, codes);
        reads([&] { (void)json::requiredObject(object, key); }, codes);
        reads([&] { (void)json::optionalObject(object, key); }, codes);
        reads([&] { (void)json::requiredArray(object, key); }, codes);
        reads([&] { (void)json::optionalArray(object, key); }, codes);
        const json::Value* found = json::find(object, key);
        FUZZ_CHECK((found != nullptr) == object.contains(key));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<json::Value> document;
    try {
        document = json::parse(text, kMaxBytes);
    } catch (const json::JsonError& error) {
        FUZZ_CHECK(error.code() == json::kMalformed || error.code() == json::kTooDeep);
        // Text within both bounds is refused only as malformed or too deep; a byte bound
        // below its length refuses it as too large before anything else.
        if (!text.empty()) {
            reads([&] { (void)json::parse(text, text.size() - 1); }, {json::kTooLarge});
        }
        return 0;
    }
    FUZZ_CHECK(!zorv::fuzz::holdsNul(text));
    const int depth = depthOf(*document);
    FUZZ_CHECK(depth <= json::kDefaultMaxDepth);

    // The depth bound refuses a document exactly when it nests deeper.
    bool refusedAsDeep = false;
    try {
        FUZZ_CHECK(json::parse(text, kMaxBytes, kShallowDepth) == *document);
    } catch (const json::JsonError& error) {
        FUZZ_CHECK(error.code() == json::kTooDeep);
        refusedAsDeep = true;
    }
    FUZZ_CHECK(refusedAsDeep == (depth > kShallowDepth));

    // A parsed document always has a compact form, which parses back to itself.
    const std::string compact = json::writeCompact(*document);
    FUZZ_CHECK(json::parse(compact, compact.size()) == *document);
    FUZZ_CHECK(json::writeCompact(json::parse(compact, compact.size())) == compact);

    readValue(*document);
    if (document->is_object()) readMembers(*document);
    if (document->is_array()) {
        for (const auto& element : *document) {
            readValue(element);
            if (element.is_object()) readMembers(element);
        }
    }
    return 0;
}
