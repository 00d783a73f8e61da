/*
 * Makes and locks the directories a run works in, removes them afterwards, and sweeps up those
 * whose holder has died. What joins the two sides is an exclusive flock on the directory itself:
 * the makers keep the locked descriptor open, and removeLeftRunDirectories() passes over a
 * directory whose lock it cannot get at once. A new directory is unlocked for a moment between its
 * making and its lock, so the makers compare device and inode afterwards and try again if a sweep
 * took it. The destructor and the sweep both empty a directory through its descriptor before they
 * remove its name.
 */
#include "host/vpn/run_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <string>
#include <vector>

#include "core/uuid.h"

namespace zorv::host {

namespace {

constexpr int kCreateAttempts = 3;
// Equals the number of X characters that mkdtemp replaces in createUnique(); if the two differed,
// the sweep would no longer recognise the directories made there.
constexpr qsizetype kRandomChars = 6;

// Inode numbers are unique only within one device, so both numbers have to match.
bool sameDirectory(const struct stat& a, const struct stat& b) {
    return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in the directory open at `dirFd`, without "." and "..".
std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> names;
    // closedir() also closes the descriptor it was given, so it gets a duplicate and `dirFd` stays
    // open for the caller. The duplicate shares its read position with `dirFd`, hence the rewind
    // before reading.
    const int listed = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return names;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        ::close(listed);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// Empties the directory open at `dirFd`, every step relative to an open directory, so that no
// symbolic link inside is ever followed (a link is removed as itself).
void removeContents(int dirFd) {
    // The names are collected before the first removal, so deleting entries cannot disturb the
    // directory reading.
    for (const std::string& name : entryNames(dirFd)) {
        struct stat entry {};
        if (::fstatat(dirFd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(entry.st_mode)) {
            const int child =
                ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A child that cannot be opened stays, and then the removal of its parent fails too,
            // because AT_REMOVEDIR takes only an empty directory.
            if (child < 0) continue;
            removeContents(child);
            ::close(child);
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
}

// Opens and locks the directory just made at `path`; -1 when `path` is no longer that directory
// (a sweep by another host took it between the making and the lock) or cannot be opened.
int lockMadeDirectory(const QByteArray& path) {
    // With O_CLOEXEC a program started by this process does not inherit the descriptor, which
    // would otherwise keep the lock alive after this process ended.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // A sweep that locked it first is removing it: wait for that, then look again.
    struct stat opened {};
    struct stat named {};
    // Once the lock is granted, `path` may be gone or name another directory, so what was opened
    // is compared with what the name means now. fchmod sets mode 700 exactly, whatever the umask
    // took away in mkdir.
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &opened) != 0 ||
        ::lstat(path.constData(), &named) != 0 || !sameDirectory(opened, named) ||
        opened.st_uid != ::geteuid() || ::fchmod(fd, S_IRWXU) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor; the lock lasts until it is closed.
    return fd;
}

bool isTempSuffix(QStringView suffix) {
    if (suffix.size() != kRandomChars) return false;
    for (const QChar c : suffix) {
        const char16_t u = c.unicode();
        const bool alphanumeric =
            (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        if (!alphanumeric) return false;
    }
    return true;
}

}  // namespace

RunDirectory::RunDirectory(QString path, int fd) : path_(std::move(path)), fd_(fd) {}

std::unique_ptr<RunDirectory> RunDirectory::create(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (::mkdir(native.constData(), S_IRWXU) != 0) return nullptr;
        // On -1 the loop makes the directory anew. If the old one is still there, mkdir fails on
        // the existing name and the result is null.
        const int fd = lockMadeDirectory(native);
        if (fd >= 0) return std::unique_ptr<RunDirectory>(new RunDirectory(path, fd));
    }
    return nullptr;
}

std::unique_ptr<RunDirectory> RunDirectory::createUnique(const QString& parent,
                                                         const QString& prefix) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // mkdtemp() writes the chosen characters over the XXXXXX in place, so `name` holds the
        // real path afterwards. The template is rebuilt for each attempt.
        QByteArray name = QFile::encodeName(QDir(parent).filePath(prefix)) + "XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) return nullptr;
        const int fd = lockMadeDirectory(name);
        if (fd >= 0)
            return std::unique_ptr<RunDirectory>(new RunDirectory(QFile::decodeName(name), fd));
    }
    return nullptr;
}

RunDirectory::~RunDirectory() {
    // The lock is still held here, so a sweep by another host skips the directory until the
    // descriptor is closed at the end.
    removeContents(fd_);
    // Removed by name only while the name is still this directory.
    const QByteArray native = QFile::encodeName(path_);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) == 0 && ::lstat(native.constData(), &named) == 0 &&
        sameDirectory(opened, named)) {
        ::rmdir(native.constData());
    }
    ::close(fd_);
}

QStringList removeLeftRunDirectories(const QString& parent,
                                     const std::function<bool(const QString&)>& ours) {
    QStringList removed;
    const int parentFd =
        ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return removed;
    for (const std::string& name : entryNames(parentFd)) {
        const QString decoded = QFile::decodeName(QByteArray::fromStdString(name));
        // `ours` judges the bare name, without `parent`, and comes first, so that entries of other
        // programs are not even examined.
        if (!ours(decoded)) continue;
        struct stat named {};
        if (::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid())
            continue;
        // The name could come to mean something else between the check and the opening, so the
        // opened directory is compared with the one checked.
        const int fd =
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        // A live host holds its directory locked.
        if (::fstat(fd, &opened) != 0 || !sameDirectory(opened, named) ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        removeContents(fd);
        // The name is looked up once more before it is removed, since emptying takes time. A
        // directory that could not be emptied fails in unlinkat and is not reported.
        struct stat now {};
        if (::fstatat(parentFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameDirectory(opened, now) && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0)
            removed << decoded;
        ::close(fd);
    }
    ::close(parentFd);
    return removed;
}

QStringList removeDirectoriesOfEarlierHosts(const QString& workDir) {
    QStringList removed;
    const QString temp = QDir::tempPath();
    // For example "zorv-host-vpn-a1B2c3" is accepted: after the 14 characters of the prefix,
    // "a1B2c3" is six letters and digits. "zorv-host-vpn-backup1" has seven and is left alone.
    for (const QString& name : removeLeftRunDirectories(temp, [](const QString& name) {
             for (const QLatin1String prefix :
                  {QLatin1String(kVpnTempPrefix), QLatin1String(kLanTempPrefix)}) {
                 if (name.startsWith(prefix) && isTempSuffix(QStringView(name).mid(prefix.size())))
                     return true;
             }
             return false;
         })) {
        removed << QDir(temp).filePath(name);
    }
    if (workDir.isEmpty()) return removed;
    for (const QString& name : removeLeftRunDirectories(workDir, [](const QString& name) {
             const QLatin1String lan(kLanRunPrefix);
             // Run directories and LAN listener directories pass the same id check, the latter
             // after "lan-" is cut off, so other things kept in the work directory are not
             // touched.
             const QString id = name.startsWith(lan) ? name.mid(lan.size()) : name;
             return sentrel::isCanonicalUuidText(id.toStdString());
         })) {
        removed << QDir(workDir).filePath(name);
    }
    return removed;
}

}  // namespace zorv::host
