#pragma once

#include <optional>
#include <string>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/event_stream.h"
#include "platform/channels/value.h"

namespace zorv::channels {

// A named event channel from the native side. The native side pushes {"event":...},
// {"error":...} and {"endOfStream":true} frames on the channel's name while the app listens.
// One listening stream per channel name: the stream owns the messenger's handler of that name.
class EventChannel {
public:
    // The messenger must outlive every subscription of this channel's streams.
    explicit EventChannel(std::string name, BinaryMessenger& messenger = defaultMessenger());

    const std::string& name() const noexcept { return name_; }

    // A stream that listens without an argument / with `arguments`. Nothing is sent before
    // its first subscriber.
    EventStream receiveBroadcastStream() const;
    EventStream receiveBroadcastStream(Value arguments) const;

private:
    std::string name_;
    BinaryMessenger* messenger_;
};

}  // namespace zorv::channels
