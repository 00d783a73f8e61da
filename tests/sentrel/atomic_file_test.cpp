// Replacing a file in one step, failed at each single step, in a directory given as an open
// descriptor and as a path: the old or the whole new file is in place, nothing stays under the
// temporary name, and the new file has exactly the mode asked for.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "core/atomic_file.h"
#include "support/journal_faults.h"
#include "support/scratch_dir.h"

namespace sentrel {
namespace {

using test::FileStep;
using test::ScriptedFileOps;

TEST(AtomicFileTest, EachFailingStepLeavesTheOldOrTheNewFileAndNoTemporaryOne) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFileOps&)> arm;
        bool done;
        bool newOnDisk;
        bool byPathOnly = false;
    };
    const Case cases[] = {
        {"every step succeeds", [](auto&) {}, true, true},
        {"temporary file not created", [](auto& o) { o.failNext(FileStep::openat, EACCES, 1, ".next"); }, false, false},
        {"mode not set", [](auto& o) { o.failNext(FileStep::fchmod, EPERM); }, false, false},
        {"write fails after a short write", [](auto& o) { o.capWrites(4); o.failNext(FileStep::write, ENOSPC, 2); }, false, false},
        {"write writes nothing", [](auto& o) { o.answerZeroNext(FileStep::write); }, false, false},
        {"file flush fails", [](auto& o) { o.failNext(FileStep::fsync, EIO); }, false, false},
        {"close reports a lost write", [](auto& o) { o.failNext(FileStep::close, EIO); }, false, false},
        {"rename fails", [](auto& o) { o.failNext(FileStep::renameat, EXDEV); }, false, false},
        // After the rename the new file is in place although the replacement fails.
        {"directory cannot be opened", [](auto& o) { o.failNext(FileStep::openat, EMFILE, 2); }, false, true, true},
        {"directory flush fails", [](auto& o) { o.failNext(FileStep::fsync, EIO, 2); }, false, true},
    };
    test::TrustedScratchDir scratch;
    const std::string dir = scratch / "files";
    const std::string file = dir + "/file";
    const mode_t umaskBefore = umask(077);
    for (const bool byPath : {false, true}) {
        for (const auto& c : cases) {
            if (c.byPathOnly && !byPath) continue;
            const std::string where = std::string(c.name) + (byPath ? " (by path)" : " (by descriptor)");
            test::removeTree(dir);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            test::writeFile(file, "old");
            const int directoryFD = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(directoryFD, 0);
            FileReplacement replacement;
            replacement.directoryFD = byPath ? AT_FDCWD : directoryFD;
            replacement.directory = byPath ? dir : "";
            replacement.name = byPath ? file : "file";
            replacement.temporaryName = byPath ? dir + "/.next" : ".next";
            replacement.mode = 0644;
            ScriptedFileOps ops;
            c.arm(ops);
            EXPECT_EQ(replaceFileAtomically(ops, replacement, "the new content"), c.done) << where;
            close(directoryFD);
            EXPECT_EQ(test::readFile(file), c.newOnDisk ? "the new content" : "old") << where;
            EXPECT_EQ(test::modeOf(file), c.newOnDisk ? 0644 : 0600) << where;
            EXPECT_EQ(test::directoryNames(dir), std::set<std::string>{"file"}) << where;
        }
    }
    umask(umaskBefore);

    // An entry that already has the temporary name is someone else's: it is neither used nor removed.
    test::writeFile(file, "old");
    test::writeFile(dir + "/.next", "other");
    FileReplacement replacement{AT_FDCWD, dir, file, dir + "/.next", 0644};
    EXPECT_FALSE(replaceFileAtomically(*systemFileOps(), replacement, "the new content"));
    EXPECT_EQ(test::readFile(dir + "/.next"), "other");
    EXPECT_EQ(test::readFile(file), "old");
}

}  // namespace
}  // namespace sentrel
