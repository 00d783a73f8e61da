#pragma once

#include <memory>

#include "platform/async/clock.h"
#include "platform/providers/provider.h"
#include "platform/system/clipboard.h"

namespace zorv::settings {

// The system clipboard the settings screens copy to (tests put an in-memory one in its place).
extern const providers::Provider<std::shared_ptr<sys::Clipboard>> clipboardProvider;

// The clock of the settings screens' short delays (the refresh indicator's minimum time, the
// copy buttons' check mark); tests use a manual clock.
extern const providers::Provider<async::Clock*> settingsClockProvider;

}  // namespace zorv::settings
