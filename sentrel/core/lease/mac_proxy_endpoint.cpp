/*
 * Compares a proxy endpoint with the owned loopback one, judges its values, and converts it to and
 * from JSON. Reading JSON checks only the types; hasWellFormedValues is the separate step that
 * judges ranges and host syntax. Host checking decodes the text to code points, refuses
 * separators, white space and control characters, then takes either the IPv6 path or the
 * label-by-label name path. The character tables serve that check, and the only thing kept between
 * calls is a locale created once.
 */
#include "core/lease/mac_proxy_endpoint.h"

#include <arpa/inet.h>
#include <locale.h>
#include <wctype.h>

#include <vector>

#include "core/json_fields.h"
#include "core/mac_proxy_errors.h"
#include "core/utf8.h"

namespace sentrel {
namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

struct Range {
    char32_t first;
    char32_t last;
};

bool inRanges(char32_t c, const Range* ranges, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (c >= ranges[i].first && c <= ranges[i].last) return true;
    }
    return false;
}

// Zs, Zl, Zp, U+0009..U+000D and U+0085.
bool isWhiteSpaceOrLineBreak(char32_t c) {
    // Tab and the line breaks are in the control table as well, but U+0020 is only here.
    static constexpr Range kRanges[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},
                                        {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                                        {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                                        {0x3000, 0x3000}};
    return inRanges(c, kRanges, std::size(kRanges));
}

// Cc and Cf.
bool isControl(char32_t c) {
    static constexpr Range kRanges[] = {
        {0x00, 0x1F},       {0x7F, 0x9F},       {0xAD, 0xAD},       {0x600, 0x605},
        {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
        {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}};
    return inRanges(c, kRanges, std::size(kRanges));
}

// Combining marks (M) that the C library's letter class may leave out.
bool isCombiningMark(char32_t c) {
    // Looked up before the locale is asked, so these marks count as letters even where the C
    // library says no or the locale is absent.
    static constexpr Range kRanges[] = {{0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},
                                        {0x610, 0x61A},   {0x64B, 0x65F},   {0x1AB0, 0x1AFF},
                                        {0x1DC0, 0x1DFF}, {0x20D0, 0x20FF}, {0x3099, 0x309A},
                                        {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
    return inRanges(c, kRanges, std::size(kRanges));
}

locale_t unicodeLocale() {
    // Naming the locale keeps the answer independent of what the process set with setlocale. It is
    // created once and kept for the life of the process; newlocale gives null where C.UTF-8 is not
    // installed.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Letters, marks and numbers (L, M, N); the underscore is not one.
bool isAlphanumeric(char32_t c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    if (isCombiningMark(c)) return true;
    const locale_t locale = unicodeLocale();
    // Without the locale, non-ASCII letters are refused and only the marks above still pass; ASCII
    // names are unaffected.
    if (locale == static_cast<locale_t>(nullptr)) return false;
    return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

bool isValidLabel(const std::vector<char32_t>& label, std::size_t bytes) {
    // The limit counts UTF-8 bytes, not characters: 32 two-byte letters make 64 bytes and are
    // refused. An empty label comes from a leading dot or from two dots in a row, as in "a..b".
    if (label.empty() || bytes > kMaxLabelBytes) return false;
    if (!isAlphanumeric(label.front()) || !isAlphanumeric(label.back())) return false;
    for (char32_t c : label) {
        // A hyphen is allowed only inside a label, because the first and last characters were
        // tested above.
        if (c != '-' && !isAlphanumeric(c)) return false;
    }
    return true;
}

std::size_t utf8Length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::optional<std::int64_t> readInteger(const nlohmann::ordered_json& json, const char* key) {
    const auto* value = json_fields::optional(json, key);
    if (value == nullptr) return std::nullopt;
    return json_fields::asInteger(*value, key);
}

}  // namespace

std::int64_t MacProxyEndpoint::ownedPort(std::string_view protocolName) {
    return protocolName == "SOCKS" ? kOwnedSocksPort : kOwnedHttpPort;
}

MacProxyEndpoint MacProxyEndpoint::zorv(std::string_view protocolName) {
    return MacProxyEndpoint{1, std::string(kLoopbackHost), ownedPort(protocolName)};
}

bool MacProxyEndpoint::isZorv(std::string_view protocolName) const {
    // The enable flag takes part here, unlike in pointsAtZorv: the right host and port with the
    // flag at 0 or absent is not a match.
    return *this == zorv(protocolName);
}

bool MacProxyEndpoint::pointsAtZorv(std::string_view protocolName) const {
    return host && *host == kLoopbackHost && port && *port == ownedPort(protocolName);
}

// Absent fields pass, so an empty endpoint is well formed. kMalformedValue fails as either number:
// as a flag it turns into 2^63, and as a port it is below 1.
bool MacProxyEndpoint::hasWellFormedValues() const {
    // The enable flag is compared as an unsigned value, so every negative value fails.
    if (enabled && static_cast<std::uint64_t>(*enabled) > 1) return false;
    if (port && (*port < 1 || *port > 65535)) return false;
    if (host && !isValidProxyHost(*host)) return false;
    return true;
}

bool MacProxyEndpoint::isValidProxyHost(std::string_view host) {
    // The tests below read the first and last code point, which an empty host does not have.
    if (host.empty()) return false;
    const auto scalars = utf8::decode(host);
    if (!scalars) return false;
    if (isWhiteSpaceOrLineBreak(scalars->front()) || isWhiteSpaceOrLineBreak(scalars->back())) return false;
    // Counted in bytes over the whole text, including a trailing dot or an IPv6 zone.
    if (host.size() > kMaxHostBytes) return false;
    for (char32_t c : *scalars) {
        if (isWhiteSpaceOrLineBreak(c) || isControl(c)) return false;
        switch (c) {
            // Refusing brackets means an IPv6 address must be bare: "::1" can pass, "[::1]"
            // cannot.
            case '/': case '\\': case '?': case '#': case '@': case '[': case ']':
                return false;
            default:
                break;
        }
    }
    // Any colon selects the IPv6 path, so a port written into the host, as in "example.com:80",
    // fails the address parse.
    if (host.find(':') != std::string_view::npos) {
        // An IPv6 literal; a zone after "%" is not examined further.
        const auto percent = host.find('%');
        // "fe80::1%eth0" is parsed as "fe80::1"; with no "%" the whole host is taken. The copy is
        // needed because inet_pton wants a terminated string.
        const std::string address(host.substr(0, percent));
        in6_addr parsed{};
        return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
    }
    std::vector<char32_t> name = *scalars;
    // One root dot is allowed: "example.com." is checked as "example.com". A lone "." becomes
    // empty and is refused, and "a.." still ends in an empty label.
    if (name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    std::vector<char32_t> label;
    std::size_t labelBytes = 0;
    for (char32_t c : name) {
        if (c == '.') {
            if (!isValidLabel(label, labelBytes)) return false;
            label.clear();
            labelBytes = 0;
        } else {
            label.push_back(c);
            labelBytes += utf8Length(c);
        }
    }
    // No dot follows the last label, so the loop has not tested it yet.
    return isValidLabel(label, labelBytes);
}

nlohmann::ordered_json toJson(const MacProxyEndpoint& endpoint) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Unset fields write no key, so reading the object back keeps "not set" apart from 0 or an
    // empty host.
    if (endpoint.enabled) json["enabled"] = *endpoint.enabled;
    if (endpoint.host) json["host"] = *endpoint.host;
    if (endpoint.port) json["port"] = *endpoint.port;
    return json;
}

MacProxyEndpoint endpointFromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) throw MacProxyDecodeError("endpoint is not an object");
    MacProxyEndpoint endpoint;
    endpoint.enabled = readInteger(json, "enabled");
    endpoint.port = readInteger(json, "port");
    const auto host = json.find("host");
    if (host != json.end() && !host->is_null()) {
        if (!host->is_string()) throw MacProxyDecodeError("host is not a string");
        endpoint.host = host->get<std::string>();
    }
    return endpoint;
}

}  // namespace sentrel
