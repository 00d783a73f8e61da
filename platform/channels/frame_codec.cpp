/*
 * Turns calls, replies and events into frame texts and back. The encoders build an object and pass
 * it to write; the decoders begin with read, which applies the size and depth limits, and then
 * check the frame's shape themselves. JsonError is translated here into a PlatformException with a
 * fixed code. An error reply is thrown as the exception it describes, whereas an error event is
 * returned as data.
 */
#include "platform/channels/frame_codec.h"

#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::channels {

namespace {

[[noreturn]] void fail(const char* code) {
    throw PlatformException(code);
}

std::string write(const Value& frame) {
    std::string text;
    try {
        text = json::writeCompact(frame);
    } catch (const json::JsonError&) {
        fail(kInvalidValue);
    }
    // The limit is inclusive and counts bytes of finished text: 16,777,216 pass, one more fails.
    if (text.size() > kMaxFrameBytes) fail(kFrameTooLarge);
    return text;
}

Value read(std::string_view frame) {
    try {
        return json::parse(frame, kMaxFrameBytes, kMaxFrameDepth);
    } catch (const json::JsonError& error) {
        fail(error.code() == json::kTooLarge ? kFrameTooLarge : kMalformedFrame);
    }
}

// The one key of a single-key object frame, or nullptr when the frame has another shape.
const std::string* soleKey(const Value& frame) {
    if (!frame.is_object() || frame.size() != 1) return nullptr;
    // Points into `frame`, so the frame must outlive the pointer and keep its key.
    return &frame.begin().key();
}

PlatformException readError(const Value& error) {
    if (!error.is_object()) fail(kMalformedFrame);
    // Unknown keys are refused, not ignored, so adding a field to the error form means changing
    // this check as well as errorValue.
    for (const auto& [key, unused] : error.items()) {
        if (key != "code" && key != "message" && key != "details") fail(kMalformedFrame);
    }
    try {
        std::string code = json::requiredString(error, "code");
        if (code.empty()) fail(kMalformedFrame);
        std::optional<std::string> message = json::optionalString(error, "message");
        const Value* details = json::find(error, "details");
        return PlatformException(std::move(code), std::move(message), details ? *details : Value());
    } catch (const json::JsonError&) {
        fail(kMalformedFrame);
    }
}

Value errorValue(const PlatformException& error) {
    Value body = Value::object();
    body["code"] = error.code();
    // The key is written even without a message, as null, which keeps "no message" apart from an
    // empty one.
    body["message"] = error.message() ? Value(*error.message()) : Value();
    body["details"] = error.details();
    return body;
}

// A one-key object; built key by key, since brace initialisation of JSON can turn a pair into
// an array.
Value single(const char* key, Value value) {
    Value frame = Value::object();
    frame[key] = std::move(value);
    return frame;
}

// Accepts the boolean only: with 1, "true" or false as the body, the decoders fall through to
// channel_malformed_frame.
bool isTrue(const Value& value) {
    return value.is_boolean() && value.get<bool>();
}

}  // namespace

std::string FrameCodec::encodeCall(const MethodCall& call) {
    Value frame = Value::object();
    frame["method"] = call.method;
    // Tests whether an argument is present, not whether it is null: no argument gives
    // {"method":"x"}, a null one gives {"method":"x","args":null}.
    if (call.arguments) frame["args"] = *call.arguments;
    return write(frame);
}

MethodCall FrameCodec::decodeCall(std::string_view text) {
    const Value frame = read(text);
    if (!frame.is_object()) fail(kMalformedFrame);
    MethodCall call;
    for (const auto& [key, value] : frame.items()) {
        // A "method" that is empty or not text fails this condition and ends in the last branch,
        // like an unknown key.
        if (key == "method" && value.is_string() && !value.get_ref<const std::string&>().empty()) {
            call.method = value.get<std::string>();
        } else if (key == "args") {
            call.arguments = value;
        } else {
            fail(kMalformedFrame);
        }
    }
    // Catches frames that had no "method" key at all, such as {} or {"args":1}.
    if (call.method.empty()) fail(kMalformedFrame);
    return call;
}

std::string FrameCodec::encodeOk(const Value& result) {
    return write(single("ok", result));
}

std::string FrameCodec::encodeError(const PlatformException& error) {
    return write(single("error", errorValue(error)));
}

std::string FrameCodec::encodeNotImplemented() {
    return write(single("notImplemented", true));
}

// `failure` must hold an exception, since rethrowing it is how its type is found.
std::string FrameCodec::encodeFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PlatformException& error) {
        try {
            return encodeError(error);
        } catch (const PlatformException& unwritable) {
            // Details that JSON cannot carry, or too large: keep the code, say why the rest is
            // gone.
            return encodeError(PlatformException(unwritable.code()));
        }
    } catch (const MissingPluginException&) {
        return encodeNotImplemented();
    } catch (...) {
        return encodeError(PlatformException(errorCode(std::current_exception())));
    }
}

std::optional<Value> FrameCodec::decodeReplyIfImplemented(std::string_view text) {
    Value frame = read(text);
    const std::string* key = soleKey(frame);
    if (key == nullptr) fail(kMalformedFrame);
    // A mutable reference, so that a large result can be moved out of the parsed frame instead of
    // copied.
    Value& body = frame.begin().value();
    if (*key == "ok") return std::move(body);
    // Throws a PlatformException either way: the peer's own error, or channel_malformed_frame from
    // readError when the body is not a proper error. Only the code tells them apart.
    if (*key == "error") throw readError(body);
    if (*key == "notImplemented" && isTrue(body)) return std::nullopt;
    fail(kMalformedFrame);
}

Value FrameCodec::decodeReply(std::string_view text) {
    std::optional<Value> reply = decodeReplyIfImplemented(text);
    // {"ok":null} is a reply holding a null Value and passes; only a not-implemented frame leaves
    // the optional empty.
    if (!reply) throw MissingPluginException();
    return std::move(*reply);
}

std::string FrameCodec::encodeEvent(const Value& event) {
    return write(single("event", event));
}

std::string FrameCodec::encodeEndOfStream() {
    return write(single("endOfStream", true));
}

// Throws only for frames it cannot read. onFrame depends on this: it acknowledges a well-formed
// error frame with ok, but answers an exception from here with a failure frame.
EventFrame FrameCodec::decodeEvent(std::string_view text) {
    const Value frame = read(text);
    const std::string* key = soleKey(frame);
    if (key == nullptr) fail(kMalformedFrame);
    const Value& body = frame.begin().value();
    EventFrame out;
    if (*key == "event") {
        out.kind = EventFrame::Kind::event;
        out.event = body;
    } else if (*key == "error") {
        out.kind = EventFrame::Kind::error;
        out.error = readError(body);
    } else if (*key == "endOfStream" && isTrue(body)) {
        out.kind = EventFrame::Kind::endOfStream;
    } else {
        fail(kMalformedFrame);
    }
    return out;
}

}  // namespace zorv::channels
