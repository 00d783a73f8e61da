#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::http {

// One header line as sent or received; names keep their spelling, lookups ignore case.
struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

using HttpHeaders = std::vector<HttpHeader>;

// Value of the first header called `name` (ASCII case-insensitive).
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

// Replaces every header called `name` by one with `value` (appended when there was none).
void setHeader(HttpHeaders& headers, std::string_view name, std::string value);

bool headerNameEquals(std::string_view a, std::string_view b);

// Whether `c` may stand in an HTTP token (a method, a header name): a letter, a digit or one of
// !#$%&'*+-.^_`|~. Defined here so that readers of HTTP text need not link this library.
constexpr bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A token: one or more token characters.
constexpr bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

}  // namespace zorv::http
