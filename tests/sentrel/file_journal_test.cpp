// The in-process lease journal on real files: its directory and lock, what load() accepts,
// atomic saves under failures and crashes, and removal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/journal/mac_proxy_file_journal.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/uuid.h"
#include "support/journal_faults.h"
#include "support/scratch_dir.h"

namespace sentrel {
namespace {

using test::FileStep;
using test::ScriptedFileOps;

using test::kMiB;
using test::kNewSession;
using test::kOldSession;

// Reduces a call's result to one string, so a single EXPECT_EQ can tell success, a lease error's
// code and an errno apart: a system_error carrying ENOTDIR gives "system_error:" and its number.
// The std::exception clause must stay last, since the first matching handler wins and it would
// take system_error as well.
std::string outcomeOf(const std::function<void()>& body) {
    try {
        body();
        return "ok";
    } catch (const MacProxyLeaseError& e) {
        return e.code();
    } catch (const std::system_error& e) {
        return "system_error:" + std::to_string(e.code().value());
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
}

// A std::string_view does not turn into a std::string implicitly, while the tables below keep
// their expected outcomes as std::string.
std::string code(std::string_view text) { return std::string(text); }

// Listing the directory takes a descriptor of its own, which is counted too. Compare two results
// of this function; a single one is no exact number.
std::size_t openDescriptors() { return test::directoryNames("/proc/self/fd").size(); }

class FileJournalTest : public ::testing::Test {
protected:
    // Each call builds a new store that wants the directory's lock, so an earlier store on the
    // same directory must be destroyed first; otherwise the constructor throws kOwnerBusy.
    std::unique_ptr<MacProxyFileJournal> open(std::shared_ptr<FileOps> ops = systemFileOps()) {
        return std::make_unique<MacProxyFileJournal>(dir, std::move(ops));
    }
    std::string journalPath() const { return dir + "/" + MacProxyFileJournal::kFilename; }
    std::string journalText() const { return test::readFile(journalPath()); }

    test::TrustedScratchDir scratch;
    // Declared after scratch because members are initialised in declaration order and this path is
    // built from it. Nothing creates the directory here; that is left to the store's constructor.
    const std::string dir = scratch / "lease";
};

TEST_F(FileJournalTest, DirectoryIsMadePrivateWithItsParents) {
    const std::string deep = scratch / "a/b/lease";
    { MacProxyFileJournal store(deep); }
    for (const char* piece : {"a", "a/b", "a/b/lease"}) EXPECT_EQ(test::modeOf(scratch / piece), 0700) << piece;
    // The store has already ended here, so its lock file outlives it, and no journal file exists
    // until something is saved.
    EXPECT_EQ(test::directoryNames(deep), std::set<std::string>{MacProxyFileJournal::kLockFilename});
    EXPECT_EQ(test::modeOf(deep + "/" + MacProxyFileJournal::kLockFilename), 0600);

    // An existing directory is kept, and tightened.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask; chmod sets exactly 0755, so the tightening to 0700 is
    // seen whatever umask the test runs under.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    test::writeFile(dir + "/kept", "x");
    { MacProxyFileJournal store(dir); }
    EXPECT_EQ(test::modeOf(dir), 0700);
    EXPECT_EQ(test::readFile(dir + "/kept"), "x");
}

TEST_F(FileJournalTest, ConstructionFailures) {
    test::writeFile(scratch / "file", "x");
    // The path itself is a regular file here, and in the next check one of its parents is. Both
    // must surface as ENOTDIR, not as a lease error.
    EXPECT_EQ(outcomeOf([&] { MacProxyFileJournal store(scratch / "file"); }), "system_error:" + std::to_string(ENOTDIR));
    EXPECT_EQ(outcomeOf([&] { MacProxyFileJournal store(scratch / "file/lease"); }),
              "system_error:" + std::to_string(ENOTDIR));

    auto ops = std::make_shared<ScriptedFileOps>();
    // A directory that cannot be made private stops the construction, and the errno reaches the
    // caller unchanged.
    ops->failNext(FileStep::fchmod, EPERM);
    EXPECT_EQ(outcomeOf([&] { MacProxyFileJournal store(dir, ops); }), "system_error:" + std::to_string(EPERM));

    // A lock file that is a symbolic link is not followed.
    test::writeFile(scratch / "lock-target", "");
    // This link can be made only if dir exists and holds no lock file yet. The construction that
    // failed at fchmod above provides just that: it had made the directory but not the lock.
    ASSERT_EQ(symlink((scratch / "lock-target").c_str(), (dir + "/" + MacProxyFileJournal::kLockFilename).c_str()), 0);
    EXPECT_EQ(outcomeOf([&] { MacProxyFileJournal store(dir); }), code(codes::kJournalLockFailed));
}

TEST_F(FileJournalTest, SecondStoreIsBusyUntilTheFirstEnds) {
    auto first = open();
    // The two stores share one process. A plain fcntl record lock would not conflict there, so a
    // change of locking method must still refuse this case.
    EXPECT_EQ(outcomeOf([&] { MacProxyFileJournal second(dir); }), code(codes::kOwnerBusy));
    // Another process is kept away as well.
    EXPECT_EQ(test::runInChild([&] { return outcomeOf([&] { MacProxyFileJournal other(dir); }) == code(codes::kOwnerBusy) ? 0 : 1; }), 0);
    // The lock ends with the store that took it; the lock file may stay on disk without keeping
    // the next store out.
    first.reset();
    EXPECT_EQ(outcomeOf([&] { MacProxyFileJournal second(dir); }), "ok");
}

TEST_F(FileJournalTest, LoadAcceptsOnlyABoundedValidJournal) {
    auto store = open();
    const std::string valid = toJson(test::sampleLease(kOldSession)).dump();
    // Declared before the table because the set-ups capture it by reference. It is null until the
    // loop assigns it, so a set-up may arm it only after that.
    std::shared_ptr<ScriptedFileOps> ops;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string expected;  // "none", "lease" or a failure
    };
    const std::string invalid = code(codes::kJournalInvalid);
    // The two size cases pad a valid journal with spaces, which JSON allows after the value, so
    // the length alone decides. If the valid text has 700 bytes, kMiB - 700 spaces give exactly
    // the limit, which loads, and one space more is refused.
    const Case cases[] = {
        {"no file", [] {}, "none"},
        {"valid journal", [&] { test::writeFile(journalPath(), valid); }, "lease"},
        {"exactly 1 MiB", [&] { test::writeFile(journalPath(), valid + std::string(kMiB - valid.size(), ' ')); }, "lease"},
        {"another version decodes",
         [&] {
             auto json = nlohmann::ordered_json::parse(valid);
             json["version"] = 2;
             test::writeFile(journalPath(), json.dump());
         },
         "lease"},
        {"readable by others: no file checks here", [&] { test::writeFile(journalPath(), valid, 0644); }, "lease"},
        {"empty file", [&] { test::writeFile(journalPath(), ""); }, invalid},
        {"not JSON", [&] { test::writeFile(journalPath(), "{\"version\":"); }, invalid},
        {"text after a NUL", [&] { test::writeFile(journalPath(), valid + std::string(1, '\0') + "junk"); }, invalid},
        {"no entries", [&] { test::writeFile(journalPath(), R"({"version":1,"sessionId":"S"})"); }, invalid},
        {"1 MiB and one byte", [&] { test::writeFile(journalPath(), valid + std::string(kMiB + 1 - valid.size(), ' ')); }, invalid},
        {"symbolic link",
         [&] {
             // The link's target holds a valid journal, so the refusal can only come from the link
             // and not from the content.
             test::writeFile(scratch / "elsewhere", valid);
             symlink((scratch / "elsewhere").c_str(), journalPath().c_str());
         },
         code(codes::kJournalReadFailed)},
        {"read failure",
         [&] {
             test::writeFile(journalPath(), valid);
             ops->failNext(FileStep::read, EIO);
         },
         "system_error:" + std::to_string(EIO)},
    };
    for (const auto& c : cases) {
        // The old store has to go before the next one can take the lock. The unlink after it
        // removes a link itself and not its target, so no case inherits the file of the one
        // before.
        store.reset();
        ::unlink(journalPath().c_str());
        ops = std::make_shared<ScriptedFileOps>();
        // Must follow the new ops, which the read-failure case arms, and precede the opening. That
        // failure therefore has to outlast the construction, which works because the constructor
        // reads nothing through ops.
        c.setUp();
        store = open(ops);
        // Taken once the store is open, so the descriptors it holds for its lifetime are in both
        // counts. A difference is then a leak in load(), also on its failing paths.
        const std::size_t descriptorsBefore = openDescriptors();
        std::optional<MacProxyLeaseJournal> lease;
        std::string result = outcomeOf([&] { lease = store->load(); });
        // "ok" says only that load() did not throw; a missing file is no failure and shows as an
        // empty optional.
        if (result == "ok") result = lease ? "lease" : "none";
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(openDescriptors(), descriptorsBefore) << c.name;
    }
}

TEST_F(FileJournalTest, SaveThenLoadKeepsEveryRecord) {
    auto store = open();
    const auto lease = test::sampleLeaseWithProcess(kNewSession);
    store->save(lease);
    const auto loaded = store->load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(test::sameLease(*loaded, lease));
    // The file holds the bare journal, private to its user, and nothing else is left behind.
    EXPECT_EQ(journalText(), toJson(lease).dump());
    EXPECT_EQ(test::modeOf(journalPath()), 0600);
    EXPECT_EQ(test::directoryNames(dir),
              (std::set<std::string>{MacProxyFileJournal::kFilename, MacProxyFileJournal::kLockFilename}));

    // A journal changed on disk is what the next load answers: nothing is kept in memory.
    store->save(test::sampleLease(kOldSession));
    // The first lease had a process record and this one has none, so an answer remembered from the
    // earlier load would show here.
    EXPECT_FALSE(store->load()->process);
    EXPECT_EQ(store->load()->sessionId, kOldSession);
}

TEST_F(FileJournalTest, StrayTemporaryFileIsNeverRead) {
    auto store = open();
    // Named as an interrupted save would leave it: the temporary prefix followed by a UUID.
    const std::string stray = dir + "/" + MacProxyFileJournal::kTemporaryPrefix + randomUuidText();
    test::writeFile(stray, "{ partial");
    EXPECT_FALSE(store->load());
    store->save(test::sampleLease(kNewSession));
    EXPECT_EQ(store->load()->sessionId, kNewSession);
    // A save neither reuses nor sweeps away temporary files it did not create.
    EXPECT_EQ(test::readFile(stray), "{ partial");
}

TEST_F(FileJournalTest, SaveFailingAtAnyStepLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFileOps&)> arm;
        bool newOnDisk;
    };
    // The cases follow the order of a save: open the temporary file, write, flush it, rename, open
    // the directory, flush the directory. The 2 in the last two picks the second openat or fsync,
    // the directory's. In "write writes nothing" the first write takes 5 bytes and the second
    // answers 0, which must end as a failure and not as an endless loop.
    const Case cases[] = {
        {"temporary file not created", [](auto& o) { o.failNext(FileStep::openat, EACCES, 1, ".proxy-lease-"); }, false},
        {"write fails", [](auto& o) { o.failNext(FileStep::write, ENOSPC); }, false},
        {"write writes nothing", [](auto& o) { o.capWrites(5); o.answerZeroNext(FileStep::write, 2); }, false},
        {"file flush fails", [](auto& o) { o.failNext(FileStep::fsync, EIO); }, false},
        {"rename fails", [](auto& o) { o.failNext(FileStep::renameat, EXDEV); }, false},
        // After the rename the new journal is in place although the save fails.
        {"directory cannot be opened", [](auto& o) { o.failNext(FileStep::openat, EMFILE, 2); }, true},
        {"directory flush fails", [](auto& o) { o.failNext(FileStep::fsync, EIO, 2); }, true},
    };
    auto ops = std::make_shared<ScriptedFileOps>();
    auto store = open(ops);
    for (const auto& c : cases) {
        // Saved afresh in each round, because the last two cases leave the new journal behind. The
        // fault is armed only afterwards, so its count starts with the save under test.
        store->save(test::sampleLease(kOldSession));
        const std::string oldText = journalText();
        c.arm(*ops);
        EXPECT_EQ(outcomeOf([&] { store->save(test::sampleLease(kNewSession)); }), code(codes::kJournalWriteFailed)) << c.name;
        // A failed save does not prove that the old journal is still there: once the rename is
        // done, the caller gets the same error code but the new text is on disk.
        EXPECT_EQ(journalText(), c.newOnDisk ? toJson(test::sampleLease(kNewSession)).dump() : oldText) << c.name;
        EXPECT_EQ(test::directoryNames(dir).size(), 2u) << c.name;  // journal and lock only
        // The cap stays in force until lifted, and would otherwise cut up the writes of the
        // following cases.
        ops->capWrites(0);
    }
    // Interrupted and short writes are carried through.
    ops->interruptWrites(2);
    // With at most 3 bytes per write, a text of 10 bytes takes four writes, so the save must go on
    // from where the last one stopped.
    ops->capWrites(3);
    store->save(test::sampleLease(kNewSession));
    EXPECT_EQ(journalText(), toJson(test::sampleLease(kNewSession)).dump());
}

TEST_F(FileJournalTest, CrashDuringSaveLeavesTheOldOrTheNewJournal) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFileOps&)> arm;
        const char* survivor;
    };
    // _exit runs no destructors, so the store gets no chance to tidy up. Status 0 means the crash
    // point was reached; the child's own return of 1 means it was passed by.
    const auto crash = [] { _exit(0); };
    // In the first case 16 bytes are in the temporary file when the second write is due. In the
    // last, the second fsync is the directory's, after the rename. Only the process dies, not the
    // system, so the renamed file is visible even unflushed.
    const Case cases[] = {
        {"in the middle of writing", [&](auto& o) { o.capWrites(16); o.beforeNext(FileStep::write, crash, 2); }, kOldSession},
        {"before the rename", [&](auto& o) { o.beforeNext(FileStep::renameat, crash); }, kOldSession},
        {"before the directory flush", [&](auto& o) { o.beforeNext(FileStep::fsync, crash, 2); }, kNewSession},
    };
    for (const auto& c : cases) {
        // The temporary store is destroyed at the end of this statement, which frees the lock for
        // the child.
        open()->save(test::sampleLease(kOldSession));
        const int status = test::runInChild([&] {
            auto ops = std::make_shared<ScriptedFileOps>();
            MacProxyFileJournal store(dir, ops);
            c.arm(*ops);
            store.save(test::sampleLease(kNewSession));
            return 1;  // the crash did not happen
        });
        ASSERT_EQ(status, 0) << c.name;
        // The dead child never released its lock itself; the kernel dropped it with the process,
        // so this opening is not busy.
        auto store = open();
        EXPECT_EQ(store->load()->sessionId, c.survivor) << c.name;
    }
}

TEST_F(FileJournalTest, RemoveSyncsTheDirectoryAlsoWithoutAFile) {
    auto ops = std::make_shared<ScriptedFileOps>();
    auto store = open(ops);
    store->save(test::sampleLease(kOldSession));
    // The save above flushes as well, so the count starts after it.
    const int syncsBefore = ops->calls(FileStep::fsync);
    store->remove();
    EXPECT_FALSE(store->load());
    store->remove();
    // One flush for each removal, the second with no file to unlink. Thus a removal whose flush
    // failed can simply be repeated until the directory is known to be flushed.
    EXPECT_EQ(ops->calls(FileStep::fsync) - syncsBefore, 2);

    ops->failNext(FileStep::fsync, EIO);
    EXPECT_EQ(outcomeOf([&] { store->remove(); }), code(codes::kJournalWriteFailed));

    store->save(test::sampleLease(kOldSession));
    ops->failNext(FileStep::unlinkat, EACCES);
    EXPECT_EQ(outcomeOf([&] { store->remove(); }), code(codes::kJournalWriteFailed));
    // An unlink that fails leaves the journal whole, so the lease can still be loaded and the
    // removal tried again.
    EXPECT_EQ(store->load()->sessionId, kOldSession);
}

}  // namespace
}  // namespace sentrel
