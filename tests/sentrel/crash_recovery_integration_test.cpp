// The helper killed with SIGKILL at every step of an acquisition and of a restoration, and
// again while it recovers: whenever it starts once more, it puts every setting back exactly,
// removes the journal and leaves its lock free, before it answers anything.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "support/child_process.h"
#include "support/helper_world.h"
#include "support/scratch_dir.h"

namespace sentrel::test {
namespace {

class CrashRecoveryTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
    }

    struct Run {
        ProgramResult result;
        std::vector<std::string> steps;
    };

    static Run runChild(HelperWorld& world, const std::string& scenario, long crashAt, const std::string& session) {
        const std::string stepsFile = world.root() + "/steps.txt";
        std::remove(stepsFile.c_str());
        Run run;
        run.result = runProgram({SENTREL_CRASH_CHILD_BINARY, "--journal-dir", world.journalDir(),
                                 "--system-configuration", world.configDir(), "--scenario", scenario, "--session",
                                 session, "--crash-at", std::to_string(crashAt), "--steps-out", stepsFile});
        std::istringstream lines(readFile(stepsFile));
        for (std::string line; std::getline(lines, line);) run.steps.push_back(line);
        return run;
    }

    // The steps a scenario passes when nothing stops it, on a fresh installation prepared by
    // `prepare`.
    template <typename Prepare>
    static std::vector<std::string> stepsOf(const std::string& scenario, Prepare prepare) {
        HelperWorld world;
        world.addStandardServices();
        const auto session = randomUuidText();
        prepare(world, session);
        const auto run = runChild(world, scenario, 0, session);
        EXPECT_TRUE(run.result.exited && run.result.exitStatus == 0) << scenario << ": " << run.result.err;
        return run.steps;
    }

    // Starts the real helper and checks that it came back to the user's settings.
    static void expectRecovered(HelperWorld& world, const nlohmann::json& baseline, const std::string& where) {
        ASSERT_TRUE(world.startHelper()) << where;
        const auto status = world.status();
        EXPECT_EQ(status.value("state", ""), "idle") << where << ": " << status.dump();
        EXPECT_EQ(world.storedServices(), baseline) << where;
        EXPECT_FALSE(world.journalExists()) << where;
        const auto stopped = world.stopHelper();
        EXPECT_EQ(stopped.err, "") << where;
        EXPECT_TRUE(world.lockIsFree()) << where;
    }

    static void expectKilled(const Run& run, const std::string& where) {
        EXPECT_FALSE(run.result.exited) << where << " ended normally: " << run.result.err;
        EXPECT_EQ(run.result.signal, SIGKILL) << where;
    }
};

// A lease the crash child acquires and then leaves behind without restoring it (the helper
// stopped while active).
void acquireAndLeave(HelperWorld& world, const std::string& session) {
    const auto run = runProgram({SENTREL_CRASH_CHILD_BINARY, "--journal-dir", world.journalDir(),
                                 "--system-configuration", world.configDir(), "--scenario", "acquire", "--session",
                                 session, "--crash-at", "0"});
    ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
    ASSERT_TRUE(world.journalExists());
}

// Kills `scenario` at each of its steps on a fresh installation prepared by `prepare`, lets
// `afterKill` disturb the recovery further, and checks that the helper comes back to the
// user's settings.
template <typename Prepare, typename AfterKill>
void sweepEveryStep(const std::string& scenario, Prepare prepare, AfterKill afterKill) {
    const auto steps = CrashRecoveryTest::stepsOf(scenario, prepare);
    ASSERT_GT(steps.size(), 4u);
    for (std::size_t k = 1; k <= steps.size(); ++k) {
        HelperWorld world;
        world.addStandardServices();
        const auto baseline = world.storedServices();
        const auto session = randomUuidText();
        prepare(world, session);
        const std::string where = scenario + " step " + std::to_string(k) + " (" + steps[k - 1] + ")";
        CrashRecoveryTest::expectKilled(CrashRecoveryTest::runChild(world, scenario, static_cast<long>(k), session),
                                        where);
        const std::string more = afterKill(world, session, k);
        CrashRecoveryTest::expectRecovered(world, baseline, where + more);
    }
}

void nothingBefore(HelperWorld&, const std::string&) {}
std::string nothingAfter(HelperWorld&, const std::string&, std::size_t) { return ""; }

TEST_F(CrashRecoveryTest, KilledAtEveryStepOfAnAcquisitionAndAgainDuringRecovery) {
    sweepEveryStep("acquire", nothingBefore, [](HelperWorld& world, const std::string& session, std::size_t k) {
        // The next start is killed too, at a step that moves with k; a recovery that ends
        // before that step simply completes.
        const long again = 1 + static_cast<long>((k * 5) % 11);
        (void)runChild(world, "recover", again, session);
        return ", recovery killed at " + std::to_string(again);
    });
}

TEST_F(CrashRecoveryTest, KilledAtEveryStepOfARestorationAndRelease) {
    sweepEveryStep("restore", nothingBefore, nothingAfter);
}

TEST_F(CrashRecoveryTest, KilledAtEveryStepOfTheRecoveryOfALeftLease) {
    sweepEveryStep("recover", acquireAndLeave, nothingAfter);
}

}  // namespace
}  // namespace sentrel::test
