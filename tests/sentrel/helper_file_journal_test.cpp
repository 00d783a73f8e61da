// The helper's journal store on real files: which directories and journal files it trusts, the
// lock between processes, atomic saves and removals under failures and crashes, and moving a
// rejected journal aside.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/journal/mac_proxy_helper_file_journal.h"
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

// Turns an exception into a short text, so that the tables below can compare a result with one
// string. The order of the handlers matters: C++ takes the first one that fits, so the handler for
// std::exception must stay behind those for types derived from it, or their own texts would be
// lost.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MacProxyHelperJournalRejected& rejected) {
        // The recursion puts the text of the cause behind the prefix: a rejection caused by a
        // system_error with value 5 gives "rejected:system_error:5". A plain error from the store
        // therefore never equals the same error wrapped in a rejection, and the tests rely on that
        // difference.
        return "rejected:" + describe(rejected.cause());
    } catch (const MacProxyLeaseError& e) {
        return e.code();
    } catch (const nlohmann::json::parse_error&) {
        return "parse_error";
    } catch (const MacProxyDecodeError&) {
        return "decode_error";
    } catch (const std::system_error& e) {
        return "system_error:" + std::to_string(e.code().value());
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    } catch (...) {
        return "other";
    }
}

// Runs the body and answers "ok" only when it returns without throwing. Nothing escapes from here,
// not even a thrown int, which comes out as "other". A failed EXPECT inside the body does not
// change the answer; it is recorded by the test framework alone.
std::string outcomeOf(const std::function<void()>& body) {
    try {
        body();
        return "ok";
    } catch (...) {
        return describe(std::current_exception());
    }
}

std::string code(std::string_view text) { return std::string(text); }
// Must use the same prefix as describe(), because its result is compared with what outcomeOf()
// returns.
std::string rejected(std::string_view text) { return "rejected:" + std::string(text); }

// Builds the envelope the store is expected to write. An ordered_json keeps its keys in the order
// of insertion, so version, owner, lease must be set in this order: several tests compare dump()
// with the journal file byte for byte.
nlohmann::ordered_json envelopeJson(const MacProxyLeaseJournal& lease = test::sampleLease(kOldSession),
                                    const MacProxyHelperPeer& owner = test::samplePeer()) {
    nlohmann::ordered_json envelope;
    envelope["version"] = 1;
    envelope["owner"] = toJson(owner);
    envelope["lease"] = toJson(lease);
    return envelope;
}

// Fills the text up to exactly `size` bytes with trailing spaces, which JSON allows, so a padded
// envelope still decodes. `size` must not be smaller than the dumped text: the subtraction is
// unsigned and would wrap round to a huge count.
std::string padded(const nlohmann::ordered_json& json, std::size_t size) {
    std::string text = json.dump();
    text.append(size - text.size(), ' ');
    return text;
}

class HelperJournalTest : public ::testing::Test {
protected:
    // Mode 0700 is a condition for the tests, not a detail: the store refuses a last directory
    // that group or others can get into.
    void SetUp() override { ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); }

    // Opening is the real work: the constructor takes the lock and reads the journal, so this call
    // throws for a rejected one. The store comes on the heap so that a test can end it early,
    // which frees the lock for the next store.
    std::unique_ptr<MacProxyHelperFileJournal> open(std::shared_ptr<FileOps> ops = systemFileOps()) {
        return std::make_unique<MacProxyHelperFileJournal>(dir, unprivileged, std::move(ops));
    }
    std::string journalPath() const { return dir + "/" + MacProxyHelperFileJournal::kFilename; }
    std::string journalText() const { return test::readFile(journalPath()); }
    // The default mode is the one the store accepts; a journal with 0644 is refused before its
    // text matters.
    void writeJournal(const std::string& text, unsigned mode = 0600) { test::writeFile(journalPath(), text, mode); }

    // A journal holding `session`, saved by a store that is gone again.
    void saveJournal(const std::string& session) {
        auto store = open();
        // The owner has to be set first, since save() without an owner is refused. The store ends
        // with this function; if it lived on, the next open() would fail as busy.
        store->setOwner(test::samplePeer());
        store->save(test::sampleLease(session));
    }

    // Must stay declared before `dir`: members are initialised in the order of declaration, and
    // `dir` is built from this one.
    test::TrustedScratchDir scratch;
    const std::string dir = scratch / "journal";
    // As root the store runs in its real mode; any other user needs the test mode.
    const bool unprivileged = !test::runningAsRoot();
};

// ---------------------------------------------------------------- directory

TEST_F(HelperJournalTest, MissingDirectoryChainIsCreatedPrivate) {
    const std::string deep = scratch / "a/b/c";
    // Three levels are missing, so the store has to make each of them itself. A directory without
    // a journal is a normal start, not an error: there is no owner, no lease, and load() finds
    // nothing.
    std::string result = outcomeOf([&] {
        MacProxyHelperFileJournal store(deep, unprivileged);
        EXPECT_FALSE(store.owner());
        EXPECT_FALSE(store.currentLease());
        EXPECT_FALSE(store.load());
    });
    EXPECT_EQ(result, "ok");
    for (const char* piece : {"a", "a/b", "a/b/c"}) EXPECT_EQ(test::modeOf(scratch / piece), 0700) << piece;
    // Opening alone writes no journal. The lock file stays behind even though the store has
    // already been destroyed here.
    EXPECT_EQ(test::directoryNames(deep), std::set<std::string>{MacProxyHelperFileJournal::kLockFilename});
    EXPECT_EQ(test::modeOf(deep + "/" + MacProxyHelperFileJournal::kLockFilename), 0600);
}

TEST_F(HelperJournalTest, RootModeTrustsOnlyRootOwnedPrivatePaths) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root";
    const std::string s = scratch.path();
    // mkdir() cuts its mode down by the umask: 0777 under umask 022 would become 0755, and the
    // case for a world-writable directory would test nothing. chmod() sets the bits exactly as
    // asked.
    const auto makeDir = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    };
    // One path to open. The rows share one scratch directory without cleaning between them, so
    // each row that makes something needs a name of its own.
    struct Case {
        const char* name;
        std::function<std::string()> setUp;  // answers the directory to open
        std::string expected;
        bool unprivilegedFlag = false;
    };
    // Two codes are told apart. Write access for group or others gives "untrusted", as with 0777
    // and 0770. A wrong owner, a link, a malformed path, or a last directory that others can
    // merely read or enter, as with 0750 and 0755, gives "invalid".
    const std::string invalid = code(codes::kHelperJournalInvalid);
    const std::string untrusted = code(codes::kHelperJournalDirectoryUntrusted);
    const Case cases[] = {
        {"user-owned directory on the path", [&] { makeDir(s + "/user", 0755, 65534); return s + "/user/j"; }, invalid},
        {"user-owned last directory", [&] { makeDir(s + "/userlast", 0700, 65534); return s + "/userlast"; }, invalid},
        {"root-owned 0777 directory on the path", [&] { makeDir(s + "/open", 0777); return s + "/open/j"; }, untrusted},
        {"last directory 0750", [&] { makeDir(s + "/l750", 0750); return s + "/l750"; }, invalid},
        {"last directory 0770", [&] { makeDir(s + "/l770", 0770); return s + "/l770"; }, untrusted},
        {"last directory 0755", [&] { makeDir(s + "/l755", 0755); return s + "/l755"; }, invalid},
        {"symbolic link on the path",
         [&] { makeDir(s + "/real", 0700); symlink("real", (s + "/link").c_str()); return s + "/link/j"; }, invalid},
        {"symbolic link as the last directory",
         [&] { makeDir(s + "/real2", 0700); symlink("real2", (s + "/link2").c_str()); return s + "/link2"; }, invalid},
        {"file in place of a directory", [&] { test::writeFile(s + "/file", "x"); return s + "/file/j"; }, invalid},
        {"dot-dot piece", [&] { return s + "/../j"; }, invalid},
        {"dot piece", [&] { return s + "/./j"; }, invalid},
        {"relative path", [] { return std::string("journal"); }, invalid},
        {"the root itself", [] { return std::string("/"); }, invalid},
        {"only slashes", [] { return std::string("//"); }, invalid},
        {"test mode while root", [&] { return s + "/fresh"; }, invalid, true},
        {"trusted private chain", [&] { makeDir(s + "/ok", 0755); makeDir(s + "/ok/j", 0700); return s + "/ok/j"; }, "ok"},
    };
    for (const auto& c : cases) {
        // The set-up runs outside outcomeOf(), so that only the constructor can produce the
        // compared result.
        const std::string path = c.setUp();
        EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal store(path, c.unprivilegedFlag); }), c.expected) << c.name;
    }
    // A refused directory is left as it was: nothing is made beneath it.
    EXPECT_TRUE(test::directoryNames(s + "/user").empty());
    // The rows asked for "j" beneath these directories. An empty listing shows that the parent was
    // checked before the missing piece was made; creating first and checking later would leave "j"
    // behind.
    EXPECT_TRUE(test::directoryNames(s + "/open").empty());
    EXPECT_TRUE(test::directoryNames(s + "/l770").empty());
    // Test mode is refused for root before any directory is made, so the path of that row must not
    // exist.
    EXPECT_FALSE(test::directoryNames(s).count("fresh"));
}

// The test mode, as an ordinary user: directories of root or of that user are accepted whatever
// their write bits, but the last one must be the user's own and private.
TEST_F(HelperJournalTest, TestModeAcceptsTheUsersOwnDirectories) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to switch to another user";
    // This tree lies outside the fixture's scratch directory, because another user has to reach
    // it; it is therefore removed by hand at the end.
    char base[] = "/tmp/sentrel-journal-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string b = base;
    // mkdtemp() makes the directory with mode 0700, which would keep the other user out of
    // everything below it.
    ASSERT_EQ(chmod(base, 0755), 0);
    ASSERT_EQ(mkdir((b + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((b + "/shared").c_str(), 0777), 0);  // root-owned, world-writable
    // Belongs to user 65534 but can be read by its group, so it fails the demand that the last
    // directory be private.
    ASSERT_EQ(mkdir((b + "/loose").c_str(), 0750), 0);
    ASSERT_EQ(chown((b + "/loose").c_str(), 65534, 65534), 0);
    // Belongs to neither root nor user 65534. Its mode 0777 would let the child create "j" there,
    // so a refusal can only come from the store's own check and not from the file system.
    ASSERT_EQ(mkdir((b + "/stranger").c_str(), 0777), 0);
    ASSERT_EQ(chmod((b + "/stranger").c_str(), 0777), 0);
    ASSERT_EQ(chown((b + "/stranger").c_str(), 65533, 65533), 0);

    // A failed EXPECT in a child process would not reach the parent's test result. The child
    // therefore answers with a number: 0 when all checks passed, or 1 to 5 for the first check
    // that failed.
    const int status = test::runInChild(
        [&]() -> int {
            const std::string invalid = code(codes::kHelperJournalInvalid);
            // Neither "mine" nor "journal" exists yet. The store makes both inside the
            // world-writable "shared", so they belong to the child's user, and the later checks
            // reuse the journal saved here.
            const std::string accepted = outcomeOf([&] {
                MacProxyHelperFileJournal store(b + "/shared/mine/journal", true);
                store.setOwner(test::samplePeer());
                store.save(test::sampleLease(kNewSession));
            });
            if (accepted != "ok") return 1;
            if (outcomeOf([&] {
                    MacProxyHelperFileJournal store(b + "/shared/mine/journal", true);
                    // Throwing turns a missing or wrong lease into an outcome other than "ok", so
                    // one comparison covers this and a failing constructor.
                    if (!store.currentLease() || store.currentLease()->sessionId != kNewSession) throw 0;
                }) != "ok") {
                return 2;
            }
            if (outcomeOf([&] { MacProxyHelperFileJournal store(b + "/loose", true); }) != invalid) return 3;
            if (outcomeOf([&] { MacProxyHelperFileJournal store(b + "/stranger/j", true); }) != invalid) return 4;
            // Without the test mode the same user is refused (the path is not root's alone).
            if (outcomeOf([&] { MacProxyHelperFileJournal store(b + "/shared/mine/journal"); }) !=
                code(codes::kHelperJournalDirectoryUntrusted)) {
                return 5;
            }
            return 0;
        },
        true);
    test::removeTree(b);
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------- journal file

TEST_F(HelperJournalTest, ConstructionReadsOnlyAValidJournal) {
    const std::string fileInvalid = rejected(codes::kHelperJournalFileInvalid);
    const std::string envelopeInvalid = rejected(codes::kHelperJournalEnvelopeInvalid);
    // Makes a set-up step that writes a valid envelope with a single change, so a refusal can be
    // traced to that change. `change` is captured by value because the parameter is gone by the
    // time the table runs the step.
    const auto withEnvelope = [this](const std::function<void(nlohmann::ordered_json&)>& change) {
        return [this, change] {
            auto envelope = envelopeJson();
            change(envelope);
            writeJournal(envelope.dump());
        };
    };
    // Shared between the rows and the loop. A row that needs scripted file calls stores them here
    // in its set-up; null means the real system calls.
    std::shared_ptr<ScriptedFileOps> ops;
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string expected;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"no journal", [] {}, "ok"},
        {"valid journal", [&] { writeJournal(envelopeJson().dump()); }, "ok"},
        {"unknown keys are ignored",
         withEnvelope([](auto& e) { e["note"] = "x"; e["owner"]["extra"] = 1; }), "ok"},
        {"lease of another version is the controller's to refuse",
         withEnvelope([](auto& e) { e["lease"]["version"] = 2; }), "ok"},
        {"connection identifier of 256 bytes", withEnvelope([](auto& e) { e["owner"]["connectionID"] = std::string(256, 'c'); }), "ok"},
        {"connection identifier of 128 two-byte characters",
         withEnvelope([](auto& e) {
             // Each of these characters takes two bytes in UTF-8, so 128 of them make 256 bytes,
             // exactly the limit. The row with 129 makes 258 bytes and is refused, which shows
             // that the limit counts bytes and not characters.
             std::string id;
             for (int i = 0; i < 128; ++i) id += "\xC3\xA9";
             e["owner"]["connectionID"] = id;
         }),
         "ok"},
        {"exactly 1 MiB", [&] { writeJournal(padded(envelopeJson(), kMiB)); }, "ok"},
        {"symbolic link as journal",
         [&] {
             // The target holds a valid envelope, so the refusal comes from the link itself and
             // not from what it leads to.
             test::writeFile(scratch / "elsewhere.json", envelopeJson().dump());
             symlink((scratch / "elsewhere.json").c_str(), journalPath().c_str());
         },
         rejected(codes::kJournalReadFailed)},
        {"symbolic link as lock file",
         [&] {
             // A fault in the lock file is reported as a plain error without the "rejected:"
             // prefix. That prefix is kept for the journal, which a caller may move aside.
             test::writeFile(scratch / "lock-target", "");
             symlink((scratch / "lock-target").c_str(), (dir + "/" + MacProxyHelperFileJournal::kLockFilename).c_str());
         },
         code(codes::kHelperJournalFileInvalid)},
        {"lock file readable by others",
         [&] { test::writeFile(dir + "/" + MacProxyHelperFileJournal::kLockFilename, "", 0644); },
         code(codes::kHelperJournalFileInvalid)},
        {"journal mode 0644", [&] { writeJournal(envelopeJson().dump(), 0644); }, fileInvalid},
        {"journal with a second link",
         [&] {
             // The file keeps its valid text and mode; only its link count rises to 2. A second
             // name would let the journal be changed from elsewhere, so the store demands exactly
             // one.
             writeJournal(envelopeJson().dump());
             link(journalPath().c_str(), (dir + "/second").c_str());
         },
         fileInvalid},
        {"journal of another user",
         [&] {
             writeJournal(envelopeJson().dump());
             chown(journalPath().c_str(), 65534, 65534);
         },
         fileInvalid, true},
        {"directory as journal", [&] { mkdir(journalPath().c_str(), 0700); }, fileInvalid},
        {"1 MiB and one byte", [&] { writeJournal(padded(envelopeJson(), kMiB + 1)); }, fileInvalid},
        {"grows past 1 MiB after the check",
         [&] {
             // The file has exactly 1 MiB when its size is checked, which is allowed. The hook
             // adds one byte just before the first read, so the reader has to apply the limit
             // again while reading. The expected code differs from that of the size check, which
             // proves that the second check caught it.
             writeJournal(padded(envelopeJson(), kMiB));
             ops = std::make_shared<ScriptedFileOps>();
             ops->beforeNext(FileStep::read, [this] {
                 FILE* f = fopen(journalPath().c_str(), "a");
                 fputc(' ', f);
                 fclose(f);
             });
         },
         rejected(codes::kHelperJournalInvalid)},
        {"read failure",
         [&] {
             writeJournal(envelopeJson().dump());
             ops = std::make_shared<ScriptedFileOps>();
             ops->failNext(FileStep::read, EIO);
         },
         rejected("system_error:" + std::to_string(EIO))},
        {"empty file", [&] { writeJournal(""); }, rejected("parse_error")},
        {"not JSON", [&] { writeJournal("{\"version\":1,"); }, rejected("parse_error")},
        {"text after a NUL", [&] { writeJournal(envelopeJson().dump() + std::string(1, '\0') + "junk"); },
         rejected("decode_error")},
        {"not an object", [&] { writeJournal("[]"); }, rejected("decode_error")},
        {"owner missing", withEnvelope([](auto& e) { e.erase("owner"); }), rejected("decode_error")},
        {"version as text", withEnvelope([](auto& e) { e["version"] = "1"; }), rejected("decode_error")},
        {"lease without entries", withEnvelope([](auto& e) { e["lease"].erase("entries"); }), rejected("decode_error")},
        {"envelope version 2", withEnvelope([](auto& e) { e["version"] = 2; }), envelopeInvalid},
        {"empty connection identifier", withEnvelope([](auto& e) { e["owner"]["connectionID"] = ""; }), envelopeInvalid},
        {"connection identifier of 257 bytes",
         withEnvelope([](auto& e) { e["owner"]["connectionID"] = std::string(257, 'c'); }), envelopeInvalid},
        {"connection identifier of 129 two-byte characters",
         withEnvelope([](auto& e) {
             // 129 characters of two bytes each make 258 bytes, two over the limit, although the
             // number of characters is far below 256.
             std::string id;
             for (int i = 0; i < 129; ++i) id += "\xC3\xA9";
             e["owner"]["connectionID"] = id;
         }),
         envelopeInvalid},
        {"lease with a process record",
         withEnvelope([](auto& e) { e["lease"]["process"] = toJson(*test::sampleLeaseWithProcess(kOldSession).process); }),
         envelopeInvalid},
        {"lease with a launch record",
         withEnvelope([](auto& e) { e["lease"]["launch"] = toJson(*test::sampleLeaseWithProcess(kOldSession).launch); }),
         envelopeInvalid},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !test::runningAsRoot()) continue;
        // Each row starts from an empty directory, so a link, a wrong mode or a lock file from the
        // row before cannot decide the result.
        test::removeTree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // Must come before the set-up, which may fill it again. Otherwise the scripted calls of
        // one row would still be used in the next.
        ops.reset();
        c.setUp();
        // Taken after the set-up and before the store opens, so that the comparison below covers
        // only what the constructor did.
        const auto namesBefore = test::directoryNames(dir);
        const std::string textBefore = journalText();
        std::optional<MacProxyLeaseJournal> lease;
        std::optional<MacProxyHelperPeer> owner;
        // The lease and the owner are copied out, because the store lives only until the end of
        // this lambda.
        const std::string result = outcomeOf([&] {
            MacProxyHelperFileJournal store(dir, unprivileged, ops ? ops : systemFileOps());
            lease = store.currentLease();
            owner = store.owner();
        });
        EXPECT_EQ(result, c.expected) << c.name;
        // After construction both the owner and the lease are known, or neither is.
        EXPECT_EQ(lease.has_value(), owner.has_value()) << c.name;
        // "ok" has two meanings here: a journal was read, or there was none. Only the row without
        // a journal starts with an empty directory, so that row must end without a lease and the
        // other accepted ones with one.
        EXPECT_EQ(lease.has_value(), result == "ok" && !namesBefore.empty()) << c.name;
        // Rows with scripted calls are left out because one of them appends to the journal itself,
        // so its text differs without the store having touched it.
        if (result != "ok" && !ops) {
            // A refused journal is never changed or removed.
            EXPECT_EQ(journalText(), textBefore) << c.name;
            auto namesAfter = test::directoryNames(dir);
            // The lock file is dropped from both sets: opening may create it, while some rows have
            // put one there beforehand.
            namesAfter.erase(MacProxyHelperFileJournal::kLockFilename);
            auto expectedNames = namesBefore;
            expectedNames.erase(MacProxyHelperFileJournal::kLockFilename);
            EXPECT_EQ(namesAfter, expectedNames) << c.name;
        }
    }
}

TEST_F(HelperJournalTest, ValidJournalGivesItsOwnerAndLease) {
    auto lease = test::sampleLease(kOldSession);
    // The store hands the lease on with its version unchanged. It judges the envelope's version
    // only, and leaves the version of the lease to its caller.
    lease.version = 2;
    writeJournal(envelopeJson(lease, test::samplePeer("peer-7")).dump());
    auto store = open();
    ASSERT_TRUE(store->owner());
    EXPECT_EQ(*store->owner(), test::samplePeer("peer-7"));
    ASSERT_TRUE(store->currentLease());
    EXPECT_TRUE(test::sameLease(*store->currentLease(), lease));
    EXPECT_TRUE(test::sameLease(*store->load(), lease));
}

TEST_F(HelperJournalTest, SecondStoreIsBusyWithoutReadingTheJournal) {
    saveJournal(kOldSession);
    auto first = open();
    // These scripted calls inject no failure; they only count what the second store tries to open.
    auto ops = std::make_shared<ScriptedFileOps>();
    EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal second(dir, unprivileged, ops); }), code(codes::kOwnerBusy));
    // No attempt to open the journal shows that the lock is taken first. Reading before locking
    // could pick up a journal that the first store is about to replace.
    EXPECT_EQ(ops->pathCalls(FileStep::openat, MacProxyHelperFileJournal::kFilename), 0);
    // Also a quarantine waits for nobody.
    EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal::quarantine(dir, unprivileged); }), code(codes::kOwnerBusy));
    // Destroying the first store releases the lock, and the journal is then read as if nothing had
    // happened.
    first.reset();
    auto second = open();
    ASSERT_TRUE(second->currentLease());
    EXPECT_EQ(second->currentLease()->sessionId, kOldSession);
}

// A save cut short by a crash leaves its temporary file; the next start removes it, and only it.
TEST_F(HelperJournalTest, StartUpRemovesOnlyTheTemporaryFilesOfInterruptedSaves) {
    saveJournal(kOldSession);
    const std::string prefix = MacProxyHelperFileJournal::kTemporaryPrefix;
    const std::string outside = scratch / "outside.json";
    test::writeFile(outside, "kept", 0600);
    std::string lowerCase = randomUuidText();
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : lowerCase) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // One entry placed in the directory before the store opens. `removed` tells whether the store
    // must delete it: this applies only to a regular file of its own user whose name is exactly
    // the prefix and an upper-case identifier.
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const std::string& path)> make;
        bool removed;
        bool needsRoot = false;
    };
    // The text is cut off in the middle, as an interrupted save would leave it. It stands under a
    // name other than the journal's, so it must not cause a rejection.
    const auto file = [](const std::string& path) { test::writeFile(path, R"({"version":1,"ow)", 0600); };
    const Case cases[] = {
        {"left by a crashed save", prefix + randomUuidText(), file, true},
        {"another one", prefix + randomUuidText(), file, true},
        {"symbolic link of the temporary form", prefix + randomUuidText(),
         [&](const std::string& path) { ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); }, false},
        {"directory of the temporary form", prefix + randomUuidText(),
         [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, false},
        {"another user's file of the temporary form", prefix + randomUuidText(),
         [&](const std::string& path) {
             // Name, type and mode are those of a leftover; only the owner differs, so the owner
             // alone must keep the file from being deleted.
             file(path);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         false, true},
        {"lower-case identifier", prefix + lowerCase, file, false},
        {"not an identifier", prefix + "notes", file, false},
        {"longer name", prefix + randomUuidText() + ".bak", file, false},
        {"without the dot", std::string(prefix, 1) + randomUuidText(), file, false},
        {"the in-process store's temporary form", ".proxy-lease-" + randomUuidText(), file, false},
    };
    // Starts with the journal and the lock file from the save above; the loop adds the entries
    // that must survive.
    std::set<std::string> expected = test::directoryNames(dir);
    for (const auto& c : cases) {
        if (c.needsRoot && !test::runningAsRoot()) continue;
        c.make(dir + "/" + c.name);
        if (!c.removed) expected.insert(c.name);
    }

    auto store = open();
    ASSERT_TRUE(store->currentLease());
    EXPECT_EQ(store->currentLease()->sessionId, kOldSession);
    const auto names = test::directoryNames(dir);
    for (const auto& c : cases) {
        if (c.needsRoot && !test::runningAsRoot()) continue;
        // Checks row by row, so that a failure names the entry. The comparison of the whole set
        // that follows also catches anything deleted or created beyond the table.
        EXPECT_EQ(names.count(c.name), c.removed ? 0u : 1u) << c.what;
    }
    EXPECT_EQ(names, expected);
    // The link of the temporary form pointed here; neither the link nor its target may suffer from
    // the cleaning.
    EXPECT_EQ(test::readFile(outside), "kept");
}

// ---------------------------------------------------------------- save and remove

TEST_F(HelperJournalTest, SaveReplacesTheFileWithTheEnvelope) {
    saveJournal(kOldSession);
    {
        // The inner block ends this store before the journal is opened again; with both alive the
        // second would be refused as busy.
        auto store = open();
        // Differs from the owner already in the file, so the check shows that save() writes the
        // owner set last and not the one it read on opening.
        const auto owner = test::samplePeer("peer-2");
        store->setOwner(owner);
        store->save(test::sampleLease(kNewSession));
        EXPECT_EQ(store->currentLease()->sessionId, kNewSession);
        EXPECT_EQ(*store->owner(), owner);

        EXPECT_EQ(test::directoryNames(dir),
                  (std::set<std::string>{MacProxyHelperFileJournal::kFilename, MacProxyHelperFileJournal::kLockFilename}));
        EXPECT_EQ(test::modeOf(journalPath()), 0600);
        const auto written = nlohmann::ordered_json::parse(journalText());
        EXPECT_EQ(written, envelopeJson(test::sampleLease(kNewSession), owner));
        EXPECT_EQ(journalText(), envelopeJson(test::sampleLease(kNewSession), owner).dump());  // compact
    }
    auto reopened = open();
    EXPECT_EQ(*reopened->owner(), test::samplePeer("peer-2"));
    EXPECT_TRUE(test::sameLease(*reopened->currentLease(), test::sampleLease(kNewSession)));
}

TEST_F(HelperJournalTest, SaveRefusesWhatTheJournalMustNotHold) {
    saveJournal(kOldSession);
    auto store = open();
    const std::string before = journalText();
    // The service identifier alone fills 1 MiB, so the braces, keys and other fields around it
    // push the envelope over the limit.
    auto huge = test::sampleLease(kNewSession);
    huge.entries.front().serviceId = std::string(kMiB, 's');
    struct Case {
        const char* name;
        bool withOwner;
        MacProxyLeaseJournal lease;
    };
    // The sample carries both a process and a launch record. Dropping one from each copy shows
    // that either record alone is enough for a refusal.
    auto processOnly = test::sampleLeaseWithProcess(kNewSession);
    processOnly.launch.reset();
    auto launchOnly = test::sampleLeaseWithProcess(kNewSession);
    launchOnly.process.reset();
    const Case cases[] = {
        {"no owner", false, test::sampleLease(kNewSession)},
        {"process record", true, processOnly},
        {"launch record", true, launchOnly},
        {"over 1 MiB", true, huge},
    };
    for (const auto& c : cases) {
        // Set anew for each row, because the store took an owner from the journal when it opened;
        // passing nullopt clears it.
        store->setOwner(c.withOwner ? std::optional(test::samplePeer()) : std::nullopt);
        EXPECT_EQ(outcomeOf([&] { store->save(c.lease); }), code(codes::kHelperJournalInvalid)) << c.name;
        // A refused save changes nothing: the old lease stays in memory, the file keeps its bytes,
        // and the directory holds only journal and lock.
        EXPECT_EQ(store->currentLease()->sessionId, kOldSession) << c.name;
        EXPECT_EQ(journalText(), before) << c.name;
        EXPECT_EQ(test::directoryNames(dir).size(), 2u) << c.name;
    }
}

// A save goes through these steps in order: create the temporary file, write it, flush it, rename
// it over the journal, flush the directory. Each row breaks one of them. Since the file is flushed
// first, the second fsync is the one on the directory.
TEST_F(HelperJournalTest, SaveFailingAtAnyStepKeepsMemoryAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFileOps&)> arm;
        bool newOnDisk;
    };
    const Case cases[] = {
        {"temporary file not created", [](auto& o) { o.failNext(FileStep::openat, EACCES, 1, ".proxy-helper-"); }, false},
        {"write fails", [](auto& o) { o.failNext(FileStep::write, ENOSPC); }, false},
        {"write fails after a short write", [](auto& o) { o.capWrites(10); o.failNext(FileStep::write, ENOSPC, 2); }, false},
        {"write writes nothing", [](auto& o) { o.answerZeroNext(FileStep::write); }, false},
        {"file flush fails", [](auto& o) { o.failNext(FileStep::fsync, EIO); }, false},
        {"rename fails", [](auto& o) { o.failNext(FileStep::renameat, EXDEV); }, false},
        // The rename has happened: the new journal is on disk although the save failed.
        {"directory flush fails", [](auto& o) { o.failNext(FileStep::fsync, EIO, 2); }, true},
    };
    for (const auto& c : cases) {
        test::removeTree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        saveJournal(kOldSession);
        const std::string oldText = journalText();
        auto ops = std::make_shared<ScriptedFileOps>();
        auto store = open(ops);
        store->setOwner(test::samplePeer("peer-2"));
        // Armed only after the store is open, so that the counted steps are those of the save and
        // not those of opening.
        c.arm(*ops);
        EXPECT_EQ(outcomeOf([&] { store->save(test::sampleLease(kNewSession)); }), code(codes::kJournalWriteFailed)) << c.name;
        // Memory changes only after the last step succeeds. In the row with the failed directory
        // flush the file already holds the new session while currentLease() still gives the old
        // one; a later successful save brings the two together.
        EXPECT_EQ(store->currentLease()->sessionId, kOldSession) << c.name;
        EXPECT_EQ(*store->owner(), test::samplePeer("peer-2")) << c.name;
        if (c.newOnDisk) {
            EXPECT_EQ(journalText(), envelopeJson(test::sampleLease(kNewSession), test::samplePeer("peer-2")).dump()) << c.name;
        } else {
            EXPECT_EQ(journalText(), oldText) << c.name;
        }
        EXPECT_EQ(test::directoryNames(dir).size(), 2u) << c.name;  // journal and lock only
        // The store stays usable.
        EXPECT_EQ(outcomeOf([&] { store->save(test::sampleLease(kNewSession)); }), "ok") << c.name;
    }
}

TEST_F(HelperJournalTest, SaveRepeatsInterruptedWritesAndFinishesShortOnes) {
    auto ops = std::make_shared<ScriptedFileOps>();
    auto store = open(ops);
    store->setOwner(test::samplePeer());
    ops->interruptWrites(3);
    // With at most 7 bytes accepted per call, a journal of 700 bytes needs at least 100 writes.
    // The store must go on from where the last write stopped; starting over or stopping early
    // would spoil the compared text.
    ops->capWrites(7);
    store->save(test::sampleLease(kNewSession));
    EXPECT_EQ(journalText(), envelopeJson(test::sampleLease(kNewSession)).dump());
    EXPECT_EQ(store->currentLease()->sessionId, kNewSession);
}

TEST_F(HelperJournalTest, RemoveDeletesTheJournalAndForgetsTheOwner) {
    struct Case {
        const char* name;
        bool fileExists;
        std::function<void(ScriptedFileOps&)> arm;
        std::string expected;
        bool fileAfter;
    };
    const Case cases[] = {
        {"journal present", true, [](auto&) {}, "ok", false},
        {"no journal", false, [](auto&) {}, "ok", false},
        {"delete fails", true, [](auto& o) { o.failNext(FileStep::unlinkat, EACCES); }, code(codes::kJournalWriteFailed), true},
        {"directory flush fails", true, [](auto& o) { o.failNext(FileStep::fsync, EIO); }, code(codes::kJournalWriteFailed), false},
    };
    for (const auto& c : cases) {
        test::removeTree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        if (c.fileExists) saveJournal(kOldSession);
        auto ops = std::make_shared<ScriptedFileOps>();
        auto store = open(ops);
        // Set in the row without a journal too, so that there is an owner to forget although no
        // lease was ever read.
        store->setOwner(test::samplePeer("peer-3"));
        c.arm(*ops);
        const bool hadLease = store->currentLease().has_value();
        EXPECT_EQ(outcomeOf([&] { store->remove(); }), c.expected) << c.name;
        EXPECT_EQ(test::directoryNames(dir).count(MacProxyHelperFileJournal::kFilename), c.fileAfter ? 1u : 0u) << c.name;
        if (c.expected == "ok") {
            EXPECT_FALSE(store->owner()) << c.name;
            EXPECT_FALSE(store->currentLease()) << c.name;
            // The count covers opening and removing together, and it is 1 even when there was no
            // file to delete: remove() flushes the directory in both cases.
            EXPECT_EQ(ops->calls(FileStep::fsync), 1) << c.name;
        } else {
            // After a failure the store still claims its owner and lease, even when only the flush
            // failed and the file is already gone. The caller can then see that the removal was
            // not confirmed and try again.
            EXPECT_EQ(store->owner(), std::optional(test::samplePeer("peer-3"))) << c.name;
            EXPECT_EQ(store->currentLease().has_value(), hadLease) << c.name;
        }
    }
}

// A crash at any step of a save leaves either the whole previous journal or the whole new one,
// and the temporary file it may leave behind disturbs neither reading nor later saves, and is
// removed when the store opens again.
TEST_F(HelperJournalTest, CrashDuringSaveLeavesTheOldOrTheNewJournal) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFileOps&)> arm;
        const char* survivor;
    };
    // _exit() ends the process at once, without running destructors, so the store gets no chance
    // to delete its temporary file. The system drops the lock together with the process.
    const auto crash = [] { _exit(0); };
    const Case cases[] = {
        {"before the temporary file", [&](auto& o) { o.beforeNext(FileStep::openat, crash, 1, ".proxy-helper-"); }, kOldSession},
        {"in the middle of writing", [&](auto& o) { o.capWrites(16); o.beforeNext(FileStep::write, crash, 2); }, kOldSession},
        {"before the file flush", [&](auto& o) { o.beforeNext(FileStep::fsync, crash); }, kOldSession},
        {"before the rename", [&](auto& o) { o.beforeNext(FileStep::renameat, crash); }, kOldSession},
        {"before the directory flush", [&](auto& o) { o.beforeNext(FileStep::fsync, crash, 2); }, kNewSession},
    };
    for (const auto& c : cases) {
        test::removeTree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        saveJournal(kOldSession);
        // The meaning of the status is turned round: 0 comes from the crash hook, and 1 means that
        // save() returned because the hook was never reached. Without that distinction a row could
        // pass without testing a crash.
        const int status = test::runInChild([&] {
            auto ops = std::make_shared<ScriptedFileOps>();
            MacProxyHelperFileJournal store(dir, unprivileged, ops);
            store.setOwner(test::samplePeer());
            c.arm(*ops);
            store.save(test::sampleLease(kNewSession));
            return 1;  // the crash did not happen
        });
        ASSERT_EQ(status, 0) << c.name;
        // The rename is the dividing line. Before it the journal name still leads to the old file,
        // however much of the temporary one was written; after it the new journal is visible,
        // flushed or not, because only the process died and not the system.
        auto store = open();
        ASSERT_TRUE(store->currentLease()) << c.name;
        EXPECT_EQ(store->currentLease()->sessionId, c.survivor) << c.name;
        // Whatever the crash left under a temporary name is gone once the store is open again.
        EXPECT_EQ(test::directoryNames(dir),
                  (std::set<std::string>{MacProxyHelperFileJournal::kFilename, MacProxyHelperFileJournal::kLockFilename}))
            << c.name;
        store->save(test::sampleLease(kNewSession));
        EXPECT_EQ(journalText(), envelopeJson(test::sampleLease(kNewSession)).dump()) << c.name;
    }
}

// ---------------------------------------------------------------- rejected journals

TEST_F(HelperJournalTest, RejectedJournalIsMovedAsideIntact) {
    const std::string garbage = "{\"version\":1,\"owner\":";
    writeJournal(garbage);
    // A plain try is used instead of outcomeOf(), because the exception object itself is examined:
    // it carries the original error as its cause and repeats that error's message.
    try {
        MacProxyHelperFileJournal store(dir, unprivileged);
        FAIL() << "a journal that does not decode was accepted";
    } catch (const MacProxyHelperJournalRejected& rejection) {
        EXPECT_EQ(describe(rejection.cause()), "parse_error");
        try {
            std::rethrow_exception(rejection.cause());
        } catch (const std::exception& cause) {
            EXPECT_STREQ(rejection.what(), cause.what());
        }
    }

    // The new name is the journal's name, ".rejected-", eight digits, "T", six digits, "Z", and
    // eight hexadecimal digits.
    const std::regex rejectedName(R"(proxy-helper-lease-v1\.json\.rejected-\d{8}T\d{6}Z-[0-9A-Fa-f]{8})");
    // quarantine() needs no store, which matters because none can be constructed over a rejected
    // journal. The failed constructor must also have let go of the lock, or this call would be
    // refused as busy.
    const auto first = MacProxyHelperFileJournal::quarantine(dir, unprivileged);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, rejectedName)) << *first;
    EXPECT_EQ(test::readFile(dir + "/" + *first), garbage);
    EXPECT_EQ(test::modeOf(dir + "/" + *first), 0600);

    // Nothing left to move; the store now starts without a lease.
    EXPECT_EQ(MacProxyHelperFileJournal::quarantine(dir, unprivileged), std::nullopt);
    // The store is a temporary that ends with this statement, so its lock is free again for the
    // calls below.
    EXPECT_FALSE(open()->currentLease());

    // A second rejected journal, here a symbolic link, is moved as a link next to the first one.
    test::writeFile(scratch / "target", "keep");
    ASSERT_EQ(symlink((scratch / "target").c_str(), journalPath().c_str()), 0);
    EXPECT_EQ(outcomeOf([&] { open(); }), rejected(codes::kJournalReadFailed));
    const auto second = MacProxyHelperFileJournal::quarantine(dir, unprivileged);
    ASSERT_TRUE(second);
    // Both moves may fall within the same second. The time part is then equal, and only the
    // hexadecimal part keeps the second file from taking the first one's name.
    EXPECT_NE(*second, *first);
    struct stat status {};
    // lstat() looks at the link itself; stat() would follow it and report the regular file it
    // points to.
    ASSERT_EQ(lstat((dir + "/" + *second).c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(test::readFile(scratch / "target"), "keep");
    EXPECT_EQ(test::readFile(dir + "/" + *first), garbage);
    EXPECT_EQ(test::directoryNames(dir),
              (std::set<std::string>{MacProxyHelperFileJournal::kLockFilename, *first, *second}));
}

TEST_F(HelperJournalTest, QuarantineKeepsTheDirectoryChecksAndFailsPlainly) {
    writeJournal("not json");
    auto ops = std::make_shared<ScriptedFileOps>();
    // The first flush in a quarantine comes after the rename, so the journal has already left its
    // name when the error is reported.
    ops->failNext(FileStep::fsync, EIO);
    // The rename happened; the failed flush is reported.
    EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal::quarantine(dir, unprivileged, ops); }),
              code(codes::kJournalWriteFailed));
    EXPECT_EQ(test::directoryNames(dir).count(MacProxyHelperFileJournal::kFilename), 0u);

    writeJournal("not json");
    ops = std::make_shared<ScriptedFileOps>();
    ops->failNext(FileStep::renameat, EIO);
    EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal::quarantine(dir, unprivileged, ops); }),
              code(codes::kJournalWriteFailed));
    // When the rename itself fails, the rejected journal stays in its place with its text
    // unchanged, and the quarantine can be tried again.
    EXPECT_EQ(journalText(), "not json");

    EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal::quarantine("relative/dir", unprivileged); }),
              code(codes::kHelperJournalInvalid));
    if (test::runningAsRoot()) {
        // This local name hides the fixture's open() within the block.
        const std::string open = scratch / "open";
        ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
        ASSERT_EQ(chmod(open.c_str(), 0777), 0);
        // "j" does not exist, so the refusal comes from its world-writable parent: a quarantine
        // checks the whole path just as opening does.
        EXPECT_EQ(outcomeOf([&] { MacProxyHelperFileJournal::quarantine(open + "/j", false); }),
                  code(codes::kHelperJournalDirectoryUntrusted));
    }
}

TEST_F(HelperJournalTest, QuarantineCurrentDropsAnAcceptedLease) {
    auto lease = test::sampleLease(kOldSession);
    // The store accepts this version, so the journal is not rejected on opening. That is the case
    // for quarantineCurrent(): the open store holds the lock, and the static quarantine() would be
    // refused as busy.
    lease.version = 2;
    writeJournal(envelopeJson(lease).dump());
    auto store = open();
    ASSERT_TRUE(store->currentLease());
    const auto name = store->quarantineCurrent();
    ASSERT_TRUE(name);
    EXPECT_FALSE(store->owner());
    EXPECT_FALSE(store->currentLease());
    EXPECT_EQ(test::readFile(dir + "/" + *name), envelopeJson(lease).dump());
    // A second call finds no journal any more and answers with nothing instead of failing.
    EXPECT_EQ(store->quarantineCurrent(), std::nullopt);

    // The owner was dropped together with the lease, so it has to be set again before the store
    // can save. The file moved aside stays next to the new journal.
    store->setOwner(test::samplePeer());
    store->save(test::sampleLease(kNewSession));
    EXPECT_EQ(test::directoryNames(dir),
              (std::set<std::string>{MacProxyHelperFileJournal::kFilename, MacProxyHelperFileJournal::kLockFilename, *name}));
}

// ---------------------------------------------------------------- process store

TEST(HelperNoProcessesTest, RefusesEveryCaptureAndSearchAndNeverSignals) {
    MacProxyHelperNoProcesses store;
    // Carries the process number of this test, so a store that did look at processes would find
    // one that is alive.
    const MacProxyProcessRecord self{static_cast<std::int32_t>(getpid()), 1, 2, "/bin/sh", "/c"};
    EXPECT_EQ(outcomeOf([&] { store.capture(getpid(), "/bin/sh", "/c"); }), code(codes::kHelperProcessOperationRefused));
    EXPECT_EQ(outcomeOf([&] { store.find(MacProxyLaunchRecord{"/bin/sh", "/c"}); }),
              code(codes::kHelperProcessOperationRefused));
    // The answer is "unknown" even for a live process, and not that it is gone, so a caller cannot
    // conclude anything about the process from it.
    EXPECT_EQ(store.match(self), MacProxyProcessMatch::unknown);
    EXPECT_EQ(store.match(MacProxyProcessRecord{}), MacProxyProcessMatch::unknown);
    // Signal 0 delivers nothing under POSIX and only tests whether a process can be signalled. The
    // test would thus survive a store that did send it, yet a true answer would still give it
    // away.
    EXPECT_FALSE(store.signal(self, 0));
}

}  // namespace
}  // namespace sentrel
