#pragma once

#include <QLoggingCategory>
#include <QtGlobal>

namespace zorv::host {

// The host's own console lines (a core that exited, a lease lost, a refusal): codes and states,
// never the app's data. Logged with qCInfo(hostConsole) and friends.
const QLoggingCategory& hostConsole();

// Puts a handler in front of the process's current one (normally the app's console filter, which
// the app installs when it starts): messages of hostConsole() go to stderr as written, every
// other message goes on to the handler that was there. A message counts as the host's only when
// it came through hostConsole() itself, not through another category of the same name. Returns
// the handler now chained to.
QtMessageHandler installHostConsole();

}  // namespace zorv::host
