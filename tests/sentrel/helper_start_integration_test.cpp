// The helper program's start: refusals with their exit statuses and texts, a journal it cannot
// use (kept for inspection while the loopback settings are switched off), a recovery that has
// to wait for the retry timer, what writes cut short by a crash left behind, and callers it does
// not admit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/mac_proxy_codes.h"
#include "core/uuid.h"
#include "support/child_process.h"
#include "support/helper_world.h"
#include "support/scratch_dir.h"

namespace sentrel::test {
namespace {

constexpr uid_t kNobody = 65534;

class HelperStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        world_.addStandardServices();
    }

    ProgramResult runHelperExpectingExit() { return runProgram(world_.helperCommand(), std::nullopt, std::chrono::seconds(20)); }

    HelperWorld world_;
};

TEST_F(HelperStartTest, AnOrdinaryUserGetsTheRootContextMessageAndNothingIsTouched) {
    chmod(world_.root().c_str(), 0755);
    const auto result = runProgram(world_.helperCommand(), kNobody);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 77);
    EXPECT_EQ(result.err, "Sentrel requires launchd root context.\n");
    EXPECT_FALSE(std::filesystem::exists(world_.journalDir()));
    EXPECT_FALSE(std::filesystem::exists(world_.socketPath()));
}

TEST_F(HelperStartTest, StartUpRefusalsNameTheirCode) {
    {
        // A root-owned directory on the journal path that others may write.
        const std::string loose = world_.root() + "/loose";
        std::filesystem::create_directory(loose);
        chmod(loose.c_str(), 0777);
        auto command = world_.helperCommand();
        command[2] = loose + "/journal";
        const auto result = runProgram(command);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "Sentrel failed: mac_proxy_helper_journal_directory_untrusted\n");
    }
    {
        // Another instance holds the journal's lock.
        ASSERT_TRUE(world_.startHelper());
        const auto second = runHelperExpectingExit();
        EXPECT_EQ(second.exitStatus, 1);
        EXPECT_EQ(second.err, "Sentrel failed: mac_proxy_owner_busy\n");
        (void)world_.stopHelper();
    }
    {
        // The caller check cannot be installed: the service is never published.
        std::filesystem::remove(world_.socketPath());  // left by the helper stopped above
        auto command = world_.helperCommand();
        command.back() = world_.root() + "/missing-requirement.json";
        const auto result = runProgram(command);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "Sentrel failed: mac_proxy_helper_start_failed\n");
        EXPECT_FALSE(std::filesystem::exists(world_.socketPath()));
    }
    {
        auto command = world_.helperCommand();
        command.push_back("--unknown");
        command.push_back("x");
        const auto result = runProgram(command);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "Sentrel failed: mac_proxy_helper_start_failed\n");
    }
}

// Loopback residue in the settings, as a crashed run of an older helper would leave it.
void addResidue(HelperWorld& world) {
    world.network().editProxies("WIFI-0001", [](nlohmann::ordered_json& proxies) {
        proxies["HTTPEnable"] = 1;
        proxies["HTTPProxy"] = "127.0.0.1";
        proxies["HTTPPort"] = 2081;
    });
}

TEST_F(HelperStartTest, AJournalItCannotUseIsKeptAsideAndTheResidueIsSwitchedOff) {
    const std::string session = randomUuidText();
    const std::string envelope =
        R"({"version":1,"owner":{"uid":0,"auditSession":0,"connectionID":"c"},"lease":{"version":1,"sessionId":")" +
        session + R"(","entries":[]}})";
    struct Case {
        const char* name;
        std::string content;
        unsigned mode;
        std::string code;
    } cases[] = {
        {"empty file", "", 0600, std::string(codes::kHelperStartFailed)},
        {"cut short", envelope.substr(0, envelope.size() / 2), 0600, std::string(codes::kHelperStartFailed)},
        {"envelope version 2", R"({"version":2)" + envelope.substr(envelope.find(',')), 0600,
         std::string(codes::kHelperJournalEnvelopeInvalid)},
        {"readable by others", envelope, 0644, std::string(codes::kHelperJournalFileInvalid)},
        {"session in lower case",
         R"({"version":1,"owner":{"uid":0,"auditSession":0,"connectionID":"c"},"lease":{"version":1,"sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","entries":[]}})",
         0600, std::string(codes::kHelperJournalInvalid)},
        {"lease the controller refuses",
         R"({"version":1,"owner":{"uid":0,"auditSession":0,"connectionID":"c"},"lease":{"version":2,"sessionId":")" +
             session + R"(","entries":[]}})",
         0600, std::string(codes::kJournalInvalid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperWorld world;
        world.addStandardServices();
        const auto baseline = world.storedServices();
        addResidue(world);
        std::filesystem::create_directory(world.journalDir());
        chmod(world.journalDir().c_str(), 0700);
        writeFile(world.journalFile(), c.content, c.mode);

        ASSERT_TRUE(world.startHelper());
        EXPECT_EQ(world.status().value("state", ""), "idle");
        // The residue is switched off, host and port kept.
        auto expected = baseline;
        expected[0]["proxies"]["HTTPEnable"] = 0;
        expected[0]["proxies"]["HTTPProxy"] = "127.0.0.1";
        expected[0]["proxies"]["HTTPPort"] = 2081;
        EXPECT_EQ(world.storedServices(), expected);
        // The refused file is kept, untouched, beside the journal.
        const auto entries = world.journalDirectoryEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].rfind("proxy-helper-lease-v1.json.rejected-", 0), 0u) << entries[0];
        EXPECT_EQ(readFile(world.journalDir() + "/" + entries[0]), c.content);
        const auto stopped = world.stopHelper();
        EXPECT_NE(stopped.err.find(c.code), std::string::npos) << stopped.err;
        EXPECT_NE(stopped.err.find(entries[0]), std::string::npos) << stopped.err;
    }
}

TEST_F(HelperStartTest, AFailedRecoveryIsRetriedByTheTimerUntilTheLeaseIsGone) {
    const auto baseline = world_.storedServices();
    // A lease left behind by a helper that stopped while it was active.
    const auto left = runProgram({SENTREL_CRASH_CHILD_BINARY, "--journal-dir", world_.journalDir(),
                                  "--system-configuration", world_.configDir(), "--scenario", "acquire", "--session",
                                  randomUuidText(), "--crash-at", "0"});
    ASSERT_EQ(left.exitStatus, 0) << left.err;
    ASSERT_NE(world_.storedServices(), baseline);

    auto lock = world_.network().holdPreferencesLock();
    ASSERT_TRUE(world_.startHelper());
    const auto stuck = world_.status();
    EXPECT_EQ(stuck.value("state", ""), "error");
    EXPECT_EQ(stuck.value("reasonCode", ""), codes::kPreferencesBusy);
    EXPECT_EQ(stuck.value("cleanupPending", false), true);
    EXPECT_TRUE(world_.journalExists());

    lock.reset();
    EXPECT_TRUE(eventually([&] { return world_.status().value("state", "") == "idle"; }, std::chrono::seconds(15)));
    EXPECT_EQ(world_.storedServices(), baseline);
    EXPECT_FALSE(world_.journalExists());
}

TEST_F(HelperStartTest, TemporaryFilesOfWritesCutShortAreGoneBeforeTheFirstAnswer) {
    // A helper killed in the middle of its writes, each temporary file a whole copy.
    const std::string leased = readFile(world_.configDir() + "/preferences.json");
    const pid_t writer = fork();
    if (writer == 0) _exit(0);
    ASSERT_GT(writer, 0);
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    const std::string pid = std::to_string(writer);
    const std::vector<std::string> left = {world_.configDir() + "/.preferences.json." + pid + ".17",
                                           world_.configDir() + "/.dynamic.json." + pid + ".18"};
    for (const auto& path : left) writeFile(path, leased, 0644);

    ASSERT_TRUE(world_.startHelper());
    EXPECT_EQ(world_.status().value("state", ""), "idle");
    for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(readFile(world_.configDir() + "/preferences.json"), leased);
}

TEST_F(HelperStartTest, CallersOutsideTheRequirementAreNeverAnswered) {
    chmod(world_.root().c_str(), 0755);
    nlohmann::ordered_json requirement = nlohmann::ordered_json::parse(readFile(world_.requirementFile()));
    requirement["uids"] = {0};
    writeFile(world_.requirementFile(), requirement.dump(), 0644);
    ASSERT_TRUE(world_.startHelper());
    EXPECT_EQ(world_.ctl({"status"}).exitStatus, 0);

    const auto otherUser = world_.ctl({"status"}, kNobody);
    EXPECT_EQ(otherUser.exitStatus, 2);
    EXPECT_EQ(otherUser.out, "");

    // Another program: the requirement names only the client program.
    const std::string copy = world_.root() + "/copied-client";
    std::filesystem::copy_file(SENTRELCTL_BINARY, copy);
    chmod(copy.c_str(), 0755);
    const auto otherProgram = runProgram({copy, "--socket", world_.socketPath(), "status"});
    EXPECT_EQ(otherProgram.exitStatus, 2);
    EXPECT_EQ(otherProgram.out, "");
    EXPECT_EQ(world_.status().value("state", ""), "idle");
}

}  // namespace
}  // namespace sentrel::test
