/*
 * Decides by allow list whether diagnostic data may be recorded. isSafeDiagnosticData() looks up
 * each key's Kind in a fixed table and passes() applies the test of that kind, so one unknown key
 * or one unfit value refuses the whole object. The tests take only scalar values, which keeps
 * nested objects and arrays out. The text tests build on each other: UTF-8 and length first, then
 * the narrower character sets for identifiers, hosts and addresses. Nothing is altered or
 * shortened, and the lookup table, built once, is the only state.
 */
#include "client/shared/diagnostics/diagnostic_safe_data.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/net/ip_address.h"

namespace zorv::diagnostics {

namespace {

// Bounds of the value tests.
constexpr std::size_t kMaxSafeTextUnits = 256;  // UTF-16 code units of any text value
constexpr std::size_t kMaxEnumChars = 64;
constexpr std::size_t kMaxHostChars = 256;
constexpr std::size_t kGenerationChars = 32;
// The largest int64 has no exact double and would round up to this value, so float counts are
// compared with it by a strict less-than.
constexpr double kTwoPow63 = 9'223'372'036'854'775'808.0;
constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65'535;

// A kind selects a test, not a meaning, so unrelated keys may share one. A new kind needs a case
// in passes(), or its values are refused.
enum class Kind { count, port, flag, enumeration, producer, host, address, fixed, freeText };

// Built on the first call and constant afterwards. The keys are views of string literals, which
// live as long as the program. emplace does not overwrite, so a key listed under two kinds would
// keep the first.
const std::unordered_map<std::string_view, Kind>& allowedKeys() {
    static const std::unordered_map<std::string_view, Kind> table = [] {
        std::unordered_map<std::string_view, Kind> t;
        for (std::string_view k : {"nativeDropped",
                                   "nativeInvalid",
                                   "nativeDuplicates",
                                   "aliasOverflow",
                                   "coreSequence",
                                   "flags",
                                   "dnsType",
                                   "dnsRcode",
                                   "phaseDurationMs",
                                   "suppressedProgress",
                                   "suppressedErrors",
                                   "suppressedTerminal",
                                   "unmappedCount",
                                   "loggerDropped",
                                   "firstLine",
                                   "lastLine",
                                   "producerTimestampMs",
                                   "producerElapsedMs",
                                   "producerSequence",
                                   "remainingMs",
                                   "httpStatus",
                                   "bodyBytes",
                                   "count",
                                   "mtu",
                                   "durationMs",
                                   "attempt",
                                   "bytesIn",
                                   "bytesOut",
                                   "availableMemory",
                                   "workers",
                                   "dropped"}) {
            t.emplace(k, Kind::count);
        }
        t.emplace("serverPort", Kind::port);
        t.emplace("cancelled", Kind::flag);
        // Enumerations and identifiers share one test.
        for (std::string_view k :
             {"role",          "component",       "phase",          "evidence",
              "severity",      "mapping",         "reportedReason", "dnsQueryStrategy",
              "coverage",      "target",          "scope",          "stage",
              "status",        "cause",           "errorClass",     "source",
              "mode",          "networkType",     "platform",       "addressFamily",
              "protocol",      "transport",       "tlsMode",        "channel",
              "connectionId",  "operationId",     "probeId",        "streamId",
              "buildSourceId", "coreOperationId", "flowId",         "siteId",
              "addressId",     "queryId",         "upstreamId",     "checkEndpoints"}) {
            t.emplace(k, Kind::enumeration);
        }
        t.emplace("producer", Kind::producer);
        t.emplace("serverHost", Kind::host);
        t.emplace("resolvedIp", Kind::address);
        // The only value that passes for this key is the text "unavailable"; a real endpoint makes
        // the whole object refused.
        t.emplace("actualDialEndpoint", Kind::fixed);
        for (std::string_view k :
             {"osVersion", "model", "appVersion", "build", "coreVersion", "nodeName"}) {
            t.emplace(k, Kind::freeText);
        }
        return t;
    }();
    return table;
}

constexpr std::array<std::string_view, 5> kProducers = {
    "ui_layer", "windows_native", "android_native", "ios_native", "macos_native"};

// Number of UTF-16 code units of valid UTF-8 text without control characters; nullopt when
// the text is not valid UTF-8 or holds a character below 0x20 or 0x7F.
std::optional<std::size_t> safeUtf16Length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t len = 0;
        // The lead byte gives the sequence length and the first payload bits. A stray continuation
        // byte such as 0x80 matches no pattern and is refused.
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            return std::nullopt;
        }
        // Checked before the continuation bytes are read, so text cut off in the middle of a
        // character is refused without reading past its end.
        if (i + len > s.size()) return std::nullopt;
        for (std::size_t j = 1; j < len; ++j) {
            const auto c = static_cast<unsigned char>(s[i + j]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and gives 3 * 64 + 41
            // = 233, which is U+00E9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // An overlong form spells a character in more bytes than it needs. 0xC1 0x81 decodes to
        // 0x41, the letter A, but two bytes must give at least 0x80, so it is refused.
        const bool overlong =
            (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        if (cp < 0x20 || cp == 0x7F) return std::nullopt;
        // Code points from 0x10000 up take a surrogate pair in UTF-16. U+1F600 is four bytes here
        // but counts as two units, so 128 of them fill the limit of 256.
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

// Empty text is refused along with text that is too long or malformed. Other tests call this first
// because a true result also proves that the value is a string.
bool isSafeText(const json::Value& v) {
    if (!v.is_string()) return false;
    const auto units = safeUtf16Length(v.get_ref<const std::string&>());
    return units && *units >= 1 && *units <= kMaxSafeTextUnits;
}

// Gives true for empty text, so callers test for that themselves. Only ASCII passes, which makes a
// byte count equal to a character count for accepted text.
bool allCharsIn(std::string_view s, bool allowUnderscore) {
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '-' ||
                        (allowUnderscore && c == '_');
        if (!ok) return false;
    }
    return true;
}

// Underscores, slashes, spaces and non-ASCII letters are refused, so a whole URL does not pass.
// The colon is admitted, as IPv6 addresses need it.
bool isHostText(const json::Value& v) {
    if (!isSafeText(v)) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s.size() <= kMaxHostChars && allCharsIn(s, false);
}

// is_number_integer() is also true for unsigned values, so those are handled first and compared
// without a conversion to a signed type. Fractions such as 2.5 pass as counts; negative numbers,
// NaN and infinity do not.
bool isCount(const json::Value& v) {
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
    if (v.is_number_float()) {
        const double d = v.get<double>();
        return std::isfinite(d) && d >= 0 && d < kTwoPow63;
    }
    return false;
}

bool isPort(const json::Value& v) {
    // A decimal port (443.0) is refused: the native side reads ports as integers.
    if (!v.is_number_integer()) return false;
    // An integer may be stored signed or unsigned, and both forms get the same range: 0 and 65536
    // are refused, 1 and 65535 pass.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u >= static_cast<std::uint64_t>(kMinPort) &&
               u <= static_cast<std::uint64_t>(kMaxPort);
    }
    const auto i = v.get<std::int64_t>();
    return i >= kMinPort && i <= kMaxPort;
}

bool passes(Kind kind, const json::Value& v) {
    switch (kind) {
        case Kind::count:
            return isCount(v);
        case Kind::port:
            return isPort(v);
        case Kind::flag:
            return v.is_boolean();
        case Kind::enumeration:
            // isSafeText() has to come first: it rules out non-strings, on which get_ref would
            // fail.
            return isSafeText(v) && isSafeEnumText(v.get_ref<const std::string&>());
        case Kind::producer: {
            if (!isSafeText(v) || !isSafeEnumText(v.get_ref<const std::string&>())) return false;
            const auto& s = v.get_ref<const std::string&>();
            for (auto p : kProducers) {
                if (s == p) return true;
            }
            return false;
        }
        case Kind::host:
            return isHostText(v);
        case Kind::address:
            // The character test runs before the parser, so text with a zone suffix such as
            // fe80::1%eth0 is refused at the percent sign.
            return isHostText(v) &&
                   net::IpAddress::parse(v.get_ref<const std::string&>()).has_value();
        case Kind::fixed:
            return v.is_string() && v.get_ref<const std::string&>() == "unavailable";
        case Kind::freeText:
            return isSafeText(v);
    }
    return false;
}

}  // namespace

bool isSafeEnumText(std::string_view text) {
    return !text.empty() && text.size() <= kMaxEnumChars && allCharsIn(text, true);
}

// Takes exactly 32 lowercase hexadecimal digits; the same digits with an uppercase A to F are
// refused, not converted.
bool isWellFormedGeneration(std::string_view generation) {
    if (generation.size() != kGenerationChars) return false;
    for (char c : generation) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// An empty object passes, while null and arrays do not. {"stage": "dns", "count": 3} passes, but a
// count of -1 or an additional key "user" refuses all of it.
bool isSafeDiagnosticData(const json::Value& data) {
    if (!data.is_object()) return false;
    const auto& table = allowedKeys();
    for (auto it = data.begin(); it != data.end(); ++it) {
        auto found = table.find(it.key());
        if (found == table.end()) return false;
        if (!passes(found->second, it.value())) return false;
    }
    return true;
}

}  // namespace zorv::diagnostics
