#include "core/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
    static const auto ops = std::make_shared<FileOps>();
    return ops;
}

}  // namespace sentrel
