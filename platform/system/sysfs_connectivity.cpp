/*
 * Works out the connection kinds by reading small attribute files in each interface's directory.
 * currentKinds lists the directories, classify drops loopback and links that are not up, then
 * sorts the rest by the first matching test. Nothing is cached, so each call reads the files
 * afresh.
 */
#include "platform/system/sysfs_connectivity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <optional>
#include <set>

namespace zorv::sys {

namespace {

// Interface flags (linux/if.h) and link types (linux/if_arp.h).
constexpr unsigned kIffUp = 0x1;
constexpr unsigned kIffLoopback = 0x8;
constexpr unsigned kIffRunning = 0x40;
constexpr int kArphrdEther = 1;
constexpr int kArphrdRawIp = 519;
constexpr int kArphrdLoopback = 772;
constexpr int kArphrdNone = 0xfffe;

// Gives nothing when the file cannot be opened or exceeds the bound. Trimming removes the newline
// that would otherwise break the exact comparisons in isUp.
std::optional<QByteArray> readAttribute(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.read(SysfsConnectivity::kMaxAttributeBytes + 1);
    if (bytes.size() > SysfsConnectivity::kMaxAttributeBytes) return std::nullopt;
    return bytes.trimmed();
}

std::optional<long> readNumber(const QString& path, int base) {
    const auto text = readAttribute(path);
    if (!text) return std::nullopt;
    bool ok = false;
    // The whole text must be a number, or the result is empty. Base 16 accepts the 0x prefix, so
    // "0x9" gives 9.
    const long value = text->toLong(&ok, base);
    return ok ? std::optional<long>(value) : std::nullopt;
}

// DEVTYPE from the interface's uevent ("wlan", "wwan", "bridge", "wireguard", ...).
QByteArray devType(const QString& dir) {
    const auto uevent = readAttribute(dir + QStringLiteral("/uevent"));
    if (!uevent) return {};
    for (const QByteArray& line : uevent->split('\n')) {
        // 8 is the length of "DEVTYPE=", so "DEVTYPE=wlan" gives "wlan".
        if (line.startsWith("DEVTYPE=")) return line.mid(8).trimmed();
    }
    return {};
}

bool isUp(const QString& dir) {
    const auto operstate = readAttribute(dir + QStringLiteral("/operstate"));
    if (!operstate) return false;
    if (*operstate == "up") return true;
    if (*operstate != "unknown") return false;
    const auto flags = readNumber(dir + QStringLiteral("/flags"), 16);
    return flags && (*flags & kIffUp) && (*flags & kIffRunning);
}

std::optional<ConnectionKind> classify(const QString& dir) {
    const auto flags = readNumber(dir + QStringLiteral("/flags"), 16);
    const auto type = readNumber(dir + QStringLiteral("/type"), 10);
    if ((flags && (*flags & kIffLoopback)) || (type && *type == kArphrdLoopback))
        return std::nullopt;
    if (!isUp(dir)) return std::nullopt;

    // The order of tests matters from here on: wireless devices usually have the Ethernet link
    // type too, so they must be recognised before the Ethernet test.
    const QByteArray kind = devType(dir);
    if (kind == "wlan" || QFileInfo::exists(dir + QStringLiteral("/wireless")) ||
        QFileInfo::exists(dir + QStringLiteral("/phy80211"))) {
        return ConnectionKind::Wifi;
    }
    if (kind == "wwan" || (type && *type == kArphrdRawIp)) return ConnectionKind::Cellular;
    // A tap device also has the Ethernet link type; its tun_flags entry is what makes it a VPN
    // here instead of Other.
    if (kind == "wireguard" || QFileInfo::exists(dir + QStringLiteral("/tun_flags")) ||
        (type && *type == kArphrdNone)) {
        return ConnectionKind::Vpn;
    }
    // A bridge fails on its DEVTYPE and a veth on the absent device entry, so both end up as
    // Other.
    if (type && *type == kArphrdEther && kind.isEmpty() &&
        QFileInfo::exists(dir + QStringLiteral("/device"))) {
        return ConnectionKind::Ethernet;
    }
    return ConnectionKind::Other;
}

}  // namespace

SysfsConnectivity::SysfsConnectivity(QString netClassDir) : netClassDir_(std::move(netClassDir)) {}

std::vector<ConnectionKind> SysfsConnectivity::currentKinds() const {
    // The set removes duplicates and sorts by enum order: two Ethernet links and one Wi-Fi link
    // give {Wifi, Ethernet}.
    std::set<ConnectionKind> kinds;
    const QStringList names =
        QDir(netClassDir_).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    int looked = 0;
    for (const QString& name : names) {
        if (++looked > kMaxInterfaces) break;
        if (auto kind = classify(netClassDir_ + QLatin1Char('/') + name)) kinds.insert(*kind);
    }
    // Also the answer when the directory is missing, since the listing is then empty.
    if (kinds.empty()) return {ConnectionKind::None};
    return {kinds.begin(), kinds.end()};
}

}  // namespace zorv::sys
