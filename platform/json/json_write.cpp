#include "platform/json/json_write.h"

#include <cmath>
#include <vector>

namespace zorv::json {

namespace {

// The writer would print non-finite numbers as null; refuse them instead. Walks with an
// explicit stack so that a deeply nested value built in code cannot exhaust the call stack.
bool holdsNonFinite(const Value& root) {
    std::vector<const Value*> pending{&root};
    while (!pending.empty()) {
        const Value* value = pending.back();
        pending.pop_back();
        if (value->is_number_float() && !std::isfinite(value->get<double>())) return true;
        if (value->is_structured()) {
            for (const auto& child : *value) pending.push_back(&child);
        }
    }
    return false;
}

}  // namespace

std::string writeCompact(const Value& value) {
    if (holdsNonFinite(value)) throw JsonError(kUnrepresentable);
    try {
        return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw JsonError(kUnrepresentable);
    }
}

Value textOrNull(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value(nullptr);
}

}  // namespace zorv::json
