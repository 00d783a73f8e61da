#pragma once

#include <QString>
#include <optional>
#include <string>

namespace zorv::host {

// The settings of the host's VPN side. From the environment (see host/README.md):
//   ZORV_SENTREL_SOCKET             the proxy-lease helper's socket; unset: no helper, so
//                                   "prepare" answers false and nothing can connect
//   ZORV_SENTREL_EXECUTABLE         accept only a helper running this program (optional)
//   ZORV_SYSTEM_CONFIGURATION_DIR   the system-proxy stand-in the helper writes; watched while
//                                   connected, so that outside changes wake the app's check
//   ZORV_HOST_REFUSE_AUTHORIZATION  "1": "prepare" answers false, as a user who refused would
//   ZORV_V2RAY                      the core (default /usr/bin/v2ray)
//   ZORV_V2CTL                      its control program (default: v2ctl beside the core)
//   ZORV_VPN_WORK_DIR               where each run's document and rule files go (default: a
//                                   private directory under the temporary directory)
struct VpnHostOptions {
    std::optional<std::string> helperSocket;
    std::optional<std::string> helperExecutable;
    QString systemConfigurationDir;
    bool refuseAuthorization = false;
    QString v2ray = QStringLiteral("/usr/bin/v2ray");
    QString v2ctl;
    QString workDir;

    static VpnHostOptions fromEnvironment();
    // v2ctl, or the one beside the core.
    QString effectiveV2ctl() const;
};

}  // namespace zorv::host
