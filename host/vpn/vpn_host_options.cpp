/*
 * Reads the settings of the host's VPN side from environment variables, treating an empty variable
 * like an unset one, and works out the control program's path on request.
 */
#include "host/vpn/vpn_host_options.h"

#include <QFileInfo>
#include <QtGlobal>

namespace zorv::host {

namespace {
std::optional<std::string> optionalVariable(const char* name) {
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty()) return std::nullopt;
    return value.toStdString();
}
}  // namespace

VpnHostOptions VpnHostOptions::fromEnvironment() {
    VpnHostOptions options;
    options.helperSocket = optionalVariable("ZORV_SENTREL_SOCKET");
    options.helperExecutable = optionalVariable("ZORV_SENTREL_EXECUTABLE");
    options.systemConfigurationDir = qEnvironmentVariable("ZORV_SYSTEM_CONFIGURATION_DIR");
    options.refuseAuthorization =
        qEnvironmentVariable("ZORV_HOST_REFUSE_AUTHORIZATION") == QLatin1String("1");
    // Assigned only when not empty, so that the default path in the struct survives.
    if (const QString v2ray = qEnvironmentVariable("ZORV_V2RAY"); !v2ray.isEmpty())
        options.v2ray = v2ray;
    options.v2ctl = qEnvironmentVariable("ZORV_V2CTL");
    options.workDir = qEnvironmentVariable("ZORV_VPN_WORK_DIR");
    return options;
}

QString VpnHostOptions::effectiveV2ctl() const {
    if (!v2ctl.isEmpty()) return v2ctl;
    // With the default core /usr/bin/v2ray this gives /usr/bin/v2ctl.
    return QFileInfo(v2ray).absolutePath() + QStringLiteral("/v2ctl");
}

}  // namespace zorv::host
