// The LAN-sharing page in an offscreen window of its own over the real sharing controller, the
// scripted native host and the manual clock, driven by objectName. The clipboard is an
// in-memory one and the window keeps the last snack bar text.

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/lan_sharing/allow_lan_notifier.h"
#include "client/features/settings/settings_providers.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/l10n/app_locale.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/client/features/lan_sharing/lan_sharing_test_world.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/page_test_window.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/storage_memory_secure_storage.h"
#include "tests/support/system_fake_clipboard.h"

namespace zorv::lan {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using Account = auth::AuthNotifier::Account;
using test_world::TestAuth;
using test_world::kRunningDocument;
using test_world::makeUser;
using test_world::wifiInterface;
using test_world::wiredInterface;

// Resolves to the mode "proxy" without awaiting anything, so the mode is settled with no native
// call and no stored preference.
class TestMode final : public vpn::VpnModeNotifier {
protected:
    QCoro::Task<std::string> build(providers::Ref) override { co_return std::string("proxy"); }
};

// Answers false at once to every locale change, so the language switches of the screenshot test
// send nothing to the native host through this client.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// A verified connection of account u1.
class TestHostSource final : public LanHostSource {
public:
    // The account id is the same u1 that open() signs in, and the third value, 1, equals what
    // lanHostGeneration() returns. Change them together, or the host no longer belongs to the
    // signed-in account.
    std::optional<vpn::VpnLanHost> host = vpn::VpnLanHost{QStringLiteral("u1"), kRunningDocument, 1, "T1"};
    async::BroadcastStream<bool> changes;
    std::optional<vpn::VpnLanHost> lanHost() const override { return host; }
    // A constant, so the generation stays the same from the start of a test to its end.
    std::optional<std::uint64_t> lanHostGeneration() const override { return 1; }
    // The stream carries a bool, but the listener takes no argument: the wrapper drops the value,
    // so a listener learns only that something changed and has to read lanHost() again.
    async::Subscription subscribeLanHostChanges(std::function<void()> onChange) override {
        return changes.subscribe([onChange = std::move(onChange)](const bool&) { onChange(); });
    }
};

// The native side here has no state of its own. The start and revoke handlers merely get recorded,
// and each status reply is worked out anew from those recorded calls plus startFailure. A test
// therefore steers the page by pressing controls, or by changing interfaces or startFailure and
// then pressing refresh.
class AllowLanPageTest : public ::testing::Test, public ::zorv::testing::PageTestWindow {
protected:
    void SetUp() override {
        // Worked out on each call and not once at set-up, so a later start, revocation or
        // startFailure shows in the next status read.
        host.on(vpn::kVpnBridgeChannel, "getLanStatus", [this](const FakeNativeHost::Call&) {
            return Reply::value(nativeStatus());
        });
        // Reads the member at call time, so a test can replace the list while the page is open.
        host.on(vpn::kVpnBridgeChannel, "getLanInterfaces",
                [this](const FakeNativeHost::Call&) { return Reply::value(interfaces); });
        // The null replies only acknowledge the call. What a revocation or a start does is seen
        // through the recorded calls, which startCalls() compares.
        host.on(vpn::kVpnBridgeChannel, "revokeLanSession", Reply::value(nullptr));
        host.on(vpn::kVpnBridgeChannel, "startLanSharing", Reply::value(nullptr));
    }
    // Runs before the members are destroyed, so the window goes while the clock and the host still
    // exist. A test skipped before open() arrives here with a null container.
    void TearDown() override { closeWindow(container); }

    // What the native side reports: the last started session listening on its address, unless
    // a test sets a reason for it.
    Value nativeStatus() const {
        // The answer while no start counts: supported, off, and without session id, address or
        // port.
        Value status{{"supported", true}, {"state", "off"}, {"firewall", "allowed"}};
        const auto starts = startCalls();
        if (!starts.empty()) {
            // Only the newest start is reported, so after a regenerated password the status names
            // the second session.
            const Value& session = starts.back().args->at("session");
            status["sessionId"] = session.at("id");
            status["address"] = session.at("address");
            status["port"] = 12080;
            // A failure still carries the id, address and port of the session, so the controller
            // can tell that the error is about its own session.
            status["state"] = startFailure ? "error" : "listening";
            if (startFailure) status["reason"] = startFailure;
        }
        return status;
    }
    // Keeps the order in which the host lists the calls, which back() and [0] in the callers rely
    // on. The calls are copied out.
    std::vector<FakeNativeHost::Call> callsOf(const std::string& method) const {
        std::vector<FakeNativeHost::Call> out;
        for (const auto& call : host.callsTo(vpn::kVpnBridgeChannel))
            if (call.method == method) out.push_back(call);
        return out;
    }
    // Gives an empty list once the newest start has been revoked. Start A, revoke A: empty, so the
    // status is off. Start A, revoke A, start B: the last revocation names A and the last start B,
    // so the list stays and B is reported.
    std::vector<FakeNativeHost::Call> startCalls() const {
        std::vector<FakeNativeHost::Call> out = callsOf("startLanSharing");
        std::size_t revoked = callsOf("revokeLanSession").size();
        // A start counts until a later revocation names it.
        if (!out.empty() && revoked > 0) {
            // Both lists are known to be non-empty here, which back() needs. Only the last
            // revocation is compared with the last start.
            const auto revokes = callsOf("revokeLanSession");
            if (revokes.back().args->at("id") == out.back().args->at("session").at("id")) out.clear();
        }
        return out;
    }

    // Anything the page should find when it loads, such as a second interface or the stored
    // password setting, has to be set before this call.
    void open() {
        std::vector<providers::Override> o;
        // The pointers are upcast to their interface types, so each override receives the
        // interface and not the test's own class.
        o.push_back(lanSharingBridgeProvider.overrideWithValue(std::static_pointer_cast<LanSharingBridge>(
            std::make_shared<MethodChannelLanSharingBridge>(host))));
        o.push_back(lanSharingClockProvider.overrideWithValue(std::static_pointer_cast<async::Clock>(clock)));
        o.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(preferences)));
        o.push_back(shared::platformSecureStorageProvider.overrideWithValue(
            std::static_pointer_cast<storage::SecureStorage>(secure)));
        // Keeps the notifier that the container builds, so a test can publish a sign-out later.
        // The auth member is null until the provider is first read.
        o.push_back(auth::authNotifierProvider.overrideWith([this] {
            auto made = std::make_shared<TestAuth>();
            made->initial = makeUser("u1");
            auth = made;
            return made;
        }));
        o.push_back(vpn::vpnModeProvider.overrideWith([] { return std::make_shared<TestMode>(); }));
        o.push_back(lanHostSourceProvider.overrideWithValue(std::static_pointer_cast<LanHostSource>(hostSource)));
        o.push_back(l10n::platformLocaleNameProvider.overrideWithValue(QStringLiteral("en-US")));
        o.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        o.push_back(settings::clipboardProvider.overrideWithValue(
            std::static_pointer_cast<sys::Clipboard>(clipboard)));
        // This provider takes a plain pointer. The clock member keeps the object alive, and the
        // container is destroyed before it.
        o.push_back(settings::settingsClockProvider.overrideWithValue(static_cast<async::Clock*>(clock.get())));
        container = std::make_unique<providers::ProviderContainer>(std::move(o));
        // Builds the auth notifier before the window exists, so the account is there when the page
        // first asks and the auth member is filled.
        container->read(auth::authNotifierProvider);
        settle();

        // A fatal failure inside createWindow() only returns from that function. The wrapper makes
        // open() stop as well.
        ASSERT_NO_FATAL_FAILURE(
            createWindow(*container, ::zorv::testing::stackWindow("AllowLanPage {}", 1200)));
        // Until the controller is ready the page shows the unconfirmed word, so the off text tells
        // that the first native status has arrived.
        ASSERT_TRUE(pump([&] { return status() == english("allow_lan_status_off"); }));
    }

    // As an override it also serves the base window's own calls to settle(), which then work on
    // this fixture's clock.
    void settle() override { ::zorv::testing::settleClock(*clock); }

    QString status() { return text("allowLan.status"); }
    // Hides the base method of the same name. The qualified call is needed, since a plain
    // press(name) would call itself without end.
    void press(const char* name) {
        PageTestWindow::press(name);
        settle();
    }
    // Answers the open dialog `name` with its button `which` ("cancel" or "confirm").
    void answer(const char* name, const char* which) { answerDialog(name, which); }
    // Switches sharing on through the confirmation and waits until the native side listens.
    void switchOn() {
        // The switch is enabled only once an interface is selected. With two interfaces the test
        // has to choose one first, or this wait fails.
        ASSERT_TRUE(pump([&] { return enabled("vpn.allowlan"); }));
        flip("vpn.allowlan");
        answer("allowLan.confirmDialog", "confirm");
        // Needs startFailure to be null, because the native status would otherwise be "error" and
        // the listening text would not come.
        ASSERT_TRUE(pump([&] { return status() == english("allow_lan_status_listening"); }));
    }
    // Reads the controller's state and not the page, so it gives the real password while the page
    // shows the mask. Call it only while a session with credentials exists: neither the session
    // nor the credentials are checked.
    std::string sessionPassword() {
        return container->notifier(allowLanProvider)->state().session->credentials->password();
    }

    // Declared before the host, which takes a reference to it on construction. Members are built
    // in the order of their declaration.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<testing::MemoryPreferences> preferences = std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<testing::MemorySecureStorage> secure = std::make_shared<testing::MemorySecureStorage>();
    std::shared_ptr<TestHostSource> hostSource = std::make_shared<TestHostSource>();
    std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
    std::shared_ptr<TestAuth> auth;
    // One interface by default, which the page selects by itself.
    // TwoInterfacesWaitForAChoiceWhichTheSessionUses replaces the list.
    Value interfaces = Value::array({wifiInterface()});
    // Null means that a start succeeds. Otherwise the text is sent as the reason and turns the
    // state into "error".
    const char* startFailure = nullptr;
    // Declared last and so destroyed first, before the clock, host and storage objects that its
    // overrides refer to.
    std::unique_ptr<providers::ProviderContainer> container;
};

TEST_F(AllowLanPageTest, SwitchingOnWithoutAPasswordSaysFirstThatTheSubnetGetsIn) {
    open();
    EXPECT_EQ(text("allowLan.page.title"), QStringLiteral("Network sharing"));
    EXPECT_EQ(item("allowLan.network")->property("displayText").toString(),
              QStringLiteral("Wi-Fi · 192.168.1.20/24"));
    EXPECT_FALSE(checked("allowLan.auth"));
    // The session block is built only for a running session, so its item does not exist yet.
    EXPECT_EQ(item("allowLan.session"), nullptr);
    ASSERT_TRUE(pump([&] { return enabled("vpn.allowlan"); })) << "the only interface is selected";

    flip("vpn.allowlan");
    ASSERT_TRUE(pump([&] { return dialog("allowLan.confirmDialog") != nullptr; }));
    EXPECT_FALSE(checked("vpn.allowlan")) << "the switch waits for the answer";
    QObject* ask = dialog("allowLan.confirmDialog");
    EXPECT_EQ(ask->property("title").toString(), english("allow_lan_title"));
    // The body has two parts, the open-subnet warning and then the plain confirmation. Start and
    // end are checked apart, so the separator between them is left to the view tests.
    EXPECT_TRUE(ask->property("body").toString().startsWith(english("allow_lan_confirm_open")));
    EXPECT_TRUE(ask->property("body").toString().endsWith(english("allow_lan_confirm")));
    EXPECT_EQ(ask->property("confirmText").toString(), QStringLiteral("Enable sharing"));
    EXPECT_EQ(ask->property("cancelText").toString(), QStringLiteral("Cancel"));
    answer("allowLan.confirmDialog", "cancel");
    // Cancelling must not reach the native side at all.
    EXPECT_TRUE(callsOf("startLanSharing").empty());
    EXPECT_FALSE(checked("vpn.allowlan"));

    switchOn();
    // Exactly one start: the cancelled question added none and the confirmation is not sent twice.
    ASSERT_EQ(callsOf("startLanSharing").size(), 1u);
    EXPECT_TRUE(checked("vpn.allowlan"));
    EXPECT_EQ(text("allowLan.address"), QStringLiteral("192.168.1.20:12080"));
    EXPECT_FALSE(enabled("allowLan.network")) << "the interface stays while sharing";
    // These belong to credentials, which a session without a password does not have.
    for (const char* absent : {"allowLan.username", "allowLan.password", "allowLan.regenerate"})
        EXPECT_EQ(item(absent), nullptr) << absent;
    press("allowLan.copyAddress");
    EXPECT_EQ(clipboard->content, QStringLiteral("192.168.1.20:12080"));
    EXPECT_EQ(window->property("lastSnack").toString(), QStringLiteral("Copied"));

    // Off needs no question, and the user's own stop shows no error note.
    flip("vpn.allowlan");
    // The revocation names the running session, so startCalls() turns empty and the native status
    // goes back to off.
    ASSERT_TRUE(pump([&] { return status() == english("allow_lan_status_off"); }));
    EXPECT_FALSE(checked("vpn.allowlan"));
    EXPECT_FALSE(callsOf("revokeLanSession").empty());
    EXPECT_EQ(item("allowLan.error"), nullptr);
    EXPECT_EQ(item("allowLan.session"), nullptr);
}

TEST_F(AllowLanPageTest, WithAPasswordItStaysMaskedUntilRevealedAndCopiesWithoutRevealing) {
    open();
    ASSERT_TRUE(pump([&] { return enabled("allowLan.auth"); }));
    flip("allowLan.auth");
    ASSERT_TRUE(pump([&] { return checked("allowLan.auth"); }));
    // The choice is stored at once, before any session is started.
    EXPECT_EQ(preferences->getBool(QString::fromLatin1(kLanAuthEnabledPreference)), true);

    flip("vpn.allowlan");
    ASSERT_TRUE(pump([&] { return dialog("allowLan.confirmDialog") != nullptr; }));
    EXPECT_EQ(dialog("allowLan.confirmDialog")->property("body").toString(),
              english("allow_lan_confirm"))
        << "no open-subnet warning when a password is required";
    answer("allowLan.confirmDialog", "confirm");
    ASSERT_TRUE(pump([&] { return status() == english("allow_lan_status_listening"); }));

    const QString password = QString::fromStdString(sessionPassword());
    // The mask below has eight bullets, so the length is checked first and a change of it fails
    // here with a clear cause.
    ASSERT_EQ(password.size(), 8);
    EXPECT_EQ(text("allowLan.username"), QStringLiteral("Username: zorv"));
    EXPECT_EQ(text("allowLan.password"), QStringLiteral("••••••••"));
    press("allowLan.copyPassword");
    EXPECT_EQ(clipboard->content, password);
    // Copying put the real password on the clipboard, yet the text on the page must still be the
    // mask.
    EXPECT_EQ(text("allowLan.password"), QStringLiteral("••••••••"));
    press("allowLan.reveal");
    EXPECT_EQ(text("allowLan.password"), password);
    press("allowLan.reveal");
    EXPECT_EQ(text("allowLan.password"), QStringLiteral("••••••••"));

    // A new password only after the question; the old session goes.
    press("allowLan.regenerate");
    answer("allowLan.regenerateDialog", "cancel");
    // The count is still the one start from switching on, so the cancelled question left the
    // session alone.
    EXPECT_EQ(callsOf("startLanSharing").size(), 1u);
    press("allowLan.regenerate");
    ASSERT_TRUE(pump([&] { return dialog("allowLan.regenerateDialog") != nullptr; }));
    EXPECT_EQ(dialog("allowLan.regenerateDialog")->property("body").toString(),
              english("allow_lan_regenerate_note"));
    answer("allowLan.regenerateDialog", "confirm");
    // Both conditions are needed. Right after the answer the old session may still show as
    // listening, and the second start alone does not tell that the new session is confirmed.
    ASSERT_TRUE(pump([&] { return callsOf("startLanSharing").size() == 2u &&
                                  status() == english("allow_lan_status_listening"); }));
    EXPECT_NE(QString::fromStdString(sessionPassword()), password);
}

TEST_F(AllowLanPageTest, TwoInterfacesWaitForAChoiceWhichTheSessionUses) {
    interfaces = Value::array({wifiInterface(), wiredInterface()});
    open();
    ASSERT_TRUE(pump([&] { return item("allowLan.network")->property("count").toInt() == 2; }));
    // With two interfaces none is preselected, and without a selection the switch stays disabled.
    EXPECT_EQ(item("allowLan.network")->property("currentIndex").toInt(), -1);
    EXPECT_FALSE(enabled("vpn.allowlan"));

    // Emits the signal that a user's pick in the list would emit, with index 1 for the wired
    // interface.
    QMetaObject::invokeMethod(item("allowLan.network"), "activated", Q_ARG(int, 1));
    ASSERT_TRUE(pump([&] { return enabled("vpn.allowlan"); }));
    EXPECT_EQ(item("allowLan.network")->property("displayText").toString(),
              QStringLiteral("Ethernet · 10.0.0.5/16"));
    switchOn();
    // The address must come from the chosen entry and not from the first one in the list.
    EXPECT_EQ(callsOf("startLanSharing")[0].args->at("session").at("address"), "10.0.0.5");
    EXPECT_EQ(text("allowLan.address"), QStringLiteral("10.0.0.5:12080"));

    // The chosen interface leaves the list: the session is revoked and the only one left is
    // selected.
    interfaces = Value::array({wifiInterface()});
    press("allowLan.refresh");
    // Waits for both effects of the refresh: the session on the vanished interface ends, and index
    // 0, now the only entry, becomes selected.
    ASSERT_TRUE(pump([&] {
        return item("allowLan.session") == nullptr &&
               item("allowLan.network")->property("currentIndex").toInt() == 0;
    }));
    EXPECT_EQ(text("allowLan.error"), english("allow_lan_error_networkChanged"));
}

TEST_F(AllowLanPageTest, StatusWordsAndErrorNotes) {
    open();
    switchOn();
    // The native listener failed to start: sharing stays on, waiting, with the port text.
    startFailure = "listenerStartFailed";
    // No new start is made. The refresh reads the status again, which now reports the same session
    // with state "error".
    press("allowLan.refresh");
    ASSERT_TRUE(pump([&] { return status() == english("allow_lan_status_suspended"); }));
    EXPECT_EQ(text("allowLan.error"), english("allow_lan_error_lanListenerBindFailed"));
    EXPECT_TRUE(checked("vpn.allowlan"));

    // Signing out ends sharing with its own note.
    auth->publish(std::nullopt);
    // The sign-out was published through the notifier kept by open(), so this follows the
    // controller's own reaction to the account change.
    ASSERT_TRUE(pump([&] { return status() == english("allow_lan_status_off"); }));
    EXPECT_EQ(text("allowLan.error"), english("allow_lan_error_accountChanged"));
}

TEST_F(AllowLanPageTest, ScreenshotsInEveryLanguage) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    // Without the directory the test is skipped before open(), so no window is created.
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    // Set before open(), so the page loads with the password required and the later pictures show
    // the credentials.
    preferences->setBool(QString::fromLatin1(kLanAuthEnabledPreference), true);
    open();
    const auto languages = l10n::supportedLocales();
    for (const l10n::AppLocale& language : languages) {
        SCOPED_TRACE(language.tag().toStdString());
        container->notifier(l10n::localeProvider)->setState(language);
        const QString off = l10n::S::of(language.tag(), QStringLiteral("allow_lan_status_off"));
        // Waits for the text in the language itself, so the picture is not taken while the page
        // still shows the previous one.
        ASSERT_TRUE(pump([&] { return status() == off; }));
        save(language, "58-lan-sharing-off.png");
    }
    // switchOn() waits for the English status text, so the page has to return to English after the
    // loop above.
    for (const l10n::AppLocale& language : languages)
        if (language.tag() == QStringLiteral("en"))
            container->notifier(l10n::localeProvider)->setState(language);
    switchOn();
    for (const l10n::AppLocale& language : languages) {
        container->notifier(l10n::localeProvider)->setState(language);
        settle();
        save(language, "59-lan-sharing-listening.png");
    }
    startFailure = "listenerStartFailed";
    press("allowLan.refresh");
    // The note item exists only while there is an error to show, so its presence tells that the
    // refresh has taken effect.
    ASSERT_TRUE(pump([&] { return item("allowLan.error") != nullptr; }));
    for (const l10n::AppLocale& language : languages) {
        container->notifier(l10n::localeProvider)->setState(language);
        settle();
        save(language, "5a-lan-sharing-error.png");
    }
}

}  // namespace
}  // namespace zorv::lan
