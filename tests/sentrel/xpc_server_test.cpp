// The helper's local service over real sockets: start-up refusals, caller admission, message
// checks before the lease service, oversized answers, and connection-loss reports.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mac_proxy_codes.h"
#include "core/transport/mac_proxy_helper_xpc_client.h"
#include "core/transport/mac_proxy_helper_xpc_server.h"
#include "support/scratch_dir.h"
#include "support/xpc_test_support.h"

namespace sentrel {
namespace {

using xpctest::FakeHelperService;
using xpctest::RawServiceClient;
using xpctest::requestMessage;
using test::TrustedScratchDir;

constexpr const char* kSession = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// lstat() does not follow links, so even a dangling symbolic link counts as present. Any failure
// of the call counts as absent.
bool exists(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// The two bracketed texts keep a packet that cannot be decoded apart from a message without an
// error, so a failed comparison says which of them happened.
std::string errorOf(const xpctest::RawPacket& packet) {
    const auto message = xpc::decode(packet.bytes);
    if (!message) return "<no message>";
    const std::string* error = message->string("error");
    return error ? *error : "<no error>";
}

class XpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::runningAsRoot()) GTEST_SKIP() << "the service runs as root";
        // The "run" directory is not made here. Creating it is part of what start() does, and some
        // tests check whether that happened.
        socketPath = scratch / "run/service.sock";
        requirementPath = scratch / "client-requirement.json";
        self = xpctest::selfExecutable();
        // The raw and real clients in these tests run inside this process, so the default
        // requirement has to admit the test binary.
        allowSelf();
    }

    static const std::string& selfDigest() {
        // The program file does not change during a run, so it is hashed once and the result kept
        // for all tests.
        static const std::string digest = xpctest::sha256OfFile(xpctest::selfExecutable());
        return digest;
    }

    void allowSelf(const std::optional<std::vector<unsigned>>& uids = std::nullopt) {
        xpctest::writeRequirementFile(requirementPath, {{self, selfDigest()}}, uids);
    }

    // A refusal to start escapes as an exception and fails the test; startCode() is for tests that
    // expect one. On a second call the new server is built first, then the assignment destroys the
    // old one, and after that the new one starts.
    MacProxyHelperXPCServer& startServer() {
        server = std::make_unique<MacProxyHelperXPCServer>(
            service, MacProxyHelperXPCServer::Options{socketPath, requirementPath});
        server->start();
        return *server;
    }

    std::string startCode() {
        server = std::make_unique<MacProxyHelperXPCServer>(
            service, MacProxyHelperXPCServer::Options{socketPath, requirementPath});
        // The exception becomes its code, so a start that unexpectedly succeeds shows up as a
        // differing text.
        return xpctest::transportCodeOf([&] { server->start(); });
    }

    // The server is declared last so that it is destroyed first, while the service and the
    // socket's directory still exist. Each test has its own fixture and so a service whose call
    // list starts empty.
    TrustedScratchDir scratch;
    std::string socketPath;
    std::string requirementPath;
    std::string self;
    std::shared_ptr<FakeHelperService> service = std::make_shared<FakeHelperService>();
    std::unique_ptr<MacProxyHelperXPCServer> server;
};

TEST_F(XpcServerTest, StartAsOrdinaryUserIsRefusedBeforeAnythingIsPublished) {
    // Giving up root cannot be undone, so it happens in a child process and the exit status
    // carries the result back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid() the process no longer has the right to
        // change it. The child leaves with _exit() so that it neither returns into the test
        // framework nor runs the fixture's destructors, which would act on the parent's files.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        MacProxyHelperXPCServer unprivileged(std::make_shared<FakeHelperService>(),
                                             MacProxyHelperXPCServer::Options{socketPath, requirementPath});
        const auto code = xpctest::transportCodeOf([&] { unprivileged.start(); });
        // Status 0 means the expected refusal, 1 any other outcome and 3 that root could not be
        // given up, so a broken setup is not mistaken for a pass.
        _exit(code == codes::kHelperRootRequired ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Not even the directory for the socket was created, so the user check comes before any change
    // to the file system.
    EXPECT_FALSE(exists(scratch / "run"));
}

TEST_F(XpcServerTest, RequirementThatCannotBeInstalledStopsTheStart) {
    const std::string digest = selfDigest();
    // Each case spoils one property of an otherwise good file. Mode 0664 adds write permission for
    // the group and 0646 for others, each enough by itself to be refused. The identifier and team
    // cases are well formed and fail on their values.
    const struct {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove(requirementPath); }},
        {"group writable", [&] { xpctest::writeRequirementFile(requirementPath, {{self, digest}}, std::nullopt, 0664); }},
        {"other writable", [&] { xpctest::writeRequirementFile(requirementPath, {{self, digest}}, std::nullopt, 0646); }},
        {"not root's", [&] { ASSERT_EQ(chown(requirementPath.c_str(), 65534, 65534), 0); }},
        {"malformed", [&] { test::writeFile(requirementPath, "{\"identifier\": ", 0644); }},
        {"relative path", [&] { xpctest::writeRequirementFile(requirementPath, {{"bin/app", digest}}); }},
        {"another identifier",
         [&] { xpctest::writeRequirementFile(requirementPath, {{self, digest}}, std::nullopt, 0644, "com.example.other"); }},
        {"another team",
         [&] { xpctest::writeRequirementFile(requirementPath, {{self, digest}}, std::nullopt, 0644,
                                          "com.velmarshnetworks.pellaroApp", "AAAAAAAAAA"); }},
    };
    for (const auto& problem : cases) {
        SCOPED_TRACE(problem.name);
        // The previous case may have left the file with another mode or owner. Removing it first
        // makes allowSelf() create a new one, so one case's damage cannot cause the next one's
        // refusal.
        std::filesystem::remove(requirementPath);
        allowSelf();
        problem.prepare();
        EXPECT_EQ(startCode(), codes::kHelperIdentityUnverified);
        // The requirement is settled before the socket is published, so no caller can connect to a
        // service that has no rule for admitting it.
        EXPECT_FALSE(exists(socketPath));
    }
}

TEST_F(XpcServerTest, SocketDirectoryOthersMayWriteIsRefused) {
    ASSERT_EQ(mkdir((scratch / "run").c_str(), 0755), 0);
    // mkdir() applies the process's umask, which would commonly turn 0777 into 0755. The explicit
    // chmod() makes sure that the directory really is writable by others.
    ASSERT_EQ(chmod((scratch / "run").c_str(), 0777), 0);
    EXPECT_EQ(startCode(), codes::kHelperStartFailed);
    EXPECT_FALSE(exists(socketPath));
}

TEST_F(XpcServerTest, PublishesInRootOwnedDirectoryAndReplacesStaleSocket) {
    startServer();
    server->stop();
    // A socket left behind at the path (as after a crash) is replaced.
    xpctest::ScriptedService stale(socketPath);
    // The path is occupied by another socket at this moment, and start() has to succeed all the
    // same.
    startServer();
    struct stat directory {}, socket {};
    ASSERT_EQ(lstat((scratch / "run").c_str(), &directory), 0);
    ASSERT_EQ(lstat(socketPath.c_str(), &socket), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode has to be 0755 exactly.
    EXPECT_EQ(directory.st_mode & 07777, 0755u);
    EXPECT_EQ(directory.st_uid, 0u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    // Every local user may open the socket. Who is served is decided by the requirement check on
    // the caller, not by the file mode.
    EXPECT_EQ(socket.st_mode & 0777, 0666u);
    RawServiceClient client(socketPath);
    ASSERT_TRUE(client.send(requestMessage(1, R"({"version":1,"action":"status"})")));
    const auto answer = client.receive();
    ASSERT_FALSE(answer.closed || answer.timedOut);
    EXPECT_EQ(service->count("handle"), 1u);
}

TEST_F(XpcServerTest, EachConnectionIsItsOwnPeer) {
    startServer();
    MacProxyHelperXPCClient first({socketPath});
    MacProxyHelperXPCClient second({socketPath});
    // The client refuses to work on the main thread, so the calls run on a worker. Waiting for it
    // to finish fixes the order of the three recorded calls.
    xpctest::onWorker([&] {
        first.request("status", std::nullopt);
        second.request("status", std::nullopt);
        first.request("status", std::nullopt);
    }).get();
    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 3u);
    // Both clients belong to one process and one user, so it is the connection that tells peers
    // apart. The first client's two requests share a peer because they share a connection.
    EXPECT_NE(calls[0].peer.connectionID, calls[1].peer.connectionID);
    EXPECT_EQ(calls[0].peer, calls[2].peer);
    for (const auto& call : calls) {
        EXPECT_EQ(call.peer.uid, 0u);
        EXPECT_EQ(call.peer.connectionID.size(), 36u);
    }
}

TEST_F(XpcServerTest, MalformedRequestsAreRefusedWithoutReachingTheService) {
    startServer();
    const std::string valid = R"({"version":1,"action":"status"})";
    // The right text under the right key, but stored as a string and not as data.
    xpc::Message stringPayload;
    stringPayload.id = 7;
    stringPayload.flags = xpc::kWantsReply;
    stringPayload.setString("payload", valid);
    xpc::Message noPayload;
    noPayload.id = 7;
    noPayload.flags = xpc::kWantsReply;
    // The right text and type, but under a key the server does not look for.
    noPayload.setData("other", valid);
    // A header that asks for an answer followed by a broken body.
    std::string brokenBody = xpc::encode(requestMessage(7, valid)).substr(0, xpc::kHeaderSize + 6);
    // JSON allows trailing spaces, so the padded request is wrong in its size alone: the valid
    // text has 31 characters and 65506 spaces bring it to 65537. The last two cases are proper
    // JSON that breaks a rule about sessions: upper case is required, and a status request carries
    // none.
    const struct {
        const char* name;
        std::string packet;
    } cases[] = {
        {"string payload", xpc::encode(stringPayload)},
        {"no payload", xpc::encode(noPayload)},
        {"empty payload", xpc::encode(requestMessage(7, ""))},
        {"65537 bytes", xpc::encode(requestMessage(7, valid + std::string(65537 - valid.size(), ' ')))},
        {"larger than a packet buffer", xpc::encode(requestMessage(7, std::string(200000, ' ')))},
        {"broken framing", brokenBody},
        {"not JSON", xpc::encode(requestMessage(7, "status"))},
        {"lower-case session",
         xpc::encode(requestMessage(7, R"({"version":1,"action":"release","sessionId":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"))},
        {"status with a session", xpc::encode(requestMessage(7, std::string(R"({"version":1,"action":"status","sessionId":")") + kSession + "\"}"))},
    };
    // One connection serves all the cases, which also shows that a refused request does not end
    // it.
    RawServiceClient client(socketPath);
    for (const auto& request : cases) {
        SCOPED_TRACE(request.name);
        ASSERT_TRUE(client.sendRaw(request.packet));
        const auto answer = client.receive();
        ASSERT_FALSE(answer.closed || answer.timedOut);
        const auto message = xpc::decode(answer.bytes);
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->isReply());
        EXPECT_EQ(message->id, 7u);
        EXPECT_EQ(errorOf(answer), codes::kHelperInvalidRequest);
        // A refusal carries the error alone, with no payload beside it.
        EXPECT_EQ(message->data("payload"), nullptr);
    }
    EXPECT_TRUE(service->calls().empty());

    // Exactly 64 KiB reaches the decoder and then the service.
    ASSERT_TRUE(client.send(requestMessage(8, valid + std::string(65536 - valid.size(), ' '))));
    const auto answer = client.receive();
    const auto message = xpc::decode(answer.bytes);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->id, 8u);
    ASSERT_NE(message->data("payload"), nullptr);
    EXPECT_EQ(service->count("handle"), 1u);
}

TEST_F(XpcServerTest, MessagesThatWantNoAnswerAreDropped) {
    startServer();
    RawServiceClient client(socketPath);
    const std::string status = R"({"version":1,"action":"status"})";
    // A valid request, but one that asks for no answer. It is not carried out either, as the count
    // of one at the end shows.
    ASSERT_TRUE(client.send(requestMessage(1, status, /*wantsReply=*/false)));
    // An empty payload would normally be refused with an error; without a wish for an answer it
    // gets none.
    ASSERT_TRUE(client.send(requestMessage(2, "", /*wantsReply=*/false)));
    // Too broken to show whether an answer is wanted. It is dropped, and the connection stays open
    // for the next message.
    ASSERT_TRUE(client.sendRaw("garbage that is no message"));
    ASSERT_TRUE(client.send(requestMessage(3, status)));
    const auto message = xpc::decode(client.receive().bytes);
    ASSERT_TRUE(message);
    // The first packet to come back belongs to request 3, so nothing was sent for the three
    // messages before it.
    EXPECT_EQ(message->id, 3u);
    EXPECT_EQ(service->count("handle"), 1u);
}

TEST_F(XpcServerTest, AnswerOverSixtyFourKibibytesBecomesUnavailable) {
    startServer();
    // 70000 characters in this one field push the encoded reply past 65536 bytes.
    service->setReasonCode(std::string(70000, 'r'));
    RawServiceClient client(socketPath);
    ASSERT_TRUE(client.send(requestMessage(4, R"({"version":1,"action":"status"})")));
    const auto answer = client.receive();
    EXPECT_EQ(errorOf(answer), codes::kHelperUnavailable);
    // The service did handle the request; it is its answer that was replaced. A caller that sees
    // this error therefore cannot conclude that nothing was done.
    EXPECT_EQ(service->count("handle"), 1u);

    // A reply that fits is delivered on the same connection, so an oversized one does no lasting
    // harm to it.
    service->setReasonCode(std::string(100, 'r'));
    ASSERT_TRUE(client.send(requestMessage(5, R"({"version":1,"action":"status"})")));
    const auto message = xpc::decode(client.receive().bytes);
    ASSERT_TRUE(message && message->data("payload"));
    const auto reply = MacProxyHelperWire::decodeReply(*message->data("payload"));
    EXPECT_EQ(reply.status.reasonCode, std::string(100, 'r'));
}

TEST_F(XpcServerTest, LostConnectionIsReportedOnceAfterItsEarlierRequests) {
    startServer();
    // Keeps the first request inside the service, so that the second one has to queue behind it.
    service->holdRequests();
    RawServiceClient client(socketPath);
    ASSERT_TRUE(client.send(requestMessage(1, std::string(R"({"version":1,"action":"acquire","sessionId":")") + kSession + "\"}")));
    ASSERT_TRUE(client.send(requestMessage(2, R"({"version":1,"action":"status"})")));
    // The acquire must have reached the service before the close, otherwise the order checked
    // below would not be certain.
    ASSERT_TRUE(service->waitForCalls(1));
    client.close();
    // Marked at once, while the first request still runs.
    ASSERT_TRUE(service->waitForCalls(2));
    // The mark does not queue behind running requests, so the service can learn of the loss while
    // it is still at work for that peer.
    EXPECT_EQ(service->calls()[1].kind, "mark");
    service->releaseRequests();
    // The total is now four: the two requests, the mark and the closing report. The second request
    // was sent before the close and is still handled, although nobody is left to read its answer.
    ASSERT_TRUE(service->waitForCalls(4));
    // A later connection's request is a sync point: nothing more came for the lost one.
    RawServiceClient later(socketPath);
    ASSERT_TRUE(later.send(requestMessage(1, R"({"version":1,"action":"status"})")));
    ASSERT_FALSE(later.receive().timedOut);

    const auto calls = service->calls();
    // Four calls for the lost connection and one for the later client, which is still open and so
    // adds no mark or closing report.
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::string> kinds = {calls[0].kind, calls[1].kind, calls[2].kind, calls[3].kind};
    EXPECT_EQ(kinds, (std::vector<std::string>{"handle", "mark", "handle", "closed"}));
    EXPECT_EQ(calls[0].action, "acquire");
    EXPECT_EQ(calls[0].sessionId, kSession);
    EXPECT_EQ(calls[2].action, "status");
    for (int i = 1; i < 4; ++i) EXPECT_EQ(calls[i].peer, calls[0].peer);
    EXPECT_NE(calls[4].peer.connectionID, calls[0].peer.connectionID);
}

TEST_F(XpcServerTest, CallerWithAnotherProgramDigestNeverReachesTheService) {
    // The zeros have the length of a digest, so the file is well formed and the server starts, but
    // they do not match this program.
    xpctest::writeRequirementFile(requirementPath, {{self, std::string(64, '0')}});
    startServer();
    RawServiceClient client(socketPath);
    // The result is ignored on purpose: the server may already have ended the connection, and
    // whether the send succeeds depends on timing.
    client.send(requestMessage(1, R"({"version":1,"action":"status"})"));
    // A caller that is not admitted gets no error message, just the end of the connection.
    EXPECT_TRUE(client.receive().closed);
    EXPECT_TRUE(service->calls().empty());
}

TEST_F(XpcServerTest, CallerThatStopsMeetingTheRequirementLosesItsConnection) {
    startServer();
    // The connection is made by a child of this program, so the child is the admitted peer;
    // this process shares the socket and speaks on it. Then the child becomes another program.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    // Two pipes set the order: `ready` tells this process that the child has connected, and `go`
    // tells the child when to change its program.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        // exec keeps the process id, so the admitted peer is now a different program under the
        // same id. The socket was opened without close-on-exec and stays open in it.
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(3);
    }
    close(go[0]);
    // With this copy of the write end closed, a child that dies before connecting makes the read
    // below return 0 instead of waiting for ever.
    close(ready[1]);
    char connected = 0;
    ASSERT_EQ(read(ready[0], &connected, 1), 1);
    close(ready[0]);
    const auto exchange = [&](std::uint64_t id) {
        const std::string packet = xpc::encode(requestMessage(id, R"({"version":1,"action":"status"})"));
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE could kill the whole test run.
        EXPECT_EQ(send(fd, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
        pollfd waiting{fd, POLLIN, 0};
        EXPECT_EQ(poll(&waiting, 1, 20000), 1);
        // 131072 bytes leave ample room for an answer whose payload may be at most 65536. A
        // sequenced-packet socket delivers one whole packet per recv(), so a single call is
        // enough.
        std::string buffer(1 << 17, '\0');
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        return n > 0;
    };
    EXPECT_TRUE(exchange(1));  // admitted and served while it runs this program
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    // Until exec has taken effect the child still shows this test's command line. Asking for
    // "sleep" at position 0 waits for the change, so that the next request is checked against the
    // new program.
    while (test::readFile("/proc/" + std::to_string(child) + "/cmdline").rfind("sleep", 0) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(exchange(2));  // the connection ends instead of an answer
    ASSERT_TRUE(service->waitForCalls(3));
    // The second request left no "handle" entry, so the peer is examined again for a later message
    // and not just when it connects. The loss is then reported like any other.
    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, "handle");
    EXPECT_EQ(calls[1].kind, "mark");
    EXPECT_EQ(calls[2].kind, "closed");
    // The child would sleep for up to 30 seconds; it is ended and then reaped, so that no zombie
    // process is left behind.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(fd);
}

#ifdef SENTRELCTL_BINARY
// Runs the control program and returns its exit status, or -1 if it did not exit normally. Without
// a user it keeps the current one. Statuses 90 and 91 mean that the child failed to change user or
// to start the program, so they stand apart from the results the tests expect.
int runControl(const std::vector<std::string>& arguments, std::optional<uid_t> asUser) {
    const pid_t child = fork();
    if (child == 0) {
        if (asUser && (setgid(*asUser) != 0 || setuid(*asUser) != 0)) _exit(90);
        // execv() wants pointers to non-const text but does not write through them. The list needs
        // a null pointer at its end.
        std::vector<char*> argv{const_cast<char*>(SENTRELCTL_BINARY)};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execv(SENTRELCTL_BINARY, argv.data());
        _exit(91);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(XpcServerTest, CallerWhoseUidIsNotListedNeverReachesTheService) {
    // The other user must be able to reach the socket; the directory stays root's alone.
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    // The program and its digest are right for both runs below, so the user id is the one thing
    // that separates the refused run from the served one.
    xpctest::writeRequirementFile(requirementPath, {{SENTRELCTL_BINARY, xpctest::sha256OfFile(SENTRELCTL_BINARY)}},
                               std::vector<unsigned>{0});
    startServer();
    EXPECT_EQ(runControl({"--socket", socketPath, "status"}, 65534u), 2);
    EXPECT_TRUE(service->calls().empty());
    // The same program as an allowed user is served.
    EXPECT_EQ(runControl({"--socket", socketPath, "status"}, std::nullopt), 0);
    EXPECT_EQ(service->count("handle"), 1u);
}

TEST_F(XpcServerTest, CommandLineHoldsOneConnectionForAWholeLease) {
    xpctest::writeRequirementFile(requirementPath, {{SENTRELCTL_BINARY, xpctest::sha256OfFile(SENTRELCTL_BINARY)}});
    startServer();
    // The acquire comes from the command line, then the three lines on standard input follow:
    // status, release, quit. The `--helper-exe` option names this test binary, because that is the
    // program behind the socket.
    const std::string command = std::string("printf 'status\\nrelease\\nquit\\n' | ") + SENTRELCTL_BINARY +
                                " --socket " + socketPath + " --helper-exe " + self + " acquire " + kSession +
                                " --hold";
    // The helper identity check: the service runs inside this test program.
    FILE* output = popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    std::string text;
    char buffer[4096];
    while (const auto n = fread(buffer, 1, sizeof buffer, output)) text.append(buffer, n);
    // The shell reports the status of the last command in a pipeline, which is the control program
    // and not printf.
    EXPECT_EQ(WEXITSTATUS(pclose(output)), 0);
    // Three requests, then the mark and the closing report that follow once the program has quit.
    ASSERT_TRUE(service->waitForCalls(5));

    const auto calls = service->calls();
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::string> actions = {calls[0].action, calls[1].action, calls[2].action};
    EXPECT_EQ(actions, (std::vector<std::string>{"acquire", "status", "release"}));
    // The release line was typed without a session, yet the request carries the one given to
    // acquire.
    EXPECT_EQ(calls[2].sessionId, kSession);
    EXPECT_EQ(calls[3].kind, "mark");
    EXPECT_EQ(calls[4].kind, "closed");
    // A lease belongs to a peer and a peer is one connection, so a new connection for any of these
    // commands would show up here as a different peer.
    for (const auto& call : calls) EXPECT_EQ(call.peer, calls[0].peer);
    // One reply line per request.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find("\"helperVersion\":4"), std::string::npos);
}
#endif

}  // namespace
}  // namespace sentrel
