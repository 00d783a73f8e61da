/*
 * Checks and decodes UTF-8 one sequence at a time. sequenceLength holds all the rules; decode, and
 * isValid through it, gives up at the first ill-formed sequence, while repair replaces the byte
 * and goes on. A length of 0 means ill-formed, so a caller must handle it before adding it to its
 * position, or its loop would never advance.
 */
#include "core/utf8.h"

namespace sentrel::utf8 {

// Needs i < text.size(), as the first byte is read before any length check. value is written only
// on success.
std::size_t sequenceLength(std::string_view text, std::size_t i, char32_t* value) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t scalar = 0;
    if (b0 < 0x80) {
        length = 1;
        scalar = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        scalar = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        scalar = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        scalar = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // E2 82 AC: 0x02, then 0x82, then 0x20AC.
        scalar = (scalar << 6) | (b & 0x3F);
    }
    // C0 80 decodes to 0, which fits in one byte, so it is refused.
    const bool overlong = (length == 2 && scalar < 0x80) || (length == 3 && scalar < 0x800) ||
                          (length == 4 && scalar < 0x10000);
    if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    if (value != nullptr) *value = scalar;
    return length;
}

bool isValid(std::string_view text) { return decode(text).has_value(); }

std::optional<std::vector<char32_t>> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t scalar = 0;
        const std::size_t length = sequenceLength(text, i, &scalar);
        if (length == 0) return std::nullopt;
        out.push_back(scalar);
        i += length;
    }
    return out;
}

std::string repair(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Moves one byte only, so a cut-off E2 82 at the end becomes two U+FFFD.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace sentrel::utf8
