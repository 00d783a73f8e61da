#pragma once

// Text readers behind the share-link parser. Each answers "nothing" for input it refuses and
// never throws, so one bad line of a subscription costs only that line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::subscription::share_link {

// An ASCII control character (0x00-0x1F, 0x7F).
bool isControlByte(char c);

// `text` without Unicode white space (ASCII blanks and controls 9-13, NEL, no-break spaces,
// the U+2000 range, line and paragraph separators, ideographic space, byte order mark) at
// either end.
std::string_view trimSpace(std::string_view text);

// `text` followed by as many "=" (none to three) as bring its length to a multiple of four.
std::string padBase64(std::string_view text);

// Strict base64: length a multiple of four, one or two "=" only at the very end, every other
// character from the standard or the URL-safe alphabet (both may appear in one text), unused
// bits before the padding zero. No blanks or line breaks.
std::optional<std::string> decodeBase64(std::string_view text);

// The same for `data` followed by `padding` "=" that are not part of it (the padding counted,
// not present): every character of `data` from the alphabets, the length of `data` and the
// padding (none to two) together a multiple of four, unused bits zero.
std::optional<std::string> decodeBase64Data(std::string_view data, std::size_t padding);

// Whole groups of four characters (`groups.size()` a multiple of four, no padding) into three
// bytes each at `out`; false at the first character outside the alphabets, with `out` then
// partly written.
bool decodeBase64Groups(std::string_view groups, char* out);

// The characters and the counted padding of decodeBase64(padBase64(text)), without copying the
// text: `data` is `text` without its own trailing "=", `padding` those and the ones padding would
// add. Nothing when there would be more than two.
struct PaddedBase64 {
    std::string_view data;
    std::size_t padding = 0;
};
std::optional<PaddedBase64> splitPaddedBase64(std::string_view text);

// decodeBase64(padBase64(text)), answered only when the bytes are valid UTF-8, without copying
// the text to pad it.
std::optional<std::string> decodePaddedBase64Text(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isValidUtf8Text(std::string_view text);

// Percent escapes ("%" and two hex digits) replaced by their bytes, "+" read as a blank when
// `plusIsBlank`; the result must be valid UTF-8. A "%" without two hex digits after it refuses
// the text.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

// An optional "+" or "-" and one or more decimal digits, the value within 64 bits. Nothing
// else (no blanks, no other bases).
std::optional<std::int64_t> parseInteger(std::string_view text);

// A member of a flat JSON object as readFlatJsonObject reads it. `text` is a view into the
// document: a string's characters (it had no escapes), an integer's digits with its sign, or
// "true", "false", "null".
struct FlatJsonMember {
    enum class Kind { string, integer, boolean, null };
    std::string_view key;
    Kind kind = Kind::null;
    std::string_view text;
};

// The members of `text` when it is, exactly, one JSON object whose members have distinct keys
// without escapes and whose values are strings without escapes, integers of at most 18 digits,
// true, false or null; JSON white space around every token. Anything else, valid JSON or not,
// gives nothing, and the caller reads the text with a full JSON parser: this is the fast path of
// documents as share links carry them, never a judge of validity. `text` must be valid UTF-8.
std::optional<std::vector<FlatJsonMember>> readFlatJsonObject(std::string_view text);

// A hierarchical URI with an authority, "scheme://authority[path][?query][#fragment]", read by
// the generic URI grammar. The scheme, authority and path are held to the grammar. The query
// and the fragment may also hold raw UTF-8 and ASCII characters outside the grammar (blanks,
// "|", brackets ...) as subscriptions write them in node names; control characters stay
// refused and so does a "%" without two hex digits.
struct ShareUri {
    std::string userInfo;              // as written, escapes kept; empty without one
    std::string host;                  // IPv6 literal without brackets, names in lower case
    std::optional<std::int64_t> port;  // absent when not written
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
    std::string fragment;                                    // percent-decoded

    // The value of the last parameter named `name`.
    const std::string* param(std::string_view name) const;
};
std::optional<ShareUri> parseShareUri(std::string_view text);

}  // namespace zorv::subscription::share_link
