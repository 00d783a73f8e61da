#pragma once

// An offscreen window over the app's providers for the anti-phishing screens: a scripted native
// host (the VPN bridge's anti-phishing and permission methods, the anti-phishing channel), a
// store directory under a scratch data directory, list downloads served from memory (optionally
// held until released), in-memory preferences, a lifecycle the test drives, and helpers that
// find, press and read controls by objectName. The platform identity is macOS unless a test asks
// for iOS 17 with developer mode on.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/root_view.h"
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
#include "client/l10n/s.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/channels/method_channel.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/qml_items.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/system_fake_lifecycle.h"

void qml_register_types_Zorv();

inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::anti_phishing::test_window {

using namespace std::chrono_literals;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// The list host: a body per path (absent: "HTTP 404"); while `held` is set every download
// waits for release().
struct ListHost {
    std::map<QString, QByteArray> bodies;
    bool held = false;
    async::Completer<void> gate;
    std::vector<QString> fetched;

    void release() {
        held = false;
        gate.complete();
    }
};

inline QCoro::Task<QByteArray> fetchFrom(std::shared_ptr<ListHost> lists, QString url,
                                         std::int64_t) {
    lists->fetched.push_back(url);
    if (lists->held) {
        async::Future<void> wait = lists->gate.future();
        co_await wait;
    }
    for (const auto& entry : lists->bodies) {
        if (url.contains(entry.first)) co_return entry.second;
    }
    throw BlocklistHttpError(404);
}

inline QCoro::Task<json::Value> invokeOn(FakeNativeHost* host, std::string method,
                                         std::optional<json::Value> arguments) {
    const channels::MethodChannel channel(vpn::kVpnBridgeChannel, *host);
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

class AntiPhishingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dataRoot.isValid());
        storeDir = dataRoot.path() + QStringLiteral("/anti-phishing");
        ASSERT_TRUE(QDir().mkpath(storeDir));
        authorization = "ready";
        host.on(
            vpn::kVpnBridgeChannel, "antiPhishingDirectory",
            [this](const FakeNativeHost::Call&) { return Reply::value(storeDir.toStdString()); });
        host.on(vpn::kVpnBridgeChannel, "antiPhishingReload", Reply::value(nullptr));
        for (const char* method : {"getControlErrorNotificationAuthorization",
                                   "requestControlErrorNotificationAuthorization",
                                   "openControlErrorNotificationSettings"}) {
            host.on(vpn::kVpnBridgeChannel, method,
                    [this](const FakeNativeHost::Call&) { return Reply::value(authorization); });
        }
    }

    void TearDown() override {
        if (lists->held) lists->release();
        settle();
        if (window != nullptr) {
            async::pumpEvents(50ms);
            delete window;
            window = nullptr;
        }
        engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        settle();
        container.reset();
        async::pumpEvents(20ms);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Under iOS 17 with developer mode on (the feature available), or under this build's macOS.
    void useIos17() { ios = true; }

    void writeStoreFile(const char* name, const QByteArray& content) {
        QFile file(storeDir + QLatin1Char('/') + QString::fromLatin1(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    QByteArray storeFile(const char* name) const {
        QFile file(storeDir + QLatin1Char('/') + QString::fromLatin1(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A store with three alerts (one of them internationalised), a passed check, both lists, a
    // user list and a pass count; the clock's wall time is 2027-01-15T08:00:00Z.
    void fillStore() {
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

    std::vector<providers::Override> overrides() {
        std::vector<providers::Override> o;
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
        std::shared_ptr<ListHost> served = lists;
        o.push_back(
            blocklistFetchProvider.overrideWithValue([served](QString url, std::int64_t maxBytes) {
                return fetchFrom(served, std::move(url), maxBytes);
            }));
        o.push_back(antiPhishingDataRootProvider.overrideWithValue(dataRoot.path()));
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
        container = std::make_unique<providers::ProviderContainer>(overrides());
        qml_register_types_Zorv();
        if (QQuickStyle::name() != QLatin1String("Basic")) QQuickStyle::setStyle("Basic");
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        app::RootViewState::attach(*engine, *container);
        const QString source = QString::fromLatin1(R"(
import QtQuick
import QtQuick.Controls
import Zorv
ApplicationWindow {
    id: window
    width: 420; height: 1100
    visible: true
    locale: AppState.locale
    property string lastSnack: ""
    property int snacks: 0
    StackView {
        id: stack
        objectName: "app.stack"
        anchors.fill: parent
        Component.onCompleted: {
            AppState.attachNavigator(stack)
            stack.push(first, {}, StackView.Immediate)
        }
    }
    Component { id: first; %1 }
    Connections {
        target: AppState
        function onPagePushRequested(component, properties) { stack.push(component, properties) }
        function onPagePopRequested() { if (stack.depth > 1) stack.pop() }
        function onSnackBarRequested(text) { window.lastSnack = text; window.snacks += 1 }
    }
}
)")
                                   .arg(QString::fromLatin1(firstPage));
        QQmlComponent component(engine.get());
        component.setData(source.toUtf8(),
                          QUrl(QStringLiteral("qrc:/qt/qml/Zorv/test_window.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        window = qobject_cast<QQuickWindow*>(component.create());
        ASSERT_NE(window, nullptr);
        settle();
    }

    void settle() {
        clock->flush();
        async::pumpEvents(5ms);
        clock->flush();
    }
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            settle();
            if (done()) return true;
            async::pumpEvents(10ms);
        }
        settle();
        return done();
    }

    QQuickItem* item(const QString& name) {
        return window ? ::zorv::testing::findItem(window->contentItem(), name) : nullptr;
    }
    QQuickItem* item(const char* name) { return item(QString::fromUtf8(name)); }
    QString text(const QString& name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    QString text(const char* name) { return text(QString::fromUtf8(name)); }
    bool enabled(const char* name) { return item(name) && item(name)->isEnabled(); }
    bool checked(const char* name) {
        return item(name) && item(name)->property("checked").toBool();
    }
    // Presses a control the way a click does, whether or not it is enabled (so a test sees what
    // the controller does with a press that slips through).
    void press(const QString& name) {
        QQuickItem* button = item(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }
    void press(const char* name) { press(QString::fromUtf8(name)); }
    void flip(const char* name) {
        QQuickItem* toggle = item(name);
        ASSERT_NE(toggle, nullptr) << name;
        QMetaObject::invokeMethod(toggle, "toggle");
        QMetaObject::invokeMethod(toggle, "toggled");
        settle();
    }
    QObject* dialog(const char* name) {
        for (QObject* found : window->findChildren<QObject*>(QString::fromLatin1(name)))
            if (found->property("opened").toBool()) return found;
        return nullptr;
    }
    bool dialogGone(const char* name) {
        return pump([&] {
            for (QObject* found : window->findChildren<QObject*>(QString::fromLatin1(name)))
                if (found->property("visible").toBool()) return false;
            return true;
        });
    }
    void answer(const char* name, const QString& button) {
        ASSERT_TRUE(pump([&] { return dialog(name) != nullptr; })) << name;
        QQuickItem* control = nullptr;
        for (QQuickItem* found : window->findChildren<QQuickItem*>(button))
            if (found->isVisible()) control = found;
        ASSERT_NE(control, nullptr) << button.toStdString();
        QMetaObject::invokeMethod(control, "clicked");
        ASSERT_TRUE(dialogGone(name));
    }
    std::size_t callsOf(const char* method) const {
        std::size_t count = 0;
        for (const auto& call : host.calls())
            if (call.method == method) ++count;
        return count;
    }
    QString lastSnack() const { return window->property("lastSnack").toString(); }
    int snacks() const { return window->property("snacks").toInt(); }
    void speak(const l10n::AppLocale& language) {
        container->notifier(l10n::localeProvider)->setState(language);
        settle();
    }
    void save(const l10n::AppLocale& language, const char* name) {
        const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
        async::pumpEvents(150ms);
        const QImage picture = window->grabWindow();
        ASSERT_FALSE(picture.isNull());
        const QDir dir(root + QLatin1Char('/') + language.tag());
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        EXPECT_TRUE(picture.save(dir.filePath(QString::fromLatin1(name))));
    }
    static QString english(const char* key) {
        return l10n::S::of(QStringLiteral("en"), QString::fromLatin1(key));
    }

    bool ios = false;
    QTemporaryDir dataRoot;
    QString storeDir;
    std::string authorization;
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    FakeNativeHost host{*clock};
    std::shared_ptr<testing::MemoryPreferences> preferences =
        std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<testing::FakeAppLifecycle> lifecycle =
        std::make_shared<testing::FakeAppLifecycle>();
    std::shared_ptr<ListHost> lists = std::make_shared<ListHost>();
    std::unique_ptr<providers::ProviderContainer> container;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

}  // namespace zorv::anti_phishing::test_window
