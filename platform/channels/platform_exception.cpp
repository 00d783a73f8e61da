/*
 * Holds the error data of a failed channel call and renders it as one line of text.
 */
#include "platform/channels/platform_exception.h"

#include "platform/json/json_write.h"

namespace zorv::channels {

PlatformException::PlatformException(std::string code, std::optional<std::string> message,
                                     Value details)
    : CodedError(std::move(code)), message_(std::move(message)), details_(std::move(details)) {}

std::string PlatformException::textForm() const {
    std::string details = "null";
    if (!details_.is_null()) {
        // Details that cannot be written as JSON must not make the text form throw. With code
        // "busy" and neither message nor details the result is "PlatformException(busy, null,
        // null)".
        try {
            details = json::writeCompact(details_);
        } catch (const json::JsonError&) {
            details = "<unrepresentable>";
        }
    }
    return "PlatformException(" + code() + ", " + message_.value_or("null") + ", " + details + ")";
}

}  // namespace zorv::channels
