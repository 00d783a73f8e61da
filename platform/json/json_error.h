#pragma once

#include <nlohmann/json.hpp>

#include "platform/async/coded_error.h"

namespace zorv::json {

// Every document and channel value is an ordered JSON value: keys keep their insertion order
// and integers (443) stay apart from decimals (443.0).
using Value = nlohmann::ordered_json;

// Fixed codes of the JSON readers, the parser and the writer. None of them names a value.
inline constexpr const char* kMissingKey = "json_missing_key";   // a required key is absent
inline constexpr const char* kWrongType = "json_wrong_type";     // a value of another kind
inline constexpr const char* kOutOfRange = "json_out_of_range";  // a number that does not fit
inline constexpr const char* kTooLarge = "json_too_large";       // text longer than its bound
inline constexpr const char* kTooDeep = "json_too_deep";         // nesting deeper than its bound
inline constexpr const char* kMalformed = "json_malformed";      // text that is not JSON
inline constexpr const char* kUnrepresentable = "json_unrepresentable";  // NaN, infinity, bad UTF-8

// The failure of every function in platform/json.
class JsonError : public CodedError {
public:
    explicit JsonError(const char* code) : CodedError(code) {}
};

}  // namespace zorv::json
