#pragma once

#include <cstring>
#include <string_view>

#include "platform/channels/host_abi.h"

namespace zorv::testing {

// A minimal native host for tests that start the whole app library: it answers every call at
// once, as a host must (exactly one reply per call). The diagnostics recorder's "configure" is
// accepted with recording off, so the app's start-up work ends inside its start call and leaves
// nothing pending; every other method is not implemented.
inline void quietSend(void*, const char*, const char* frame, size_t length, ZorvReplyFn reply,
                      void* replyContext) {
    const std::string_view call(frame, length);
    static constexpr std::string_view kConfigured =
        R"({"ok":{"available":true,"enabled":false,"cleanupPending":false,"stopUnconfirmed":false}})";
    static constexpr std::string_view kNotImplemented = R"({"notImplemented":true})";
    const std::string_view answer =
        call.find(R"("method":"configure")") != std::string_view::npos ? kConfigured
                                                                       : kNotImplemented;
    reply(replyContext, answer.data(), answer.size());
}

inline void quietSetHandler(void*, const char*, ZorvFrameHandlerFn, void*) {}

inline const ZorvMessenger* quietHostMessenger() {
    static const ZorvMessenger messenger{nullptr, &quietSend, &quietSetHandler};
    return &messenger;
}

}  // namespace zorv::testing
