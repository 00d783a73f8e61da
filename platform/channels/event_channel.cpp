/*
 * Wraps a channel name and messenger in a new EventStreamState per receive call, so two returned
 * streams share no subscribers.
 */
#include "platform/channels/event_channel.h"

#include "platform/channels/event_stream_state.h"

namespace zorv::channels {

EventChannel::EventChannel(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(&messenger) {}

EventStream EventChannel::receiveBroadcastStream() const {
    return EventStream(
        std::make_shared<detail::EventStreamState>(*messenger_, name_, std::nullopt));
}

// A null Value still counts as an argument and is sent as "args":null.
EventStream EventChannel::receiveBroadcastStream(Value arguments) const {
    return EventStream(
        std::make_shared<detail::EventStreamState>(*messenger_, name_, std::move(arguments)));
}

}  // namespace zorv::channels
