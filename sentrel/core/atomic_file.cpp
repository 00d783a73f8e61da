#include "core/atomic_file.h"

namespace sentrel {
namespace {

bool syncDirectoryOf(FileOps& ops, const FileReplacement& file) {
    if (file.directoryFD != AT_FDCWD) return ops.fsync(file.directoryFD) == 0;
    return syncDirectory(ops, file.directory);
}

}  // namespace

bool replaceFileAtomically(FileOps& ops, const FileReplacement& file, std::string_view content) {
    const int fd = ops.openat(file.directoryFD, file.temporaryName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file.mode);
    // Nothing was created: an existing entry of that name belongs to someone else and stays.
    if (fd < 0) return false;
    bool done = ops.fchmod(fd, file.mode) == 0 && writeAll(ops, fd, content) && ops.fsync(fd) == 0;
    done = ops.close(fd) == 0 && done;
    done = done && ops.renameat(file.directoryFD, file.temporaryName.c_str(), file.directoryFD,
                                file.name.c_str()) == 0;
    done = done && syncDirectoryOf(ops, file);
    // Nothing stays under the temporary name, whatever happened; after the rename there is
    // nothing left there and this finds nothing.
    ops.unlinkat(file.directoryFD, file.temporaryName.c_str(), 0);
    return done;
}

bool syncDirectory(FileOps& ops, const std::string& path) {
    const int fd = ops.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool synced = ops.fsync(fd) == 0;
    ops.close(fd);
    return synced;
}

}  // namespace sentrel
