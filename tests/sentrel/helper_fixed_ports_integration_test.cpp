// The helper program end to end through its command-line client: a whole lease, the owner's
// connection ending, callers that stop reading their answers, and the refusal to point the
// system proxy at listeners of another user. The tests hold the fixed loopback listener ports
// 2080 and 2081.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "core/mac_proxy_codes.h"
#include "core/transport/mac_proxy_helper_wire.h"
#include "core/uuid.h"
#include "support/child_process.h"
#include "support/helper_world.h"
#include "support/loopback_holders.h"
#include "support/scratch_dir.h"
#include "support/xpc_test_support.h"

namespace sentrel::test {
namespace {

using Listener = TcpListener;

// A listener held by a forked child running as another user.
class ForeignListener {
public:
    ForeignListener(std::uint16_t port, uid_t uid)
        // The child never returns from its set-up, so the listener lives until it is killed.
        : child_(uid, [port] { return (new TcpListener(port, true))->ok(); }) {}
    bool ok() const { return child_.ok(); }

private:
    AsAnotherUser child_;
};

constexpr uid_t kNobody = 65534;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long memoryKiB(pid_t pid, const std::string& field) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// The helper's state as a raw "status" request on a connection of its own finds it; empty
// when no answer came within `seconds`.
std::string stateWithin(const std::string& socketPath, double seconds) {
    xpctest::RawServiceClient client(socketPath);
    if (!client.send(xpctest::requestMessage(9, R"({"version":1,"action":"status"})"))) return "";
    const auto answer = client.receive(seconds);
    const auto message = xpc::decode(answer.bytes);
    if (answer.timedOut || answer.closed || !message || !message->data("payload")) return "";
    return MacProxyHelperWire::decodeReply(*message->data("payload")).status.state;
}

nlohmann::json owned(const char* protocol) {
    return {{std::string(protocol) + "Enable", 1},
            {std::string(protocol) + "Proxy", "127.0.0.1"},
            {std::string(protocol) + "Port", std::string(protocol) == "SOCKS" ? 2080 : 2081}};
}

class HelperLeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "the helper runs as root only";
        world_.addStandardServices();
        baseline_ = world_.storedServices();
    }

    nlohmann::json proxiesOf(const std::string& id) {
        for (const auto& service : world_.storedServices()) {
            if (service.at("id") == id) return service.value("proxies", nlohmann::json::object());
        }
        return {};
    }

    // The next reply line a held client printed after `consumed`.
    static nlohmann::json nextReply(ChildProgram& client, std::size_t& consumed) {
        const auto begin = client.waitForOutput("{\"version\"", std::chrono::seconds(20), consumed);
        if (!begin) return {};
        const auto end = client.waitForOutput("\n", std::chrono::seconds(5), *begin);
        if (!end) return {};
        consumed = *end + 1;
        return nlohmann::json::parse(client.outputSoFar().substr(*begin, *end - *begin));
    }

    HelperWorld world_;
    nlohmann::json baseline_;
};

TEST_F(HelperLeaseTest, AWholeLeaseWritesEveryEnabledServiceAndGivesEverythingBack) {
    Listener socks(2080), http(2081);
    ASSERT_TRUE(socks.ok() && http.ok());
    ASSERT_TRUE(world_.startHelper());
    const auto session = randomUuidText();
    ChildProgram client(world_.ctlCommand({"acquire", session, "--hold"}));
    std::size_t consumed = 0;

    const auto acquired = nextReply(client, consumed);
    ASSERT_EQ(acquired.value("success", false), true) << acquired.dump() << client.outputSoFar();
    EXPECT_EQ(acquired["status"]["state"], "active");
    // Every enabled service points at the loopback listeners; the user's other keys stay.
    auto wifi = proxiesOf("WIFI-0001");
    for (const char* protocol : {"HTTP", "HTTPS", "SOCKS"}) {
        const auto expected = owned(protocol);
        for (const auto& [key, value] : expected.items()) {
            EXPECT_EQ(wifi[key], value) << key;
            EXPECT_EQ(proxiesOf("ETH-0002")[key], value) << key;
        }
    }
    EXPECT_EQ(wifi["ExceptionsList"], baseline_[0]["proxies"]["ExceptionsList"]);
    EXPECT_EQ(proxiesOf("VPN-0003"), baseline_[2]["proxies"]);
    // The journal on disk holds all six baselines.
    const auto journal = nlohmann::json::parse(readFile(world_.journalFile()));
    ASSERT_EQ(journal["lease"]["entries"].size(), 6u);
    EXPECT_EQ(journal["lease"]["entries"][0]["baseline"], (nlohmann::json{{"enabled", 1}, {"host", "10.0.0.2"}, {"port", 3128}}));
    EXPECT_EQ(journal["lease"]["entries"][3]["baseline"], nlohmann::json::object());

    client.writeInput("status\n");
    const auto status = nextReply(client, consumed);
    EXPECT_EQ(status["status"]["entries"].size(), 6u);
    EXPECT_EQ(status["status"]["sessionId"], session);

    client.writeInput("restore\n");
    const auto restored = nextReply(client, consumed);
    EXPECT_EQ(restored.value("success", false), true) << restored.dump();
    EXPECT_EQ(restored["status"]["state"], "restored");
    EXPECT_EQ(world_.storedServices(), baseline_);
    EXPECT_TRUE(world_.journalExists());

    client.writeInput("release\n");
    const auto released = nextReply(client, consumed);
    EXPECT_EQ(released.value("success", false), true) << released.dump();
    EXPECT_EQ(released["status"]["state"], "idle");
    EXPECT_FALSE(world_.journalExists());
    client.writeInput("quit\n");
    EXPECT_EQ(client.wait().exitStatus, 0);
}

TEST_F(HelperLeaseTest, AnOwnerThatGoesAwayHasItsLeaseRestoredAndReleased) {
    Listener socks(2080), http(2081);
    ASSERT_TRUE(socks.ok() && http.ok());
    ASSERT_TRUE(world_.startHelper());
    ChildProgram client(world_.ctlCommand({"acquire", randomUuidText(), "--hold"}));
    std::size_t consumed = 0;
    ASSERT_EQ(nextReply(client, consumed).value("success", false), true);
    ASSERT_NE(world_.storedServices(), baseline_);

    client.kill(SIGKILL);
    (void)client.wait();
    EXPECT_TRUE(eventually([&] { return world_.status().value("state", "") == "idle"; }));
    EXPECT_EQ(world_.storedServices(), baseline_);
    EXPECT_FALSE(world_.journalExists());
}

TEST_F(HelperLeaseTest, ALaggingLiveViewIsWaitedForAndAnOwnerLostMidApplyCancelsTheLease) {
    Listener socks(2080), http(2081);
    ASSERT_TRUE(socks.ok() && http.ok());
    ASSERT_TRUE(world_.startHelper());
    {
        // The system takes a moment to use the new settings: the helper polls until it does.
        world_.network().setLiveLag(0.4);
        const auto session = randomUuidText();
        ChildProgram client(world_.ctlCommand({"acquire", session, "--hold"}));
        std::size_t consumed = 0;
        const auto acquired = nextReply(client, consumed);
        EXPECT_EQ(acquired.value("success", false), true) << acquired.dump();
        client.writeInput("restore\nrelease\nquit\n");
        EXPECT_EQ(client.wait().exitStatus, 0);
        EXPECT_EQ(world_.storedServices(), baseline_);
    }
    {
        // The live view never follows; the owner goes away while the helper still verifies.
        world_.network().holdLive();
        ChildProgram client(world_.ctlCommand({"acquire", randomUuidText(), "--hold"}));
        ASSERT_TRUE(eventually([&] { return world_.journalExists() && world_.storedServices() != baseline_; }));
        client.kill(SIGKILL);
        (void)client.wait();
        world_.network().holdLive(false);
        (void)world_.network().releaseLive();
        EXPECT_TRUE(eventually([&] { return world_.status().value("state", "") == "idle"; }, std::chrono::seconds(20)));
        EXPECT_EQ(world_.storedServices(), baseline_);
        EXPECT_FALSE(world_.journalExists());
    }
}

TEST_F(HelperLeaseTest, ChangesTheUserMadeDuringTheLeaseAreLeftAlone) {
    Listener socks(2080), http(2081);
    ASSERT_TRUE(socks.ok() && http.ok());
    ASSERT_TRUE(world_.startHelper());
    const auto session = randomUuidText();
    ChildProgram client(world_.ctlCommand({"acquire", session, "--hold"}));
    std::size_t consumed = 0;
    ASSERT_EQ(nextReply(client, consumed).value("success", false), true);

    // The user points Ethernet's HTTP proxy at a server of their own meanwhile.
    world_.network().editProxies("ETH-0002", [](nlohmann::ordered_json& proxies) {
        proxies["HTTPEnable"] = 1;
        proxies["HTTPProxy"] = "10.9.9.9";
        proxies["HTTPPort"] = 8080;
    }, true);
    client.writeInput("restore\n");
    const auto restored = nextReply(client, consumed);
    EXPECT_EQ(restored.value("success", false), true) << restored.dump();
    auto expected = baseline_;
    expected[1]["proxies"] = {{"HTTPEnable", 1}, {"HTTPProxy", "10.9.9.9"}, {"HTTPPort", 8080}};
    EXPECT_EQ(world_.storedServices(), expected);

    // Nothing is left to give back, so the lease ends.
    client.writeInput("release\n");
    EXPECT_EQ(nextReply(client, consumed).value("success", false), true);
    client.writeInput("quit\n");
    EXPECT_EQ(client.wait().exitStatus, 0);
    EXPECT_FALSE(world_.journalExists());
}

// A caller that pipelines requests and never reads the answers: the helper takes only a bounded
// number of its requests, still answers everyone else at once, restores a lost owner's lease as
// usual, and ends the stalled connection once an answer has waited too long (with the lease it
// owns, which is then restored as for any owner that went away). The bounds below are far above
// what the helper needs and far below the seconds a stall costs.
TEST_F(HelperLeaseTest, ACallerThatStopsReadingHoldsUpNobodyAndLosesItsConnection) {
    Listener socks(2080), http(2081);
    ASSERT_TRUE(socks.ok() && http.ok());
    // This program speaks to the helper directly as well.
    xpctest::writeRequirementFile(world_.requirementFile(),
                                  {{SENTRELCTL_BINARY, sha256OfFile(SENTRELCTL_BINARY)},
                                   {xpctest::selfExecutable(), sha256OfFile(xpctest::selfExecutable())}});
    ASSERT_TRUE(world_.startHelper());
    const pid_t helper = world_.helper()->pid();
    ChildProgram owner(world_.ctlCommand({"acquire", randomUuidText(), "--hold"}));
    std::size_t consumed = 0;
    ASSERT_EQ(nextReply(owner, consumed).value("success", false), true);
    ASSERT_NE(world_.storedServices(), baseline_);
    const long residentBefore = memoryKiB(helper, "VmRSS");

    {
        xpctest::StallingClient flood(world_.socketPath());
        // Stalled: either the helper holds the caller back, or it has taken far more requests
        // than the answers that fill its end of the connection.
        ASSERT_TRUE(eventually([&] { return flood.heldBack() || flood.sent() >= 2000; }, std::chrono::seconds(20)));

        const auto asked = Clock::now();
        EXPECT_EQ(stateWithin(world_.socketPath(), 3), "active");
        const double answerSeconds = secondsSince(asked);

        owner.kill(SIGKILL);
        (void)owner.wait();
        const auto lost = Clock::now();
        EXPECT_TRUE(eventually([&] { return world_.storedServices() == baseline_; }));
        const double restoreSeconds = secondsSince(lost);
        EXPECT_TRUE(eventually([&] { return stateWithin(world_.socketPath(), 3) == "idle"; }));
        EXPECT_FALSE(world_.journalExists());

        // The stalled connection is ended; the client connects again and stalls once more.
        EXPECT_TRUE(eventually([&] { return flood.ended() > 0; }, std::chrono::seconds(20)));
        const long peak = memoryKiB(helper, "VmHWM");
        std::printf("stalled caller: other caller answered in %.3f s, lease restored %.3f s after the owner's "
                    "SIGKILL, helper memory %ld KiB before, %ld KiB at the peak, %zu requests sent\n",
                    answerSeconds, restoreSeconds, residentBefore, peak, flood.sent());
        EXPECT_LT(peak - residentBefore, 32 * 1024);
    }

    {
        // A stalling owner: its lease goes with its connection.
        xpctest::RawServiceClient client(world_.socketPath());
        ASSERT_TRUE(client.send(xpctest::requestMessage(
            1, R"({"version":1,"action":"acquire","sessionId":")" + randomUuidText() + "\"}")));
        const auto acquired = xpc::decode(client.receive().bytes);
        ASSERT_TRUE(acquired && acquired->data("payload"));
        ASSERT_TRUE(MacProxyHelperWire::decodeReply(*acquired->data("payload")).success);
        ASSERT_NE(world_.storedServices(), baseline_);
        xpctest::StallingClient flood(client.takeDescriptor());
        EXPECT_TRUE(eventually([&] { return flood.ended() > 0; }, std::chrono::seconds(20)));
        EXPECT_TRUE(eventually([&] { return world_.storedServices() == baseline_; }));
        EXPECT_EQ(stateWithin(world_.socketPath(), 3), "idle");
        EXPECT_FALSE(world_.journalExists());
    }
}

TEST_F(HelperLeaseTest, ListenersThatAreMissingOrOfAnotherUserAreRefused) {
    ASSERT_TRUE(world_.startHelper());
    {
        // Nothing listens: the system proxy would point at a dead port.
        const auto result = world_.ctl({"acquire", randomUuidText()});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.out.find(codes::kListenersUnavailable), std::string::npos) << result.out;
    }
    {
        Listener socks(2080);
        ForeignListener http(2081, kNobody);
        ASSERT_TRUE(socks.ok() && http.ok());
        const auto result = world_.ctl({"acquire", randomUuidText()});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.out.find(codes::kListenersUnavailable), std::string::npos) << result.out;
    }
    EXPECT_EQ(world_.storedServices(), baseline_);
    EXPECT_FALSE(world_.journalExists());
    EXPECT_EQ(world_.status().value("state", ""), "idle");
}

TEST_F(HelperLeaseTest, AnotherUserSeesNoDetailsOfTheLease) {
    Listener socks(2080), http(2081);
    ASSERT_TRUE(socks.ok() && http.ok());
    chmod(world_.root().c_str(), 0755);  // let the other user reach the socket
    ASSERT_TRUE(world_.startHelper());
    ChildProgram client(world_.ctlCommand({"acquire", randomUuidText(), "--hold"}));
    std::size_t consumed = 0;
    ASSERT_EQ(nextReply(client, consumed).value("success", false), true);

    // Only the client program may call, and any user may run it.
    const auto other = world_.ctl({"status"}, kNobody);
    ASSERT_EQ(other.exitStatus, 0) << other.err;
    const auto status = nlohmann::json::parse(other.out)["status"];
    EXPECT_EQ(status["state"], "active");
    EXPECT_FALSE(status.contains("sessionId"));
    EXPECT_FALSE(status.contains("ownerUID"));
    EXPECT_TRUE(status["entries"].empty());
    client.writeInput("quit\n");
    (void)client.wait();
}

}  // namespace
}  // namespace sentrel::test
