// The one exported symbol of the app library: the entry point its host calls.

#include <QGuiApplication>
#include <type_traits>

#include "client/app/app_root.h"
#include "client/app/host_link.h"
#include "client/core/safe_diagnostic_console.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/spawn.h"
#include "platform/channels/host_abi.h"

namespace {
// Start results; the host only tells zero from non-zero, the values tell a developer why.
constexpr int kStarted = 0;
constexpr int kStartBadMessenger = 1;
constexpr int kStartNoGuiApplication = 2;
constexpr int kStartWindowFailed = 3;
constexpr int kStartAlreadyStarted = 4;

bool gStarted = false;
}  // namespace

extern "C" __attribute__((visibility("default"))) int zorv_app_start(const ZorvMessenger* messenger,
                                                                     int argc, char** argv) {
    static_assert(std::is_same_v<decltype(&zorv_app_start), ZorvAppStartFn>);
    (void)argc;
    (void)argv;
    if (gStarted) return kStartAlreadyStarted;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return kStartNoGuiApplication;
    // From here on the console shows only "[Tag] event" lines: no message text of the client, of
    // Qt or of the QML engine reaches it.
    zorv::core::installSafeDiagnosticConsole();
    if (!zorv::app::attachHostMessenger(messenger)) return kStartBadMessenger;
    // The recorder is configured in the background; records made before it answers wait in
    // the service or are dropped by its own rules.
    zorv::async::spawn("App", zorv::diagnostics::DiagnosticService::instance().initialize());

    QGuiApplication::setApplicationDisplayName(QStringLiteral("Zorv VPN"));
    auto* root = new zorv::app::AppRoot(QCoreApplication::instance());
    if (!root->load()) {
        delete root;
        return kStartWindowFailed;
    }
    gStarted = true;
    return kStarted;
}
