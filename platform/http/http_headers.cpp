/*
 * Looks up and replaces headers in a plain vector, with one case-insensitive name comparison
 * behind both so that they agree on which entries match.
 */
#include "platform/http/http_headers.h"

#include <algorithm>

namespace zorv::http {

namespace {
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (headerNameEquals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

void setHeader(HttpHeaders& headers, std::string_view name, std::string value) {
    // Erasing before appending also clears duplicates and moves the header to the end: setting "a"
    // on [A, B, a] leaves [B, a].
    std::erase_if(headers, [&](const HttpHeader& h) { return headerNameEquals(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

}  // namespace zorv::http
