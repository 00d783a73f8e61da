#pragma once

#include "platform/system/device_info.h"

namespace zorv::sys {

// Device facts on Linux. The model is the firmware's product name from sysfs; when that cannot
// be read, is empty, longer than kMaxModelBytes or holds control characters, the model is "linux".
class LinuxDeviceInfo final : public DeviceInfo {
public:
    static constexpr char kDmiProductNamePath[] = "/sys/class/dmi/id/product_name";
    static constexpr qint64 kMaxModelBytes = 256;

    explicit LinuxDeviceInfo(QString productNamePath = QString::fromLatin1(kDmiProductNamePath));

    QString osName() const override;
    QString osVersion() const override;
    std::optional<AppVersion> appVersion() const override;
    std::optional<QString> deviceModel() const override;

private:
    QString productNamePath_;
};

}  // namespace zorv::sys
