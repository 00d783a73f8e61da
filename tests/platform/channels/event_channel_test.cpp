/*
 * Runs the event channel against the fake native host over each of the three paths in the test
 * support header. Subscribers attach to a broadcast stream, the first one causes a listen frame
 * and the departure of the last a cancel frame, and the host pushes events, errors and the end of
 * the stream back. The tests check both sides: the frames the host received and the lines each
 * subscriber logged. Delayed host replies arrive only when the fixture's manual clock is advanced.
 */
#include <stdexcept>
#include <vector>

#include "platform/channels/event_channel.h"
#include "tests/platform/channels/channel_test_support.h"

namespace zorv::channels::test {
namespace {

constexpr const char* kEvents = "com.velmarshnetworks.app/vpn_bridge_events";

class EventChannelTest : public ChannelPathTest {
protected:
    // On the default path the channel is built without a messenger, so that its own lookup of the
    // installed default is tested too.
    EventChannel channel() {
        return GetParam() == Path::defaultMessenger ? EventChannel(kEvents)
                                                    : EventChannel(kEvents, messenger());
    }
    // Frames the host has received on the event channel, oldest first. Their number shows whether
    // a step caused native traffic, since subscribers joining or leaving in between must send
    // nothing.
    std::vector<std::string> methodsSent() const {
        std::vector<std::string> frames;
        for (const auto& call : host.callsTo(kEvents)) frames.push_back(call.frame);
        return frames;
    }
};

// Writes what a subscriber receives into a log, one line per callback.
struct Recorder {
    // The callbacks hold a pointer to this recorder, so it must outlive its subscriptions. Tests
    // declare it first, which makes it the last to be destroyed.
    std::vector<std::string> log;

    async::Subscription attach(const EventStream& stream) {
        return stream.subscribe([this](const Value& v) { log.push_back("value:" + text(v)); },
                                [this](std::exception_ptr e) { log.push_back(describe(e)); },
                                [this]() { log.push_back("done"); });
    }
};

TEST_P(EventChannelTest, ListensOnFirstSubscriberAndCancelsAfterTheLast) {
    host.serveEvents(kEvents);
    const EventStream stream = channel().receiveBroadcastStream();
    // Creating the stream sends nothing and registers no handler; that waits for a subscriber.
    EXPECT_TRUE(methodsSent().empty());
    EXPECT_FALSE(host.hasAppHandler(kEvents));

    Recorder a, b;
    async::Subscription first = a.attach(stream);
    async::Subscription second = b.attach(stream);
    EXPECT_EQ(methodsSent(), std::vector<std::string>{R"({"method":"listen"})"});
    EXPECT_TRUE(host.hasAppHandler(kEvents));

    first.cancel();
    // One subscriber remains, so the native stream must stay open.
    EXPECT_EQ(methodsSent().size(), 1u);
    EXPECT_TRUE(host.hasAppHandler(kEvents));
    second = async::Subscription();  // the last one goes by destruction
    EXPECT_EQ(methodsSent(),
              (std::vector<std::string>{R"({"method":"listen"})", R"({"method":"cancel"})"}));
    EXPECT_FALSE(host.hasAppHandler(kEvents));
    // With the app's handler removed, a push has nowhere to go and reports false.
    EXPECT_FALSE(host.pushEvent(kEvents, 1));

    // A new subscriber starts the native stream again, with the stream's argument.
    const EventStream withArgument = channel().receiveBroadcastStream(Value::object());
    async::Subscription again = a.attach(withArgument);
    EXPECT_EQ(methodsSent().back(), R"({"method":"listen","args":{}})");
    // Leaving a stream is silent: the subscribers get neither an error nor a "done".
    EXPECT_TRUE(a.log.empty());
    EXPECT_TRUE(b.log.empty());
}

TEST_P(EventChannelTest, EventsAndErrorsReachEverySubscriberInOrder) {
    host.serveEvents(kEvents);
    const EventStream stream = channel().receiveBroadcastStream();
    // A subscriber that throws keeps no one else from their turn.
    async::Subscription throwing =
        stream.subscribe([](const Value&) { throw std::runtime_error("listener"); },
                         [](std::exception_ptr) { throw std::runtime_error("listener"); });
    Recorder a, b;
    async::Subscription first = a.attach(stream);
    async::Subscription second = b.attach(stream);

    ASSERT_TRUE(host.pushEvent(
        kEvents, Value::object({{"state", "connected"}, {"recoveryRemainingMs", 1500.0}})));
    ASSERT_TRUE(host.pushError(kEvents, "native_failure", "text", Value::array({1})));
    ASSERT_TRUE(host.pushEvent(kEvents, 443));
    // The extra key makes the frame malformed. Subscribers get that as an error in its place in
    // the order, and the stream stays open for the next event.
    ASSERT_TRUE(host.pushFrame(kEvents, R"({"event":1,"extra":2})"));
    ASSERT_TRUE(host.pushEvent(kEvents, "after a bad frame"));
    ASSERT_TRUE(host.endStream(kEvents));

    // Number kinds survive the trip: 1500.0 keeps its fraction and 443 stays an integer.
    const std::vector<std::string> expected = {
        R"(value:{"state":"connected","recoveryRemainingMs":1500.0})",
        R"(error:native_failure|text|[1])",
        "value:443",
        "error:channel_malformed_frame|<none>|null",
        R"(value:"after a bad frame")",
        "done",
    };
    EXPECT_EQ(a.log, expected);
    EXPECT_EQ(b.log, expected);
    // The native side ended the stream: no cancel goes back, and nothing more arrives.
    EXPECT_EQ(methodsSent().size(), 1u);
    EXPECT_FALSE(host.hasAppHandler(kEvents));
    EXPECT_FALSE(host.pushEvent(kEvents, 2));
    first.cancel();
    // The cancel of a stream that has already ended sends no frame, so the listen is still the
    // only one.
    EXPECT_EQ(methodsSent().size(), 1u);
}

TEST_P(EventChannelTest, SubscribersCancelledDuringDeliveryReceiveNoMore) {
    host.serveEvents(kEvents);
    const EventStream stream = channel().receiveBroadcastStream();
    std::vector<std::string> log;
    // Declared together before any callback, because the first subscriber's callback refers to two
    // of them.
    async::Subscription early, late, witness;
    // The first subscriber cancels itself and the one after it on the first event.
    early = stream.subscribe([&](const Value& v) {
        log.push_back("early:" + text(v));
        early.cancel();
        late.cancel();
    });
    late = stream.subscribe([&](const Value& v) { log.push_back("late:" + text(v)); });
    witness = stream.subscribe([&](const Value& v) { log.push_back("witness:" + text(v)); });

    host.pushEvent(kEvents, 1);
    host.pushEvent(kEvents, 2);
    // The late subscriber was cancelled while event 1 was being delivered and before its turn, so
    // it logs nothing, yet the witness behind it still gets both events.
    EXPECT_EQ(log, (std::vector<std::string>{"early:1", "witness:1", "witness:2"}));
    EXPECT_EQ(stream.subscriberCount(), 1u);
    EXPECT_EQ(methodsSent().size(), 1u);

    // A subscriber that joins later sees only what comes after it.
    Recorder joiner;
    async::Subscription joined = joiner.attach(stream);
    host.pushEvent(kEvents, 3);
    EXPECT_EQ(joiner.log, std::vector<std::string>{"value:3"});
    EXPECT_EQ(methodsSent().size(), 1u);  // still the one native stream

    witness.cancel();
    joined.cancel();
    EXPECT_EQ(methodsSent().back(), R"({"method":"cancel"})");
}

TEST_P(EventChannelTest, AFailedListenReachesTheSubscribers) {
    struct Case {
        const char* label;
        // Empty means that no listen reply is registered on the host.
        std::optional<FakeNativeHost::Reply> listenReply;
        const char* expected;
    };
    // The host is shared by all cases and keeps its registrations, so the case without a native
    // stream has to come first.
    const Case cases[] = {
        {"no_native_stream", std::nullopt, "not_implemented"},
        {"native_error", FakeNativeHost::Reply::error("stream_unavailable", "why"),
         "error:stream_unavailable|why|null"},
        {"late_native_error", FakeNativeHost::Reply::error("stream_unavailable").after(2s),
         "error:stream_unavailable|<none>|null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.listenReply) host.on(kEvents, "listen", *c.listenReply);
        const EventStream stream = channel().receiveBroadcastStream();
        Recorder recorder;
        async::Subscription subscription = recorder.attach(stream);
        // Lets the delayed reply of the last case arrive; the other cases have already failed by
        // then.
        clock.advance(2s);
        // The stream stays open: events that do come are still delivered.
        host.pushEvent(kEvents, true);
        EXPECT_EQ(recorder.log, (std::vector<std::string>{c.expected, "value:true"}));
    }
}

TEST_P(EventChannelTest, AListenFailureAfterTheLastSubscriberLeftIsDropped) {
    host.on(kEvents, "listen", FakeNativeHost::Reply::error("stream_unavailable").after(2s));
    const EventStream stream = channel().receiveBroadcastStream();
    Recorder first, next;
    async::Subscription subscription = first.attach(stream);
    subscription.cancel();
    // A new listening run starts before the first run's failure arrives.
    host.on(kEvents, "listen", FakeNativeHost::Reply::value(nullptr));
    // Two runs now overlap: the first still has its failure due at 2 s, while this one was
    // answered with success.
    async::Subscription renewed = next.attach(stream);
    clock.advance(2s);
    EXPECT_TRUE(first.log.empty());
    // The old failure arrived while this subscriber was listening, so an empty log shows that a
    // failure belongs only to the run that caused it.
    EXPECT_TRUE(next.log.empty());
}

// Every test above runs once per path, with the path's name as suffix.
INSTANTIATE_TEST_SUITE_P(Paths, EventChannelTest,
                         ::testing::Values(Path::direct, Path::hostAbi, Path::defaultMessenger),
                         pathName);

}  // namespace
}  // namespace zorv::channels::test
