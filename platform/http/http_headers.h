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

}  // namespace zorv::http
