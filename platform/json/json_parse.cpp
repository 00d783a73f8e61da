#include "platform/json/json_parse.h"

namespace zorv::json {

namespace {

// Depth of arrays and objects, counted before the parser runs so that a hostile document
// never reaches it. Brackets inside strings do not count; malformed text is left to the parser.
bool nestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) return true;
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace

Value parse(std::string_view text, std::size_t maxBytes, int maxDepth) {
    if (text.size() > maxBytes) throw JsonError(kTooLarge);
    // JSON never holds a raw NUL (inside a string it is written \u0000), and the parser takes
    // one for the end of its input: without this check a document followed by a NUL and any
    // text at all would be read as the document alone.
    if (text.find('\0') != std::string_view::npos) throw JsonError(kMalformed);
    if (nestsDeeperThan(text, maxDepth)) throw JsonError(kTooDeep);
    try {
        return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        throw JsonError(kMalformed);
    }
}

}  // namespace zorv::json
