// The helper program under a crowd of callers and when it is asked to stop, through its socket
// and its command-line client, in a network namespace of its own (so the fixed loopback proxy
// ports are this test's): connections beyond a caller's share or beyond the descriptors left
// are refused while another user is still answered and a dead owner's lease is given back;
// silent and half-sent connections are ended, the lease owner's is not; a stop signal gives the
// lease back before the helper ends, and a killed helper recovers at its next start. Every
// bound below only catches a hang; none measures speed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/mac_proxy_codes.h"
#include "core/transport/mac_proxy_helper_wire.h"
#include "core/transport/mac_proxy_helper_xpc_server.h"
#include "core/uuid.h"
#include "support/child_process.h"
#include "support/connection_flood.h"
#include "support/helper_world.h"
#include "support/loopback_holders.h"
#include "support/network_namespace.h"
#include "support/scratch_dir.h"
#include "support/xpc_test_support.h"

namespace sentrel::test {
namespace {

constexpr uid_t kNobody = 65534;
using Server = MacProxyHelperXPCServer;

// Connections opened by a forked process running as another user, held until destroyed.
class ForeignFlood {
public:
    ForeignFlood(const std::string& socketPath, std::size_t count, uid_t uid)
        // The child never returns from its set-up, so the connections stay open until it is killed.
        : child_(uid, [&socketPath, count] {
              new ConnectionFlood(socketPath, count);
              return true;
          }) {}
    bool ok() const { return child_.ok(); }

private:
    AsAnotherUser child_;
};

class HelperConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        std::string why;
        if (!enterPrivateNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace: " << why;
        socks_ = std::make_unique<TcpListener>(2080);
        http_ = std::make_unique<TcpListener>(2081);
        ASSERT_TRUE(socks_->ok() && http_->ok());
        world_.addStandardServices();
        chmod(world_.root().c_str(), 0755);  // another user reaches the socket
        // This program speaks to the helper directly as well.
        xpctest::writeRequirementFile(world_.requirementFile(),
                                      {{SENTRELCTL_BINARY, sha256OfFile(SENTRELCTL_BINARY)},
                                       {xpctest::selfExecutable(), sha256OfFile(xpctest::selfExecutable())}});
        baseline_ = world_.storedServices();
        preferences_ = readFile(world_.configDir() + "/preferences.json");
    }
    void TearDown() override {
    }

    // A command-line client that holds a lease on its connection.
    std::unique_ptr<ChildProgram> acquireHeld() {
        auto client = std::make_unique<ChildProgram>(world_.ctlCommand({"acquire", randomUuidText(), "--hold"}));
        const auto at = client->waitForOutput("\"success\":", std::chrono::seconds(20));
        EXPECT_TRUE(at && client->outputSoFar().compare(*at, 14, "\"success\":true") == 0) << client->outputSoFar();
        return client;
    }

    // The owner goes away: its settings come back and the lease is released.
    void expectLeaseGivenBackAfterOwnerDies(ChildProgram& owner) {
        owner.kill(SIGKILL);
        (void)owner.wait();
        EXPECT_TRUE(eventually([&] { return world_.storedServices() == baseline_; }, std::chrono::seconds(20)));
        EXPECT_TRUE(eventually([&] { return !world_.journalExists(); }, std::chrono::seconds(20)));
    }

    HelperWorld world_;
    nlohmann::json baseline_;
    std::string preferences_;
    std::unique_ptr<TcpListener> socks_;
    std::unique_ptr<TcpListener> http_;
};

TEST_F(HelperConnectionTest, ACallerBeyondItsShareIsRefusedWhileOthersAreServedAndALostOwnerRestored) {
    ASSERT_TRUE(world_.startHelper());
    const pid_t helper = world_.helper()->pid();
    auto owner = acquireHeld();
    const long descriptorsBefore = openDescriptors(helper);
    const long residentBefore = memoryKiB(helper, "VmRSS");

    ConnectionFlood flood(world_.socketPath(), 1000);
    // The owner's connection is one of this user's share; every connection beyond it is closed.
    EXPECT_TRUE(eventually([&] { return flood.open() <= Server::kMaxConnectionsPerCaller - 1; }))
        << flood.open() << " of " << flood.attempted() << " still open";
    EXPECT_GT(flood.open(), 0u);
    flood.startPipelining(60000);
    EXPECT_TRUE(eventually([&] { return flood.sent() > 200; }, std::chrono::seconds(20)));

    const auto other = timedStatus(world_.socketPath(), kNobody, 20);
    EXPECT_TRUE(other.answered);
    EXPECT_EQ(other.state, "active");
    EXPECT_LE(openDescriptors(helper),
              descriptorsBefore + static_cast<long>(Server::kDescriptorsPerConnection * Server::kMaxConnectionsPerCaller) + 8);

    expectLeaseGivenBackAfterOwnerDies(*owner);
#ifndef __SANITIZE_ADDRESS__
    // The sanitizer's allocator keeps freed blocks in quarantine (up to 256 MB), so its peak
    // says nothing about what the helper holds.
    EXPECT_LT(memoryKiB(helper, "VmHWM") - residentBefore, 32 * 1024);
#else
    (void)residentBefore;
#endif
}

TEST_F(HelperConnectionTest, UnderALowDescriptorLimitTheReserveStaysForTheLeaseWork) {
    constexpr long kSoftLimit = 256;
    world_.setHelperLauncher({"/usr/bin/prlimit", "--nofile=256:256", "--"});
    ASSERT_TRUE(world_.startHelper());
    const pid_t helper = world_.helper()->pid();
    auto owner = acquireHeld();

    // Two users take every connection the helper gives out.
    ConnectionFlood flood(world_.socketPath(), 400);
    ForeignFlood foreign(world_.socketPath(), 400, kNobody);
    ASSERT_TRUE(foreign.ok());
    EXPECT_TRUE(eventually([&] { return flood.open() > 0; }));
    EXPECT_LE(openDescriptors(helper), kSoftLimit - static_cast<long>(Server::kDescriptorReserve));
    EXPECT_LT(flood.open(), flood.attempted());

    // The journal, the lock and the network configuration still find their descriptors.
    expectLeaseGivenBackAfterOwnerDies(*owner);
    EXPECT_EQ(world_.status().value("state", ""), "idle");
}

TEST_F(HelperConnectionTest, SilentAndHalfSentConnectionsEndButTheLeaseOwnersStays) {
    world_.setHelperOptions({"--idle-timeout", "0.5", "--partial-frame-timeout", "0.5"});
    ASSERT_TRUE(world_.startHelper());
    auto owner = acquireHeld();
    const auto leased = world_.storedServices();
    ASSERT_NE(leased, baseline_);

    xpctest::RawServiceClient silent(world_.socketPath());
    xpctest::RawServiceClient halfSent(world_.socketPath());
    xpctest::RawServiceClient answered(world_.socketPath());
    ASSERT_TRUE(silent.connected() && halfSent.connected() && answered.connected());
    const std::string request = xpc::encode(xpctest::requestMessage(3, R"({"version":1,"action":"status"})"));
    ASSERT_TRUE(halfSent.sendRaw(request.substr(0, 10)));
    ASSERT_TRUE(answered.sendRaw(request));
    const auto answer = answered.receive();
    ASSERT_FALSE(answer.closed || answer.timedOut);

    for (auto* client : {&silent, &halfSent, &answered}) {
        const auto ended = client->receive(20);
        EXPECT_TRUE(ended.closed) << "timed out: " << ended.timedOut;
    }
    // Silent for longer than the bound, the owner's connection is still served and its lease stands.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    owner->writeInput("status\n");
    const auto at = owner->waitForOutput("\"state\":\"active\"", std::chrono::seconds(20));
    EXPECT_TRUE(at.has_value()) << owner->outputSoFar();
    EXPECT_EQ(world_.storedServices(), leased);
    expectLeaseGivenBackAfterOwnerDies(*owner);
}

TEST_F(HelperConnectionTest, AStopSignalGivesTheLeaseBackByteForByteAndEndsWithStatusZero) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(world_.startHelper());
        auto owner = acquireHeld();
        ASSERT_NE(readFile(world_.configDir() + "/preferences.json"), preferences_);

        world_.helper()->kill(signal);
        const auto result = world_.helper()->wait(std::chrono::seconds(20));
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(readFile(world_.configDir() + "/preferences.json"), preferences_);
        EXPECT_FALSE(world_.journalExists());
        owner->kill(SIGKILL);
        (void)owner->wait();
        // The next start finds nothing to recover.
        ASSERT_TRUE(world_.startHelper());
        EXPECT_EQ(world_.status().value("state", ""), "idle");
        EXPECT_EQ(world_.stopHelper().exitStatus, 0);
    }
}

TEST_F(HelperConnectionTest, AHelperStoppedTwiceOrKilledLeavesTheJournalAndTheNextStartRecovers) {
    {
        // The live settings never confirm the restoration, so the stop is still at work when it
        // is asked again: it ends at once and leaves the lease to the journal.
        ASSERT_TRUE(world_.startHelper());
        auto owner = acquireHeld();
        world_.network().holdLive();
        world_.helper()->kill(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        world_.helper()->kill(SIGTERM);
        const auto result = world_.helper()->wait(std::chrono::seconds(20));
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_TRUE(world_.journalExists());
        owner->kill(SIGKILL);
        (void)owner->wait();
        world_.network().holdLive(false);
        (void)world_.network().releaseLive();
        ASSERT_TRUE(world_.startHelper());
        EXPECT_TRUE(eventually([&] { return world_.storedServices() == baseline_ && !world_.journalExists(); },
                               std::chrono::seconds(20)));
        EXPECT_EQ(world_.stopHelper().exitStatus, 0);
    }
    {
        ASSERT_TRUE(world_.startHelper());
        auto owner = acquireHeld();
        world_.helper()->kill(SIGKILL);
        EXPECT_EQ(world_.helper()->wait(std::chrono::seconds(20)).signal, SIGKILL);
        EXPECT_TRUE(world_.journalExists());
        owner->kill(SIGKILL);
        (void)owner->wait();
        ASSERT_TRUE(world_.startHelper());
        EXPECT_TRUE(eventually([&] { return world_.storedServices() == baseline_ && !world_.journalExists(); },
                               std::chrono::seconds(20)));
        EXPECT_EQ(readFile(world_.configDir() + "/preferences.json"), preferences_);
    }
}

}  // namespace
}  // namespace sentrel::test
