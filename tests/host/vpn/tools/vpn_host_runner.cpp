// vpn_host_runner: the host's native VPN side in a process of its own, driven by the app's
// bridge through the host's channel router, for tests that kill the host. Connects the
// document it is given, prints "connected <core pid>" once the session is connected, and then
// serves until it is killed. Exit status 1 when it cannot connect.
//
//   vpn_host_runner SOCKET CONFIG_DIR HELPER_EXE DOCUMENT_FILE ASSET_DIR

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <cstdio>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "host/native_channel_router.h"
#include "host/vpn/proxy_session.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/run_task.h"
#include "platform/async/sleep.h"
#include "platform/channels/host_messenger.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: vpn_host_runner SOCKET CONFIG_DIR HELPER_EXE DOCUMENT ASSET_DIR\n");
        return 64;
    }
    QFile document(QString::fromLocal8Bit(argv[4]));
    if (!document.open(QIODevice::ReadOnly)) return 64;

    zorv::host::VpnHostOptions options;
    options.helperSocket = std::string(argv[1]);
    options.systemConfigurationDir = QString::fromLocal8Bit(argv[2]);
    options.helperExecutable = std::string(argv[3]);
    // Each run's files go beside the document, in the test's own directory.
    options.workDir = QFileInfo(document.fileName()).absolutePath();
    zorv::host::NativeChannelRouter router;
    zorv::host::VpnBridgeHost host(router, options);
    zorv::channels::HostMessenger messenger(router.messenger());
    const auto clock = zorv::async::Clock::system();
    zorv::vpn::VpnBridgeImpl bridge(clock, messenger, false);

    try {
        if (!zorv::async::runTask(bridge.prepare({"title", "body", "continue", "cancel"}), 30s))
            return 1;
        zorv::vpn::VpnConnectRequest request;
        request.configJson = document.readAll().toStdString();
        request.serverName = "runner";
        request.assetDir = argv[5];
        zorv::async::runTask(bridge.connect(request), 30s);
        for (int check = 0; check < 300; ++check) {
            const auto status = zorv::async::runTask(bridge.getStatus(), 30s);
            if (status->state == zorv::vpn::VpnState::connected) {
                std::printf("connected %lld\n", static_cast<long long>(host.session().corePid()));
                std::fflush(stdout);
                return QCoreApplication::exec();
            }
            if (status->nativeStopped.value_or(false)) return 1;
            zorv::async::runTask(zorv::async::sleep(*clock, 100ms), 30s);
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vpn_host_runner: %s\n", failure.what());
    }
    return 1;
}
