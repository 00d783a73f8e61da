/*
 * Puts a real page on top of fakes by overriding the providers it reads. SetUp() prepares the
 * store directory and the host's answers, the test then sets its starting state, and openWindow()
 * builds the container from overrides() and shows the page. From there native calls go through
 * invokeOn() to the fake host and downloads through fetchFrom() to the list host. The platform
 * choice is read only while the container is built, whereas the permission word and the served
 * lists are looked up on each call and may change at any time. Work in progress moves on when
 * settle() is called on the manual clock.
 */
#pragma once

// An offscreen window over the app's providers for the anti-phishing screens: a scripted native
// host (the VPN bridge's anti-phishing and permission methods, the anti-phishing channel), a
// store directory under a scratch data directory, list downloads served from memory (optionally
// held until released), in-memory preferences, a lifecycle the test drives, and helpers that
// find, press and read controls by objectName. The platform identity is macOS unless a test asks
// for iOS 17 with developer mode on.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/app_lifecycle_provider.h"
#include "client/features/anti_phishing/anti_phishing_settings.h"
#include "client/features/anti_phishing/blocklist_updater.h"
#include "client/features/developer_mode/app_platform.h"
#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/l10n/app_locale.h"
#include "client/l10n/locale_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/channels/method_channel.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/page_test_window.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/system_fake_lifecycle.h"

// In the global namespace, next to QString, so that GoogleTest finds it, and inline so that more
// than one source can include this header.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::anti_phishing::test_window {

using namespace std::chrono_literals;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// Ends at once with false and calls nothing, so changing the language in a test adds no native
// call of its own to those the fake host has noted.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// The list host: a body per path (absent: "HTTP 404"); while `held` is set every download
// waits for release().
struct ListHost {
    // Keys are matched as a part of the address, not as the whole of it. If several fit, the first
    // in key order wins.
    std::map<QString, QByteArray> bodies;
    bool held = false;
    // There is one gate per list host: release() completes it and nothing makes a new one, so a
    // test can hold its downloads for one round.
    async::Completer<void> gate;
    std::vector<QString> fetched;

    // The flag is cleared first, so a download that starts as the waiting ones wake up does not go
    // to a gate that is already spent.
    void release() {
        held = false;
        gate.complete();
    }
};

// The parameters are taken by value because the coroutine may sit at the gate for a long time and
// must own what it uses afterwards. The size limit is ignored here.
inline QCoro::Task<QByteArray> fetchFrom(std::shared_ptr<ListHost> lists, QString url,
                                         std::int64_t) {
    // Noted before the wait, so a test can see that a download has begun while it is still held.
    lists->fetched.push_back(url);
    if (lists->held) {
        async::Future<void> wait = lists->gate.future();
        co_await wait;
    }
    // Looked up after the wait, so bodies that were set while the download was held are still
    // served.
    for (const auto& entry : lists->bodies) {
        if (url.contains(entry.first)) co_return entry.second;
    }
    throw BlocklistHttpError(404);
}

// The method name and arguments are owned by the coroutine, but the host is a plain pointer and
// must outlive the call.
inline QCoro::Task<json::Value> invokeOn(FakeNativeHost* host, std::string method,
                                         std::optional<json::Value> arguments) {
    const channels::MethodChannel channel(vpn::kVpnBridgeChannel, *host);
    // Without arguments the shorter call is used, so "no arguments" is not turned into a null
    // argument.
    if (arguments) {
        auto call = channel.invoke(std::move(method), std::move(*arguments));
        co_return co_await std::move(call);
    }
    auto call = channel.invoke(std::move(method));
    co_return co_await std::move(call);
}

// The published allow list and blocklist manifest a test store holds.
inline const char kWhitelistJson[] =
    R"({"format":"whitelist-v1","version":"2027-01-14","generated_at":"2027-01-14T03:00:00Z",)"
    R"("domains":["example.com","zorv.example","mail.example"],"age_exempt_suffixes":["gov.example"]})";
inline const char kManifestJson[] =
    R"({"version":"2027.01.14","count":2,"sha256":"0000000000000000000000000000000000000000000000000000000000000000"})";

class AntiPhishingWindowTest : public ::testing::Test, public ::zorv::testing::PageTestWindow {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataRoot.isValid());
        storeDir = dataRoot.path() + QStringLiteral("/anti-phishing");
        // QFile does not create missing directories, so writeStoreFile() relies on this one being
        // there.
        ASSERT_TRUE(QDir().mkpath(storeDir));
        authorization = "ready";
        host.on(
            vpn::kVpnBridgeChannel, "antiPhishingDirectory",
            [this](const FakeNativeHost::Call&) { return Reply::value(storeDir.toStdString()); });
        host.on(vpn::kVpnBridgeChannel, "antiPhishingReload", Reply::value(nullptr));
        // These three share one answer, the current value of `authorization`, read when the call
        // comes in. A test that wants one method to behave differently registers its own handler.
        for (const char* method : {"getControlErrorNotificationAuthorization",
                                   "requestControlErrorNotificationAuthorization",
                                   "openControlErrorNotificationSettings"}) {
            host.on(vpn::kVpnBridgeChannel, method,
                    [this](const FakeNativeHost::Call&) { return Reply::value(authorization); });
        }
    }

    void TearDown() override {
        // Downloads still waiting at the gate are let go and settled before the window and the
        // container go away, so no suspended work is left that would wake up without them.
        if (lists->held) lists->release();
        settle();
        closeWindow(container);
    }

    // Under iOS 17 with developer mode on (the feature available), or under this build's macOS.
    void useIos17() { ios = true; }

    // Replaces the whole content. It only touches the disk, so an open page learns nothing of it
    // from here.
    void writeStoreFile(const char* name, const QByteArray& content) {
        QFile file(storeDir + QLatin1Char('/') + QString::fromLatin1(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // Gives empty bytes for a missing file as well as an empty one; a test that has to tell them
    // apart needs another check.
    QByteArray storeFile(const char* name) const {
        QFile file(storeDir + QLatin1Char('/') + QString::fromLatin1(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A store with three alerts (one of them internationalised), a passed check, both lists, a
    // user list and a pass count; the clock's wall time is 2027-01-15T08:00:00Z.
    void fillStore() {
        // Newest first, one object per line. Five records cover four domains, as the first domain
        // comes back at 07:20, so merging by domain can be told from listing every record.
        writeStoreFile(
            "records.jsonl",
            R"({"time":"2027-01-15T07:40:00Z","domain":"paypa1-login.example","result":"alerted","step":"newly_registered","registered":"2027-01-12","lookups":[{"service":"rdap","ok":true}]})"
            "\n"
            R"({"time":"2027-01-15T07:30:00Z","domain":"xn--mnchen-3ya.example","result":"alerted","step":"idn"})"
            "\n"
            R"({"time":"2027-01-15T07:20:00Z","domain":"paypa1-login.example","result":"alerted","step":"newly_registered"})"
            "\n"
            R"({"time":"2027-01-15T07:10:00Z","domain":"bank-verify.example","result":"alerted","step":"tw165"})"
            "\n"
            R"({"time":"2027-01-15T07:00:00Z","domain":"shop.example","result":"passed","step":"age_ok","lookups":[{"service":"whois","ok":false,"error":"timeout"},{"service":"rdap","ok":true}]})"
            "\n");
        writeStoreFile("user-whitelist.json", R"({"version":1,"domains":["trusted.example"]})");
        writeStoreFile("blocklist.json", kManifestJson);
        writeStoreFile("whitelist.json", kWhitelistJson);
        writeStoreFile("counters.json", R"({"whitelistPasses":12})");
    }

    // Called once per window and not without effect: under the iOS identity it also writes the
    // developer mode preference.
    std::vector<providers::Override> overrides() {
        std::vector<providers::Override> o;
        // The casts here give each override the interface type that its provider holds, not the
        // type of the fake.
        o.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(preferences)));
        o.push_back(l10n::platformLocaleNameProvider.overrideWithValue(QStringLiteral("en-US")));
        o.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        o.push_back(core::appLifecycleProvider.overrideWithValue(
            std::static_pointer_cast<sys::AppLifecycle>(lifecycle)));
        FakeNativeHost* native = &host;
        o.push_back(antiPhishingNativeProvider.overrideWithValue(
            [native](std::string method, std::optional<json::Value> arguments) {
                return invokeOn(native, std::move(method), std::move(arguments));
            }));
        o.push_back(antiPhishingClockProvider.overrideWithValue(
            std::static_pointer_cast<async::Clock>(clock)));
        // The closure shares ownership of the list host, so a download that is still running keeps
        // it alive.
        std::shared_ptr<ListHost> served = lists;
        o.push_back(
            blocklistFetchProvider.overrideWithValue([served](QString url, std::int64_t maxBytes) {
                return fetchFrom(served, std::move(url), maxBytes);
            }));
        o.push_back(antiPhishingDataRootProvider.overrideWithValue(dataRoot.path()));
        // The feature's three conditions are set together: developer mode, the iOS platform and
        // major version 17. With only some of them the page would show the unavailable form.
        if (ios) {
            preferences->setBool(QString::fromLatin1(developer::kDeveloperModePreference), true);
            o.push_back(developer::appPlatformProvider.overrideWithValue(
                std::optional<developer::AppPlatform>(developer::AppPlatform::ios)));
            o.push_back(vpn::iosMajorVersionProvider.overrideWithValue(std::optional<int>(17)));
        }
        return o;
    }

    // A window whose root navigator shows `firstPage` (QML of the Zorv module).
    void openWindow(const char* firstPage) {
        // Has to exist before the window, because the page reads its providers as soon as it is
        // created.
        container = std::make_unique<providers::ProviderContainer>(overrides());
        // A fatal failure inside createWindow() returns only from there. The wrapper passes it on,
        // so the lines below do not run on a window that was not made.
        ASSERT_NO_FATAL_FAILURE(createWindow(
            *container, ::zorv::testing::stackWindow(firstPage, 1100,
                                                     ::zorv::testing::PageRequests::animated)));
        settle();
    }

    void settle() override { ::zorv::testing::settleClock(*clock); }

    // Clicks the visible control named `button` once the dialog `name` is open, and waits until
    // the dialog has gone.
    void answer(const char* name, const QString& button) {
        ASSERT_TRUE(pump([&] { return dialog(name) != nullptr; })) << name;
        QQuickItem* control = nullptr;
        // Several items can carry the same name, so hidden ones are skipped and the last visible
        // one is taken. The click is then sent as a signal by name, without a mouse position.
        for (QQuickItem* found : window->findChildren<QQuickItem*>(button))
            if (found->isVisible()) control = found;
        ASSERT_NE(control, nullptr) << button.toStdString();
        QMetaObject::invokeMethod(control, "clicked");
        ASSERT_TRUE(dialogGone(name));
    }
    // Counts from the start of the test, so to check a single step take the number before it and
    // compare.
    std::size_t callsOf(const char* method) const {
        std::size_t count = 0;
        for (const auto& call : host.calls())
            if (call.method == method) ++count;
        return count;
    }
    QString lastSnack() const { return window->property("lastSnack").toString(); }
    int snacks() const { return window->property("snacks").toInt(); }
    // Needs an open window, since the container is made there. Settling lets the page take on the
    // new language before a picture is saved.
    void speak(const l10n::AppLocale& language) {
        container->notifier(l10n::localeProvider)->setState(language);
        settle();
    }

    // Has an effect only until openWindow() is called; changing it later does nothing to the open
    // page.
    bool ios = false;
    QTemporaryDir dataRoot;
    QString storeDir;
    std::string authorization;
    // Declared before the host because the host is built with a reference to it, and members are
    // built in the order they are declared.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<testing::MemoryPreferences> preferences =
        std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<testing::FakeAppLifecycle> lifecycle =
        std::make_shared<testing::FakeAppLifecycle>();
    std::shared_ptr<ListHost> lists = std::make_shared<ListHost>();
    // Declared last, so it is destroyed first, while the host its native override points to still
    // exists.
    std::unique_ptr<providers::ProviderContainer> container;
};

}  // namespace zorv::anti_phishing::test_window
