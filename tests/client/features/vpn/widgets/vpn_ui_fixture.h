#pragma once

// The session controller's fixture (scriptable native host, real bridge, manual clock) with a
// window of our own: the root view's state on a QML engine, a navigator stack holding a test page
// with the power button, wrapped in the pending-quit dialog host, in an offscreen window.

#include <QQuickItem>
#include <QQuickWindow>

#include "client/app/root_view.h"
#include "client/core/active_tab_provider.h"
#include "client/features/dashboard/widgets/vpn_button.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/vpn/widgets/mac_proxy_pending_quit_dialog.h"
#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "platform/async/run_task.h"
#include "tests/client/features/vpn/session/vpn_notifier_fixture.h"
#include "tests/support/page_test_window.h"
#include "tests/support/qml_items.h"

namespace zorv::vpn::ui_test {

using namespace notifier_test;
using namespace std::chrono_literals;

class SilentLocaleClient final : public ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// The test window: a navigator stack ("%2") in the pending-quit host, its first page holding the
// power button (or what a test puts in its place, "%1"); a second page can be pushed over it.
inline const char* kTestWindow = R"(
import QtQuick
import QtQuick.Controls
import Zorv
ApplicationWindow {
    id: window
    objectName: "test.window"
    width: 460; height: 900
    visible: true
    locale: AppState.locale
    property alias stack: stack
    MacProxyPendingQuitDialogHost {
        objectName: "test.host"
        anchors.fill: parent
%2
    }
    Component { id: first; Page { objectName: "test.page"; %1 } }
    Component { id: otherPage; Page { objectName: "test.other" } }
    function pushOther() { stack.push(otherPage, {}, StackView.Immediate) }
}
)";

class VpnUiTest : public VpnNotifierTest, public ::zorv::testing::PageTestWindow {
public:
    void TearDown() override {
        closeWindow();
        VpnNotifierTest::TearDown();
    }
    void settle() override { VpnNotifierTest::settle(); }

    // Builds the controller (mode "tun" or "proxy") and opens the window over its container,
    // its first page holding `firstPage` (QML).
    void open(const char* mode = "tun",
              const char* firstPage = "VpnButton { anchors.centerIn: parent }") {
        extraOverrides.push_back(l10n::platformLocaleNameProvider.overrideWithValue(
            QStringLiteral("en-US")));
        extraOverrides.push_back(controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<ControlErrorNotificationLocaleClient>(
                std::make_shared<SilentLocaleClient>())));
        extraOverrides.push_back(macVpnExternalSettingsProvider.overrideWithValue(
            MacVpnExternalSettingsQuery([this]() -> QCoro::Task<std::optional<bool>> {
                const channels::MethodChannel channel(kVpnBridgeChannel, *host);
                const auto reply = co_await channel.invoke("hasExternalMacNetworkSettings");
                if (reply.is_boolean()) co_return reply.get<bool>();
                co_return std::nullopt;
            })));
        extraOverrides.push_back(dashboard::vpnButtonDiagnosticsProvider.overrideWithValue(
            dashboard::VpnButtonDiagnostics{
                [this]() -> diagnostics::DiagnosticRecorder {
                    return [this](diagnostics::DiagnosticEvent kind, const json::Value& data) {
                        records.emplace_back(kind, data);
                    };
                },
                [this]() -> std::string {
                    if (failNewId) throw std::runtime_error("random_unavailable");
                    return "op" + std::to_string(++ids);
                }}));
        if (!answersQuits) {
            answer("cancelPendingProxyQuit", Reply::value(true));
            answer("quitWithPendingProxyCleanup", Reply::value(true));
        }
        build(mode);
        const QString source = QString::fromLatin1(kTestWindow)
                                   .arg(QLatin1String(firstPage),
                                        QLatin1String(::zorv::testing::kNavigatorStack));
        ASSERT_NO_FATAL_FAILURE(createWindow(*container, source.toUtf8()));
        ASSERT_TRUE(pump([&] { return item("vpn.powerButton") != nullptr; }));
        pumpFor(150ms);  // the host binds after its first frame
    }

    app::RootViewState* navigator() { return app::RootViewState::of(window); }

    // The visible item named `name` in the content or, failing that, in the overlay.
    QQuickItem* item(const char* name) {
        if (window == nullptr) return nullptr;
        QQuickItem* found = ::zorv::testing::findItem(window->contentItem(), QString::fromLatin1(name));
        if (found == nullptr && window->property("overlay").isValid()) {
            auto* overlay = window->property("overlay").value<QQuickItem*>();
            found = ::zorv::testing::findItem(overlay, QString::fromLatin1(name));
        }
        return found;
    }
    // The open dialog route with this object name (none: null).
    QObject* dialog(const char* name) {
        for (QObject* object : window->findChildren<QObject*>(QString::fromLatin1(name)))
            if (object->property("visible").toBool() && object->property("opened").toBool())
                return object;
        return nullptr;
    }
    int openDialogs(const char* name) {
        int count = 0;
        for (QObject* object : window->findChildren<QObject*>(QString::fromLatin1(name)))
            count += object->property("visible").toBool();
        return count;
    }
    bool dialogShown(const char* name) {
        return pump([&] { return dialog(name) != nullptr; });
    }
    // Clicks a button inside the open dialog `dialogName`.
    void click(const char* dialogName, const char* button) {
        QObject* open = dialog(dialogName);
        ASSERT_NE(open, nullptr) << dialogName;
        auto* found = open->findChild<QObject*>(QString::fromLatin1(button));
        if (found == nullptr) {
            auto* content = open->property("contentItem").value<QQuickItem*>();
            auto* popupItem = content ? content->parentItem() : nullptr;
            found = ::zorv::testing::findItem(popupItem, QString::fromLatin1(button));
        }
        ASSERT_NE(found, nullptr) << button;
        QMetaObject::invokeMethod(found, "clicked");
    }
    void press(const char* name) {
        QQuickItem* button = item(name);
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        QMetaObject::invokeMethod(button, "clicked");
    }
    QString text(const char* name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }

    std::vector<json::Value> tapRecords() const {
        std::vector<json::Value> found;
        for (const auto& [kind, data] : records)
            if (kind == diagnostics::DiagnosticEvent::vpnStage && data.value("stage", "") == "ui_action.tap")
                found.push_back(data);
        return found;
    }
    std::size_t callCount(const std::string& method) const { return calls(method).size(); }

    bool failNewId = false;
    bool answersQuits = false;  // the test scripts the quit answers itself
    int ids = 0;
};

}  // namespace zorv::vpn::ui_test
