#pragma once

// The one codec of the frames that cross the host seam (see host_abi.h for their forms). The
// app's channels and the development host both use it, so the two sides cannot drift apart.
//
// Every function fails with PlatformException and a fixed code, no message:
//   channel_frame_too_large   a frame (to write or to read) over kMaxFrameBytes
//   channel_malformed_frame   text that is not JSON, nests deeper than kMaxFrameDepth, or is
//                             not exactly one of the frame forms
//   channel_invalid_value     a value that JSON cannot carry (NaN, infinity, invalid UTF-8)

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channels/method_call.h"
#include "platform/channels/platform_exception.h"
#include "platform/channels/value.h"

namespace zorv::channels {

// Largest frame either side writes or accepts: far above any call or status map the system
// sends, low enough that a runaway peer cannot make the app hold gigabytes.
inline constexpr std::size_t kMaxFrameBytes = 16 * 1024 * 1024;
// Deepest nesting of arrays and maps accepted in a frame read from the other side.
inline constexpr int kMaxFrameDepth = 64;

// A frame sent on an event channel by the native side.
struct EventFrame {
    enum class Kind { event, error, endOfStream };
    Kind kind = Kind::event;
    Value event;                             // the value of an `event` frame
    std::optional<PlatformException> error;  // the error of an `error` frame
};

class FrameCodec {
public:
    // {"method":...} or {"method":...,"args":...}.
    static std::string encodeCall(const MethodCall& call);
    // Fails with channel_malformed_frame unless the frame is an object holding a non-empty text
    // "method" and at most an "args" besides.
    static MethodCall decodeCall(std::string_view frame);

    // Reply frames.
    static std::string encodeOk(const Value& result);
    static std::string encodeError(const PlatformException& error);
    static std::string encodeNotImplemented();
    // The reply frame for a failure of a handler: a PlatformException as an error frame with
    // its code, message and details; MissingPluginException as not-implemented; any other
    // failure as an error frame carrying only its code (unknown_error when it has none).
    static std::string encodeFailure(std::exception_ptr failure);
    // The result of an ok frame. Throws the PlatformException of an error frame, or
    // MissingPluginException for a not-implemented frame.
    static Value decodeReply(std::string_view frame);
    // The same, with a not-implemented frame as no value instead of a failure.
    static std::optional<Value> decodeReplyIfImplemented(std::string_view frame);

    // Event channel frames from the native side (an error frame has the reply's error form).
    static std::string encodeEvent(const Value& event);
    static std::string encodeEndOfStream();
    static EventFrame decodeEvent(std::string_view frame);
};

}  // namespace zorv::channels
