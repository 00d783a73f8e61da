#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "platform/async/broadcast_stream.h"
#include "platform/channels/value.h"

namespace zorv::channels {

namespace detail {
class EventStreamState;
}

// A broadcast stream of values and errors from an event channel (EventChannel makes it).
// Subscribers receive only what arrives while they are subscribed, in arrival order, inline on
// the main thread. The first subscriber starts the native stream ("listen"); when the last
// one goes the stream stops ("cancel"). When the native side ends the stream, every subscriber
// gets onDone and is finished; a later subscriber starts a new native stream.
class EventStream {
public:
    using OnValue = std::function<void(const Value& value)>;
    // Receives PlatformException for errors of the native stream and for a failed "listen"
    // (MissingPluginException when the native side has no such stream). The stream stays open.
    using OnError = std::function<void(std::exception_ptr error)>;
    using OnDone = std::function<void()>;

    explicit EventStream(std::shared_ptr<detail::EventStreamState> state)
        : state_(std::move(state)) {}

    // The returned handle ends the subscription when cancelled or destroyed (safe from inside
    // a callback) and keeps the stream alive until then; the last one to end stops the native
    // stream. Cancelling after the native side ended the stream does nothing. When the native
    // side answers at once, callbacks may run before subscribe returns.
    [[nodiscard]] async::Subscription subscribe(OnValue onValue, OnError onError = {},
                                                OnDone onDone = {}) const;
    std::size_t subscriberCount() const;

private:
    std::shared_ptr<detail::EventStreamState> state_;
};

}  // namespace zorv::channels
