/*
 * Checks where the application's directories are placed and with what permissions they are
 * created, and how asset files are read and copied within a size bound. Outcomes are compared as
 * short strings: codeOf turns a thrown CodedError into its code and a normal return into "ok", so
 * one table can mix successes and failures. Files live in temporary directories, and ScopedEnv
 * sets the variables that the fromEnvironment calls depend on, so it has to be constructed before
 * those calls and outlive them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <optional>

#include "platform/async/coded_error.h"
#include "platform/storage/app_paths.h"
#include "platform/storage/asset_store.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the global namespace
// with QString, not in zorv::storage.
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::storage {
namespace {

constexpr auto kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
// QFile::permissions also reports ReadUser, WriteUser and ExeUser, which describe the current
// user. Without this mask those extra bits would make a 0700 directory compare unequal to
// kOwnerOnly.
constexpr auto kModeMask = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                           QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                           QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

QFileDevice::Permissions modeOf(const QString& path) {
    return QFile::permissions(path) & kModeMask;
}

// Only CodedError is translated; any other exception passes through and fails the test instead of
// being mistaken for a code.
std::string codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CodedError& error) {
        return error.code();
    }
    return "ok";
}

// WriteOnly truncates, so an existing file is replaced. A failed ASSERT_TRUE leaves only this
// helper: the calling test records the failure but goes on running.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// A path that cannot be opened gives the same empty array as an empty file, which the copy table
// relies on for a directory in the way.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sets an environment variable for the scope of a test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value) : name_(name) {
        // The old value has to be saved before qputenv replaces it.
        if (qEnvironmentVariableIsSet(name)) old_ = qgetenv(name);
        // A null QString becomes an empty value, so on Unix the variable stays set but empty;
        // tests use that to stand for "no override".
        qputenv(name, value.toUtf8());
    }
    ~ScopedEnv() {
        if (old_) {
            qputenv(name_, *old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    // Empty optional means the variable was not set at all, as opposed to set to an empty value,
    // so the destructor can restore either state.
    std::optional<QByteArray> old_;
};

// ---- Application paths ----

TEST(AppPathsTest, OverrideHoldsEveryDirectoryAndCreatesThemOwnerOnly) {
    QTemporaryDir root;
    const QString base = root.filePath(QStringLiteral("new/app"));
    ScopedEnv env(kAppDataDirEnv, base);
    const AppPaths paths = AppPaths::fromEnvironment();

    EXPECT_EQ(paths.applicationSupportDir(), base);
    EXPECT_EQ(paths.cacheDir(), base + QStringLiteral("/cache"));
    EXPECT_EQ(paths.tempDir(), base + QStringLiteral("/cache/tmp"));
    // The parent "new" did not exist either, so directories made on the way must be owner-only
    // too, not just the last one.
    for (const QString& dir :
         {root.filePath(QStringLiteral("new")), base, base + QStringLiteral("/cache"),
          base + QStringLiteral("/cache/tmp")}) {
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
        EXPECT_EQ(modeOf(dir), kOwnerOnly) << dir.toStdString();
    }
}

TEST(AppPathsTest, ExistingDirectoriesKeepTheirPermissions) {
    QTemporaryDir root;
    // This is 0755, which differs from the 0700 expected of new directories, so a changed parent
    // and an unchanged one can be told apart.
    const auto shared = kOwnerOnly | QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(root.path(), shared));
    const QString created = AppPaths::ensurePrivateDir(root.filePath(QStringLiteral("mine")));
    EXPECT_EQ(modeOf(root.path()), shared);
    EXPECT_EQ(modeOf(created), kOwnerOnly);
}

TEST(AppPathsTest, WithoutOverrideUsesThePlatformLocations) {
    QTemporaryDir root;
    ScopedEnv noOverride(kAppDataDirEnv, QString());
    ScopedEnv data("XDG_DATA_HOME", root.filePath(QStringLiteral("data")));
    ScopedEnv cache("XDG_CACHE_HOME", root.filePath(QStringLiteral("cache")));
    const AppPaths paths = AppPaths::fromEnvironment();
    // The trailing slash requires a path below "data"; a sibling such as "data2" would not match.
    EXPECT_TRUE(paths.applicationSupportDir().startsWith(root.filePath(QStringLiteral("data/"))));
    EXPECT_TRUE(paths.cacheDir().startsWith(root.filePath(QStringLiteral("cache/"))));
    EXPECT_TRUE(paths.tempDir().startsWith(paths.cacheDir() + QLatin1Char('/')));
}

TEST(AppPathsTest, UnusablePathsFailWithOneCode) {
    QTemporaryDir root;
    const QString file = root.filePath(QStringLiteral("plain-file"));
    writeFile(file, "x");
    // Three ways to be unusable: an empty path, a path taken by a regular file, and a path below a
    // regular file, where no directory can be made.
    for (const QString& path : {QString(), file, file + QStringLiteral("/below")}) {
        EXPECT_EQ(codeOf([&] { AppPaths::ensurePrivateDir(path); }), "app_dir_unavailable")
            << path.toStdString();
    }
    // Built outside codeOf, so the constructor itself must accept bad paths; the error is expected
    // from each getter.
    AppPaths broken(file + QStringLiteral("/support"), file, QString());
    EXPECT_EQ(codeOf([&] { broken.applicationSupportDir(); }), "app_dir_unavailable");
    EXPECT_EQ(codeOf([&] { broken.cacheDir(); }), "app_dir_unavailable");
    EXPECT_EQ(codeOf([&] { broken.tempDir(); }), "app_dir_unavailable");
}

// ---- Assets ----

class AssetStoreTest : public ::testing::Test {
protected:
    // The files straddle the bound: 32 bytes in at-bound.bin and 33 in over-bound.bin. The file
    // outside.txt lies next to the assets directory, so "assets/../outside.txt" would reach a real
    // file if names were not checked.
    void SetUp() override {
        assets_ = root_.filePath(QStringLiteral("assets"));
        target_ = root_.filePath(QStringLiteral("support"));
        ASSERT_TRUE(QDir().mkpath(assets_ + QStringLiteral("/sub")));
        ASSERT_TRUE(QDir().mkpath(target_));
        writeFile(assets_ + QStringLiteral("/geosite.dat"), kGeosite);
        writeFile(assets_ + QStringLiteral("/sub/at-bound.bin"), QByteArray(kBound, 'b'));
        writeFile(assets_ + QStringLiteral("/over-bound.bin"), QByteArray(kBound + 1, 'o'));
        writeFile(root_.filePath(QStringLiteral("outside.txt")), "secret");
    }

    static constexpr qint64 kBound = 32;
    // The explicit length keeps the embedded NULs: 5 + 1 + 4 + 1 + 3 = 14 bytes. Without it the
    // array would end after "rules".
    static inline const QByteArray kGeosite = QByteArray("rules\0with\0nul", 14);
    QTemporaryDir root_;
    QString assets_;
    QString target_;
};

TEST_F(AssetStoreTest, ReadsByNameWithinTheAssetsDirectoryOnly) {
    const AssetStore store(assets_, kBound);
    // A badly formed name is invalid even if it would lead to an existing asset, as
    // "assets/sub/../geosite.dat" does. A well-formed name that leads to nothing, or to a
    // directory, is reported as not found.
    struct Case {
        QString name;
        std::string code;
    } cases[] = {
        {QStringLiteral("assets/geosite.dat"), "ok"},
        {QStringLiteral("assets/sub/at-bound.bin"), "ok"},
        {QStringLiteral("assets/over-bound.bin"), "asset_too_large"},
        {QStringLiteral("assets/missing.dat"), "asset_not_found"},
        {QStringLiteral("assets/sub"), "asset_not_found"},
        {QStringLiteral("geosite.dat"), "asset_invalid_name"},
        {QStringLiteral("assets/"), "asset_invalid_name"},
        {QStringLiteral("assets/../outside.txt"), "asset_invalid_name"},
        {QStringLiteral("assets/sub/../geosite.dat"), "asset_invalid_name"},
        {QStringLiteral("assets/./geosite.dat"), "asset_invalid_name"},
        {QStringLiteral("assets//geosite.dat"), "asset_invalid_name"},
        {QStringLiteral("assets/sub\\at-bound.bin"), "asset_invalid_name"},
        {QStringLiteral("/assets/geosite.dat"), "asset_invalid_name"},
        {root_.filePath(QStringLiteral("outside.txt")), "asset_invalid_name"},
    };
    for (const Case& c : cases) {
        QByteArray bytes;
        EXPECT_EQ(codeOf([&] { bytes = store.read(c.name); }), c.code) << c.name.toStdString();
        if (c.code == "ok") {
            EXPECT_EQ(bytes, readFile(store.pathOf(c.name))) << c.name.toStdString();
        }
    }
    // Compared with the constant as well, so that content cut at a NUL byte could not pass.
    EXPECT_EQ(store.read(QStringLiteral("assets/geosite.dat")), kGeosite);
}

TEST_F(AssetStoreTest, CopiesOnlyWhenTheTargetIsMissingOrEmpty) {
    const AssetStore store(assets_, kBound);
    const QString target = target_ + QStringLiteral("/geosite.dat");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string code;
        bool copied;
        QByteArray after;
    } cases[] = {
        {"missing", [] {}, "ok", true, kGeosite},
        {"empty", [&] { writeFile(target, {}); }, "ok", true, kGeosite},
        {"present", [&] { writeFile(target, "user data"); }, "ok", false, "user data"},
        {"directory in the way", [&] { QDir().mkdir(target); }, "asset_write_failed", false, {}},
    };
    for (const Case& c : cases) {
        // The cases share one target path. Each call removes only one kind of leftover, a file or
        // an empty directory, and the one that does not apply fails harmlessly.
        QFile::remove(target);
        QDir().rmdir(target);
        c.prepare();
        // Stays false when copyIfMissing throws, because the assignment is then never reached.
        bool copied = false;
        EXPECT_EQ(codeOf([&] {
                      copied = store.copyIfMissing(QStringLiteral("assets/geosite.dat"), target_);
                  }),
                  c.code)
            << c.name;
        EXPECT_EQ(copied, c.copied) << c.name;
        EXPECT_EQ(readFile(target), c.after) << c.name;
        // Nothing but the target itself is left in the directory (no temporary files).
        EXPECT_EQ(QDir(target_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("geosite.dat")})
            << c.name;
    }
}

TEST_F(AssetStoreTest, FailedCopiesLeaveNoFile) {
    const AssetStore store(assets_, kBound);
    // A regular file stands where the parent directory would have to be, so the target directory
    // cannot be created.
    const QString blocked = root_.filePath(QStringLiteral("blocker"));
    writeFile(blocked, "x");
    EXPECT_EQ(codeOf([&] {
                  store.copyIfMissing(QStringLiteral("assets/geosite.dat"),
                                      blocked + QStringLiteral("/dir"));
              }),
              "asset_write_failed");
    EXPECT_EQ(
        codeOf([&] { store.copyIfMissing(QStringLiteral("assets/over-bound.bin"), target_); }),
        "asset_too_large");
    EXPECT_EQ(codeOf([&] { store.copyIfMissing(QStringLiteral("assets/missing.dat"), target_); }),
              "asset_not_found");
    EXPECT_TRUE(QDir(target_).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST(AssetStoreLocationTest, EnvironmentChoosesTheAssetsDirectory) {
    QTemporaryDir root;
    {
        // The inner scope restores the variable before the next ScopedEnv saves it, so the second
        // part starts from the original state.
        ScopedEnv env(kAssetDirEnv, root.path());
        EXPECT_EQ(AssetStore::fromEnvironment().assetsDir(), root.path());
    }
    ScopedEnv unset(kAssetDirEnv, QString());
    // Without the variable and without assets beside the test program: the source tree's.
    ASSERT_FALSE(
        QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/assets")).exists());
    EXPECT_EQ(AssetStore::fromEnvironment().assetsDir(),
              QStringLiteral(ZORV_SOURCE_ROOT "/assets"));
}

}  // namespace
}  // namespace zorv::storage
