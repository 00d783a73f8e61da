/*
 * Parses JSON text and reads typed fields out of it for the journal decoders. A caller parses the
 * document, looks a key up with required or optional, and passes the value found to one of the
 * converters, which take the key only to name it in the error.
 */
#include "core/json_fields.h"

#include "core/mac_proxy_errors.h"

namespace sentrel::json_fields {

Json parseDocument(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw MacProxyDecodeError("NUL byte in document");
    return Json::parse(text.begin(), text.end());
}

// The reference points into the record, so the record must outlive it.
const Json& required(const Json& record, const char* key) {
    if (!record.is_object()) throw MacProxyDecodeError("record is not an object");
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) throw MacProxyDecodeError(std::string("missing key: ") + key);
    return *it;
}

const Json* optional(const Json& record, const char* key) {
    if (!record.is_object()) throw MacProxyDecodeError("record is not an object");
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string asString(const Json& value, const char* key) {
    if (!value.is_string()) throw MacProxyDecodeError(std::string("not a string: ") + key);
    return value.get<std::string>();
}

bool asBool(const Json& value, const char* key) {
    if (!value.is_boolean()) throw MacProxyDecodeError(std::string("not a bool: ") + key);
    return value.get<bool>();
}

std::int64_t asInteger(const Json& value, const char* key, std::int64_t low, std::int64_t high) {
    // The parser stores non-negative literals as unsigned and negative ones as signed, hence two
    // branches. A negative high is tested first because the cast would turn -1 into the largest
    // 64-bit value.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (high < 0 || v > static_cast<std::uint64_t>(high)) throw MacProxyDecodeError(std::string("out of range: ") + key);
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < low || v > high) throw MacProxyDecodeError(std::string("out of range: ") + key);
        return v;
    }
    throw MacProxyDecodeError(std::string("not an integer: ") + key);
}

std::uint64_t asUnsigned(const Json& value, const char* key) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Reached by negative numbers and non-integers: -1 fails the lower bound of 0, and 1.0 is
    // refused as not an integer.
    return static_cast<std::uint64_t>(asInteger(value, key, 0));
}

}  // namespace sentrel::json_fields
