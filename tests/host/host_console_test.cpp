// The host's console lines beside the app's console filter: the host's own lines reach stderr as
// the host writes them, everything else still goes through the app's filter.

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QtGlobal>
#include <optional>
#include <string>

#include "client/core/safe_diagnostic_console.h"
#include "host/host_console.h"
#include "host/vpn/proxy_session.h"
#include "tests/client/core/console_stderr_capture.h"

namespace zorv::host {
namespace {

// Another category that takes the host's name, as app code could.
const QLoggingCategory& sameNamedCategory() {
    static const QLoggingCategory category("zorv.host", QtInfoMsg);
    return category;
}

TEST(HostConsole, HostLinesPassAsWrittenAndEveryOtherLineStillGoesThroughTheAppsFilter) {
    testing::StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    // In the order the host sets them up: the app's filter when the app starts, then the host's.
    const QtMessageHandler original = core::installSafeDiagnosticConsole();
    installHostConsole();

    // A line of the host's VPN side, as it comes: a connect with no helper configured.
    ProxySession session(VpnHostOptions{});
    std::optional<bool> granted;
    session.prepare([&](bool answer) { granted = answer; });
    qCWarning(hostConsole(), "[LanHost] listener_exited at %s", "10.0.0.2");
    // The app's messages, and Qt's, keep only their tag.
    qInfo("[Auth] token=secret-token");
    qWarning("password=hunter2");
    qCInfo(sameNamedCategory(), "[VpnHost] secret-from-the-app");
    qInstallMessageHandler(original);
    const std::string printed = capture.finish();

    EXPECT_EQ(granted, false);
    EXPECT_EQ(printed,
              "[VpnHost] prepare_refused no_helper_socket (ZORV_SENTREL_SOCKET is not set)\n"
              "[LanHost] listener_exited at 10.0.0.2\n"
              "[Auth] event\n"
              "[App] event\n"
              "[App] event\n");
}

}  // namespace
}  // namespace zorv::host
