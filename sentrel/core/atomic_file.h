#pragma once
// Replacing a file in one step: the new content goes into a fresh temporary file beside it, which
// is flushed and renamed over the file, and then the directory is flushed so that the rename
// itself survives a crash. A reader, or a process that starts after a crash, finds the whole old
// file or the whole new one, never a part. Every step goes through the FileOps seam, so a test can
// fail any single one or stop the process right after it.

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/file_ops.h"

namespace sentrel {

struct FileReplacement {
    // The directory both names are taken in: an open descriptor of it, which is also the one
    // flushed, or AT_FDCWD with both names as paths and `directory` naming the directory to flush.
    int directoryFD = AT_FDCWD;
    // With AT_FDCWD: the directory's path, opened only for the flush after the rename.
    std::string directory;
    // The file replaced.
    std::string name;
    // A name in the same directory that nothing else uses; a store that removes what an
    // interrupted replacement left behind recognises the file by it.
    std::string temporaryName;
    // The new file's permission bits, exactly (set after creation, so the umask cannot narrow them).
    mode_t mode = 0600;
};

// Creates the temporary file (exclusively, never through a symbolic link), sets its mode, writes
// `content`, flushes and closes it (a failing close fails too: it may report a lost write),
// renames it over the file and flushes the directory. True when every step succeeded. On any
// failure the temporary file is removed; a failure of the directory flush comes after the rename,
// so the new file is then in place although the answer is false. Leaves errno unspecified.
bool replaceFileAtomically(FileOps& ops, const FileReplacement& file, std::string_view content);

// Opens the directory at `path` and flushes it, so that a completed rename or removal in it
// survives a crash. False when it cannot be opened or flushed.
bool syncDirectory(FileOps& ops, const std::string& path);

}  // namespace sentrel
