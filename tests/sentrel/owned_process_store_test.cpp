// The owned process store against real processes: the fake core started as
// "<exe> run -c <config>", captured, matched, signalled and found through /proc.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/lease/mac_proxy_owned_process_store.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "support/scratch_dir.h"
#include "tools/fake_core_process.h"

namespace sentrel {
namespace {

using test::FakeCoreProcess;

constexpr uid_t kNobody = 65534;

std::string realPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which is freed here. A path that cannot
    // be resolved comes back unchanged, and free accepts the null pointer of that case.
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string result = resolved != nullptr ? resolved : path;
    std::free(resolved);
    return result;
}

class OwnedProcessStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_ / "core.json";
        otherConfig_ = dir_ / "other.json";
        test::writeFile(config_, "");
        test::writeFile(otherConfig_, "");
    }

    std::unique_ptr<FakeCoreProcess> start(const std::vector<std::string>& arguments,
                                           const std::string& executable = kCore,
                                           std::optional<uid_t> asUser = std::nullopt,
                                           const std::string& argv0 = {}) {
        return std::make_unique<FakeCoreProcess>(executable, arguments, asUser, argv0);
    }
    std::unique_ptr<FakeCoreProcess> startCore(const std::string& config) {
        return start({"run", "-c", config});
    }
    // A core whose configuration lists the given directives.
    std::unique_ptr<FakeCoreProcess> startListening(const std::string& name,
                                                    const std::string& directives) {
        const std::string config = dir_ / name;
        test::writeFile(config, directives);
        return startCore(config);
    }
    // A private copy of the core executable: a test that starts odd processes from it cannot
    // disturb a search for the shared executable in another test program. Its name holds this
    // program's process id, so that the short command name differs from the copies of tests
    // running beside it too: a search takes a process whose executable can no longer be read
    // (one that is exiting) by that name alone.
    std::string privateCore() {
        const std::string copy = dir_ / ("core-" + std::to_string(::getpid()));
        // copy_file throws when the target exists, and the name is the same for the whole process,
        // so call this at most once per test.
        std::filesystem::copy_file(kCore, copy);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }

    // Turns a lease error into its code and a normal return into "none", so that an operation that
    // unexpectedly succeeds shows up as a mismatch. Other exceptions pass through.
    static std::string code(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const MacProxyLeaseError& error) {
            return error.code();
        }
        return "none";
    }

    static inline const std::string kCore = SENTREL_FAKE_CORE_BINARY;
    test::TrustedScratchDir dir_;
    std::string config_;
    std::string otherConfig_;
    MacProxyOwnedProcessStore store_;
};

TEST_F(OwnedProcessStoreTest, CapturesTheRunningCoreWhichThenMatchesAsOwned) {
    // argv[0] is whatever the launcher chose; only "run", "-c" and the configuration count.
    const auto core = start({"run", "-c", config_}, kCore, std::nullopt, "any text at all");
    const auto record = store_.capture(core->pid(), kCore, config_);

    EXPECT_EQ(record.pid, core->pid());
    EXPECT_EQ(record.executablePath, realPath(kCore));
    EXPECT_EQ(record.configPath, config_);
    EXPECT_LT(record.startMicroseconds, 1000000u);
    // An absolute time (boot time added), not seconds since boot.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // The window runs from an hour ago to one second ahead, the second allowing for rounding.
    // Adding 3600 on the left avoids subtracting from an unsigned number.
    EXPECT_LE(record.startSeconds, now + 1);
    EXPECT_GT(record.startSeconds + 3600, now);

    // A second capture must give an equal record, start time included; a value that drifted
    // between reads would make match report a live core as replaced.
    EXPECT_EQ(store_.capture(core->pid(), kCore, config_), record);
    EXPECT_EQ(store_.match(record), MacProxyProcessMatch::owned);
}

TEST_F(OwnedProcessStoreTest, CaptureThroughASymbolicLinkRecordsTheResolvedExecutable) {
    const std::string link = dir_ / "core-link";
    std::filesystem::create_symlink(kCore, link);
    const auto core = start({"run", "-c", config_}, link);

    const auto record = store_.capture(core->pid(), link, config_);
    EXPECT_EQ(record.executablePath, realPath(kCore));
    EXPECT_NE(record.executablePath, link);
}

TEST_F(OwnedProcessStoreTest, CaptureRefusesAProcessThatIsNotTheExpectedCore) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string startExecutable;
        std::string captureExecutable;
    };
    const std::string privateExecutable = privateCore();
    // The counts in the names include argv[0], which the lists leave out: {"run", "-c", config_,
    // "extra"} makes five. The private executable is a byte copy of the core, so its row shows
    // that a process is known by the path of its executable and not by the content. A byte FF is
    // not valid UTF-8, which makes the last command line unreadable as text.
    const std::vector<Case> cases = {
        {"another configuration", {"run", "-c", otherConfig_}, kCore, kCore},
        {"five arguments", {"run", "-c", config_, "extra"}, kCore, kCore},
        {"-c before run", {"-c", config_, "run"}, kCore, kCore},
        {"three arguments", {"run", "-c"}, kCore, kCore},
        {"another executable", {"run", "-c", config_}, kCore, privateExecutable},
        {"an executable path that does not exist", {"run", "-c", config_}, kCore, dir_ / "missing"},
        {"arguments that are not text",
         {"run", "-c", config_ + "\xff"}, privateExecutable, privateExecutable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto core = start(c.arguments, c.startExecutable);
        EXPECT_EQ(code([&] { store_.capture(core->pid(), c.captureExecutable, config_); }),
                  codes::kProcessIdentityUnverified);
    }
    // Zero and negative numbers name process groups to kill, so they are refused with the same
    // error as a wrong process.
    EXPECT_EQ(code([&] { store_.capture(0, kCore, config_); }), codes::kProcessIdentityUnverified);
    EXPECT_EQ(code([&] { store_.capture(-1, kCore, config_); }), codes::kProcessIdentityUnverified);
}

TEST_F(OwnedProcessStoreTest, AnExitedCoreIsGoneBeforeAndAfterItIsReaped) {
    auto core = startCore(config_);
    const auto record = store_.capture(core->pid(), kCore, config_);
    core->kill(SIGKILL);
    // Waits for the exit but does not collect the status, so the checks up to reap see the zombie.
    core->waitUntilExited();

    // A zombie: exited, not yet reaped.
    EXPECT_EQ(store_.match(record), MacProxyProcessMatch::gone);
    EXPECT_EQ(code([&] { store_.capture(core->pid(), kCore, config_); }),
              codes::kProcessIdentityUnverified);
    // kill succeeds on a zombie, so this false has to come from the identity check made before
    // signalling.
    EXPECT_FALSE(store_.signal(record, SIGTERM));
    EXPECT_FALSE(store_.ownsListeningSockets(core->pid(), {1}));

    core->reap();
    EXPECT_EQ(store_.match(record), MacProxyProcessMatch::gone);
    EXPECT_FALSE(store_.signal(record, SIGTERM));
}

TEST_F(OwnedProcessStoreTest, ARecordOfAnotherStartTimeIsReplacedAndNeverSignalled) {
    const auto core = startCore(config_);
    const auto record = store_.capture(core->pid(), kCore, config_);
    auto earlier = record;
    earlier.startSeconds -= 1;
    auto otherMicros = record;
    // The remainder keeps the value inside 0 to 999999 while making it different: 999999 becomes
    // 0.
    otherMicros.startMicroseconds = (record.startMicroseconds + 1) % 1000000;

    // The pid is alive and its executable and arguments fit, so the start time alone tells this
    // core from a later process with a reused pid.
    for (const auto& stale : {earlier, otherMicros}) {
        EXPECT_EQ(store_.match(stale), MacProxyProcessMatch::replaced);
        // SIGKILL cannot be ignored, so a signal sent by mistake would show in the running check
        // at the end.
        EXPECT_FALSE(store_.signal(stale, SIGKILL));
    }
    // Not a process number at all: kill() would address a whole group.
    auto group = record;
    group.pid = 0;
    EXPECT_EQ(store_.match(group), MacProxyProcessMatch::unknown);
    EXPECT_FALSE(store_.signal(group, SIGKILL));
    group.pid = -1;
    EXPECT_EQ(store_.match(group), MacProxyProcessMatch::unknown);
    EXPECT_FALSE(store_.signal(group, SIGKILL));

    EXPECT_TRUE(core->running());
    EXPECT_EQ(store_.match(record), MacProxyProcessMatch::owned);
}

TEST_F(OwnedProcessStoreTest, SignalReachesTheOwnedCore) {
    auto core = startListening("stubborn.conf", "ignore-sigterm\n");
    // Must be the path startListening built, because capture compares it with the process's own
    // argument.
    const std::string config = dir_ / "stubborn.conf";
    const auto record = store_.capture(core->pid(), kCore, config);

    // True says the signal was delivered, not that the process ended; a caller that needs the exit
    // has to wait for it.
    EXPECT_TRUE(store_.signal(record, SIGTERM));  // delivered, and ignored
    EXPECT_TRUE(core->running());
    EXPECT_TRUE(store_.signal(record, SIGKILL));
    const int status = core->reap();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(OwnedProcessStoreTest, AProcessOfAnotherUserIsNeverTheOwnedCore) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to start a process as another user";
    const auto core = start({"run", "-c", config_}, kCore, kNobody);

    EXPECT_EQ(code([&] { store_.capture(core->pid(), kCore, config_); }),
              codes::kProcessIdentityUnverified);
    const MacProxyProcessRecord guess{core->pid(), 0, 0, realPath(kCore), config_};
    EXPECT_EQ(store_.match(guess), MacProxyProcessMatch::replaced);
    EXPECT_FALSE(store_.signal(guess, SIGKILL));
    EXPECT_TRUE(core->running());
    // The search passes over another user's process without an error, though executable and
    // arguments fit the launch record.
    EXPECT_TRUE(store_.find(MacProxyLaunchRecord{kCore, config_}).empty());
}

TEST_F(OwnedProcessStoreTest, FindAnswersEveryRunningCoreOfTheLaunchRecord) {
    // A private executable: cores of other test programs that end during the search would
    // otherwise be candidates whose arguments can no longer be read.
    const std::string core = privateCore();
    const MacProxyLaunchRecord launch{core, config_};
    EXPECT_TRUE(store_.find(launch).empty());

    const auto first = start({"run", "-c", config_}, core);
    const auto second = start({"run", "-c", config_}, core);
    // Same executable but another configuration: its arguments can be read and differ, so the
    // search leaves it out instead of failing.
    const auto other = start({"run", "-c", otherConfig_}, core);
    auto ended = start({"run", "-c", config_}, core);
    ended->kill(SIGKILL);
    ended->waitUntilExited();  // a zombie with the same arguments is skipped

    auto found = store_.find(launch);
    // The test relies on no particular order of the results, and pids can wrap around, so both
    // lists are sorted by pid before comparing.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    std::vector<MacProxyProcessRecord> expected = {store_.capture(first->pid(), core, config_),
                                                   store_.capture(second->pid(), core, config_)};
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    EXPECT_EQ(found, expected);

    // The launch record's path may be a link; the records hold the resolved path.
    const std::string link = dir_ / "core-link";
    std::filesystem::create_symlink(core, link);
    // This core was started through the resolved path and is found through the link, so the search
    // resolves the launch path before comparing. The two cores on config_ stay out of this result.
    EXPECT_EQ(store_.find(MacProxyLaunchRecord{link, otherConfig_}),
              std::vector<MacProxyProcessRecord>{store_.capture(other->pid(), core, otherConfig_)});
}

TEST_F(OwnedProcessStoreTest, FindFailsOnALiveCandidateWhoseArgumentsCannotBeRead) {
    // Same executable, arguments that are not text: it cannot be told apart from the core.
    const std::string core = privateCore();
    const auto odd = start({"run", "-c", "\xff\xfe"}, core);
    // Failing is the cautious answer: leaving the process out would report no running core
    // although this might be it. A zombie is skipped instead, as it has ended.
    EXPECT_EQ(code([&] { store_.find(MacProxyLaunchRecord{core, config_}); }),
              codes::kProcessIdentityUnverified);
}

TEST_F(OwnedProcessStoreTest, OwnsListeningSocketsOnlyForTCPListenersOn127001OfThatProcess) {
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
    // chosen numbers are read back in the order of the directives.
    const auto core = startListening("listeners.conf",
                                     "listen 127.0.0.1 0\n"
                                     "listen 127.0.0.1 0\n"
                                     "listen 0.0.0.0 0\n"
                                     "listen ::1 0\n");
    const auto other = startListening("other-listener.conf", "listen 127.0.0.1 0\n");
    ASSERT_EQ(core->ports().size(), 4u);
    ASSERT_EQ(other->ports().size(), 1u);
    const std::uint16_t a = core->ports()[0];
    const std::uint16_t b = core->ports()[1];
    const std::uint16_t any = core->ports()[2];
    const std::uint16_t v6 = core->ports()[3];
    const std::uint16_t elsewhere = other->ports()[0];

    struct Case {
        const char* name;
        pid_t pid;
        std::set<std::uint16_t> ports;
        bool owns;
    };
    const std::vector<Case> cases = {
        {"both loopback ports", core->pid(), {a, b}, true},
        {"one loopback port", core->pid(), {a}, true},
        {"one port on 0.0.0.0", core->pid(), {a, any}, false},
        {"only 0.0.0.0", core->pid(), {any}, false},
        {"one port only on IPv6", core->pid(), {a, v6}, false},
        {"one port held by another process", core->pid(), {a, elsewhere}, false},
        {"the ports of another process", other->pid(), {a, b}, false},
        {"empty port set", core->pid(), {}, false},
        {"port 0", core->pid(), {0, a}, false},
        {"pid 0", 0, {a, b}, false},
        {"negative pid", -1, {a, b}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store_.ownsListeningSockets(c.pid, c.ports), c.owns);
    }
}

}  // namespace
}  // namespace sentrel
