// The in-process lease's core process: launch and process records, the stop with its polite
// and forced signals on the manual clock, and the deletion of the core's configuration file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>

#include "core/lease/mac_proxy_lease_controller.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "support/fake_process_store.h"
#include "support/manual_clock.h"
#include "support/memory_journal_store.h"
#include "support/memory_settings_store.h"
#include "support/scratch_dir.h"

namespace sentrel {
namespace {

using test::FakeProcessStore;
using test::ManualClock;
using test::MemoryJournalStore;
using test::MemorySettingsStore;
using Match = MacProxyProcessMatch;

// Follows one core process through the lease: its launch is recorded, then its process, and
// stopOwnedProcess later signals it, deletes its configuration and clears both records. The
// process store is a fake that answers identity checks from a script and keeps the signals it was
// asked to send, while the configuration is a real file in a scratch directory. Time passes only
// on the manual clock, so waits of several seconds can be measured without waiting. The last test
// uses the controller's own journal directory and lock instead of the fakes.
std::string code(std::string_view value) {
    return std::string(value);
}

// Catches lease errors only. Any other exception leaves the helper and fails the test by itself.
template <class F>
std::string codeOf(F&& run) {
    try {
        run();
    } catch (const MacProxyLeaseError& error) {
        return error.code();
    }
    return "";
}

// Uses lstat so that the path itself is examined: a symbolic link counts as present even when its
// target is missing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

class LeaseProcessesTest : public ::testing::Test {
protected:
    // Also called by hand inside tests that have just replaced the journal and process stores. It
    // writes the configuration anew and builds a controller on the current stores. The journal
    // must hold no records at that point, or beginSession would refuse.
    void SetUp() override {
        config = scratch / "core.json";
        test::writeFile(config, "{}");
        lease = std::make_unique<MacProxyLeaseController>(
            settings, journal, processes, clock.nowFunction(), clock.pauseFunction());
        lease->beginSession("S-1");
    }

    // A running core recorded the usual way: launch first, then its process.
    void launchAndRecord(std::int32_t pid = 4242) {
        // The launch comes first, so that the journal already names the core should the program
        // end before its process number is known. recordProcess then checks its paths against this
        // record.
        lease->recordLaunch("/opt/core", config);
        lease->recordProcess(pid, "/opt/core", config);
    }

    std::vector<std::int32_t> signalNumbers() const {
        std::vector<std::int32_t> numbers;
        for (const auto& sent : processes->signals()) numbers.push_back(sent.signalNumber);
        return numbers;
    }

    // Declared first and therefore destroyed last, after the controller that works with the
    // configuration inside it.
    test::TrustedScratchDir scratch;
    std::string config;
    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<MemoryJournalStore> journal = std::make_shared<MemoryJournalStore>();
    std::shared_ptr<FakeProcessStore> processes = std::make_shared<FakeProcessStore>();
    ManualClock clock;
    std::unique_ptr<MacProxyLeaseController> lease;
};

TEST_F(LeaseProcessesTest, RecordsFollowTheOrderOfOneCoreRun) {
    lease->recordLaunch("/opt/core", config);
    // A launch record alone counts as an owned process, because the core may be running already
    // even though its number is not known.
    EXPECT_TRUE(lease->hasOwnedProcess());
    EXPECT_EQ(codeOf([&] { lease->recordLaunch("/opt/core", config); }),
              code(codes::kCleanupPending));
    EXPECT_EQ(codeOf([&] { lease->beginSession("S-2"); }), code(codes::kCleanupPending));
    EXPECT_EQ(codeOf([&] { lease->finishIfClean(); }), code(codes::kCleanupPending));

    // Another configuration than the launch announced: nothing is captured.
    EXPECT_EQ(codeOf([&] { lease->recordProcess(10, "/opt/core", config + ".other"); }),
              code(codes::kProcessIdentityUnverified));
    EXPECT_EQ(codeOf([&] { lease->recordProcess(10, "/opt/other", config); }),
              code(codes::kProcessIdentityUnverified));
    // The paths are compared with the launch before the process store is asked, so the store saw
    // none of the two calls.
    EXPECT_EQ(processes->captureCalls(), 0);

    processes->setCaptureFailure(code(codes::kProcessIdentityUnverified));
    EXPECT_EQ(codeOf([&] { lease->recordProcess(10, "/opt/core", config); }),
              code(codes::kProcessIdentityUnverified));
    // A failed capture leaves the launch in place and no process, so recordProcess can be tried
    // again with the same paths.
    EXPECT_FALSE(lease->journal()->process);
    processes->setCaptureFailure(std::nullopt);

    lease->recordProcess(10, "/opt/core", config);
    EXPECT_EQ(journal->stored()->process, FakeProcessStore::recordFor(10, "/opt/core", config));
    // The process is stored beside the launch and does not replace it.
    EXPECT_EQ(journal->stored()->launch, (MacProxyLaunchRecord{"/opt/core", config}));
    EXPECT_EQ(codeOf([&] { lease->recordProcess(11, "/opt/core", config); }),
              code(codes::kCleanupPending));

    // Without a journal neither record can be made.
    auto bare = std::make_unique<MacProxyLeaseController>(
        settings, std::make_shared<MemoryJournalStore>(), processes, clock.nowFunction(),
        clock.pauseFunction());
    EXPECT_EQ(codeOf([&] { bare->recordLaunch("/opt/core", config); }),
              code(codes::kCleanupPending));
    EXPECT_EQ(codeOf([&] { bare->recordProcess(1, "/opt/core", config); }),
              code(codes::kCleanupPending));
}

TEST_F(LeaseProcessesTest, AFailedSaveStillLeavesTheProcessStoppable) {
    // Set after SetUp, whose beginSession has already saved once, so it hits the save made by
    // recordProcess. No launch was recorded here, and recordProcess accepts that.
    journal->failNextSave(code(codes::kJournalWriteFailed));
    EXPECT_EQ(codeOf([&] { lease->recordProcess(77, "/opt/core", config); }),
              code(codes::kJournalWriteFailed));
    // The core is already running when its record is saved. If the failed save also dropped the
    // record from memory, the lease could no longer stop that process.
    EXPECT_TRUE(lease->hasOwnedProcess());
    EXPECT_FALSE(journal->stored()->process);

    // Until this hook runs, the fake reports the process as still the recorded one. The SIGTERM
    // makes it "gone" at the next check.
    processes->onSignal([&](std::int32_t number) {
        if (number == SIGTERM) processes->scriptMatches({Match::gone});
    });
    EXPECT_TRUE(lease->stopOwnedProcess(MacProxyLeaseController::kDefaultStopTimeout));
    EXPECT_EQ(signalNumbers(), std::vector<std::int32_t>{SIGTERM});
    // The number can only come from the controller's memory, since the stored journal has no
    // process.
    EXPECT_EQ(processes->signals()[0].record.pid, 77);
    EXPECT_FALSE(lease->hasOwnedProcess());
}

TEST_F(LeaseProcessesTest, AProcessThatExitsOnTheFirstSignalIsForgottenWithItsConfiguration) {
    launchAndRecord();
    processes->onSignal([&](std::int32_t number) {
        if (number == SIGTERM) processes->scriptMatches({Match::gone});
    });
    EXPECT_TRUE(lease->stopOwnedProcess(MacProxyLeaseController::kDefaultStopTimeout));
    EXPECT_EQ(signalNumbers(), std::vector<std::int32_t>{SIGTERM});
    EXPECT_FALSE(exists(config));
    EXPECT_FALSE(lease->hasOwnedProcess());
    EXPECT_FALSE(journal->stored()->process);
    EXPECT_FALSE(journal->stored()->launch);
    EXPECT_FALSE(lease->lastErrorCode());
    ASSERT_EQ(clock.pauses().size(), 1u);  // one short wait between the signal and the next look
    EXPECT_LE(clock.pauses()[0], 0.02);
    lease->finishIfClean();
    // Finishing is possible only because the stop cleared both the launch and the process record.
    EXPECT_FALSE(journal->stored());
}

TEST_F(LeaseProcessesTest, AProcessThatIgnoresTheFirstSignalGetsOneForcedStopAfterTwoSeconds) {
    launchAndRecord();
    const double start = clock.now();
    std::vector<double> sentAt;
    // Notes the clock's time at each signal, relative to the start of the stop.
    processes->onSignal([&](std::int32_t) { sentAt.push_back(clock.now() - start); });
    EXPECT_FALSE(lease->stopOwnedProcess(MacProxyLeaseController::kDefaultStopTimeout));
    EXPECT_EQ(lease->lastErrorCode(), code(codes::kProcessStopFailed));
    EXPECT_EQ(signalNumbers(), (std::vector<std::int32_t>{SIGTERM, SIGKILL}));
    ASSERT_EQ(sentAt.size(), 2u);
    EXPECT_EQ(sentAt[0], 0.0);
    // The wait moves in steps of at most 0.02 seconds, so the forced signal can miss the
    // two-second mark by about one step.
    EXPECT_NEAR(sentAt[1], 2.0, 0.021);
    // The default timeout covers the whole stop: two seconds for the polite signal and the
    // remaining one for the forced signal.
    EXPECT_NEAR(clock.now() - start, 3.0, 1e-6);
    for (double pause : clock.pauses()) EXPECT_LE(pause, 0.02);
    // While the process may still be running, both its configuration and its record are kept, so
    // that a later stop can pick up from there.
    EXPECT_TRUE(exists(config));
    EXPECT_TRUE(journal->stored()->process);

    // The forced stop works: the next stop finds the process gone.
    processes->scriptMatches({Match::gone});
    EXPECT_TRUE(lease->stopOwnedProcess(MacProxyLeaseController::kDefaultStopTimeout));
    // Still the two signals from the first stop: a process found gone gets no further one.
    EXPECT_EQ(processes->signals().size(), 2u);
    EXPECT_FALSE(exists(config));
}

TEST_F(LeaseProcessesTest, FirstAnswerOfTheIdentityTestDecides) {
    struct Case {
        const char* name;
        Match first;
        double timeout;
        bool stopped;
        std::optional<std::string> lastError;
        std::vector<std::int32_t> signals;
        bool configLeft;
    };
    // Identity is tested before any signal and before the time is considered. That is why "gone"
    // succeeds with a timeout of 0, and why "unknown" sends nothing and keeps the records. An
    // owned process without time still gets one SIGTERM, but no SIGKILL, and a negative timeout
    // behaves like 0.
    const Case cases[] = {
        // The number now belongs to another process: never signalled, records forgotten.
        {"replaced", Match::replaced, 3.0, true, std::nullopt, {}, false},
        {"gone", Match::gone, 3.0, true, std::nullopt, {}, false},
        {"unknown", Match::unknown, 3.0, false, code(codes::kProcessIdentityUnverified), {}, true},
        {"gone, no time", Match::gone, 0.0, true, std::nullopt, {}, false},
        {"owned, no time",
         Match::owned,
         0.0,
         false,
         code(codes::kProcessStopFailed),
         {SIGTERM},
         true},
        {"owned, negative time",
         Match::owned,
         -2.0,
         false,
         code(codes::kProcessStopFailed),
         {SIGTERM},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal = std::make_shared<MemoryJournalStore>();
        processes = std::make_shared<FakeProcessStore>();
        // Builds a new controller on the stores just created, and restores the configuration file
        // that an earlier case may have deleted.
        SetUp();
        launchAndRecord();
        processes->scriptMatches({c.first});
        EXPECT_EQ(lease->stopOwnedProcess(c.timeout), c.stopped);
        EXPECT_EQ(lease->lastErrorCode(), c.lastError);
        EXPECT_EQ(signalNumbers(), c.signals);
        EXPECT_EQ(exists(config), c.configLeft);
        EXPECT_EQ(lease->hasOwnedProcess(), !c.stopped);
    }
}

TEST_F(LeaseProcessesTest, ALaunchWithoutProcessIsSearchedFor) {
    // The records stay valid for all cases, because the scratch directory is the same and SetUp
    // sets the same configuration path each time.
    const auto one = FakeProcessStore::recordFor(5, "/opt/core", config);
    const auto two = FakeProcessStore::recordFor(6, "/opt/core", config);
    struct Case {
        const char* name;
        std::vector<MacProxyProcessRecord> found;
        bool findFails;
        bool saveFails;
        bool stopped;
        std::optional<std::string> lastError;
        std::size_t signals;
    };
    // A signal is sent only when the search finds exactly one process and that find has been
    // saved. A save that fails during this search is reported as kProcessIdentityUnverified and
    // not as a journal error, and the launch record stays for another attempt.
    const Case cases[] = {
        {"nothing runs", {}, false, false, true, std::nullopt, 0},
        {"two candidates",
         {one, two},
         false,
         false,
         false,
         code(codes::kProcessIdentityUnverified),
         0},
        {"search fails", {}, true, false, false, code(codes::kProcessIdentityUnverified), 0},
        {"saving the found process fails",
         {one},
         false,
         true,
         false,
         code(codes::kProcessIdentityUnverified),
         0},
        {"forgetting after an empty search fails",
         {},
         false,
         true,
         false,
         code(codes::kProcessIdentityUnverified),
         0},
        {"exactly one", {one}, false, false, true, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal = std::make_shared<MemoryJournalStore>();
        processes = std::make_shared<FakeProcessStore>();
        SetUp();
        lease->recordLaunch("/opt/core", config);
        processes->setFindResult(c.found);
        if (c.findFails) processes->setFindFailure(code(codes::kProcessIdentityUnverified));
        // Comes after recordLaunch, which saves too. Set earlier, the failure would hit the launch
        // record and not the stop.
        if (c.saveFails) journal->failNextSave(code(codes::kJournalWriteFailed));
        processes->onSignal([&](std::int32_t) { processes->scriptMatches({Match::gone}); });
        EXPECT_EQ(lease->stopOwnedProcess(3.0), c.stopped);
        EXPECT_EQ(lease->lastErrorCode(), c.lastError);
        EXPECT_EQ(processes->signals().size(), c.signals);
        EXPECT_EQ(lease->hasOwnedProcess(), !c.stopped);
        if (c.signals == 1) {
            // The signal goes to the record that the search returned, since the launch itself
            // names no process.
            EXPECT_EQ(processes->signals()[0].record, one);
        }
    }
}

TEST_F(LeaseProcessesTest, TheRecordsStayUntilTheConfigurationIsGone) {
    // A configuration that is already gone does not hold the records back.
    launchAndRecord();
    ::unlink(config.c_str());
    processes->scriptMatches({Match::gone});
    EXPECT_TRUE(lease->stopOwnedProcess(3.0));

    // One that cannot be deleted (a directory with content) does, and so does a failed save.
    journal = std::make_shared<MemoryJournalStore>();
    processes = std::make_shared<FakeProcessStore>();
    SetUp();
    ::unlink(config.c_str());
    // SetUp left a file at this path, so it has to be unlinked before a directory can take its
    // place. A directory with content cannot be removed by deleting a single file.
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    test::writeFile(config + "/inside", "x");
    launchAndRecord();
    processes->scriptMatches({Match::gone});
    EXPECT_FALSE(lease->stopOwnedProcess(3.0));
    EXPECT_EQ(lease->lastErrorCode(), code(codes::kConfigCleanupFailed));
    // The launch record holds the path of the configuration. Clearing it now would leave the file
    // behind with nothing that points to it.
    EXPECT_TRUE(lease->hasOwnedProcess());

    test::removeTree(config);
    journal->failNextSave(code(codes::kJournalWriteFailed));
    EXPECT_FALSE(lease->stopOwnedProcess(3.0));
    // The process is gone and so is the configuration; only clearing the records failed. They
    // therefore stay, and the next stop completes the work.
    EXPECT_EQ(lease->lastErrorCode(), code(codes::kJournalWriteFailed));
    EXPECT_TRUE(lease->hasOwnedProcess());
    EXPECT_TRUE(lease->stopOwnedProcess(3.0));
    EXPECT_FALSE(lease->hasOwnedProcess());
    // Three stops ran, but the process was reported gone from the start, so none of them had
    // anything to signal.
    EXPECT_TRUE(processes->signals().empty());
}

TEST_F(LeaseProcessesTest, AnUndeliveredSignalIsAStopFailure) {
    launchAndRecord();
    // The fake still lists the signals it was asked to send, but reports them as not delivered.
    processes->setSignalResult(false);
    EXPECT_FALSE(lease->stopOwnedProcess(3.0));
    EXPECT_EQ(lease->lastErrorCode(), code(codes::kProcessStopFailed));
    // A SIGTERM that could not be delivered does not end the stop early; the forced signal is
    // still attempted.
    EXPECT_EQ(signalNumbers(), (std::vector<std::int32_t>{SIGTERM, SIGKILL}));
    EXPECT_TRUE(lease->hasOwnedProcess());

    // Without any record there is nothing to stop.
    auto bare = std::make_unique<MacProxyLeaseController>(
        settings, std::make_shared<MemoryJournalStore>(), processes, clock.nowFunction(),
        clock.pauseFunction());
    // Having no process counts as stopped, so a caller can stop without checking for records
    // first.
    EXPECT_TRUE(bare->stopOwnedProcess(3.0));
}

TEST(LeaseInProcessTest, KeepsItsJournalInTheGivenDirectoryUnderItsLock) {
    test::TrustedScratchDir scratch;
    const std::string directory = scratch / "lease";
    {
        auto lease = MacProxyLeaseController::inProcess(directory);
        EXPECT_FALSE(lease->sessionId());
        lease->beginSession("S-1");
        lease->recordLaunch("/opt/core", directory + "/core.json");
        // The first controller still holds the directory, so a second one is refused even within
        // the same process. Leaving the block destroys the first and releases the lock.
        EXPECT_EQ(codeOf([&] { MacProxyLeaseController::inProcess(directory); }),
                  code(codes::kOwnerBusy));
    }
    auto reopened = MacProxyLeaseController::inProcess(directory);
    // This controller shares no memory with the earlier one, so the session and the launch must
    // have been read back from the directory.
    EXPECT_EQ(reopened->sessionId(), "S-1");
    EXPECT_TRUE(reopened->hasOwnedProcess());
    EXPECT_EQ(reopened->journal()->launch,
              (MacProxyLaunchRecord{"/opt/core", directory + "/core.json"}));
    // Releases the lock. Otherwise the attempt below would fail with kOwnerBusy before the journal
    // was judged.
    reopened.reset();

    // A journal the controller cannot account for stays on disk as it was.
    const std::string file = directory + "/proxy-lease-v1.json";
    // Well-formed JSON with a session and an empty list, so the version 2 is what gets it refused,
    // not a parsing error.
    const std::string refused = R"({"version":2,"sessionId":"S-1","entries":[]})";
    test::writeFile(file, refused);
    EXPECT_EQ(codeOf([&] { MacProxyLeaseController::inProcess(directory); }),
              code(codes::kJournalInvalid));
    // Compared as text, so even rewriting the same content in another layout would fail the test.
    EXPECT_EQ(test::readFile(file), refused);
}

}  // namespace
}  // namespace sentrel
