/*
 * Covers the control center guide in three layers: decision functions checked over tables, the
 * stored seen marker read through a provider container over in-memory preferences, and the
 * notification card model talking to a scripted native host. The seen tests rebuild the container
 * over the same store to imitate the next run of the app. The card tests share one manual clock
 * with the host, so a delayed reply lands only when a test advances the clock. The order of
 * presses, resumes and answers is therefore what those tests really exercise.
 */
#include "client/features/shortcuts/zorv_control_center_guide.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/client/features/shortcuts/shortcut_test_world.h"

namespace zorv::vpn::shortcut_test {
namespace {

using A = ControlErrorNotificationGuideAction;

TEST(ControlCenterGuide, ActionForEachAuthorization) {
    using Auth = ControlErrorNotificationAuthorization;
    // Five authorizations give four actions, because unsupported and unavailable both end in the
    // unavailable action.
    const std::vector<std::pair<Auth, A>> cases = {
        {Auth::notDetermined, A::enable},   {Auth::ready, A::enabled},
        {Auth::settingsRequired, A::openSettings}, {Auth::unsupported, A::unavailable},
        {Auth::unavailable, A::unavailable},
    };
    for (const auto& [authorization, action] : cases) {
        EXPECT_EQ(controlErrorNotificationGuideActionForAuthorization(authorization), action)
            << textForm(authorization);
    }
}

TEST(ControlCenterGuide, PromptVisibility) {
    struct Case {
        const char* name;
        bool supported, signedIn, blocked;
        // An empty value means the stored marker is still loading; that row expects no prompt,
        // just as for a guide already seen.
        std::optional<bool> seen;
        bool dismissed;
        bool shown;
    };
    // Only the first row expects the prompt. Each later row changes exactly one input of it, so a
    // failure points at the condition that stopped hiding the prompt.
    const std::vector<Case> cases = {
        {"not seen", true, true, false, false, false, true},
        {"seen", true, true, false, true, false, false},
        {"seen check loading", true, true, false, std::nullopt, false, false},
        {"dismissed this run", true, true, false, false, true, false},
        {"unsupported", false, true, false, false, false, false},
        {"signed out", true, false, false, false, false, false},
        {"blocked", true, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zorvControlCenterGuidePromptVisible(c.supported, c.signedIn, c.blocked, c.seen,
                                                      c.dismissed),
                  c.shown)
            << c.name;
    }
}

class ControlCenterGuideSeenTest : public ::testing::Test {
protected:
    // A new container starts without the old provider state, such as the session dismissal, while
    // the store lives on. It takes the store current at the time of the call, so a test that
    // replaces the store must call this afterwards.
    void make() {
        container = std::make_unique<providers::ProviderContainer>(std::vector<providers::Override>{
            shared::preferencesProvider.overrideWithValue(
                std::static_pointer_cast<storage::Preferences>(store))});
    }
    // Needs make() first, since the container is null until then. Going through the future gives
    // the loaded answer instead of the loading state.
    std::optional<bool> seen() {
        auto future = container->future(zorvControlCenterGuideSeenProvider);
        return async::runTask(std::move(future), 5s);
    }
    std::shared_ptr<testing::MemoryPreferences> store =
        std::make_shared<testing::MemoryPreferences>();
    std::unique_ptr<providers::ProviderContainer> container;
};

TEST_F(ControlCenterGuideSeenTest, OnlyVersionTwoCountsAsSeen) {
    const QString key = QString::fromLatin1(kControlCenterGuideSeenVersionKey);
    struct Case {
        const char* name;
        std::optional<storage::PreferenceValue> stored;
        bool seen;
    };
    // The type counts as well as the number: integer 2 is seen, while the text "2" and the real
    // 2.0 are not.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false},
        {"version 1", storage::PreferenceValue(qint64{1}), false},
        {"version 2", storage::PreferenceValue(qint64{2}), true},
        {"text 2", storage::PreferenceValue(QStringLiteral("2")), false},
        {"real 2.0", storage::PreferenceValue(2.0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each row keeps an earlier value from leaking in; the missing row needs
        // the key to be absent.
        store = std::make_shared<testing::MemoryPreferences>();
        if (c.stored) store->setValue(key, *c.stored);
        make();
        EXPECT_EQ(seen(), c.seen);
    }
}

TEST_F(ControlCenterGuideSeenTest, MarkingSeenStoresTwoAndHidesThePromptEvenWhenTheWriteFails) {
    const QString key = QString::fromLatin1(kControlCenterGuideSeenVersionKey);
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "write fails" : "write succeeds");
        store = std::make_shared<testing::MemoryPreferences>();
        // Seeding the older version must come before writes start failing. When marking then
        // fails, the store still holds 1, which reads as not seen.
        store->setValue(key, qint64{1});
        store->setFailWrites(failing);
        make();
        EXPECT_EQ(seen(), false);
        EXPECT_FALSE(container->read(zorvControlCenterGuideDismissedForSessionProvider));
        markZorvControlCenterGuideSeen(*container);
        EXPECT_TRUE(container->read(zorvControlCenterGuideDismissedForSessionProvider));
        // After a failed write the marker still reads false in this same run, so the session
        // dismissal alone keeps the prompt hidden.
        EXPECT_EQ(seen(), !failing);
        // The next run starts without the dismissal: the prompt returns unless the write held.
        make();
        EXPECT_FALSE(container->read(zorvControlCenterGuideDismissedForSessionProvider));
        EXPECT_EQ(seen(), !failing);
    }
}

// The notification card against the scripted native side under the iOS identity.
class NotificationCardTest : public ::testing::Test {
protected:
    // The callback captures the fixture and counts change notices, so a card must not outlive the
    // test that made it.
    std::unique_ptr<ControlErrorNotificationCardModel> makeCard(bool ios = true) {
        auto bridge = std::make_shared<ControlErrorNotificationBridge>(
            ControlErrorNotificationBridge::platformIdentityCheck(ios),
            ControlErrorNotificationBridge::channelInvoker(host));
        return std::make_unique<ControlErrorNotificationCardModel>(bridge, [this] { ++changes; });
    }
    // Delivers work that is already due. A reply scripted with a delay stays pending until the
    // test advances the clock.
    void settle() {
        clock.flush();
        async::pumpEvents(5ms);
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& call : host.callsTo(kVpnBridgeChannel)) out.push_back(call.method);
        return out;
    }
    // Declared ahead of the host, which takes it at construction; members are initialized in
    // declaration order.
    async::ManualClock clock;
    FakeNativeHost host{clock};
    int changes = 0;
};

TEST_F(NotificationCardTest, UnsupportedIdentityShowsUnavailableWithoutACall) {
    auto card = makeCard(false);
    EXPECT_EQ(card->action(), std::nullopt);
    card->start();
    settle();
    EXPECT_EQ(card->action(), A::unavailable);
    card->press();
    settle();
    EXPECT_TRUE(host.calls().empty());
}

TEST_F(NotificationCardTest, ForegroundDuringARequestRefreshesOnceAfterItsAnswer) {
    host.on(kVpnBridgeChannel, kGetControlErrorNotificationAuthorization,
            Reply::value("not_determined"));
    // The delay holds the request open long enough to press and resume during it.
    host.on(kVpnBridgeChannel, kRequestControlErrorNotificationAuthorization,
            Reply::value("ready").after(1s));
    auto card = makeCard();
    card->start();
    settle();
    ASSERT_EQ(card->action(), A::enable);
    card->press();
    EXPECT_TRUE(card->requestInFlight());
    card->press();  // ignored while in flight
    // Two resumes during the request must merge into one refresh, so the final list has three
    // calls: read, request, read.
    card->resumed();
    card->resumed();
    settle();
    // Changed before the request is answered, so the deferred refresh reads ready; the old reply
    // would turn the card back to enable.
    host.on(kVpnBridgeChannel, kGetControlErrorNotificationAuthorization, Reply::value("ready"));
    clock.advance(1s);
    settle();
    EXPECT_FALSE(card->requestInFlight());
    EXPECT_EQ(card->action(), A::enabled);
    EXPECT_EQ(methods(), (std::vector<std::string>{kGetControlErrorNotificationAuthorization,
                                                   kRequestControlErrorNotificationAuthorization,
                                                   kGetControlErrorNotificationAuthorization}));
}

TEST_F(NotificationCardTest, RefreshAnswerArrivingAfterAPressIsDropped) {
    host.on(kVpnBridgeChannel, kGetControlErrorNotificationAuthorization,
            Reply::value("settings_required"));
    auto card = makeCard();
    card->start();
    settle();
    ASSERT_EQ(card->action(), A::openSettings);
    // A slow refresh is overtaken by a press.
    host.on(kVpnBridgeChannel, kGetControlErrorNotificationAuthorization,
            Reply::value("not_determined").after(5s));
    host.on(kVpnBridgeChannel, kOpenControlErrorNotificationSettings, Reply::value("ready"));
    // This refresh waits five seconds. Unlike a pending request, it does not block the press that
    // follows.
    card->resumed();
    settle();
    card->press();
    settle();
    EXPECT_EQ(card->action(), A::enabled);
    // The late not_determined answer would map to enable if the card applied it over the newer
    // result.
    clock.advance(5s);
    settle();
    EXPECT_EQ(card->action(), A::enabled);
}

TEST_F(NotificationCardTest, AnswerAfterTheCardIsGoneIsDropped) {
    host.on(kVpnBridgeChannel, kGetControlErrorNotificationAuthorization,
            Reply::value("ready").after(1s));
    auto card = makeCard();
    card->start();
    settle();
    // Taken after start() has settled, so only notices caused by the late answer could raise the
    // count.
    const int before = changes;
    card.reset();
    clock.advance(1s);
    settle();
    EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace zorv::vpn::shortcut_test
