// The shortcut settings page in an offscreen window of its own over the real shortcut
// controller, the scripted native catalog and the manual clock, driven by objectName. The
// window keeps the last snack bar text.

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>

#include "client/features/shortcuts/pages/shortcut_settings_controller.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/l10n/app_locale.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "client/features/shortcuts/zorv_control_center_guide.h"
#include "tests/client/features/shortcuts/shortcut_test_world.h"
#include "tests/support/page_test_window.h"

namespace zorv::vpn::shortcut_test {
namespace {

// Answers false without contacting anything, so switching languages in these tests adds no calls
// of its own to the scripted host.
class SilentLocaleClient final : public ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

using ::zorv::testing::PageRequests;
using ::zorv::testing::stackWindow;

const QByteArray kWindow = stackWindow("ShortcutSettingsPage {}", 760);

// A screen that opens the page the way the server list does, with the root navigator's page
// pushing and popping.
const QByteArray kHostWindow = stackWindow(
    R"(Page { objectName: "host.page"; Label { objectName: "host.label"; text: "host" } })", 760,
    PageRequests::immediate);

// The catalog without a fetched list: node selection has nothing to reconcile.
class IdleSubscription final : public subscription::SubscriptionNotifier {
protected:
    QCoro::Task<subscription::SubscriptionState> build(providers::Ref) override {
        co_return subscription::SubscriptionState{};
    }
};

// The second and third nodes have the addresses used by the records in open(): Osaka matches the
// tombstone in slot 2 and Seoul the ready record in slot 3. Tokyo has no slot.
const subscription::ProxyNodePtr kTokyo = makeNode("JP Tokyo", "10.0.0.1");
const subscription::ProxyNodePtr kOsaka = makeNode("JP Osaka", "10.0.0.2");
const subscription::ProxyNodePtr kSeoul = makeNode("KR Seoul", "10.0.0.3");

class ShortcutSettingsPageTest : public ::testing::Test,
                                 public ShortcutWorld,
                                 public ::zorv::testing::PageTestWindow {
protected:
    // Runs before the members of the base classes are destroyed, so the window is closed while the
    // container its page reads from still exists.
    void TearDown() override { closeWindow(container); }
    // Sends calls made through the window helper to the world's version, so both bases settle in
    // the same way.
    void settle() override { ShortcutWorld::settle(); }

    // Slot 3 holds Seoul, slot 2 a tombstone; the list is fresh when `fresh`.
    void open(bool fresh, const QByteArray& windowText = kWindow,
              const char* shownItem = "shortcutSettings.page.title") {
        catalog.assignments =
            Value::array({FakeCatalog::record(2, "10.0.0.2:443", "JP Osaka", "tombstoned", 4),
                          FakeCatalog::record(3, "10.0.0.3:443", "KR Seoul", "ready", 7)});
        // Holds slot 3 only, in agreement with the ready record. The tombstoned slot 2 has no
        // entry here.
        putSharedDocument(
            R"({"version":2,"slots":{"3":{"nodeKey":"10.0.0.3:443","displayName":"KR Seoul","isIpv6Variant":false}}})");
        // The replies must be in place before any provider is read, because building the shortcut
        // controller may already ask the native side.
        catalog.install(host);
        auto o = overrides();
        o.push_back(l10n::platformLocaleNameProvider.overrideWithValue(QStringLiteral("en-US")));
        o.push_back(subscription::subscriptionNotifierProvider.overrideWith(
            [] { return std::make_shared<IdleSubscription>(); }));
        o.push_back(controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        container = std::make_unique<providers::ProviderContainer>(std::move(o));
        // Reading a provider is what starts it. Sign-in and the IPv6 setting are read and settled
        // first, so the shortcut controller is built after they have had their chance to load.
        container->read(auth::authNotifierProvider);
        container->read(settings::ipv6EnabledProvider);
        settle();
        container->read(zorvShortcutProvider);
        notifier = container->notifier(zorvShortcutProvider);
        settle();
        // Skipping this leaves the controller without a fetched list, which is the state the
        // stale-list test needs.
        if (fresh) {
            run(notifier->reconcileFresh(listOf({kTokyo, kOsaka, kSeoul}), [] { return true; },
                                         [] { return true; }));
        }

        // Leaves open() at once if the window could not be created, instead of waiting for an item
        // in it.
        ASSERT_NO_FATAL_FAILURE(createWindow(*container, windowText));
        ASSERT_TRUE(pump([&] { return item(shownItem) != nullptr; }));
    }

    // Hides the helper's version to add a settle, so the work a click sets off has run before the
    // next check.
    void press(const char* name) {
        PageTestWindow::press(name);
        settle();
    }
    QObject* popup(const char* name) { return dialog(name); }
    bool popupGone(const char* name) { return dialogGone(name); }
    QQuickItem* inPopup(const char* popupName, const QString& name) {
        return inDialog(popupName, name);
    }
    // `which` names the button, "cancel" or "confirm".
    void answer(const char* which) { answerDialog("shortcutSettings.confirmation", which); }
    QString snack() const { return window->property("lastSnack").toString(); }
    // Each language in turn, `name` saved for each.
    void pictures(const char* name) {
        // The language changes on the live container, so the page already on screen is
        // retranslated and need not be opened again.
        for (const l10n::AppLocale& language : l10n::supportedLocales()) {
            container->notifier(l10n::localeProvider)->setState(language);
            settle();
            save(language, name);
        }
        // The loop above ends in whichever language is last, while the tests compare with English
        // text, so English has to be put back.
        for (const l10n::AppLocale& language : l10n::supportedLocales())
            if (language.tag() == QStringLiteral("en"))
                container->notifier(l10n::localeProvider)->setState(language);
        settle();
    }
};

TEST_F(ShortcutSettingsPageTest, MacOSShowsOnlyTheUnavailableText) {
    // Must be set before open(), which builds the container from the overrides.
    ios = false;
    open(false);
    EXPECT_EQ(text("shortcutSettings.page.title"), english("shortcut_settings"));
    EXPECT_EQ(text("shortcutSettings.unavailable"), english("shortcut_unavailable"));
    EXPECT_EQ(item("shortcutSettings.help"), nullptr);
    EXPECT_EQ(item("shortcutSettings.slot1"), nullptr);
    EXPECT_NE(item("shortcutSettings.done"), nullptr);
    // Opening the page made no native call even though the catalog replies were installed, so the
    // unavailable text does not depend on an answer from the host.
    EXPECT_TRUE(host.calls().empty());
    pictures("60-shortcuts-unavailable-macos.png");
}

TEST_F(ShortcutSettingsPageTest, CardsShowEachSlotAndAStaleListOpensNoSheet) {
    open(false);
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.slot3") != nullptr; }));
    EXPECT_NE(item("shortcutSettings.help"), nullptr);
    EXPECT_EQ(text("shortcutSettings.slot1.title"), QStringLiteral("Shortcut 1"));
    EXPECT_EQ(text("shortcutSettings.slot1.subtitle"), english("shortcut_not_configured"));
    // A tombstone counts as empty: no clear button.
    EXPECT_EQ(text("shortcutSettings.slot2.subtitle"), english("shortcut_not_configured"));
    EXPECT_EQ(item("shortcutSettings.slot2.clear"), nullptr);
    EXPECT_EQ(text("shortcutSettings.slot3.subtitle"), QStringLiteral("KR Seoul"));
    EXPECT_NE(item("shortcutSettings.slot3.clear"), nullptr);

    // No list was reconciled here, so tapping an empty slot gives the snack bar message and leaves
    // the sheet closed.
    press("shortcutSettings.slot1");
    EXPECT_EQ(snack(), english("shortcut_fresh_required"));
    EXPECT_EQ(popup("shortcutSettings.sheet"), nullptr);
}

// Moves Seoul from slot 3 to slot 1, after declining once in English and once more in each
// supported language.
TEST_F(ShortcutSettingsPageTest, ChoosingAnotherSlotsNodeAsksToMoveIt) {
    open(true);
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.slot3") != nullptr; }));
    pictures("61-shortcuts-slots-ios.png");

    press("shortcutSettings.slot1");
    ASSERT_TRUE(pump([&] { return popup("shortcutSettings.sheet") != nullptr; }));
    ASSERT_TRUE(pump([&] {
        return inPopup("shortcutSettings.sheet", QStringLiteral("shortcutSettings.sheet.node2")) != nullptr;
    }));
    pictures("62-shortcuts-choose-ios.png");
    // Sheet rows count from zero, so node2 is Seoul, the third node passed to reconcileFresh. The
    // sheet has to be gone before the question appears, so the two popups are awaited in that
    // order.
    const auto chooseSeoul = [&] {
        QMetaObject::invokeMethod(
            inPopup("shortcutSettings.sheet", QStringLiteral("shortcutSettings.sheet.node2")),
            "clicked");
        ASSERT_TRUE(popupGone("shortcutSettings.sheet"));
        ASSERT_TRUE(pump([&] { return popup("shortcutSettings.confirmation") != nullptr; }));
    };
    chooseSeoul();
    QObject* ask = popup("shortcutSettings.confirmation");
    EXPECT_EQ(ask->property("title").toString(), english("shortcut_move_title"));
    EXPECT_EQ(ask->property("body").toString(),
              QStringLiteral("This server is assigned to shortcut 3. Move it to shortcut 1?"));
    answer("cancel");
    // Choosing the node alone must not write; the assignment waits for the confirmation.
    EXPECT_TRUE(callsOf(kWriteShortcutAssignment).empty());

    // The question in each language (its texts are fixed when it opens), declined each time.
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        container->notifier(l10n::localeProvider)->setState(language);
        settle();
        press("shortcutSettings.slot1");
        ASSERT_TRUE(pump([&] {
            return inPopup("shortcutSettings.sheet", QStringLiteral("shortcutSettings.sheet.node2")) != nullptr;
        }));
        chooseSeoul();
        save(language, "63-shortcuts-move-ios.png");
        answer("cancel");
    }
    // The question's text is no longer checked after this, but the slot 3 subtitle at the end is
    // compared with English.
    for (const l10n::AppLocale& language : l10n::supportedLocales())
        if (language.tag() == QStringLiteral("en"))
            container->notifier(l10n::localeProvider)->setState(language);
    settle();
    press("shortcutSettings.slot1");
    ASSERT_TRUE(pump([&] {
        return inPopup("shortcutSettings.sheet", QStringLiteral("shortcutSettings.sheet.node2")) != nullptr;
    }));
    chooseSeoul();
    answer("confirm");

    ASSERT_TRUE(pump([&] { return !callsOf(kWriteShortcutAssignment).empty(); }));
    // One record describes the whole move: slot 1 receives the node and replacingSlot 3 names the
    // slot that gives it up.
    const Value record = *callsOf(kWriteShortcutAssignment).at(0).args;
    EXPECT_EQ(record["slot"], 1);
    EXPECT_EQ(record["replacingSlot"], 3);
    // The native call is recorded before the cards change, so the new subtitle needs its own wait.
    // By the time slot 1 shows the name, slot 3 must already read as empty.
    ASSERT_TRUE(pump([&] { return text("shortcutSettings.slot1.subtitle") == QStringLiteral("KR Seoul"); }));
    EXPECT_EQ(text("shortcutSettings.slot3.subtitle"), english("shortcut_not_configured"));
}

TEST_F(ShortcutSettingsPageTest, ClearAsksFirstAndADeclineChangesNothing) {
    open(true);
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.slot3.clear") != nullptr; }));
    press("shortcutSettings.slot3.clear");
    answer("cancel");
    EXPECT_TRUE(callsOf(kClearShortcutAssignment).empty());

    press("shortcutSettings.slot3.clear");
    ASSERT_TRUE(pump([&] { return popup("shortcutSettings.confirmation") != nullptr; }));
    EXPECT_EQ(popup("shortcutSettings.confirmation")->property("body").toString(),
              english("shortcut_clear_confirm"));
    answer("confirm");
    // Exactly one call shows that the declined attempt added none.
    ASSERT_TRUE(pump([&] { return callsOf(kClearShortcutAssignment).size() == 1; }));
    // An empty slot has no clear button, so its disappearance shows that the page took over the
    // result as well as sending the call.
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.slot3.clear") == nullptr; }));
}

TEST_F(ShortcutSettingsPageTest, BusyStateCoversTheCardsAndIgnoresTaps) {
    open(true);
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.slot1") != nullptr; }));
    // Set before the reconcile starts, so the preparer waits on it and the controller stays busy
    // for as long as the test needs.
    preparer->gate.emplace();
    // The task is kept rather than run to its end here; running it now would wait on a gate that
    // only this test opens.
    auto reconciling = notifier->reconcileFresh(listOf({kTokyo, kOsaka, kSeoul}),
                                                [] { return true; }, [] { return true; });
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.busy") != nullptr; }));
    EXPECT_FALSE(item("shortcutSettings.slot1")->isEnabled());
    // This node list is fresh, so the same tap would open the sheet if the page were idle.
    press("shortcutSettings.slot1");
    EXPECT_EQ(popup("shortcutSettings.sheet"), nullptr);
    // Completing the gate releases the waiting reconcile; removing it afterwards keeps later
    // preparations from stopping there.
    preparer->gate->complete();
    preparer->gate.reset();
    // Finishes the reconcile before looking for the overlay to go, and leaves no task running when
    // the fixture is torn down.
    run(std::move(reconciling));
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.busy") == nullptr; }));
}

}  // namespace
}  // namespace zorv::vpn::shortcut_test

namespace zorv::vpn::shortcut_test {
namespace {

TEST_F(ShortcutSettingsPageTest, HelpOpensTheGuideWithoutTheShortcutButtonAndMarksItSeen) {
    open(true);
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.help") != nullptr; }));
    press("shortcutSettings.help");
    ASSERT_TRUE(pump([&] { return popup("controlCenterGuide.sheet") != nullptr; }));
    // Both marks are checked while the sheet is still open, so opening the guide is enough and
    // closing it is not required. The stored value must be the integer 2, since other types do not
    // count as seen.
    EXPECT_EQ(store->value(QString::fromLatin1(kControlCenterGuideSeenVersionKey)),
              std::optional<storage::PreferenceValue>(qint64{2}));
    EXPECT_TRUE(container->read(zorvControlCenterGuideDismissedForSessionProvider));
    // Help is pressed on the shortcut page itself, so the guide leaves out its button for opening
    // that page.
    EXPECT_EQ(inPopup("controlCenterGuide.sheet", QStringLiteral("controlCenterGuide.openShortcuts")),
              nullptr);
    // The native side serves no notification methods: the card says it is unavailable.
    ASSERT_TRUE(pump([&] {
        return inPopup("controlCenterGuide.sheet",
                       QStringLiteral("controlCenterGuide.notification.unavailable")) != nullptr;
    }));
    const auto step3 = inPopup("controlCenterGuide.sheet", QStringLiteral("controlCenterGuide.step3.title"));
    ASSERT_NE(step3, nullptr);
    EXPECT_EQ(step3->property("text").toString(), english("control_center_guide_step3_title"));
    QMetaObject::invokeMethod(
        inPopup("controlCenterGuide.sheet", QStringLiteral("controlCenterGuide.close")), "clicked");
    ASSERT_TRUE(popupGone("controlCenterGuide.sheet"));
}

}  // namespace
}  // namespace zorv::vpn::shortcut_test

namespace zorv::vpn::shortcut_test {
namespace {

// Turns the end of the page's task into a flag the test can poll while it pumps events. The
// container and `closed` are only referenced, so both must outlive this coroutine; the guarded
// pointer is copied into it.
QCoro::Task<void> openAndFlag(QPointer<QQuickItem> caller, providers::ProviderContainer& container,
                              bool* closed) {
    auto opening = openShortcutSettingsPage(caller, container);
    co_await std::move(opening);
    *closed = true;
}

TEST_F(ShortcutSettingsPageTest, OpenPushesThePageAndCompletesWhenItCloses) {
    // Waits for the host's label because the settings page is not on screen yet in this window.
    open(false, kHostWindow, "host.label");
    bool closed = false;
    QQuickItem* caller = item("host.page");
    ASSERT_NE(caller, nullptr);
    // Held in a local for the whole test, since the task completes only after the page has been
    // closed.
    auto opening = openAndFlag(QPointer<QQuickItem>(caller), *container, &closed);
    ASSERT_TRUE(pump([&] { return item("shortcutSettings.page.title") != nullptr; }));
    // The page is already visible here, so this tells completion on closing apart from completion
    // on opening.
    EXPECT_FALSE(closed);
    press("shortcutSettings.done");
    // The popped page goes at the loop's next deferred deletion.
    ASSERT_TRUE(pump([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return closed;
    }));
    EXPECT_EQ(item("shortcutSettings.page.title"), nullptr);
    // Lets the wrapper finish before `closed`, which it writes through a pointer, goes out of
    // scope.
    run(std::move(opening));
}

}  // namespace
}  // namespace zorv::vpn::shortcut_test
