#include "client/features/subscription/repositories/subscription_parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/json/utf8.h"

namespace zorv::subscription::share_link {

namespace {

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Length of the white-space character that begins `text`, 0 when there is none.
std::size_t leadingSpaceLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (isAsciiSpace(b0)) return 1;
    if (b0 == 0xC2 && text.size() >= 2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // NEL, no-break space
    }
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
    for (std::size_t length : {std::size_t{2}, std::size_t{3}}) {
        if (text.size() >= length &&
            leadingSpaceLength(text.substr(text.size() - length)) == length) {
            return length;
        }
    }
    return 0;
}

constexpr std::int8_t kNotBase64 = -1;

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

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character of `text` is allowed by `allowed` or starts a complete percent escape.
template <typename Allowed>
bool matchesGrammar(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

// Query and fragment: the generic grammar, widened to every character but controls, as
// subscriptions put raw UTF-8 text and blanks into node names.
bool isLenientComponentChar(char c) {
    return !isControlByte(c);
}

bool isPathChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

bool isUserInfoChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':';
}

bool isRegNameChar(char c) {
    return isUnreserved(c) || isSubDelim(c);
}

// A reg-name in its normal form: letters in lower case, escape digits in upper case.
std::string normalizeRegName(std::string_view name) {
    std::string out(name);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (c == '%') {
            for (std::size_t j = i + 1; j <= i + 2; ++j) {
                if (out[j] >= 'a' && out[j] <= 'f') out[j] = static_cast<char>(out[j] - 'a' + 'A');
            }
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
    if (inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
    for (char& c : copy) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return copy;
}

bool readAuthority(std::string_view authority, ShareUri& uri) {
    std::string_view hostPort = authority;
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!matchesGrammar(userInfo, isUserInfoChar)) return false;
        uri.userInfo = std::string(userInfo);
        hostPort = authority.substr(at + 1);
    }
    std::string_view portText;
    bool hasPortColon = false;
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) return false;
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
        if (!matchesGrammar(name, isRegNameChar)) return false;
        uri.host = normalizeRegName(name);
        if (colon != std::string_view::npos) {
            hasPortColon = true;
            portText = hostPort.substr(colon + 1);
        }
    }
    // An empty port after the colon is the same as none.
    if (hasPortColon && !portText.empty()) {
        for (char c : portText) {
            if (c < '0' || c > '9') return false;
        }
        uri.port = parseInteger(portText);
        if (!uri.port) return false;
    }
    return true;
}

bool readQuery(std::string_view query, ShareUri& uri) {
    if (!matchesGrammar(query, isLenientComponentChar)) return false;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        auto name = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!name || !value) return false;
        uri.query.emplace_back(std::move(*name), std::move(*value));
    }
    return true;
}

}  // namespace

bool isControlByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

std::string_view trimSpace(std::string_view text) {
    while (const std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (const std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

std::string padBase64(std::string_view text) {
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    return padded;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    const std::size_t dataLength = text.size() - padding;
    std::string out;
    out.reserve(dataLength / 4 * 3 + 2);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const std::int8_t value = kBase64[static_cast<unsigned char>(text[i])];
        if (value == kNotBase64) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<char>(bits >> 16));
            out.push_back(static_cast<char>(bits >> 8));
            out.push_back(static_cast<char>(bits));
            bits = 0;
        }
    }
    if (padding == 1) {
        if ((bits & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 10));
        out.push_back(static_cast<char>(bits >> 2));
    } else if (padding == 2) {
        if ((bits & 0x0F) != 0) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 4));
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    if (!json::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

const std::string* ShareUri::param(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [key, value] : query) {
        if (key == name) found = &value;
    }
    return found;
}

std::optional<ShareUri> parseShareUri(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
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
    if (!matchesGrammar(path, isPathChar)) return std::nullopt;
    if (!readQuery(query, uri)) return std::nullopt;
    if (hasFragment) {
        if (!matchesGrammar(fragment, isLenientComponentChar)) return std::nullopt;
        auto decoded = percentDecode(fragment, false);
        if (!decoded) return std::nullopt;
        uri.fragment = std::move(*decoded);
    }
    return uri;
}

}  // namespace zorv::subscription::share_link
