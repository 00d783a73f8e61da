/*
 * Drives the messenger that links channel calls to a native host, checking what it answers without
 * a host, how it bounds frames both ways, and how app handlers move, change and disappear with it.
 * Handlers belong to the messenger rather than to the MethodChannel objects, which are mostly
 * temporaries here. One test uses the messenger shared by channels built without one, so it clears
 * its handler and host again before its local host dies.
 */
#include "platform/channels/frame_codec.h"
#include "platform/channels/method_channel.h"
#include "tests/platform/channels/channel_test_support.h"

namespace zorv::channels::test {
namespace {

constexpr const char* kChannel = "com.velmarshnetworks.app/anti_phishing";

// Puts the method name into the result, so an expected text shows both that the handler ran and
// which call it received.
QCoro::Task<Value> answerOpened(MethodCall call) {
    co_return "opened " + call.method;
}

TEST(HostMessenger, WithoutAHostEveryCallIsNotImplemented) {
    HostMessenger app(nullptr);
    EXPECT_EQ(outcomeOf(MethodChannel(kChannel, app).invoke("consumeOpenRequest")),
              "not_implemented");
}

TEST(HostMessenger, FramesOverTheBoundStopAtTheSeam) {
    async::ManualClock clock;
    FakeNativeHost host(clock);
    HostMessenger app(host.abi());
    // The text reads code, message, details: here a code alone, with no message and null details.
    const std::string tooLarge = "error:channel_frame_too_large|<none>|null";
    // Sends a raw frame without MethodChannel, so the frame length is exactly the string's length.
    auto failureOf = [](QCoro::Task<std::string> task) {
        try {
            async::runTask(std::move(task), kTaskLimit);
            return std::string("sent");
        } catch (const CodedError&) {
            return describe(std::current_exception());
        }
    };
    // Out: refused before the host sees it.
    EXPECT_EQ(failureOf(app.send(kChannel, std::string(kMaxFrameBytes + 1, ' '))), tooLarge);
    EXPECT_TRUE(host.calls().empty());
    // Back: a reply over the bound is refused by length, before anything reads it.
    host.on(kChannel, "big", FakeNativeHost::Reply::raw(std::string(kMaxFrameBytes + 1, ' ')));
    // The request is small and goes out, so this failure comes from the reply. Blanks are not a
    // valid reply either, and getting the size error instead of the malformed one shows that
    // length is checked first.
    EXPECT_EQ(outcomeOf(MethodChannel(kChannel, app).invoke("big")), tooLarge);
}

TEST(HostMessenger, HandlersFollowTheMessengerFromHostToHost) {
    async::ManualClock clock;
    FakeNativeHost first(clock);
    FakeNativeHost second(clock);
    {
        // Starts without a host: the handler is stored first and registered when attach supplies
        // one.
        HostMessenger app(nullptr);
        MethodChannel(kChannel, app).setMethodCallHandler(answerOpened);
        app.attach(first.abi());
        EXPECT_EQ(outcomeOf(first.invokeApp(kChannel, "openList")), R"(ok:"opened openList")");
        // Attaching a new host must also unregister from the old one, or both could call into the
        // app.
        app.attach(second.abi());
        EXPECT_FALSE(first.hasAppHandler(kChannel));
        EXPECT_EQ(outcomeOf(second.invokeApp(kChannel, "openList")), R"(ok:"opened openList")");
        // Replacing the handler keeps the one registration at the host.
        MethodChannel(kChannel, app).setMethodCallHandler([](MethodCall) -> QCoro::Task<Value> {
            co_return 2;
        });
        EXPECT_EQ(outcomeOf(second.invokeApp(kChannel, "openList")), "ok:2");
    }
    // A messenger that goes away takes its handlers along.
    EXPECT_FALSE(second.hasAppHandler(kChannel));
}

TEST(HostMessenger, DefaultMessengerKeepsHandlersInstalledBeforeTheHost) {
    async::ManualClock clock;
    FakeNativeHost host(clock);
    // Feature code may install its handler before the entry point installs the host.
    MethodChannel(kChannel).setMethodCallHandler(answerOpened);
    installHostMessenger(host.abi());
    EXPECT_EQ(outcomeOf(host.invokeApp(kChannel, "openList")), R"(ok:"opened openList")");
    // An empty handler removes the registration.
    MethodChannel(kChannel).setMethodCallHandler({});
    EXPECT_FALSE(host.hasAppHandler(kChannel));
    installHostMessenger(nullptr);
    EXPECT_EQ(outcomeOf(MethodChannel(kChannel).invoke("consumeOpenRequest")), "not_implemented");
}

TEST(HostMessenger, ReplyAfterTheMessengerIsGoneIsDropped) {
    async::ManualClock clock;
    FakeNativeHost host(clock);
    host.on(kChannel, "consumeOpenRequest", FakeNativeHost::Reply::never());
    async::Future<Value> pending;
    {
        HostMessenger app(host.abi());
        // The channel and its messenger both die at the end of this block, while the future lives
        // on outside it.
        pending = start(MethodChannel(kChannel, app).invoke("consumeOpenRequest"));
    }
    EXPECT_FALSE(pending.isCompleted());
    host.answerWaiting(FakeNativeHost::Reply::value(true));
    ASSERT_TRUE(pending.isCompleted());
    // The late reply still completes the waiting call with its value, though the messenger it was
    // sent through no longer exists.
    EXPECT_EQ(pending.get(), true);
}

}  // namespace
}  // namespace zorv::channels::test
