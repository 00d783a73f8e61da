/*
 * Supplies the version pair fixed at compile time and picks the Linux implementation of
 * DeviceInfo.
 */
#include "platform/system/device_info.h"

#include "platform/system/linux_device_info.h"

namespace zorv::sys {

AppVersion builtAppVersion() {
    return AppVersion{QStringLiteral(ZORV_APP_VERSION), QStringLiteral(ZORV_APP_BUILD_NUMBER)};
}

std::unique_ptr<DeviceInfo> createDeviceInfo() {
    return std::make_unique<LinuxDeviceInfo>();
}

}  // namespace zorv::sys
