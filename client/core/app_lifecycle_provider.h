#pragma once

#include <memory>

#include "platform/providers/provider.h"
#include "platform/system/app_lifecycle.h"

namespace zorv::core {

// The application's lifecycle (the platform's, made on first use; it needs the
// QGuiApplication). Components that react to the app coming back to the foreground connect to
// its stateChanged; tests override it with a lifecycle they drive.
extern const providers::Provider<std::shared_ptr<sys::AppLifecycle>> appLifecycleProvider;

}  // namespace zorv::core
