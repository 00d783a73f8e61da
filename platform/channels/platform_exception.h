#pragma once

#include <optional>
#include <string>

#include "platform/async/coded_error.h"
#include "platform/channels/value.h"

namespace zorv::channels {

// Fixed codes of failures that the channel layer makes itself (the other side's own codes
// travel unchanged in PlatformException::code()).
inline constexpr const char* kFrameTooLarge =
    "channel_frame_too_large";  // frame over kMaxFrameBytes
inline constexpr const char* kMalformedFrame = "channel_malformed_frame";  // frame of no known form
inline constexpr const char* kInvalidValue = "channel_invalid_value";  // NaN, infinity or bad UTF-8
inline constexpr const char* kNotImplemented =
    "channel_not_implemented";  // code of MissingPluginException

// A channel call that the other side answered with an error: a text code, an optional message
// and optional details (null when none). The code is also the CodedError code. The channel
// layer raises it too, with the codes above and no message, for frames it cannot use.
class PlatformException : public CodedError {
public:
    explicit PlatformException(std::string code, std::optional<std::string> message = std::nullopt,
                               Value details = nullptr);

    const std::optional<std::string>& message() const noexcept { return message_; }
    const Value& details() const noexcept { return details_; }

    // "PlatformException(<code>, <message>, <details as compact JSON>)", with "null" for an
    // absent message or details. It carries the other side's free text: keep it out of logs.
    std::string textForm() const;

private:
    std::optional<std::string> message_;
    Value details_;
};

// A channel call that the other side has no handler for (not implemented).
class MissingPluginException : public CodedError {
public:
    MissingPluginException() : CodedError(kNotImplemented) {}
};

}  // namespace zorv::channels
