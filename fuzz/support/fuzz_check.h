#pragma once

// A broken promise of a reader ends the run at once, so that libFuzzer keeps the input as a
// crash. Exceptions a reader is not documented to throw are left to escape for the same reason.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorv::fuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

// Codes are fixed snake_case words: nothing a peer sent may show in them.
inline bool isFixedCode(std::string_view code) {
    if (code.empty()) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// JSON text never holds a NUL byte (not even inside a string, where it must be escaped): a
// reader that accepts text with one has read only the part before it.
inline bool holdsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace zorv::fuzz

#define FUZZ_CHECK(condition)                                                        \
    do {                                                                             \
        if (!(condition)) ::zorv::fuzz::checkFailed(#condition, __FILE__, __LINE__); \
    } while (false)
