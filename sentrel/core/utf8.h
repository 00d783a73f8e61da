#pragma once
// UTF-8 as the helper reads it from outside: well-formed sequences only (no overlong forms, no
// surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::utf8 {

// Length of the well-formed sequence at text[i] (its scalar value in `value`), 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t i, char32_t* value = nullptr);
bool isValid(std::string_view text);
// The scalar values; nothing when the text is not well formed.
std::optional<std::vector<char32_t>> decode(std::string_view text);
// Every ill-formed byte becomes U+FFFD.
std::string repair(std::string_view text);

}  // namespace sentrel::utf8
