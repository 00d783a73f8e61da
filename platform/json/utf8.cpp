#include "platform/json/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zorv::json {

namespace {

// The code point sink of a plain validity check.
struct SkipCodePoints {
    void operator()(char32_t) const {}
};

// Walks `text` one code point at a time, handing each to `take`; false at the first byte that
// does not belong to strict UTF-8.
template <typename Take>
bool readUtf8(std::string_view text, Take take) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if constexpr (std::is_same_v<Take, SkipCodePoints>) {
            // Runs of ASCII eight bytes at a time when only validity is asked: most texts
            // (share links, JSON documents) are almost all ASCII.
            while (n - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + i, sizeof word);
                if ((word & 0x8080808080808080ULL) != 0) break;
                i += 8;
            }
            if (i == n) break;
        }
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            take(static_cast<char32_t>(b0));
            ++i;
            continue;
        }
        // Leads C0 and C1 could only start an overlong two-byte form; F5 and above only code
        // points beyond U+10FFFF.
        std::size_t length;
        char32_t cp;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        take(cp);
        i += length;
    }
    return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    return readUtf8(text, SkipCodePoints{});
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    if (!readUtf8(text, [&out](char32_t cp) { out.push_back(cp); })) return std::nullopt;
    return out;
}

}  // namespace zorv::json
