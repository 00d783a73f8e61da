// Measures the helper under a flood of connections from one caller, in a network namespace of
// its own: the helper holds a lease for a command-line client, then this process opens many
// connections and pipelines large "status" requests on them without reading an answer. Prints
// one JSON line with what another user's status request waited, how long the lease took to be
// given back after its owner was killed, and the helper's descriptors and memory.
//
//   sentrel_flood_probe [--connections N] [--payload BYTES] [--nofile N] [--helper PATH]
//                       [--second-uid UID]
//
// --nofile starts the helper with that soft and hard descriptor limit; --helper measures
// another build of the helper. Exit status: 0 measured, 2 bad arguments or set-up failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "support/child_process.h"
#include "support/connection_flood.h"
#include "support/helper_world.h"
#include "support/loopback_holders.h"
#include "support/network_namespace.h"
#include "support/xpc_test_support.h"

using namespace sentrel::test;
using Clock = std::chrono::steady_clock;

namespace {


double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int fail(const std::string& why) {
    std::fprintf(stderr, "sentrel_flood_probe: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t connections = 1000;
    std::size_t payload = 60000;
    std::string nofile;
    std::string helper;
    uid_t secondUid = 65534;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--connections") connections = std::stoul(value);
        else if (option == "--payload") payload = std::stoul(value);
        else if (option == "--nofile") nofile = value;
        else if (option == "--helper") helper = value;
        else if (option == "--second-uid") secondUid = static_cast<uid_t>(std::stoul(value));
        else return fail("unknown option " + option);
    }
    std::string why;
    if (!runningAsRoot()) return fail("needs root");
    if (!enterPrivateNetworkNamespace(&why)) return fail(why);
    const TcpListener socks(2080);
    const TcpListener http(2081);
    if (!socks.ok() || !http.ok()) return fail("cannot listen on 2080/2081");

    HelperWorld world;
    world.addStandardServices();
    chmod(world.root().c_str(), 0755);  // the second user reaches the socket
    sentrel::xpctest::writeRequirementFile(world.requirementFile(),
                                  {{SENTRELCTL_BINARY, sha256OfFile(SENTRELCTL_BINARY)},
                                   {sentrel::xpctest::selfExecutable(), sha256OfFile(sentrel::xpctest::selfExecutable())}});
    if (!helper.empty()) world.setHelperProgram(helper);
    if (!nofile.empty()) world.setHelperLauncher({"/usr/bin/prlimit", "--nofile=" + nofile + ":" + nofile, "--"});
    const auto baseline = world.storedServices();
    if (!world.startHelper()) {
        const auto ended = world.helper()->wait(std::chrono::seconds(5));
        return fail("the helper did not start: " + ended.err);
    }
    const pid_t pid = world.helper()->pid();

    ChildProgram owner(world.ctlCommand({"acquire", sentrel::randomUuidText(), "--hold"}));
    const auto at = owner.waitForOutput("\"success\":", std::chrono::seconds(20));
    if (!at || owner.outputSoFar().compare(*at, 14, "\"success\":true") != 0) {
        owner.kill(SIGKILL);
        const auto ended = owner.wait();
        return fail("no lease: " + ended.out + ended.err);
    }
    const long descriptorsBefore = openDescriptors(pid);
    const long residentBefore = memoryKiB(pid, "VmRSS");
    const auto quiet = timedStatus(world.socketPath(), secondUid, 10);

    nlohmann::ordered_json result;
    {
        ConnectionFlood flood(world.socketPath(), connections);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t open = flood.open();
        flood.startPipelining(payload);
        std::this_thread::sleep_for(std::chrono::seconds(2));

        std::vector<double> answers;
        std::size_t unanswered = 0;
        for (int round = 0; round < 5; ++round) {
            const auto timed = timedStatus(world.socketPath(), secondUid, 30);
            if (timed.answered) answers.push_back(timed.seconds);
            else ++unanswered;
        }
        const long descriptorsFlooded = openDescriptors(pid);
        const long residentFlooded = memoryKiB(pid, "VmRSS");

        owner.kill(SIGKILL);
        (void)owner.wait();
        const auto lost = Clock::now();
        const bool restored = eventually([&] { return world.storedServices() == baseline; }, std::chrono::seconds(60));
        const double restoreSeconds = since(lost);
        std::sort(answers.begin(), answers.end());

        result = {
            {"connections", connections},
            {"payloadBytes", payload},
            {"nofile", nofile.empty() ? "inherited" : nofile},
            {"connectionsKeptOpen", open},
            {"requestsSent", flood.sent()},
            {"statusWithoutFloodSeconds", quiet.answered ? quiet.seconds : -1},
            {"secondCallerStatusSeconds", answers},
            {"secondCallerUnanswered", unanswered},
            {"restoredAfterOwnerKill", restored},
            {"restoreSeconds", restoreSeconds},
            {"descriptorsBefore", descriptorsBefore},
            {"descriptorsFlooded", descriptorsFlooded},
            {"vmRssKiBBefore", residentBefore},
            {"vmRssKiBFlooded", residentFlooded},
            {"vmHwmKiB", memoryKiB(pid, "VmHWM")},
        };
    }
    const auto stopped = world.stopHelper();
    result["helperStopStatus"] = stopped.exited ? stopped.exitStatus : -stopped.signal;
    std::printf("%s\n", result.dump().c_str());
    return 0;
}
