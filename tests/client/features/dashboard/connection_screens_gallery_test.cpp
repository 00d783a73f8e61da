// Pictures of the connection screens for a person to look at: the dashboard disconnected,
// connecting, connected and after a failed start, with the warning about other proxy settings
// and the pending-quit dialog, in every interface language. The session runs over the
// scriptable native host and the manual clock; the pictures go to ZORV_UI_SCREENSHOT_DIR.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include "tests/client/features/vpn/widgets/vpn_ui_fixture.h"

namespace zorv::vpn::ui_test {
namespace {

constexpr const char* kDashboard = "DashboardPage { anchors.fill: parent }";

class ConnectionScreensGallery : public VpnUiTest {
protected:
    void save(const QString& language, const char* name) {
        pumpFor(150ms);
        const QString folder = QDir(QString::fromLocal8Bit(qgetenv("ZORV_UI_SCREENSHOT_DIR")))
                                   .filePath(language);
        QDir().mkpath(folder);
        const QImage picture = window->grabWindow();
        ASSERT_FALSE(picture.isNull());
        ASSERT_TRUE(picture.save(QDir(folder).filePath(QString::fromLatin1(name) + ".png")));
    }
    void speak(const QString& language) {
        navigator()->setLanguage(language);
        pumpFor(50ms);
    }
};

TEST_F(ConnectionScreensGallery, DashboardStatesAndBothDialogsInEveryLanguage) {
    if (qEnvironmentVariableIsEmpty("ZORV_UI_SCREENSHOT_DIR"))
        GTEST_SKIP() << "the plain build saves the pictures";
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-TW"),
                                   QStringLiteral("zh-CN"), QStringLiteral("ko"),
                                   QStringLiteral("ja")}) {
        SCOPED_TRACE(language.toStdString());
        open("tun", kDashboard);
        speak(language);
        ASSERT_EQ(shown(), "disconnected");
        save(language, "30-dashboard-disconnected");

        nativeStatuses({status("connecting"), status("connected")});
        auto toggling = start(notifier->toggle());
        settle();
        ASSERT_EQ(shown(), "connecting");
        save(language, "31-dashboard-connecting");
        advance(1s);
        ASSERT_TRUE(pump([&] { return shown() == "connected"; }));
        save(language, "32-dashboard-connected");

        // Native tells of a pending quit while the system proxy is not restored.
        push(status("connected", Value{{"proxyQuitRequestId", "q1"}}));
        ASSERT_TRUE(dialogShown("vpn.macProxyQuitDialog"));
        save(language, "35-dialog-pending-quit");
        click("vpn.macProxyQuitDialog", "vpn.macProxyQuitCancel");
        ASSERT_TRUE(dialogGone("vpn.macProxyQuitDialog"));
        closeWindow();
        restart();

        // A start whose native side is shutting down fails its verification.
        nativeStatuses({status("connected", {{"shutdownPhase", "running"}}),
                        status("connected", {{"shutdownPhase", "running"}})});
        open("tun", kDashboard);
        speak(language);
        advance(30s);
        ASSERT_TRUE(pump([&] { return shown().rfind("error", 0) == 0; }));
        save(language, "33-dashboard-error");
        closeWindow();
        restart();

        // Another owner's proxy settings: the warning before the connect.
        answer("hasExternalMacNetworkSettings", Reply::value(true));
        open("tun", kDashboard);
        speak(language);
        press("vpn.powerButton");
        ASSERT_TRUE(dialogShown("mac.vpnWarning"));
        save(language, "34-dialog-connection-warning");
        click("mac.vpnWarning", "mac.vpnWarning.cancel");
        ASSERT_TRUE(dialogGone("mac.vpnWarning"));
        closeWindow();
        restart();
    }
}

}  // namespace
}  // namespace zorv::vpn::ui_test
