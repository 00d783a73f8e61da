/*
 * Answers device questions from Qt's system information, the compiled-in version and a sysfs file.
 * The file is read again on each deviceModel call, and any name readProductName rejects is
 * replaced by the fixed model.
 */
#include "platform/system/linux_device_info.h"

#include <QFile>
#include <QSysInfo>

namespace zorv::sys {

namespace {

constexpr QLatin1StringView kFallbackModel("linux");

std::optional<QString> readProductName(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // sysfs files report no size: read one byte past the bound to see whether it was passed.
    const QByteArray bytes = file.read(LinuxDeviceInfo::kMaxModelBytes + 1);
    // 256 bytes pass, 257 are refused rather than cut; the count includes the trailing newline.
    if (bytes.size() > LinuxDeviceInfo::kMaxModelBytes) return std::nullopt;
    const QString name = QString::fromUtf8(bytes).trimmed();
    if (name.isEmpty()) return std::nullopt;
    // Runs after trimming, so a final newline does no harm. fromUtf8 puts the replacement
    // character where bytes are malformed, so such names are refused too.
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter)
            return std::nullopt;
    }
    return name;
}

}  // namespace

LinuxDeviceInfo::LinuxDeviceInfo(QString productNamePath)
    : productNamePath_(std::move(productNamePath)) {}

QString LinuxDeviceInfo::osName() const {
    return QStringLiteral("linux");
}

QString LinuxDeviceInfo::osVersion() const {
    const QString product = QSysInfo::productVersion();
    // Without a usable distribution version, the kernel's version is reported.
    return product.isEmpty() || product == QLatin1StringView("unknown") ? QSysInfo::kernelVersion()
                                                                        : product;
}

std::optional<AppVersion> LinuxDeviceInfo::appVersion() const {
    return builtAppVersion();
}

std::optional<QString> LinuxDeviceInfo::deviceModel() const {
    if (auto name = readProductName(productNamePath_)) return name;
    return QString(kFallbackModel);
}

}  // namespace zorv::sys
