#pragma once

#include "platform/system/device_info.h"

namespace zorv::testing {

// DeviceInfo with settable facts (an empty optional plays a failed read) and call counters,
// so that a test can check that a cached report does not ask again.
class FakeDeviceInfo final : public sys::DeviceInfo {
public:
    QString osName() const override { return os; }
    QString osVersion() const override { return version; }
    std::optional<sys::AppVersion> appVersion() const override {
        ++appVersionCalls;
        return app;
    }
    std::optional<QString> deviceModel() const override {
        ++deviceModelCalls;
        return model;
    }

    QString os = QStringLiteral("linux");
    QString version = QStringLiteral("12");
    std::optional<sys::AppVersion> app =
        sys::AppVersion{QStringLiteral("1.0.0"), QStringLiteral("1")};
    std::optional<QString> model = QStringLiteral("Test Model");
    mutable int appVersionCalls = 0;
    mutable int deviceModelCalls = 0;
};

}  // namespace zorv::testing
