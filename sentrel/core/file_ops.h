#pragma once
// The file-system calls of the helper's durable files, behind one seam so that tests can fail or
// stop the process at any single step of a save or a removal. Each call has the POSIX signature
// and result (-1 with errno set on failure).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sentrel {

class FileOps {
public:
    virtual ~FileOps() = default;
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
    virtual int mkdirat(int dirfd, const char* path, mode_t mode);
    virtual int fstat(int fd, struct stat* status);
    virtual int fchmod(int fd, mode_t mode);
    virtual int flock(int fd, int operation);
    virtual ssize_t read(int fd, void* buffer, size_t count);
    virtual ssize_t write(int fd, const void* buffer, size_t count);
    virtual int fsync(int fd);
    virtual int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
    virtual int unlinkat(int dirfd, const char* path, int flags);
    virtual int close(int fd);
};

// The real system calls.
std::shared_ptr<FileOps> systemFileOps();

// Writes every byte from the start: an interrupted write is repeated, a short one continues with
// the rest. False when a write writes nothing or fails otherwise.
bool writeAll(FileOps& ops, int fd, std::string_view data);

// Reads to the end, but never more than `limit` + 1 bytes, so a caller can tell an oversized
// file without holding all of it. An interrupted read is repeated; another failure throws
// std::system_error with the system's error.
std::string readBounded(FileOps& ops, int fd, std::size_t limit);

}  // namespace sentrel
