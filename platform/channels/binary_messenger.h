#pragma once

#include <functional>
#include <string>

#include <qcoro/qcorotask.h>

#include "platform/channels/host_abi.h"

namespace zorv::channels {

// The seam between the app's channels and the native side: frames (the JSON texts of
// host_abi.h) sent on named channels. The app's implementation is HostMessenger over the C ABI
// that the host passes in; tests use a fake native host implementing the same interface.
// Everything runs on the main thread.
class BinaryMessenger {
public:
    // Serves one frame that the other side sent on a channel; completes with the reply frame.
    // A handler that fails is answered for it (see FrameCodec::encodeFailure).
    using FrameHandler = std::function<QCoro::Task<std::string>(std::string frame)>;

    virtual ~BinaryMessenger() = default;

    // Sends `frame` on `channel` and completes with the other side's reply frame, possibly
    // much later, possibly never: the messenger sets no time limit, callers bound their waits.
    // The failure of the call itself travels inside the reply frame. Fails only with
    // PlatformException channel_frame_too_large: at once when `frame` is over kMaxFrameBytes,
    // or when the reply is. The messenger must be alive when send starts; a pending send does
    // not need it afterwards.
    virtual QCoro::Task<std::string> send(std::string channel, std::string frame) = 0;

    // Installs the handler for frames that the other side sends on `channel`, replacing an
    // earlier one; an empty handler removes it. The other side answers frames on a channel
    // without a handler as not implemented. Completes at once.
    virtual void setHandler(const std::string& channel, FrameHandler handler) = 0;
};

// The messenger of channels created without an explicit one. Before installHostMessenger (and
// after installing null) it has no native side: every call is answered as not implemented,
// and handlers are kept until a host is installed.
BinaryMessenger& defaultMessenger();

// Connects the default messenger to the host's C ABI; called once by the app's entry point,
// with a messenger that outlives the app. Handlers installed earlier move to the new host.
// Null disconnects it again (tests do so before their host goes away).
void installHostMessenger(const ZorvMessenger* messenger);

}  // namespace zorv::channels
