/*
 * Maps the platform identities to their display names and supplies the identity the client reads,
 * macOS here.
 */
#include "client/features/developer_mode/app_platform.h"

namespace zorv::developer {

QString label(AppPlatform platform) {
    switch (platform) {
        case AppPlatform::android:
            return QStringLiteral("Android");
        case AppPlatform::ios:
            return QStringLiteral("iOS");
        case AppPlatform::macos:
            return QStringLiteral("macOS");
        case AppPlatform::windows:
            return QStringLiteral("Windows");
    }
    // Reached only by a value outside the four enumerators, such as a cast integer, which gets a
    // null string.
    return {};
}

const providers::Provider<std::optional<AppPlatform>> appPlatformProvider{
    "appPlatform", [](providers::Ref&) { return std::optional<AppPlatform>(AppPlatform::macos); }};

}  // namespace zorv::developer
