// The open-request listener in an offscreen window over the scripted native host: "openList"
// from the native side, the request held from before the interface existed, other methods, one
// page at a time, and a listener that goes away after a newer one took the channel.

#include "tests/client/features/anti_phishing/ui/anti_phishing_test_window.h"

#include "client/features/anti_phishing/anti_phishing_open_listener.h"
#include "platform/channels/binary_messenger.h"

namespace zorv::anti_phishing {
namespace {

using namespace std::chrono_literals;
using test_window::AntiPhishingWindowTest;
using test_window::FakeNativeHost;
using test_window::Reply;

// The home shell stands in as a page holding the listener.
constexpr const char* kHome = R"(Page {
    objectName: "home.page"
    AntiPhishingOpenListener {}
})";

class AntiPhishingListenerTest : public AntiPhishingWindowTest {
protected:
    void SetUp() override {
        AntiPhishingWindowTest::SetUp();
        channels::installHostMessenger(host.abi());
        consumeReply(Reply::value(false));
    }
    void TearDown() override {
        AntiPhishingWindowTest::TearDown();
        channels::installHostMessenger(nullptr);
    }
    void consumeReply(Reply reply) {
        host.on(kAntiPhishingChannel, kConsumeOpenRequestMethod, reply);
    }
    std::size_t consumed() const { return host.callsTo(kAntiPhishingChannel).size(); }
    // Sends a method from the native side and waits for the app's answer.
    json::Value fromNative(const char* method) {
        auto call = host.invokeApp(kAntiPhishingChannel, method);
        return async::runTask(std::move(call), 3s);
    }
    bool pageShown() { return item("antiPhishing.page") != nullptr; }
    int pages() {
        int count = 0;
        for (QQuickItem* found :
             window->findChildren<QQuickItem*>(QStringLiteral("antiPhishing.page")))
            if (found->parentItem() != nullptr) ++count;
        return count;
    }
};

TEST_F(AntiPhishingListenerTest, OpenListOpensOnePageAndAgainAfterItClosed) {
    openWindow(kHome);
    ASSERT_TRUE(pump([&] { return host.hasAppHandler(kAntiPhishingChannel) && consumed() == 1; }));
    EXPECT_FALSE(pageShown()) << "no request was held at start";

    // Opens even though the consumed request answers false; a second call opens no second page.
    EXPECT_EQ(fromNative(kOpenListMethod), json::Value(nullptr));
    ASSERT_TRUE(pump([&] { return pageShown(); }));
    EXPECT_EQ(fromNative(kOpenListMethod), json::Value(nullptr));
    settle();
    EXPECT_EQ(pages(), 1);
    EXPECT_EQ(consumed(), 3u);

    press("antiPhishing.page.back");
    ASSERT_TRUE(pump([&] { return !pageShown() && item("home.page") != nullptr; }))
        << pageShown() << " " << (item("home.page") != nullptr) << " " << pages();
    auto* controller = window->findChild<AntiPhishingOpenListenerController*>();
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(pump([&] { return !controller->pageOpen(); })) << pages();
    fromNative(kOpenListMethod);
    ASSERT_TRUE(pump([&] { return pageShown(); }));
    EXPECT_EQ(pages(), 1);
}

TEST_F(AntiPhishingListenerTest, ARequestHeldAtStartOpensThePageOnce) {
    struct Case {
        const char* name;
        Reply reply;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"true", Reply::value(true), true},
        {"false", Reply::value(false), false},
        {"null", Reply::value(nullptr), false},
        {"error", Reply::error("native_failed"), false},
        {"no_native_handler", Reply::notImplemented(), false},
        {"not_a_boolean", Reply::value("yes"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consumeReply(c.reply);
        const std::size_t before = consumed();
        openWindow(kHome);
        ASSERT_TRUE(pump([&] { return consumed() == before + 1; }));
        settle();
        async::pumpEvents(50ms);
        EXPECT_EQ(pageShown(), c.opens);
        EXPECT_EQ(pages(), c.opens ? 1 : 0);
        TearDown();
        ASSERT_FALSE(host.hasAppHandler(kAntiPhishingChannel));
        channels::installHostMessenger(host.abi());
    }
}

TEST_F(AntiPhishingListenerTest, OtherMethodsAreAnsweredWithNullAndChangeNothing) {
    openWindow(kHome);
    ASSERT_TRUE(pump([&] { return consumed() == 1; }));
    EXPECT_EQ(fromNative("somethingElse"), json::Value(nullptr));
    settle();
    EXPECT_EQ(consumed(), 1u);
    EXPECT_FALSE(pageShown());
}

// A shell rebuilt before the old one is gone: the old listener's end leaves the new handler.
TEST_F(AntiPhishingListenerTest, AnOlderListenerLeavesANewerOnesHandler) {
    openWindow(kHome);
    ASSERT_TRUE(pump([&] { return consumed() == 1; }));
    QQmlComponent make(engine.get());
    make.setData("import Zorv\nAntiPhishingOpenListener {}",
                 QUrl(QStringLiteral("qrc:/qt/qml/Zorv/second_listener.qml")));
    ASSERT_TRUE(make.isReady()) << make.errorString().toStdString();
    std::unique_ptr<QObject> newer(make.create());
    ASSERT_NE(newer, nullptr);
    ASSERT_TRUE(pump([&] { return consumed() == 2; }));

    // The first listener goes with its shell.
    delete item("home.page");
    settle();
    ASSERT_TRUE(host.hasAppHandler(kAntiPhishingChannel));
    auto* controller = newer->findChild<AntiPhishingOpenListenerController*>();
    ASSERT_NE(controller, nullptr);
    fromNative(kOpenListMethod);
    ASSERT_TRUE(pump([&] { return controller->pageOpen(); }));

    // Its own end removes it.
    newer.reset();
    settle();
    EXPECT_FALSE(host.hasAppHandler(kAntiPhishingChannel));
}

}  // namespace
}  // namespace zorv::anti_phishing
