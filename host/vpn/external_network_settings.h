#pragma once

#include <QString>

namespace zorv::host {

// Whether the system-proxy stand-in holds proxy settings that some owner has left switched on:
// an enabled network service with any proxy protocol (HTTP, HTTPS, SOCKS, automatic
// configuration or discovery) enabled. Asked before a connect the user starts by hand, while
// this host holds no lease, so anything found belongs to another program or to an earlier
// connection that did not clean up.
//
// No directory, no file, or a file that cannot be read or parsed: false (nothing is known to be
// there, and the connect must not be held up by the stand-in's own trouble).
bool hasExternalProxySettings(const QString& systemConfigurationDir);

}  // namespace zorv::host
