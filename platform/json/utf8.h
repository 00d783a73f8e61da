#pragma once

// Strict UTF-8, the encoding of every JSON text and channel value, read the same way wherever
// the client takes text in: shortest forms only, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF, no stray continuation byte and no sequence cut short. NUL, like every other code
// point below U+0080, is a character like any other, and so is a leading U+FEFF.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::json {

// Whether `text` is strict UTF-8.
bool isValidUtf8(std::string_view text);

// The code points of `text` in order; none when it is not strict UTF-8.
std::optional<std::u32string> decodeUtf8(std::string_view text);

}  // namespace zorv::json
