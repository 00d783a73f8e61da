/*
 * Forwards each FileOps call to the system call of the same name and builds two loops on top, one
 * writing a whole buffer and one reading up to a bound. The loops go through the FileOps they are
 * given, so an override sees each of their reads and writes.
 */
#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sentrel {

int FileOps::openat(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }
int FileOps::mkdirat(int dirfd, const char* path, mode_t mode) { return ::mkdirat(dirfd, path, mode); }
int FileOps::fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileOps::flock(int fd, int operation) { return ::flock(fd, operation); }
ssize_t FileOps::read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t FileOps::write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }
int FileOps::fsync(int fd) { return ::fsync(fd); }
int FileOps::renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return ::renameat(olddirfd, oldpath, newdirfd, newpath);
}
int FileOps::unlinkat(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }
int FileOps::close(int fd) { return ::close(fd); }

std::shared_ptr<FileOps> systemFileOps() {
    // One instance shared by all callers, created on first use.
    static const auto ops = std::make_shared<FileOps>();
    return ops;
}

bool writeAll(FileOps& ops, int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ops.write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A zero result also stops the loop, which would otherwise spin without progress.
        if (wrote <= 0) return false;
        // If 4 of 10 bytes were written, the next call starts at offset 4 with 6 left.
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string readBounded(FileOps& ops, int fd, std::size_t limit) {
    std::string data;
    char buffer[65536];
    while (data.size() <= limit) {
        // With limit 100 the first read asks for 101 bytes; if 60 arrive, the next asks for 41. A
        // result of 101 bytes tells the caller the file is too large.
        const std::size_t wanted = std::min(sizeof buffer, limit + 1 - data.size());
        const ssize_t got = ops.read(fd, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

}  // namespace sentrel
