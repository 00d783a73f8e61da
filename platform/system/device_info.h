#pragma once

#include <QString>
#include <memory>
#include <optional>

namespace zorv::sys {

// Version of the app as built: the project version ("1.0.0") and the build number ("1").
struct AppVersion {
    QString version;
    QString buildNumber;

    bool operator==(const AppVersion&) const = default;
};

// Facts about the device and the app for the client report. Synchronous; every call may be made
// any number of times. An optional that is empty means the fact could not be read.
class DeviceInfo {
public:
    virtual ~DeviceInfo() = default;

    // The operating system's identifier ("linux" here).
    virtual QString osName() const = 0;
    // The operating system's version text as the system reports it.
    virtual QString osVersion() const = 0;
    virtual std::optional<AppVersion> appVersion() const = 0;
    // The device's model identifier.
    virtual std::optional<QString> deviceModel() const = 0;
};

// The version and build number compiled into this build.
AppVersion builtAppVersion();

// The platform's device facts.
std::unique_ptr<DeviceInfo> createDeviceInfo();

}  // namespace zorv::sys
