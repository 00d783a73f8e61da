/*
 * Reads the pieces that share links are made of: white space, Base64, percent escapes, integers,
 * flat JSON objects and whole URIs. parseShareUri cuts a link at its delimiters and passes the
 * authority and the query to their own readers, which check the characters of a piece against a
 * class table before decoding it. The Base64 entry points meet in decodeBase64Data, which takes
 * the data and the padding count apart. The lookup tables are built at compile time and no other
 * state is shared, so calls may come in any order. Malformed input is reported through
 * std::nullopt or false.
 */
#include "client/features/subscription/repositories/subscription_parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "platform/json/utf8.h"

namespace zorv::subscription::share_link {

namespace {

// The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
bool isAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Length of the white-space character that begins `text`, 0 when there is none.
std::size_t leadingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    // Compared as unsigned: where char is signed, a byte such as 0xC2 would be negative and match
    // none of the tests below.
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (isAsciiSpace(b0)) return 1;
    if (b0 == 0xC2 && text.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // NEL, no-break space
    }
    // The remaining characters take three bytes in UTF-8. A lone 0xC2 at the end of the text also
    // arrives here and gives 0.
    if (text.size() < 3) return 0;
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    }
    if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;    // U+205F
    if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
    if (b0 == 0xEF) return (b1 == 0xBB && b2 == 0xBF) ? 3 : 0;  // U+FEFF
    return 0;
}

// Length of the white-space character that ends `text`, 0 when there is none.
std::size_t trailingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(text.back()))) return 1;
    // The last two and then the last three bytes are tried as one character, and the match has to
    // fill the whole piece: for a text ending in " ab" the three-byte piece begins with a blank,
    // but that gives 1, not 3.
    for (std::size_t length : {std::size_t{2}, std::size_t{3}}) {
        if (text.size() >= length &&
            leadingSpaceLength(text.substr(text.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

// Negative, so that or-ing several looked-up values stays negative as soon as one character is
// outside the alphabet.
constexpr std::int8_t kNotBase64 = -1;

// One table serves the standard and the URL alphabet: "+" and "-" share 62, "/" and "_" share 63,
// and a text may mix them. "=" has no value, so padding in the middle of the data is refused.
constexpr std::array<std::int8_t, 256> makeBase64Table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = kNotBase64;
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<std::int8_t>(i);
        table['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}
constexpr auto kBase64 = makeBase64Table();

// The same values already shifted to their place in a group of four characters (24 bits); a
// character outside the alphabets sets bits above them, so one test checks a whole group.
constexpr std::uint32_t kNotInGroup = 0xFF000000U;

constexpr std::array<std::uint32_t, 256> makeShiftedBase64Table(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        // The largest value, 63 shifted by 18, is 0xFC0000 and stays below the marker bits, so a
        // valid group cannot look like a bad one.
        table[c] = kBase64[c] == kNotBase64 ? kNotInGroup : static_cast<std::uint32_t>(kBase64[c]) << shift;
    }
    return table;
}
constexpr auto kBase64At0 = makeShiftedBase64Table(18);
constexpr auto kBase64At1 = makeShiftedBase64Table(12);
constexpr auto kBase64At2 = makeShiftedBase64Table(6);
constexpr auto kBase64At3 = makeShiftedBase64Table(0);

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Character classes of the URI grammar, one table lookup per character: these checks run over
// every byte of every link of a subscription.
enum CharClass : std::uint8_t {
    // Each class is one bit, so sets are joined with "|" and a character can be in several: "a" is
    // unreserved, a hex digit and no control, 1 + 64 + 32 = 97.
    kUnreserved = 1,  // letters, digits, "-", ".", "_", "~"
    kSubDelim = 2,    // "!$&'()*+,;="
    kColon = 4,
    kAt = 8,
    kSlash = 16,
    kNotControl = 32,  // every byte but 0x00-0x1F and 0x7F (UTF-8 bytes included)
    kHexDigit = 64,
};

constexpr std::array<std::uint8_t, 256> makeCharClasses() {
    std::array<std::uint8_t, 256> table{};
    // Starting at 0x20 leaves the bytes 0x00 to 0x1F without a class, so inClass refuses them for
    // whatever set is asked.
    for (int c = 0x20; c < 0x100; ++c) {
        if (c != 0x7F) table[c] |= kNotControl;
    }
    for (int c = 'a'; c <= 'z'; ++c) table[c] |= kUnreserved;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kUnreserved;
    for (int c = '0'; c <= '9'; ++c) table[c] |= kUnreserved | kHexDigit;
    for (int c = 'a'; c <= 'f'; ++c) table[c] |= kHexDigit;
    for (int c = 'A'; c <= 'F'; ++c) table[c] |= kHexDigit;
    for (char c : {'-', '.', '_', '~'}) table[static_cast<unsigned char>(c)] |= kUnreserved;
    for (char c : {'!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='}) {
        table[static_cast<unsigned char>(c)] |= kSubDelim;
    }
    table[':'] |= kColon;
    table['@'] |= kAt;
    table['/'] |= kSlash;
    return table;
}
constexpr auto kCharClasses = makeCharClasses();

bool inClass(char c, std::uint8_t classes) {
    // The cast keeps bytes above 0x7F from becoming negative indexes where char is signed.
    return (kCharClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

// Query and fragment: the generic grammar, widened to every character but controls, as
// subscriptions put raw UTF-8 text and blanks into node names.
constexpr std::uint8_t kLenientComponent = kNotControl;
// "%" is left out of these sets on purpose of the grammar: matchesGrammar accepts it as the start
// of a full escape.
constexpr std::uint8_t kPathChars = kUnreserved | kSubDelim | kColon | kAt | kSlash;
constexpr std::uint8_t kUserInfoChars = kUnreserved | kSubDelim | kColon;
// "@" is missing here, so a link with a second "@" is refused: readAuthority cuts at the first one
// and the other lands in the host.
constexpr std::uint8_t kRegNameChars = kUnreserved | kSubDelim;

// Every character of `text` is in `allowed` or starts a complete percent escape.
bool matchesGrammar(std::string_view text, std::uint8_t allowed) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char c = *p;
        // Tested before the class, because kLenientComponent contains "%" too and would let a
        // broken escape such as "%zz" through.
        if (c == '%') {
            // At least three characters must be left, the "%" included: "%4" at the end has two
            // and is refused, "%41" passes.
            if (end - p <= 2 || !inClass(p[1], kHexDigit) || !inClass(p[2], kHexDigit)) return false;
            p += 3;
        } else if (!inClass(c, allowed)) {
            return false;
        } else {
            ++p;
        }
    }
    return true;
}

// A reg-name in its normal form: letters in lower case, escape digits in upper case.
std::string normalizeRegName(std::string_view name) {
    // The name must have passed matchesGrammar: the loop below reads two characters after each "%"
    // without a bounds test. "Ex%c3.COM" becomes "ex%C3.com"; the escape itself stays encoded.
    std::string out(name);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (c == '%') {
            for (std::size_t j = i + 1; j <= i + 2; ++j) {
                if (out[j] >= 'a' && out[j] <= 'f') out[j] = static_cast<char>(out[j] - 'a' + 'A');
            }
            // Together with the loop's own step this passes the whole escape; otherwise its
            // upper-case digits would be turned to lower case again.
            i += 2;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<std::string> ipv6Literal(std::string_view text) {
    // RFC 3986 literals carry no zone, and IPvFuture names no address this client can dial.
    // Every character is held to the literal's alphabet before the address parser sees it: that
    // parser reads a C string, so a NUL inside the brackets would end its reading early and the
    // bytes after it would slip into the node's address and key unchecked.
    const auto isLiteralChar = [](char c) { return hexValue(c) >= 0 || c == ':' || c == '.'; };
    if (text.empty() || !std::all_of(text.begin(), text.end(), isLiteralChar)) return std::nullopt;
    std::string copy(text);
    in6_addr address{};
    // The parser serves as a check and its binary result is dropped. The text is returned with
    // lower-case letters but not shortened or expanded, so two spellings of one address remain
    // different strings.
    if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
    for (char& c : copy) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return copy;
}

// Splits "userinfo@host:port", where the user info and the port may be absent. It fills `uri` as
// it goes, so after false the object may be half filled and has to be dropped, as parseShareUri
// does.
bool readAuthority(std::string_view authority, ShareUri& uri) {
    std::string_view hostPort = authority;
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!matchesGrammar(userInfo, kUserInfoChars)) return false;
        // Stored as written: escapes in the user info are checked here but not decoded.
        uri.userInfo = std::string(userInfo);
        hostPort = authority.substr(at + 1);
    }
    std::string_view portText;
    bool hasPortColon = false;
    // Brackets are handled first because the address inside them contains colons, which the search
    // for the port below would take for its own.
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:443" the closing bracket is at 4, so three characters from 1 give "::1" and
        // the rest is ":443".
        auto literal = ipv6Literal(hostPort.substr(1, close - 1));
        if (!literal) return false;
        uri.host = std::move(*literal);
        const std::string_view rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPortColon = true;
            portText = rest.substr(1);
        }
    } else {
        const auto colon = hostPort.find(':');
        const std::string_view name = hostPort.substr(0, colon);
        if (!matchesGrammar(name, kRegNameChars)) return false;
        uri.host = normalizeRegName(name);
        if (colon != std::string_view::npos) {
            hasPortColon = true;
            portText = hostPort.substr(colon + 1);
        }
    }
    // An empty port after the colon is the same as none.
    if (hasPortColon && !portText.empty()) {
        // Digits are checked first because parseInteger also takes a sign and would read "+80" or
        // "-1". After this check it can still fail on a number too large for 64 bits.
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
        }
        uri.port = parseInteger(portText);
        if (!uri.port) return false;
    }
    return true;
}

// A query name or value, form-decoded. Without "%" or "+" it is the text itself, which the
// caller has checked as UTF-8 whole (a piece cut at "&" or "=" stays valid).
std::optional<std::string> formDecode(std::string_view piece) {
    // Decoding also validates UTF-8, so a piece whose escapes form an incomplete character gives
    // std::nullopt.
    for (const char c : piece) {
        if (c == '%' || c == '+') return percentDecode(piece, true);
    }
    return std::string(piece);
}

bool readQuery(std::string_view query, ShareUri& uri) {
    if (!matchesGrammar(query, kLenientComponent) || !json::isValidUtf8(query)) return false;
    // The number of "&" plus one is the most pairs the query can hold; empty pairs make the real
    // number smaller.
    uri.query.reserve(static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // "a=1&&b" gives two entries, "a" with "1" and "b" with an empty value. Repeated names are
        // kept in their order, which param relies on.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = formDecode(pair.substr(0, eq));
        // The first "=" separates name and value, so "k=a=b" gives the value "a=b".
        auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!name || !value) return false;
        uri.query.emplace_back(std::move(*name), std::move(*value));
    }
    return true;
}

}  // namespace

bool isControlByte(char c) {
    // Without the cast the bytes of UTF-8 characters would be negative where char is signed and
    // would count as controls.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// Removes one character at a time from the front and then from the back, ending at the first that
// is no white space or when the text is empty. The result points into the caller's text, which has
// to outlive it.
std::string_view trimSpace(std::string_view text) {
    while (const std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (const std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

std::string padBase64(std::string_view text) {
    std::string padded(text);
    // The outer remainder turns 4 into 0 for a text that is already complete: 6 characters get two
    // "=", 8 get none. A length of 5 gets three, which decodeBase64 then refuses.
    padded.append((4 - text.size() % 4) % 4, '=');
    return padded;
}

// The strict form: the length must be a multiple of four, with at most two "=" at the end. An
// empty text decodes to an empty string.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    return decodeBase64Data(text.substr(0, text.size() - padding), padding);
}

// `out` needs room for three bytes per group of four characters; characters after the last whole
// group are ignored. On false, the groups before the bad one have already been written.
bool decodeBase64Groups(std::string_view groups, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(groups.data());
    const auto* const end = in + groups.size() / 4 * 4;
    for (; in != end; in += 4, out += 3) {
        // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
        const std::uint32_t bits = kBase64At0[in[0]] | kBase64At1[in[1]] | kBase64At2[in[2]] | kBase64At3[in[3]];
        if ((bits & kNotInGroup) != 0) return false;
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8);
        out[2] = static_cast<char>(bits);
    }
    return true;
}

// `padding` has to be 0, 1 or 2, which both callers make sure of before they call.
std::optional<std::string> decodeBase64Data(std::string_view data, std::size_t padding) {
    // Whole groups of four, then the last group's two or three characters before its padding.
    const std::size_t groups = data.size() / 4;
    const std::size_t left = data.size() % 4;
    // One "=" goes with three leftover characters, two with two, none with none; another pairing
    // means the text was cut or padded wrongly.
    if (left != (padding == 0 ? 0 : 4 - padding)) return std::nullopt;
    std::string out(groups * 3 + (left == 0 ? 0 : left - 1), '\0');
    if (!decodeBase64Groups(data.substr(0, groups * 4), out.data())) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data()) + groups * 4;
    char* o = out.data() + groups * 3;
    // Three characters carry 18 bits, two bytes and two spare bits: "TWE=" joins 19, 22 and 4 to
    // 79236, whose upper 16 bits are the bytes of "Ma".
    if (left == 3) {
        const int a = kBase64[in[0]];
        const int b = kBase64[in[1]];
        const int c = kBase64[in[2]];
        if ((a | b | c) < 0) return std::nullopt;
        const auto bits = static_cast<std::uint32_t>((a << 12) | (b << 6) | c);
        // The unused bits before the padding are zero.
        if ((bits & 0x03) != 0) return std::nullopt;
        o[0] = static_cast<char>(bits >> 10);
        o[1] = static_cast<char>(bits >> 2);
    } else if (left == 2) {
        const int a = kBase64[in[0]];
        const int b = kBase64[in[1]];
        if ((a | b) < 0) return std::nullopt;
        const auto bits = static_cast<std::uint32_t>((a << 6) | b);
        // Two characters leave four spare bits: "TQ==" has them at zero and gives "M", while
        // "TR==" has a 1 there and is refused.
        if ((bits & 0x0F) != 0) return std::nullopt;
        o[0] = static_cast<char>(bits >> 4);
    }
    return out;
}

std::optional<PaddedBase64> splitPaddedBase64(std::string_view text) {
    // The padding counted is the text's own trailing "=" and the ones padding would add.
    std::size_t own = 0;
    while (own < text.size() && text[text.size() - 1 - own] == '=') ++own;
    const std::size_t added = (4 - text.size() % 4) % 4;
    // "TQ" adds two, "TQ=" has one and adds one, "TQ==" has two: all three give the data "TQ" with
    // a padding of 2. A text of five characters without "=" would need three and is refused.
    if (own + added > 2) return std::nullopt;
    return PaddedBase64{text.substr(0, text.size() - own), own + added};
}

// Takes Base64 with full, partial or no padding. Unlike decodeBase64Data, which returns arbitrary
// bytes, it refuses data that does not decode to UTF-8.
std::optional<std::string> decodePaddedBase64Text(std::string_view text) {
    const auto padded = splitPaddedBase64(text);
    if (!padded) return std::nullopt;
    auto bytes = decodeBase64Data(padded->data, padded->padding);
    if (!bytes || !json::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

bool isValidUtf8Text(std::string_view text) { return json::isValidUtf8(text); }

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
    // Decoding cannot make the text longer, so the full input length is enough; the string is cut
    // to what was written at the end.
    std::string out(text.size(), '\0');
    char* o = out.data();
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char c = *p;
        if (c == '%') {
            if (end - p <= 2) return std::nullopt;
            const int high = hexValue(p[1]);
            const int low = hexValue(p[2]);
            if (high < 0 || low < 0) return std::nullopt;
            *o++ = static_cast<char>(high * 16 + low);
            p += 3;
        } else {
            *o++ = c == '+' && plusIsBlank ? ' ' : c;
            ++p;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    // Checked after decoding, as one character can be spread over several escapes: "%C3%A9" passes
    // as a whole, "%C3" alone does not.
    if (!json::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // std::from_chars takes a minus but no plus, so the plus is removed above; without this
        // test "+-5" would be read as -5.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12a" stops early and is refused, and a value outside
    // 64 bits is reported as an error rather than wrapped.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// One forward pass in which the helpers share and advance `p`. The members are views into `text`,
// which has to outlive them. std::nullopt means that the text is not of this simple form; it can
// still be valid JSON, for example with a nested object or an escape.
std::optional<std::vector<FlatJsonMember>> readFlatJsonObject(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto skipSpace = [&] {
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    };
    // A string without escapes or control characters, `p` on its opening quote.
    const auto readString = [&](std::string_view& out) {
        const char* const start = ++p;
        while (p != end && *p != '"') {
            // A view cannot hold decoded text, so a string with an escape is left to the full
            // parser.
            if (*p == '\\' || static_cast<unsigned char>(*p) < 0x20) return false;
            ++p;
        }
        if (p == end) return false;
        out = std::string_view(start, static_cast<std::size_t>(p - start));
        ++p;
        return true;
    };
    const auto readWord = [&](std::string_view word) {
        // What follows the word is not looked at here: "truex" passes as "true" and fails at the
        // missing comma or brace afterwards.
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        p += word.size();
        return true;
    };

    std::vector<FlatJsonMember> members;
    skipSpace();
    if (p == end || *p != '{') return std::nullopt;
    ++p;
    skipSpace();
    if (p != end && *p == '}') {
        ++p;
    } else {
        members.reserve(16);
        for (;;) {
            FlatJsonMember member;
            if (p == end || *p != '"' || !readString(member.key)) return std::nullopt;
            skipSpace();
            if (p == end || *p != ':') return std::nullopt;
            ++p;
            skipSpace();
            if (p == end) return std::nullopt;
            const char* const valueStart = p;
            if (*p == '"') {
                member.kind = FlatJsonMember::Kind::string;
                if (!readString(member.text)) return std::nullopt;
            } else if (*p == 't' || *p == 'f') {
                member.kind = FlatJsonMember::Kind::boolean;
                if (!readWord(*p == 't' ? "true" : "false")) return std::nullopt;
                member.text = std::string_view(valueStart, static_cast<std::size_t>(p - valueStart));
            } else if (*p == 'n') {
                member.kind = FlatJsonMember::Kind::null;
                if (!readWord("null")) return std::nullopt;
                member.text = std::string_view(valueStart, static_cast<std::size_t>(p - valueStart));
            } else {
                // -?(0|[1-9][0-9]*), at most 18 digits so that it fits 64 bits either way; a
                // fraction or an exponent goes to the full parser.
                member.kind = FlatJsonMember::Kind::integer;
                if (*p == '-') ++p;
                const char* const digits = p;
                while (p != end && *p >= '0' && *p <= '9') ++p;
                const auto count = p - digits;
                // The count is tested first, so `digits` is not read when the text ends after a
                // "-". "0" and "-0" pass, "007" does not. An array or a nested object also ends
                // here, having no digits.
                if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return std::nullopt;
                if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
                member.text = std::string_view(valueStart, static_cast<std::size_t>(p - valueStart));
            }
            // A repeated key is refused instead of choosing one of the two values.
            for (const auto& earlier : members) {
                if (earlier.key == member.key) return std::nullopt;
            }
            members.push_back(member);
            skipSpace();
            if (p == end) return std::nullopt;
            if (*p == '}') {
                ++p;
                break;
            }
            if (*p != ',') return std::nullopt;
            ++p;
            // The loop now expects a quote again, so a comma directly before the closing brace is
            // refused.
            skipSpace();
        }
    }
    skipSpace();
    if (p != end) return std::nullopt;
    return members;
}

const std::string* ShareUri::param(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : query) {
        // The search goes on after a match, so the last one wins: "a=1&a=2" gives "2". The pointer
        // leads into `query` and is valid while that is unchanged.
        if (key == name) found = &value;
    }
    return found;
}

std::optional<ShareUri> parseShareUri(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    // The scheme is checked but not stored in the result; the path below is treated the same way.
    const std::string_view scheme = text.substr(0, schemeEnd);
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }

    std::string_view rest = text.substr(schemeEnd + 3);
    std::string_view fragment;
    bool hasFragment = false;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        hasFragment = true;
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    ShareUri uri;
    if (!readAuthority(authority, uri)) return std::nullopt;
    if (!matchesGrammar(path, kPathChars)) return std::nullopt;
    if (!readQuery(query, uri)) return std::nullopt;
    if (hasFragment) {
        if (!matchesGrammar(fragment, kLenientComponent)) return std::nullopt;
        // "+" stays a plus sign in the fragment; the blank it stands for in form data applies to
        // the query alone.
        auto decoded = percentDecode(fragment, false);
        if (!decoded) return std::nullopt;
        uri.fragment = std::move(*decoded);
    }
    return uri;
}

}  // namespace zorv::subscription::share_link
