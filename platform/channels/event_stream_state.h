#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/channels/binary_messenger.h"
#include "platform/channels/event_stream.h"

namespace zorv::channels::detail {

// The shared state behind one EventStream: its subscribers and the native listening run.
// Owned by the stream handles and the subscriptions; the messenger's handler holds it weakly.
class EventStreamState : public std::enable_shared_from_this<EventStreamState> {
public:
    EventStreamState(BinaryMessenger& messenger, std::string channel,
                     std::optional<Value> arguments);

    std::uint64_t add(EventStream::OnValue onValue, EventStream::OnError onError,
                      EventStream::OnDone onDone);
    void remove(std::uint64_t id);
    std::size_t subscriberCount() const { return subscribers_.size(); }

    // A frame of listening run `run` from the native side; answers the reply frame.
    std::string onFrame(std::uint64_t run, const std::string& frame);
    void deliverError(std::uint64_t run, std::exception_ptr error);

private:
    struct Subscriber {
        EventStream::OnValue onValue;
        EventStream::OnError onError;
        EventStream::OnDone onDone;
        bool active;
    };
    void stopListening();
    std::vector<std::shared_ptr<Subscriber>> snapshot() const;

    BinaryMessenger* messenger_;
    std::string channel_;
    std::optional<Value> arguments_;
    std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers_;
    std::uint64_t lastId_ = 0;
    // Each listen starts a new run; frames and listen failures of an earlier run are dropped.
    std::uint64_t run_ = 0;
    bool listening_ = false;
};

}  // namespace zorv::channels::detail
