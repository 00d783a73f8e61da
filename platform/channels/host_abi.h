#pragma once

// The C seam between the app library (zorv_app) and the program that hosts it. Only C types
// cross it: channel names are NUL-terminated UTF-8, frames are UTF-8 JSON text with a length.
// Every function is called on the Qt main thread, by both sides.
//
// Frames
//   method call, app -> host or host -> app:   {"method":"<name>"}            (no argument)
//                                              {"method":"<name>","args":<value>}
//   reply to a method call:                    {"ok":<value>}                  (null for none)
//                                              {"error":{"code":"...","message":<text|null>,"details":<value|null>}}
//                                              {"notImplemented":true}
//   event channel, app -> host:                {"method":"listen"} or {"method":"listen","args":<value>}
//                                              / {"method":"cancel"}
//   event channel, host -> app (frames sent on the event channel's name through the app's handler):
//                                              {"event":<value>} / {"error":{...}} / {"endOfStream":true}
// A call without an argument and a call with an empty map stay distinct ("args" absent vs {}),
// and numbers keep their kind (443 vs 443.0), since both sides write and read JSON text as is.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Delivers the reply frame of one call. Must be called exactly once per call, possibly later
// (asynchronously), always on the main thread.
typedef void (*ZorvReplyFn)(void* replyContext, const char* frame, size_t length);

// Serves one frame sent to a channel by the other side.
typedef void (*ZorvFrameHandlerFn)(void* handlerContext, const char* frame, size_t length,
                                   ZorvReplyFn reply, void* replyContext);

typedef struct ZorvMessenger {
    void* hostContext;
    // App -> host: sends `frame` on `channel`; the host answers through `reply`.
    void (*send)(void* hostContext, const char* channel, const char* frame, size_t length,
                 ZorvReplyFn reply, void* replyContext);
    // App registers (or, with a null handler, removes) its handler for frames that the host
    // sends on `channel`: method calls from the native side and event-channel frames.
    void (*setHandler)(void* hostContext, const char* channel, ZorvFrameHandlerFn handler,
                       void* handlerContext);
} ZorvMessenger;

// The one entry point of the app library. The host has created the Qt GUI application and
// calls this once, on the main thread, before running the event loop. The app keeps the
// messenger pointer for its whole life, builds its root window and shows it. Returns 0 on
// success, non-zero when the app could not start (its window failed to load).
typedef int (*ZorvAppStartFn)(const ZorvMessenger* messenger, int argc, char** argv);
#define ZORV_APP_START_SYMBOL "zorv_app_start"

#ifdef __cplusplus
}
#endif
