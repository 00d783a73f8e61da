#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "platform/async/run_task.h"
#include "platform/system/app_lifecycle.h"
#include "platform/system/heap_trim.h"
#include "platform/system/linux_device_info.h"
#include "platform/system/sysfs_connectivity.h"
#include "tests/support/net_test_peers.h"

static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::sys {

void PrintTo(ConnectionKind kind, std::ostream* out) {
    *out << connectionKindName(kind);
}

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// ---- Connectivity from a made-up /sys/class/net ----

// One network interface as sysfs shows it. Marker entries ("wireless", "phy80211", "tun_flags",
// "device") are created when listed.
struct Interface {
    const char* name;
    QByteArray operstate;
    QByteArray flags;
    QByteArray type;
    QByteArray devtype;
    std::vector<const char*> markers;
};

struct NetCase {
    const char* name;
    std::vector<Interface> interfaces;
    std::vector<ConnectionKind> expected;
};
void PrintTo(const NetCase& c, std::ostream* out) {
    *out << c.name;
}

// Real flag values: 0x1003 = UP|BROADCAST|MULTICAST with the RUNNING bit (0x40) set separately.
const Interface kLoopback{"lo", "unknown", "0x49", "772", "", {}};
const Interface kWifi{"wlp2s0", "up", "0x1043", "1", "wlan", {"wireless", "phy80211"}};
const Interface kWifiByPhyOnly{"wlan1", "up", "0x1043", "1", "", {"phy80211"}};
const Interface kEthernet{"enp3s0", "up", "0x1043", "1", "", {"device"}};
const Interface kEthernetDown{"enp4s0", "down", "0x1003", "1", "", {"device"}};
const Interface kDockerBridge{"docker0", "up", "0x1043", "1", "bridge", {}};
const Interface kVeth{"veth1a2b", "up", "0x1043", "1", "", {}};
const Interface kTun{"tun0", "unknown", "0x10d1", "65534", "", {"tun_flags"}};
const Interface kTunNotRunning{"tun1", "unknown", "0x1091", "65534", "", {"tun_flags"}};
const Interface kWireguard{"wg0", "unknown", "0xd1", "65534", "wireguard", {}};
const Interface kTap{"tap0", "up", "0x1043", "1", "", {"tun_flags"}};
const Interface kWwan{"wwan0", "up", "0x1043", "1", "wwan", {}};
const Interface kRawIp{"rmnet0", "unknown", "0x10d1", "519", "", {}};
const Interface kHugeOperstate{"big0", QByteArray(5000, 'u'), "0x1043", "1", "", {"device"}};

class SysfsConnectivityTest : public ::testing::TestWithParam<NetCase> {
protected:
    QString buildTree(const std::vector<Interface>& interfaces) {
        const QString root = dir_.filePath(QStringLiteral("net"));
        EXPECT_TRUE(QDir().mkpath(root));
        for (const Interface& itf : interfaces) {
            const QString at = root + QLatin1Char('/') + QLatin1StringView(itf.name);
            EXPECT_TRUE(QDir().mkpath(at));
            writeFile(at + QStringLiteral("/operstate"), itf.operstate + "\n");
            writeFile(at + QStringLiteral("/flags"), itf.flags + "\n");
            writeFile(at + QStringLiteral("/type"), itf.type + "\n");
            QByteArray uevent = "INTERFACE=" + QByteArray(itf.name) + "\nIFINDEX=3\n";
            if (!itf.devtype.isEmpty()) uevent = "DEVTYPE=" + itf.devtype + "\n" + uevent;
            writeFile(at + QStringLiteral("/uevent"), uevent);
            for (const char* marker : itf.markers)
                EXPECT_TRUE(QDir().mkpath(at + QLatin1Char('/') + QLatin1StringView(marker)));
        }
        return root;
    }
    QTemporaryDir dir_;
};

TEST_P(SysfsConnectivityTest, ClassesTheLinksThatAreUp) {
    const SysfsConnectivity connectivity(buildTree(GetParam().interfaces));
    EXPECT_EQ(connectivity.currentKinds(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SysfsConnectivityTest,
    ::testing::Values(
        NetCase{"NoInterfaces", {}, {ConnectionKind::None}},
        NetCase{"OnlyLoopback", {kLoopback}, {ConnectionKind::None}},
        NetCase{"LinksDownOrNotRunning",
                {kLoopback, kEthernetDown, kTunNotRunning},
                {ConnectionKind::None}},
        NetCase{"WifiWithADockerBridge",
                {kLoopback, kWifi, kDockerBridge},
                {ConnectionKind::Wifi, ConnectionKind::Other}},
        NetCase{"WifiKnownByItsPhyOnly", {kWifiByPhyOnly}, {ConnectionKind::Wifi}},
        NetCase{"EthernetWithTunnels",
                {kEthernet, kTun, kWireguard, kTap},
                {ConnectionKind::Ethernet, ConnectionKind::Vpn}},
        NetCase{"VirtualEthernetIsOther", {kVeth}, {ConnectionKind::Other}},
        NetCase{"MobileBroadband", {kWwan, kRawIp}, {ConnectionKind::Cellular}},
        NetCase{"EverythingAtOnceInKindOrder",
                {kTun, kVeth, kEthernet, kWwan, kWifi},
                {ConnectionKind::Wifi, ConnectionKind::Cellular, ConnectionKind::Ethernet,
                 ConnectionKind::Vpn, ConnectionKind::Other}},
        NetCase{"OversizedAttributeIsSkipped", {kHugeOperstate}, {ConnectionKind::None}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SysfsConnectivityRealTest, ThisMachineGivesAWellFormedList) {
    const auto kinds = SysfsConnectivity().currentKinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(std::set<ConnectionKind>(kinds.begin(), kinds.end()).size(), kinds.size());
    if (kinds.size() > 1) {
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ConnectionKind::None), 0);
    }
}

// ---- Device facts ----

TEST(LinuxDeviceInfoTest, ModelIsTheProductNameOrLinux) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("product_name"));
    struct Case {
        const char* name;
        std::optional<QByteArray> file;
        QString expected;
    } cases[] = {
        {"plain", QByteArray("ThinkPad X1 Carbon Gen 9\n"),
         QStringLiteral("ThinkPad X1 Carbon Gen 9")},
        {"padded", QByteArray("  Standard PC (Q35 + ICH9, 2009)  \n"),
         QStringLiteral("Standard PC (Q35 + ICH9, 2009)")},
        {"utf-8", QByteArray("Modèle ü\n"), QStringLiteral("Modèle ü")},
        {"at the bound", QByteArray(LinuxDeviceInfo::kMaxModelBytes, 'm'),
         QString(LinuxDeviceInfo::kMaxModelBytes, QLatin1Char('m'))},
        {"over the bound", QByteArray(LinuxDeviceInfo::kMaxModelBytes + 1, 'm'),
         QStringLiteral("linux")},
        {"empty", QByteArray(), QStringLiteral("linux")},
        {"only spaces", QByteArray("   \n"), QStringLiteral("linux")},
        {"control character", QByteArray("Model\x01X\n"), QStringLiteral("linux")},
        {"not utf-8", QByteArray("Model \xff\xfe\n"), QStringLiteral("linux")},
        {"missing", std::nullopt, QStringLiteral("linux")},
    };
    for (const Case& c : cases) {
        QFile::remove(path);
        if (c.file) writeFile(path, *c.file);
        EXPECT_EQ(LinuxDeviceInfo(path).deviceModel(), c.expected) << c.name;
    }
}

TEST(LinuxDeviceInfoTest, ReportsTheBuiltVersionAndTheSystem) {
    const LinuxDeviceInfo info;
    EXPECT_EQ(info.appVersion(), (AppVersion{QStringLiteral(ZORV_TEST_PROJECT_VERSION),
                                             QStringLiteral(ZORV_TEST_BUILD_NUMBER)}));
    EXPECT_EQ(info.osName(), QStringLiteral("linux"));
    EXPECT_FALSE(info.osVersion().isEmpty());
    EXPECT_TRUE(info.deviceModel().has_value());
}

// The names are what the client report and the root view publish.
TEST(SystemNamesTest, KindsAndStatesHaveTheirReportNames) {
    const std::map<ConnectionKind, std::string> kinds{
        {ConnectionKind::Wifi, "wifi"},         {ConnectionKind::Cellular, "cellular"},
        {ConnectionKind::Ethernet, "ethernet"}, {ConnectionKind::Vpn, "vpn"},
        {ConnectionKind::Other, "other"},       {ConnectionKind::None, "none"}};
    for (const auto& [kind, name] : kinds) EXPECT_EQ(connectionKindName(kind), name);
    const std::map<LifecycleState, std::string> states{{LifecycleState::Resumed, "resumed"},
                                                       {LifecycleState::Inactive, "inactive"},
                                                       {LifecycleState::Hidden, "hidden"},
                                                       {LifecycleState::Paused, "paused"},
                                                       {LifecycleState::Detached, "detached"}};
    for (const auto& [state, name] : states) EXPECT_EQ(lifecycleStateName(state), name);
}

// ---- Heap trim ----

TEST(HeapTrimTest, ABurstOfRequestsTrimsOnceLaterAndAnotherThreadsRequestIsIgnored) {
    int trims = 0;
    replaceHeapTrimForTesting([&trims] { ++trims; });
    const auto waitForTrim = [&trims](int count) { testing::pumpUntil([&] { return trims >= count; }); };
    const int requestsBefore = heapTrimRequestsForTesting();
    for (int i = 0; i < 5; ++i) scheduleHeapTrim();
    std::thread([] { scheduleHeapTrim(); }).join();
    EXPECT_EQ(heapTrimRequestsForTesting() - requestsBefore, 5);
    EXPECT_EQ(trims, 0) << "a request never trims at once";

    waitForTrim(1);
    EXPECT_EQ(trims, 1);
    async::pumpEvents(kHeapTrimDelay + std::chrono::milliseconds(500));
    EXPECT_EQ(trims, 1) << "the burst trims once";

    // A later request trims again.
    scheduleHeapTrim();
    waitForTrim(2);
    EXPECT_EQ(trims, 2);
    replaceHeapTrimForTesting({});
}

}  // namespace
}  // namespace zorv::sys
