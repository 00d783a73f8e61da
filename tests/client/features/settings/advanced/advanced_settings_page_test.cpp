// The advanced settings page and its local proxy card in an offscreen window of their own over
// the session controller (scriptable native host, real bridge, manual clock), driven by
// objectName. The clipboard is an in-memory one; the copy buttons' check mark runs on the
// manual clock.

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include "client/features/settings/settings_providers.h"
#include "client/features/lan_sharing/lan_sharing_control.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/l10n/app_locale.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "tests/client/features/vpn/session/vpn_notifier_fixture.h"
#include "tests/support/page_test_window.h"
#include "tests/support/system_fake_clipboard.h"

namespace zorv::settings {
namespace {

using namespace vpn::notifier_test;
using namespace std::chrono_literals;

// Answers each locale push with false at once and sends nothing on, so the language switches of
// the screenshot test depend on no receiver.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// A test calls open() first, then works on the session and the window together: the session moves
// by scripted native replies and the manual clock, the page by pumping the window until an
// objectName appears. Replies that the start itself uses have to be scripted before open().
class AdvancedSettingsPageTest : public VpnNotifierTest, public ::zorv::testing::PageTestWindow {
public:
    // The window was created over `container`, so it is closed before the session fixture takes
    // its own objects down.
    void TearDown() override {
        closeWindow();
        VpnNotifierTest::TearDown();
    }
    // The qualified name is needed: a plain settle() here would call this override again without
    // end.
    void settle() override { VpnNotifierTest::settle(); }

    // The page over a controller built in `mode`, on a platform with or without LAN sharing.
    void open(const char* mode, bool lanSharing = true) {
        // Every override has to be in the list before build(mode) below.
        extraOverrides.push_back(
            l10n::platformLocaleNameProvider.overrideWithValue(QStringLiteral("en-US")));
        // The casts hand overrideWithValue a pointer of the interface type instead of the concrete
        // one made here.
        extraOverrides.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        extraOverrides.push_back(lan::lanSharingPlatformProvider.overrideWithValue(lanSharing));
        // The page gets the same object that the fixture holds, so a test can read what a copy
        // button wrote.
        extraOverrides.push_back(clipboardProvider.overrideWithValue(
            std::static_pointer_cast<sys::Clipboard>(clipboard)));
        // This is the session's own manual clock, so advance() moves the session and the copy
        // buttons' check marks by the same amount.
        extraOverrides.push_back(
            settingsClockProvider.overrideWithValue(static_cast<async::Clock*>(clock.get())));
        build(mode);
        // A navigator stack whose first page is the advanced settings page; pages pushed through
        // AppState go on it.
        ASSERT_NO_FATAL_FAILURE(createWindow(
            *container, ::zorv::testing::stackWindow("AdvancedSettingsPage {}", 900,
                                                     ::zorv::testing::PageRequests::animated)));
        ASSERT_TRUE(pump([&] { return item("advancedSettings.page") != nullptr; }));
    }

    // Reads the item without a null check, as tooltip() does, so wait for the button to exist
    // before calling either.
    bool copied(const char* button) { return item(button)->property("copied").toBool(); }
    QString tooltip(const char* button) { return item(button)->property("tooltipText").toString(); }
    // The vertical position of an item on the page.
    qreal top(const char* name) {
        // A missing item gives -1, which would pass as the smaller side of a "less than" check.
        // Make sure the upper item exists before comparing positions.
        QQuickItem* found = item(name);
        return found ? found->mapToItem(item("advancedSettings.page"), QPointF()).y() : -1;
    }
    // Lets the window draw, so that the layouts have placed what became visible.
    void laidOut() { pumpFor(150ms); }
    // The scripted native status comes first, so that the toggle finds it; two seconds of the
    // manual clock then carry the session through to "connected".
    void connectSession() {
        nativeStatuses({status("connected")});
        start(notifier->toggle());
        advance(2s);
        ASSERT_EQ(shown(), "connected");
    }
    // Goes through the mode notifier of the running container, so an open page sees the change as
    // it happens and needs no second open().
    void setMode(const char* mode) {
        start(container->notifier(vpn::vpnModeProvider)->setMode(mode));
        settle();
    }

    std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
};

TEST_F(AdvancedSettingsPageTest, TheCardWaitsForTheModeAndItsPillFollowsTheSession) {
    // The reply is held back for 5 s of the manual clock, which keeps the mode loading while the
    // first checks run. The advance(5s) further down releases it.
    answer("setMode", Reply::value(nullptr).after(5s));
    open("proxy");
    EXPECT_EQ(text("advancedSettings.page.title"), QStringLiteral("Advanced settings"));
    EXPECT_EQ(item("localProxy.card"), nullptr) << "no card while the mode is read";
    ASSERT_NE(item("developerMode.entry"), nullptr);

    advance(5s);
    ASSERT_TRUE(pump([&] { return item("localProxy.card") != nullptr; }));
    // The limit applies to the card's first child, not to the card item itself.
    EXPECT_LE(item("localProxy.card")->childItems().front()->width(), 560);
    EXPECT_EQ(text("localProxy.title"), english("local_proxy_title"));
    EXPECT_EQ(text("localProxy.status"), QStringLiteral("Available once connected"));
    // The same grey as kLocalProxyOfflineColour, whose hex form settings_pages_rules_test.cpp pins
    // as #FF6B7280.
    EXPECT_EQ(item("localProxy.status")->property("tint").value<QColor>(), QColor(0xFF6B7280u));
    EXPECT_EQ(item("localProxy.tunCovered"), nullptr);
    EXPECT_EQ(text("localProxy.description"), english("local_proxy_description"));
    EXPECT_EQ(text("localProxy.tunAlternative"), english("local_proxy_tun_alternative"));
    // `base` is the common prefix of three object names: "localProxy.http" stands for
    // "localProxy.http.label", "localProxy.http.value" and "localProxy.http.copy".
    struct Row {
        const char* base;
        const char* label;
        const char* value;
    };
    for (const Row& row : {Row{"localProxy.address", "Server address", "127.0.0.1"},
                           Row{"localProxy.http", "HTTP port", "2081"},
                           Row{"localProxy.socks", "SOCKS5 port", "2080"}}) {
        const std::string base(row.base);
        EXPECT_EQ(text((base + ".label").c_str()), QString::fromUtf8(row.label)) << base;
        EXPECT_EQ(text((base + ".value").c_str()), QString::fromUtf8(row.value)) << base;
        EXPECT_NE(item((base + ".copy").c_str()), nullptr) << base;
    }

    connectSession();
    // The pill's text follows the session through the event loop, so it is waited for; its colour
    // is read only after the text has changed.
    ASSERT_TRUE(pump([&] { return text("localProxy.status") == QStringLiteral("Ready"); }));
    EXPECT_EQ(item("localProxy.status")->property("tint").value<QColor>(), QColor(0xFF10B981u));
    EXPECT_NE(item("localProxy.http.copy"), nullptr) << "the rows show in every session state";
}

TEST_F(AdvancedSettingsPageTest, FullVpnShowsOnlyThatNoSetupIsNeeded) {
    // Starts in proxy mode and waits for the pill, so the checks below show that the proxy items
    // go away on a live switch and were not merely never created.
    open("proxy");
    ASSERT_TRUE(pump([&] { return item("localProxy.status") != nullptr; }));
    setMode("tun");
    ASSERT_TRUE(pump([&] { return item("localProxy.tunCovered") != nullptr; }));
    EXPECT_EQ(text("localProxy.tunCovered"), english("local_proxy_tun_covered"));
    for (const char* gone : {"localProxy.status", "localProxy.description", "localProxy.box",
                             "localProxy.address.copy", "localProxy.tunAlternative"})
        EXPECT_EQ(item(gone), nullptr) << gone;
    EXPECT_EQ(text("localProxy.title"), english("local_proxy_title"));
}

TEST_F(AdvancedSettingsPageTest, CopyPutsTheValueOnTheClipboardAndTheCheckLastsFromTheLastCopy) {
    open("proxy");
    ASSERT_TRUE(pump([&] { return item("localProxy.http.copy") != nullptr; }));
    // The HTTP button is left out here: it must stay unmarked while the other two are pressed,
    // which shows that each button keeps its own check mark.
    for (const auto& [button, value] : {std::pair{"localProxy.address.copy", "127.0.0.1"},
                                        std::pair{"localProxy.socks.copy", "2080"}}) {
        press(button);
        EXPECT_EQ(clipboard->content, QString::fromLatin1(value)) << button;
    }
    EXPECT_FALSE(copied("localProxy.http.copy"));
    EXPECT_EQ(tooltip("localProxy.http.copy"), QStringLiteral("Copy HTTP port"));

    press("localProxy.http.copy");
    EXPECT_EQ(clipboard->content, QStringLiteral("2081"));
    EXPECT_TRUE(copied("localProxy.http.copy"));
    EXPECT_EQ(tooltip("localProxy.http.copy"), QStringLiteral("Copied HTTP port"));
    advance(1000ms);
    press("localProxy.http.copy");
    // A press while the check mark is still up writes to the clipboard again, so the history holds
    // the value twice.
    EXPECT_EQ(clipboard->history.count(QStringLiteral("2081")), 2);
    advance(1400ms);  // 2.4 s after the first copy, 1.4 s after the second
    EXPECT_TRUE(copied("localProxy.http.copy"));
    // Now 1.5 s have passed since the second press. A mark timed from the first press would have
    // gone 0.5 s after the second one, so the check at 1.4 s is what proves the restart.
    advance(100ms);
    EXPECT_FALSE(copied("localProxy.http.copy"));
    EXPECT_EQ(tooltip("localProxy.http.copy"), QStringLiteral("Copy HTTP port"));
}

TEST_F(AdvancedSettingsPageTest, TheRowsInOrderWithAndWithoutLanSharing) {
    open("proxy", true);
    ASSERT_TRUE(pump([&] { return item("localProxy.card") != nullptr; }));
    // Positions mean nothing until the layouts have run, so this comes before top() is used.
    laidOut();
    EXPECT_EQ(item("advancedSettings.lan")->property("title").toString(),
              QStringLiteral("Network sharing"));
    EXPECT_LT(top("advancedSettings.lan"), top("localProxy.card"));
    EXPECT_LT(top("localProxy.card"), top("developerMode.entry"));
    press("advancedSettings.lan");
    // Pushing and popping are animated, so both the arrival and the disappearance of the page are
    // waited for.
    ASSERT_TRUE(pump([&] { return item("allowLan.page") != nullptr; }));
    EXPECT_EQ(text("allowLan.page.title"), QStringLiteral("Network sharing"));
    press("allowLan.page.back");
    ASSERT_TRUE(pump([&] { return item("allowLan.page") == nullptr; }));
    // Platform support is fixed when the container is built, so the second half needs a new one.
    // The window goes first, in the same order as in TearDown().
    closeWindow();
    restart();

    open("proxy", false);
    ASSERT_TRUE(pump([&] { return item("localProxy.card") != nullptr; }));
    laidOut();
    EXPECT_EQ(item("advancedSettings.lan"), nullptr);
    // The card comes first: only its top margin is above it.
    EXPECT_LE(top("localProxy.card"), 12 + 52);
    EXPECT_LT(top("localProxy.card"), top("developerMode.entry"));
}

// Pictures of the page in proxy mode (connected) and in Full VPN mode, in every language.
TEST_F(AdvancedSettingsPageTest, ScreenshotsInEveryLanguage) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    // Without the directory the test is skipped, so an ordinary run writes no pictures.
    if (root.isEmpty()) GTEST_SKIP() << "ZORV_UI_SCREENSHOT_DIR is not set";
    open("proxy");
    connectSession();
    for (const l10n::AppLocale& language : l10n::supportedLocales()) {
        SCOPED_TRACE(language.tag().toStdString());
        // The language changes under the open page; the window and the session's container stay
        // the same for all languages.
        container->notifier(l10n::localeProvider)->setState(language);
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        for (const char* mode : {"proxy", "tun"}) {
            setMode(mode);
            // One condition serves both modes: for "tun" it waits until the covered text exists,
            // for "proxy" until it is gone.
            ASSERT_TRUE(pump([&] {
                return (item("localProxy.tunCovered") != nullptr) == (std::string(mode) == "tun");
            }));
            async::pumpEvents(150ms);
            const QImage picture = window->grabWindow();
            ASSERT_FALSE(picture.isNull());
            // The mode goes into the name, for example 50-advanced-settings-tun.png in the folder
            // of the language.
            EXPECT_TRUE(picture.save(
                dir.filePath(QStringLiteral("50-advanced-settings-%1.png").arg(mode))));
        }
        // The inner loop ends in "tun", so proxy mode and a connected session are restored here
        // for the next language's first picture.
        setMode("proxy");
        connectSession();
    }
}

}  // namespace
}  // namespace zorv::settings
