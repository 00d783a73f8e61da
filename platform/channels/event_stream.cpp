/*
 * Fans the frames of one native stream out to its subscribers. EventStream is a thin handle on a
 * shared EventStreamState: the first add installs a frame handler and sends "listen", then frames
 * come back through serveFrame into onFrame, which decodes them and calls the subscribers. The
 * last remove, or an endOfStream frame, closes the run. The handler and sendListen carry the run
 * number they were started with, and what arrives under a number other than run_ reaches no
 * subscriber.
 */
#include "platform/channels/event_stream.h"

#include <QDebug>
#include <map>
#include <vector>

#include "platform/channels/event_stream_state.h"
#include "platform/channels/frame_codec.h"

namespace zorv::channels {

namespace detail {

namespace {

// A subscriber that throws is logged by tag and does not keep the others from their turn.
template <typename Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (...) {
        qDebug("[EventChannel] listener_failed");
    }
}

// Stops a native stream. Nobody is waiting for the outcome, so every failure is dropped.
QCoro::Task<void> sendCancel(BinaryMessenger* messenger, std::string channel) {
    // Works only on its own copies of the pointer and the name, because the state that asked for
    // the cancel may be destroyed before the reply comes.
    try {
        std::string frame = FrameCodec::encodeCall(MethodCall{"cancel", std::nullopt});
        auto sending = messenger->send(std::move(channel), std::move(frame));
        const std::string reply = co_await sending;
        FrameCodec::decodeReply(reply);
    } catch (...) {
    }
}

// Starts a native stream; a failure goes to the subscribers of the same listening run.
QCoro::Task<void> sendListen(std::weak_ptr<EventStreamState> weak, std::uint64_t run,
                             BinaryMessenger* messenger, std::string channel,
                             std::optional<Value> arguments) {
    std::exception_ptr failure;
    try {
        std::string frame = FrameCodec::encodeCall(MethodCall{"listen", std::move(arguments)});
        auto sending = messenger->send(std::move(channel), std::move(frame));
        const std::string reply = co_await sending;
        // The result is not used; decoding is what turns an error or not-implemented reply into an
        // exception.
        FrameCodec::decodeReply(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Only a weak reference is held during the wait, so a slow reply does not keep an abandoned
    // stream alive. The failure ends nothing: listening_ stays set and the subscribers stay in the
    // map.
    if (auto state = weak.lock()) state->deliverError(run, failure);
}

QCoro::Task<std::string> serveFrame(std::weak_ptr<EventStreamState> weak, std::uint64_t run,
                                    std::string frame) {
    auto state = weak.lock();
    if (!state) co_return FrameCodec::encodeOk(nullptr);
    co_return state->onFrame(run, frame);
}

}  // namespace

EventStreamState::EventStreamState(BinaryMessenger& messenger, std::string channel,
                                   std::optional<Value> arguments)
    : messenger_(&messenger), channel_(std::move(channel)), arguments_(std::move(arguments)) {}

std::uint64_t EventStreamState::add(EventStream::OnValue onValue, EventStream::OnError onError,
                                    EventStream::OnDone onDone) {
    // Ids only grow, so the map's key order is the order of subscribing, and callbacks run in that
    // order.
    const std::uint64_t id = ++lastId_;
    subscribers_.emplace(id, std::make_shared<Subscriber>(Subscriber{
                                 std::move(onValue), std::move(onError), std::move(onDone), true}));
    // The subscriber is already in the map and listening_ is set before anything is sent: a host
    // that answers inside send calls back before sendListen returns, and a callback that
    // subscribes then must not start a second run.
    if (!listening_) {
        listening_ = true;
        const std::uint64_t run = ++run_;
        std::weak_ptr<EventStreamState> weak = weak_from_this();
        // The handler is in place before "listen" goes out, so the first event is not missed.
        messenger_->setHandler(channel_, [weak, run](std::string frame) {
            return serveFrame(weak, run, std::move(frame));
        });
        sendListen(weak, run, messenger_, channel_, arguments_);
    }
    return id;
}

void EventStreamState::remove(std::uint64_t id) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    // A round in progress holds this same Subscriber through its snapshot; clearing the flag is
    // what stops that round from calling it.
    it->second->active = false;
    subscribers_.erase(it);
    if (subscribers_.empty() && listening_) {
        stopListening();
        sendCancel(messenger_, channel_);
    }
}

void EventStreamState::stopListening() {
    listening_ = false;
    // Makes the closed run stale at once, not just at the next listen. The first add starts run 1,
    // stopping moves run_ to 2 and the next add starts run 3, so a late reply to the first
    // "listen" matches neither.
    ++run_;
    messenger_->setHandler(channel_, {});
}

// Rounds walk this copy because callbacks may subscribe or cancel, which changes the map. The
// shared pointers also keep a callback alive while it cancels itself; a subscriber added during a
// round waits for the next frame.
std::vector<std::shared_ptr<EventStreamState::Subscriber>> EventStreamState::snapshot() const {
    std::vector<std::shared_ptr<Subscriber>> list;
    list.reserve(subscribers_.size());
    for (const auto& [id, subscriber] : subscribers_) list.push_back(subscriber);
    return list;
}

void EventStreamState::deliverError(std::uint64_t run, std::exception_ptr error) {
    if (run != run_) return;
    // A subscriber cancelled by an earlier callback of this round is skipped.
    for (const auto& subscriber : snapshot()) {
        if (subscriber->active && subscriber->onError) guarded([&] { subscriber->onError(error); });
    }
}

std::string EventStreamState::onFrame(std::uint64_t run, const std::string& frame) {
    if (run != run_) return FrameCodec::encodeOk(nullptr);
    // Callbacks may drop the last reference to this state; keep it until the round is over.
    auto self = shared_from_this();
    EventFrame decoded;
    try {
        decoded = FrameCodec::decodeEvent(frame);
    } catch (...) {
        // An unreadable frame is reported both ways: subscribers get the exception and the sender
        // gets it as the reply. The run stays open.
        auto failure = std::current_exception();
        deliverError(run, failure);
        return FrameCodec::encodeFailure(failure);
    }
    switch (decoded.kind) {
        case EventFrame::Kind::event:
            for (const auto& subscriber : snapshot()) {
                if (subscriber->active && subscriber->onValue)
                    guarded([&] { subscriber->onValue(decoded.event); });
            }
            break;
        case EventFrame::Kind::error:
            deliverError(run, std::make_exception_ptr(*decoded.error));
            break;
        case EventFrame::Kind::endOfStream: {
            // The native side has stopped already: no "cancel" goes back.
            auto finished = snapshot();
            // Everything is closed before the first onDone, so that a callback may subscribe again
            // and start a fresh run; stopping afterwards would remove that run's handler.
            for (const auto& subscriber : finished) subscriber->active = false;
            subscribers_.clear();
            stopListening();
            for (const auto& subscriber : finished) {
                if (subscriber->onDone) guarded([&] { subscriber->onDone(); });
            }
            break;
        }
    }
    return FrameCodec::encodeOk(nullptr);
}

}  // namespace detail

async::Subscription EventStream::subscribe(OnValue onValue, OnError onError, OnDone onDone) const {
    const std::uint64_t id = state_->add(std::move(onValue), std::move(onError), std::move(onDone));
    // Captures the id: after endOfStream has cleared the map it finds nothing, and it cannot hit a
    // later subscriber.
    return async::Subscription([state = state_, id]() { state->remove(id); });
}

std::size_t EventStream::subscriberCount() const {
    return state_->subscriberCount();
}

}  // namespace zorv::channels
