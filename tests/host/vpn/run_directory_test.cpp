// The host's run directories: private, locked while in use and removed with everything in them;
// and the start-up sweep, which removes what an earlier run left and nothing else: not another
// live host's directory, not a link or what it points at, not another user's directory.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>

#include "host/vpn/run_directory.h"

static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace zorv::host {
namespace {

bool writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool exists(const QString& path) {
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// Whether some open description of `path` holds its lock now.
bool lockedByAnother(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

TEST(RunDirectory, IsPrivateLockedAndRemovedWithEverythingInItButWhatLinksPointAt) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString outside = scratch.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(writeFile(outside + "/keep.txt", "keep"));

    const QString path = scratch.filePath("run");
    auto dir = RunDirectory::create(path);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->path(), path);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(lockedByAnother(path));
    // A name in use is never taken over.
    EXPECT_EQ(RunDirectory::create(path), nullptr);

    ASSERT_TRUE(writeFile(path + "/config.json", "{\"password\":\"secret\"}"));
    ASSERT_TRUE(QDir().mkpath(path + "/inner/deeper"));
    ASSERT_TRUE(writeFile(path + "/inner/deeper/geoip.dat", "x"));
    ASSERT_TRUE(QFile::link(outside, path + "/inner/escape"));
    dir.reset();
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(QFileInfo::exists(outside + "/keep.txt"));

    auto unique = RunDirectory::createUnique(scratch.path(), "zorv-host-vpn-");
    ASSERT_NE(unique, nullptr);
    const QString name = QFileInfo(unique->path()).fileName();
    EXPECT_TRUE(name.startsWith("zorv-host-vpn-")) << name.toStdString();
    EXPECT_EQ(name.size(), QStringLiteral("zorv-host-vpn-").size() + 6) << name.toStdString();
    EXPECT_TRUE(lockedByAnother(unique->path()));
}

TEST(RunDirectorySweep, RemovesOnlyWhatAnEarlierRunOfThisUserLeft) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const auto at = [&](const char* name) { return scratch.filePath(QLatin1String(name)); };
    ASSERT_TRUE(QDir().mkpath(at("victim")));
    ASSERT_TRUE(writeFile(at("victim/keep.txt"), "keep"));

    // Left by a host that died: a document inside a run's directory, with a link inside too.
    ASSERT_TRUE(QDir().mkpath(at("run-stale/ABC/inner")));
    ASSERT_TRUE(writeFile(at("run-stale/ABC/config.json"), "{\"password\":\"secret\"}"));
    ASSERT_TRUE(QFile::link(at("victim"), at("run-stale/ABC/inner/escape")));
    // In use by a host in this process, and by one in another process.
    auto live = RunDirectory::create(at("run-live"));
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(QDir().mkpath(at("run-other-host")));
    QProcess otherHost;
    // The lock is the open directory's, held by the one process that ends when killed.
    otherHost.start("bash",
                    {"-c", "exec 9<\"$0\" && flock 9 && exec sleep 60", at("run-other-host")});
    ASSERT_TRUE(otherHost.waitForStarted());
    for (int wait = 0; wait < 500 && !lockedByAnother(at("run-other-host")); ++wait)
        ::usleep(10000);
    ASSERT_TRUE(lockedByAnother(at("run-other-host")));
    // Not ours: a link with our name, a file with our name, a directory of another name.
    ASSERT_TRUE(QFile::link(at("victim"), at("run-link")));
    ASSERT_TRUE(writeFile(at("run-file"), "x"));
    ASSERT_TRUE(QDir().mkpath(at("elsewhere")));
    // Another user's directory (only root can make one).
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_TRUE(QDir().mkpath(at("run-foreign")));
        ASSERT_EQ(::chown(QFile::encodeName(at("run-foreign")).constData(), 65534, 65534), 0);
    }

    const QStringList removed = removeLeftRunDirectories(
        scratch.path(), [](const QString& name) { return name.startsWith("run-"); });

    EXPECT_EQ(removed, QStringList{"run-stale"});
    struct Expectation {
        const char* path;
        bool kept;
    };
    for (const Expectation& e :
         {Expectation{"run-stale", false}, Expectation{"run-live", true},
          Expectation{"run-other-host", true}, Expectation{"run-link", true},
          Expectation{"victim/keep.txt", true}, Expectation{"run-file", true},
          Expectation{"elsewhere", true}, Expectation{"run-foreign", asRoot}}) {
        EXPECT_EQ(exists(at(e.path)), e.kept) << e.path;
    }
    EXPECT_TRUE(QFileInfo(at("run-link")).isSymLink());

    otherHost.kill();
    otherHost.waitForFinished();
    // Once its host is gone, the other host's directory is left over too.
    EXPECT_EQ(removeLeftRunDirectories(scratch.path(),
                                       [](const QString& name) { return name.startsWith("run-"); }),
              QStringList{"run-other-host"});
    EXPECT_TRUE(exists(at("run-live")));
}

}  // namespace
}  // namespace zorv::host
