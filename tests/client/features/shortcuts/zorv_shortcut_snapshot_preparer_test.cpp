/*
 * Checks how a shortcut snapshot is prepared: rule files are copied into a support directory, a
 * config document is built, its text is resolved, and the result carries two timestamps. The
 * fixture gives the preparer one temporary directory as the asset source and another as the
 * target. Its build and resolve callbacks append their names to a shared list, so tests can assert
 * the order of calls or that none took place. Time comes from a manual clock that moves only when
 * the resolve callback advances it. Tests set up files or a replacement document first, then run
 * the coroutine to its end with a ten second limit.
 */
#include "client/features/shortcuts/zorv_shortcut_snapshot_preparer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;

QByteArray readFile(const QString& path) {
    QFile file(path);
    // The marker keeps a file that can't be opened distinct from an empty one, and a content
    // comparison then fails with a readable value.
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A fatal assertion needs a void function and leaves only this helper, so the caller carries
    // on after a failed open.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

subscription::ProxyNodePtr node() {
    subscription::ProxyNode::Fields f;
    f.protocol = subscription::ProxyProtocol::shadowsocks;
    f.label = "Tokyo";
    f.address = "198.51.100.7";
    f.port = 8388;
    f.password = "pw";
    f.method = "aes-128-gcm";
    return std::make_shared<const subscription::ProxyNode>(f);
}

class ZorvShortcutSnapshotPreparerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs on an
        // unusable directory.
        ASSERT_TRUE(assets.isValid() && support.isValid());
        writeFile(assets.filePath("geosite.dat"), "SITE-RULES");
        writeFile(assets.filePath("geoip.dat"), "IP-RULES");
    }
    DefaultZorvShortcutSnapshotPreparer make() {
        ZorvShortcutSnapshotDependencies deps;
        deps.supportDir = support.path();
        deps.assets = std::make_shared<const storage::AssetStore>(assets.path());
        deps.clock = clock;
        // The callbacks capture the fixture by pointer, so a preparer from make() must not outlive
        // the test.
        deps.build = [this](const subscription::ProxyNode& n, GeoRegion region) {
            order.push_back("build");
            // A preset document bypasses the real builder, which lets a test choose the exact byte
            // count.
            if (document) return *document;
            return VpnConfigBuilder().build(n, region, VpnConfigOptions{});
        };
        deps.resolve = [this](std::string text, GeoRegion) -> QCoro::Task<std::string> {
            order.push_back("resolve");
            // Nothing else moves the clock, so a stamp taken before this step and one taken after
            // it differ by exactly 3 ms.
            clock->advance(3ms);
            co_return text;
        };
        return DefaultZorvShortcutSnapshotPreparer(std::move(deps));
    }
    ZorvPreparedShortcutSnapshot prepare() {
        // The resolve lambda is a coroutine whose capture lives in the closure and not in the
        // coroutine frame. The preparer that owns the closure therefore has to stay alive until
        // runTask returns.
        auto preparer = make();
        return async::runTask(preparer.prepare(node(), GeoRegion::global), 10s);
    }
    QString target(const char* name) const { return support.filePath(QString::fromLatin1(name)); }

    QTemporaryDir assets;
    QTemporaryDir support;
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::optional<std::string> document;
    std::vector<std::string> order;
};

TEST_F(ZorvShortcutSnapshotPreparerTest, BuildsTheLoopbackSocksDocumentAndStampsItsTimes) {
    const auto snapshot = prepare();
    EXPECT_TRUE(snapshot.xrayConfig.contains(QStringLiteral("10801")));
    EXPECT_TRUE(snapshot.xrayConfig.contains(QStringLiteral("198.51.100.7")));
    EXPECT_EQ(order, (std::vector<std::string>{"build", "resolve"}));
    EXPECT_LE(snapshot.preparedAtMs, snapshot.preResolvedAtMs);
    EXPECT_EQ(snapshot.preResolvedAtMs - snapshot.preparedAtMs, 3);
}

TEST_F(ZorvShortcutSnapshotPreparerTest, RuleFilesAreInstalledOnlyWhenMissingEmptyOrCut) {
    struct Case {
        const char* name;
        // For both fields nullopt means that no file exists, while an empty QByteArray means a
        // file of zero bytes.
        std::optional<QByteArray> site;
        std::optional<QByteArray> ip;
    };
    const std::vector<Case> cases = {
        {"both missing", std::nullopt, std::nullopt},
        {"empty geoip", QByteArray("SITE-RULES"), QByteArray()},
        // A copy cut short earlier is at least one byte long; it is replaced as well.
        {"partial geosite", QByteArray("SITE"), QByteArray("IP-RULES")},
        {"both in place", QByteArray("SITE-RULES"), QByteArray("IP-RULES")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one support directory, so the copies left by the previous case have to
        // go first.
        QFile::remove(target("geosite.dat"));
        QFile::remove(target("geoip.dat"));
        if (c.site) writeFile(target("geosite.dat"), *c.site);
        if (c.ip) writeFile(target("geoip.dat"), *c.ip);
        const auto siteBefore = QFileInfo(target("geosite.dat")).lastModified();
        prepare();
        EXPECT_EQ(readFile(target("geosite.dat")), "SITE-RULES");
        EXPECT_EQ(readFile(target("geoip.dat")), "IP-RULES");
        // No temporary file is left beside them.
        EXPECT_EQ(QDir(support.path()).entryList(QDir::Files).size(), 2);
        // An absent optional compares unequal to a value, so this check applies to the "empty
        // geoip" and "both in place" cases. In the first, geoip is replaced while the complete
        // geosite must keep its modification time.
        if (c.site == QByteArray("SITE-RULES")) {
            EXPECT_EQ(QFileInfo(target("geosite.dat")).lastModified(), siteBefore);
        }
    }
}

TEST_F(ZorvShortcutSnapshotPreparerTest, MissingAssetFailsBeforeAnythingIsBuilt) {
    QFile::remove(assets.filePath("geoip.dat"));
    // Creating the preparer outside EXPECT_THROW ensures that the expected error comes from
    // prepare() and not from the setup.
    auto preparer = make();
    EXPECT_THROW(async::runTask(preparer.prepare(node(), GeoRegion::global), 10s), CodedError);
    EXPECT_EQ(readFile(target("geosite.dat")), "SITE-RULES");  // examined and copied first
    EXPECT_TRUE(order.empty());
}

TEST_F(ZorvShortcutSnapshotPreparerTest, DocumentSizeLimit) {
    // The pair sits on both sides of the boundary: a document of exactly the limit passes, and one
    // byte more is refused.
    for (const std::size_t size : {kShortcutConfigMaxBytes, kShortcutConfigMaxBytes + 1}) {
        SCOPED_TRACE(size);
        document = std::string(size, 'x');
        if (size <= kShortcutConfigMaxBytes) {
            // Each 'x' is one byte and one character, and resolve returns its text unchanged, so
            // the result's length equals the requested size.
            EXPECT_EQ(prepare().xrayConfig.size(), static_cast<qsizetype>(size));
        } else {
            try {
                prepare();
                // ADD_FAILURE records the failure without throwing, so the handler below sees only
                // what prepare() raised.
                ADD_FAILURE() << "accepted";
            } catch (const ZorvShortcutFormatError& error) {
                EXPECT_EQ(error.code(), kShortcutConfigTooLarge);
            }
        }
    }
}

}  // namespace
}  // namespace zorv::vpn
