#pragma once

#include <QString>
#include <optional>

#include "platform/providers/provider.h"

namespace zorv::developer {

// The platform identities the client can be built for, in this order.
enum class AppPlatform { android, ios, macos, windows };

// "Android", "iOS", "macOS", "Windows".
QString label(AppPlatform platform);

// The client's platform identity, fixed when it is built (macOS in this build); nothing when
// unknown.
extern const providers::Provider<std::optional<AppPlatform>> appPlatformProvider;

}  // namespace zorv::developer
