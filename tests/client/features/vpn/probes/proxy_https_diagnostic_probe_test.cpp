// The proxy HTTPS diagnostic probe through an HTTP CONNECT proxy of the test's own (on an
// ephemeral loopback port, in place of the core's listener) in front of a local HTTPS server,
// with a lease of the diagnostics service; budgets on a manual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/probes/proxy_https_diagnostic_probe.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "platform/providers/provider_container.h"
#include "tests/client/shared/diagnostics/diag_service_fixture.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/test_ca.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using ::zorv::testing::HttpsTestServer;
using ::zorv::testing::HttpTestRoute;

// An HTTP CONNECT proxy on a loopback port: reads each CONNECT head and, by the authority it
// names, tunnels to that address, answers with scripted bytes, or goes silent (before or after
// a 200). Runs on threads of its own.
class ConnectProxy {
public:
    // The answer is chosen once the CONNECT head has been read. `close` drops the connection
    // without a byte; the two silent kinds keep it open, so the client meets a hang and not an end
    // of stream.
    enum class Behaviour { tunnel, reply, close, silent, silentAfterOk };
    // A default Rule tunnels, which is also what an authority with no rule gets. `reply` is sent
    // as raw bytes and is read only for Behaviour::reply.
    struct Rule {
        Behaviour behaviour = Behaviour::tunnel;
        std::string reply;
    };

    // Binds to port 0 so that the kernel picks a free port, then reads the chosen one back with
    // getsockname. The accept thread starts last, when the listening socket and `port_` are
    // already set.
    ConnectProxy() {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = ::zorv::testing::loopbackAddress(0);
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listenFd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~ConnectProxy() {
        // The flag comes first: the loops poll in 50 ms steps and test it between steps, so the
        // joins below wait for about one step and not for a client to hang up.
        stopping_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        // The accept loop is what adds to `threads_`, so it has to end before that vector is
        // taken; a thread added later would be left unjoined.
        acceptThread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Moved out under the lock and joined without it. serve() takes the same mutex to
            // record its head, so joining while holding it could deadlock.
            threads = std::move(threads_);
        }
        for (auto& t : threads) t.join();
        ::close(listenFd_);
    }

    std::uint16_t port() const { return port_; }

    void setRule(const std::string& authority, Rule rule) {
        std::lock_guard<std::mutex> lock(mutex_);
        rules_[authority] = std::move(rule);
    }

    // Returns a copy, because connection threads may append to the list while the test looks at
    // it. Entries are in the order in which heads finished arriving, not in the order of the
    // targets.
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            // A timeout or an error goes back to the loop condition, which is how a stopping proxy
            // leaves without a last client.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Held while the thread is created and stored. The new thread may start at once, but
            // waits at its own lock in serve() if its head is complete before this scope ends.
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits (in short steps, so a stopping proxy ends) until `fd` is readable.
    bool readable(int fd) const {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, 50);
            // Also true for a hang-up or a socket error, not just for data; the caller's recv then
            // reports the end by returning 0 or less.
            if (n > 0) return true;
            if (n < 0) return false;
        }
        return false;
    }

    // Loops because send may accept just part of the bytes. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; without it SIGPIPE would end the whole test process. On an error
    // the rest is dropped, as the client has gone.
    static void writeAll(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Keeps the connection open and throws away what arrives until the client closes it or the
    // proxy stops. This is what makes a silent behaviour silent: returning early would let serve()
    // close the socket, and the client would see an end of stream.
    void drainUntilClosed(int fd) const {
        char buffer[4096];
        while (readable(fd)) {
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
    }

    // Opens the tunnel's far side and returns its descriptor, owned by the caller, or -1 when the
    // connection fails. The authority must end in a colon and a decimal port.
    static int connectTo(const std::string& authority) {
        // The last colon, because an IPv6 literal has colons of its own: "[::1]:8443" splits into
        // "[::1]" and 8443.
        const auto colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        const int port = std::stoi(authority.substr(colon + 1));
        // Mapped by hand, so no resolver is involved and "localhost" cannot turn into the IPv6
        // loopback address.
        if (host == "localhost") host = "127.0.0.1";
        // inet_pton takes the address without brackets: for "[::1]", five characters long,
        // substr(1, 3) leaves "::1".
        if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
        // Large enough for either family; `length` then tells connect how much of it is in use.
        sockaddr_storage address{};
        socklen_t length = 0;
        int family = AF_INET;
        if (host.find(':') != std::string::npos) {
            family = AF_INET6;
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
            length = sizeof *v4;
        }
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Copies bytes both ways on one thread, without looking into the TLS they carry. It returns as
    // soon as either side ends or fails, and serve() then closes both sockets; there is no
    // half-closed state.
    void relay(int a, int b) const {
        char buffer[16384];
        while (!stopping_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // A hang-up or an error counts as an event too, so that recv returns 0 or less and
                // ends the relay. Testing POLLIN alone could spin on a dead socket.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                writeAll(i == 0 ? b : a, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }

    // Handles one connection from head to close: reads the CONNECT head, records it, looks up the
    // rule and acts on it. It owns `fd` and closes it at the end on each path through the switch.
    void serve(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && readable(fd)) {
            // One byte at a time, so that nothing beyond the blank line is consumed. Bytes that
            // follow, such as the start of the TLS handshake, stay in the socket for relay().
            if (::recv(fd, &c, 1, 0) != 1) break;
            head.push_back(c);
        }
        Rule rule;
        std::string authority;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded even when incomplete. A client that connects and closes without sending
            // leaves an empty string, which ConnectAuthority uses to prove that nothing was sent.
            heads_.push_back(head);
            // The authority is the text between the first two spaces: "CONNECT localhost:8443
            // HTTP/1.1" gives "localhost:8443". With fewer than two spaces it stays empty.
            const auto first = head.find(' ');
            const auto second = head.find(' ', first + 1);
            if (first != std::string::npos && second != std::string::npos) {
                authority = head.substr(first + 1, second - first - 1);
            }
            // The rule is copied, so the lock is released before the slow part and a later setRule
            // does not affect a connection already past this point.
            if (auto it = rules_.find(authority); it != rules_.end()) rule = it->second;
        }
        switch (rule.behaviour) {
            case Behaviour::reply:
                writeAll(fd, rule.reply);
                drainUntilClosed(fd);
                break;
            case Behaviour::close:
                break;
            case Behaviour::silent:
                drainUntilClosed(fd);
                break;
            case Behaviour::silentAfterOk:
                writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
                drainUntilClosed(fd);
                break;
            case Behaviour::tunnel: {
                // An empty authority or an unreachable address is answered with a 502, and the
                // connection then stays open until the client closes it.
                const int upstream = authority.empty() ? -1 : connectTo(authority);
                if (upstream < 0) {
                    writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
                    drainUntilClosed(fd);
                    break;
                }
                // Sent after the upstream connection stands, so a 200 in this branch means that
                // bytes can flow at once.
                writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
                relay(fd, upstream);
                ::close(upstream);
                break;
            }
        }
        ::close(fd);
    }

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it while the accept and connection threads read it
    // without the mutex.
    std::atomic<bool> stopping_{false};
    // Guards `rules_`, `heads_` and `threads_`. Mutable so that heads() can lock it and stay
    // const.
    mutable std::mutex mutex_;
    std::map<std::string, Rule> rules_;
    std::vector<std::string> heads_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

// "phase:status:cause[:errorClass][:reportedReason][:httpStatus][:bodyBytes]" of a record.
std::string line(const json::Value& r) {
    std::string out = r.at("phase").get<std::string>() + ":" + r.at("status").get<std::string>() +
                      ":" + r.at("cause").get<std::string>();
    // Optional parts are appended when present and leave no gap when absent. A refused CONNECT
    // reads
    // "proxy_connect:proxy_connect_failed:proxy_connect:http_error:proxy_connect_rejected:407",
    // with no body size after the status.
    for (const char* key : {"errorClass", "reportedReason"}) {
        if (r.contains(key)) out += ":" + r.at(key).get<std::string>();
    }
    for (const char* key : {"httpStatus", "bodyBytes"}) {
        if (r.contains(key)) out += ":" + std::to_string(r.at(key).get<std::int64_t>());
    }
    return out;
}

// The records of a target whose CONNECT succeeded and whose handshake has begun but not ended;
// tests append the failure or timeout that follows.
const std::vector<std::string> kReachedTls = {
    "proxy_tcp:started:proxy_tcp",
    "proxy_tcp:completed:proxy_tcp",
    "proxy_connect:started:proxy_connect",
    "proxy_connect:completed:proxy_connect",
    "tls:started:tls",
};

// The records of a target that got a whole response. What follows is the verdict on it, or a
// failure to decode the body.
const std::vector<std::string> kFullExchange = {
    "proxy_tcp:started:proxy_tcp",
    "proxy_tcp:completed:proxy_tcp",
    "proxy_connect:started:proxy_connect",
    "proxy_connect:completed:proxy_connect",
    "tls:started:tls",
    "tls:completed:tls",
    "headers:started:headers",
    "headers:completed:headers",
    "body:started:body",
    "body:completed:body",
};

// Both lists are taken by value, so the shared constants above are left as they are.
std::vector<std::string> with(std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Joins a real HTTPS server and a real CONNECT proxy with the service and manual clock of the base
// fixture. Each test sets routes and rules, calls start(), pumps until the run is done and then
// compares the collected records as short lines. A test that starts several runs must capture a
// new lease for each.
class ProxyHttpsDiagnosticProbeTest : public ::zorv::testing::DiagServiceFixture {
protected:
    ProxyHttpsDiagnosticProbeTest() {
        server.setRoute("/generate_204", HttpTestRoute::respond(204, ""));
        server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "fl=1\n"));
        // The space and the newline around the word are deliberate: ThreeValidAnswersAreVerified
        // expects this body to be accepted with its full 9 bytes counted.
        server.setRoute("/success.txt", HttpTestRoute::respond(200, " success\n"));
        startRecording();
        lease = service->captureObservationLease();
    }

    ~ProxyHttpsDiagnosticProbeTest() override {
        if (run) {
            // The callbacks handed to the run capture this fixture, so the run must be gone before
            // the members are destroyed. An unfinished run is cancelled first, and the weak
            // pointer shows when the last other reference has been dropped.
            std::weak_ptr<ProxyHttpsDiagnosticRun> weak = run;
            if (!run->done().isCompleted()) run->cancel("disposed");
            run.reset();
            EXPECT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
        }
    }

    // The three targets through the local server: the 204 check by name, the trace by number,
    // the captive-portal check by name.
    std::vector<std::string> localTargets() const {
        // The order matters: the tests look for the records of these three as "google_204",
        // "cloudflare_numeric" and "mozilla_success".
        return {server.url("/generate_204", "localhost"), server.url("/cdn-cgi/trace"),
                server.url("/success.txt", "localhost")};
    }

    std::string authority(const std::string& host = "localhost") const {
        return host + ":" + std::to_string(server.port());
    }

    // Starts a run with 4 s for each target and `total` for the whole, and keeps it in `run`. The
    // probe itself is a local that is destroyed on return, while the run goes on.
    std::shared_ptr<ProxyHttpsDiagnosticRun> start(std::vector<std::string> targets,
                                                   async::Duration total = 8s) {
        ProxyHttpsDiagnosticDependencies deps;
        deps.clock = clock;
        // A nonzero `listenerPort` replaces the proxy, which lets a test point the probe at a port
        // where nothing listens.
        deps.listener.port = listenerPort ? listenerPort : proxy.port();
        // Makes the local server's certificate verifiable, as it would otherwise chain to no known
        // authority.
        deps.transport.extraCaPath = ::zorv::testing::testCertificates().caCertPath;
        ProxyHttpsDiagnosticProbe probe(std::move(targets), 4s, total, deps);
        // `current` is read through the fixture at each call, so a test can flip it while the run
        // is going.
        run = probe.start([this] { return current; }, lease,
                          [this](const json::Value& r) { targetRecords.push_back(r); },
                          [this](const json::Value& r) { runRecords.push_back(r); });
        return run;
    }

    // A timeout here is a fatal failure, but the ASSERT returns from this helper alone and the
    // test body carries on.
    void waitDone() {
        auto done = run->done();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return done.isCompleted(); }));
    }

    // Targets may run side by side and mix their records; filtering by target gives one target's
    // lines in the order they were written.
    std::vector<std::string> linesOf(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& r : targetRecords) {
            if (r.at("target") == target) out.push_back(line(r));
        }
        return out;
    }

    // Pumps until the line appears, and returns false if it does not in time. Tests use it to be
    // sure of the phase a target has reached before they move the clock or cancel.
    bool waitForLine(const std::string& target, const std::string& wanted) {
        return ::zorv::testing::pumpUntil([&] {
            const auto lines = linesOf(target);
            return std::find(lines.begin(), lines.end(), wanted) != lines.end();
        });
    }

    std::vector<std::string> runLines() const {
        std::vector<std::string> out;
        for (const auto& r : runRecords) {
            // The form is "status:cause:count", as in "completed:comparisons_settled:3". Each run
            // record must have a count, since at() throws on a missing key.
            out.push_back(r.at("status").get<std::string>() + ":" +
                          r.at("cause").get<std::string>() + ":" +
                          std::to_string(r.at("count").get<std::int64_t>()));
        }
        return out;
    }

    void expectAllSafe() const {
        for (const auto* list : {&targetRecords, &runRecords}) {
            for (const auto& r : *list) {
                EXPECT_TRUE(diagnostics::isSafeDiagnosticData(r)) << r.dump();
            }
        }
    }

    // Declared before `proxy`, so it is destroyed after it: the proxy's threads are joined while
    // the server they tunnel to still exists.
    HttpsTestServer server;
    ConnectProxy proxy;
    std::uint16_t listenerPort = 0;
    std::shared_ptr<diagnostics::DiagnosticObservationLease> lease;
    std::shared_ptr<ProxyHttpsDiagnosticRun> run;
    std::vector<json::Value> targetRecords;
    std::vector<json::Value> runRecords;
    // The answer to the run's question whether its session is still the current one.
    bool current = true;
};

TEST_F(ProxyHttpsDiagnosticProbeTest, ThreeValidAnswersAreVerified) {
    ASSERT_NE(lease, nullptr);
    start(localTargets());
    waitDone();

    // The last two numbers are the HTTP status and the body size: 204 with 0 bytes here, 200 with
    // the 5 bytes of "fl=1\n" and 200 with the 9 bytes of " success\n" below.
    EXPECT_EQ(linesOf("google_204"),
              with(kFullExchange, {"result:verified:result:target_predicate_matched:204:0"}));
    EXPECT_EQ(linesOf("cloudflare_numeric"),
              with(kFullExchange, {"result:verified:result:target_predicate_matched:200:5"}));
    EXPECT_EQ(linesOf("mozilla_success"),
              with(kFullExchange, {"result:verified:result:target_predicate_matched:200:9"}));
    EXPECT_EQ(runLines(), (std::vector<std::string>{"started:verified_proxy_session:0",
                                                    "completed:comparisons_settled:3"}));

    const auto& result = targetRecords.back();
    std::vector<std::string> keys;
    for (const auto& item : result.items()) keys.push_back(item.key());
    // Compares the keys in order, so adding, dropping or moving one fails. There is no
    // "errorClass", as the record is of a success.
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "source", "mode", "target", "addressFamily",
                                              "evidence", "mapping", "scope", "probeId", "phase",
                                              "status", "cause", "durationMs", "reportedReason",
                                              "httpStatus", "bodyBytes"}));
    EXPECT_EQ(result.at("source"), "app_proxy_compare");
    EXPECT_EQ(result.at("mode"), "proxy");
    EXPECT_EQ(result.at("addressFamily"), "unknown");
    EXPECT_EQ(result.at("evidence"), "independent_comparison");
    EXPECT_EQ(result.at("mapping"), "proxy_connect_separate_tls");
    EXPECT_EQ(result.at("scope"), "remote_target_family_unavailable");
    for (const auto& r : targetRecords) {
        // "diagnostic_https." is 17 characters long; what follows it is the target's label, which
        // also ends the probe id after the run id and an underscore.
        const std::string label = r.at("stage").get<std::string>().substr(17);
        EXPECT_EQ(r.at("stage").get<std::string>().substr(0, 17), "diagnostic_https.");
        EXPECT_EQ(r.at("probeId"), run->runId() + "_" + label);
    }
    std::vector<std::string> runKeys;
    for (const auto& item : runRecords.back().items()) runKeys.push_back(item.key());
    EXPECT_EQ(runKeys, (std::vector<std::string>{"stage", "source", "mode", "status", "cause",
                                                 "durationMs", "count"}));
    EXPECT_EQ(runRecords.back().at("stage"), "diagnostic_https.run");
    expectAllSafe();

    // Each target had its own connection and CONNECT, with the exact request text.
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 3u);
    // Searched for, not indexed, because the connections are served on separate threads and their
    // heads may arrive in any order.
    EXPECT_NE(std::find(heads.begin(), heads.end(),
                        "CONNECT " + authority() + " HTTP/1.1\r\nHost: " + authority() +
                            "\r\nConnection: keep-alive\r\n\r\n"),
              heads.end());
    EXPECT_FALSE(lease->isActive());  // disposed by the run
}

// One row of TargetOutcomes: `setup` breaks a single thing, by a rule for the given authority or
// by a route, and `lines` is the complete list of records expected for that target.
struct TargetCase {
    std::string name;
    std::function<void(ConnectProxy&, HttpsTestServer&, const std::string& authority)> setup;
    std::size_t position;  // of the target under test; the others answer validly
    std::string recordTarget;
    std::vector<std::string> lines;
};

// Runs one failure after another on the same server and proxy. Malformed CONNECT answers end as a
// format error in the proxy_connect phase, while a well-formed response with the wrong content
// completes each phase and fails at the result.
TEST_F(ProxyHttpsDiagnosticProbeTest, TargetOutcomes) {
    using B = ConnectProxy::Behaviour;
    // Makes a setup function that answers the CONNECT with fixed bytes. They are captured by value
    // because the function is called later, from the loop.
    const auto reply = [](std::string bytes) {
        return [bytes](ConnectProxy& p, HttpsTestServer&, const std::string& a) {
            p.setRule(a, {B::reply, bytes});
        };
    };
    const std::vector<std::string> connectStarted = {"proxy_tcp:started:proxy_tcp",
                                                     "proxy_tcp:completed:proxy_tcp",
                                                     "proxy_connect:started:proxy_connect"};
    const std::vector<TargetCase> cases = {
        {"connect_407",
         reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"),
         0, "google_204",
         with(connectStarted,
              {"proxy_connect:proxy_connect_failed:proxy_connect:http_error:proxy_connect_"
               "rejected:407"})},
        {"connect_101", reply("HTTP/1.1 101 Switching Protocols\r\n\r\n"), 0, "google_204",
         with(connectStarted,
              {"proxy_connect:proxy_connect_failed:proxy_connect:format_error:unavailable"})},
        {"connect_byte_after_blank_line", reply("HTTP/1.1 200 OK\r\n\r\nX"), 0, "google_204",
         with(connectStarted,
              {"proxy_connect:proxy_connect_failed:proxy_connect:format_error:unavailable"})},
        {"connect_with_content", reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), 0,
         "google_204",
         with(connectStarted,
              {"proxy_connect:proxy_connect_failed:proxy_connect:format_error:unavailable"})},
        {"connect_header_name_not_a_token", reply("HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"), 0,
         "google_204",
         with(connectStarted,
              {"proxy_connect:proxy_connect_failed:proxy_connect:format_error:unavailable"})},
        {"connect_closed_without_answer",
         [](ConnectProxy& p, HttpsTestServer&, const std::string& a) {
             // The proxy reads the head and hangs up. This is expected as "http_error", unlike the
             // malformed answers above, which are "format_error".
             p.setRule(a, {B::close, {}});
         },
         0, "google_204",
         with(connectStarted,
              {"proxy_connect:proxy_connect_failed:proxy_connect:http_error:unavailable"})},
        {"primary_answers_200",
         [](ConnectProxy&, HttpsTestServer& s, const std::string&) {
             // A proper exchange with the wrong status: the target wants a 204, so 200 with the 2
             // bytes of "hi" is an invalid response and not a transport failure.
             s.setRoute("/generate_204", HttpTestRoute::respond(200, "hi"));
         },
         0, "google_204",
         with(kFullExchange, {"result:invalid_response:result:target_predicate_unmatched:200:2"})},
        {"fallback_with_empty_body",
         [](ConnectProxy&, HttpsTestServer& s, const std::string&) {
             // The same status as the valid answer; the missing body alone makes it unmatched,
             // with 0 bytes recorded.
             s.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, ""));
         },
         1, "cloudflare_numeric",
         with(kFullExchange, {"result:invalid_response:result:target_predicate_unmatched:200:0"})},
        {"captive_portal_capitalised",
         [](ConnectProxy&, HttpsTestServer& s, const std::string&) {
             // Differs from the accepted text in one capital letter, so the match is
             // case-sensitive.
             s.setRoute("/success.txt", HttpTestRoute::respond(200, "Success"));
         },
         2, "mozilla_success",
         with(kFullExchange, {"result:invalid_response:result:target_predicate_unmatched:200:7"})},
        {"captive_portal_not_utf8",
         [](ConnectProxy&, HttpsTestServer& s, const std::string&) {
             // The byte 0xFF cannot occur in UTF-8. The body arrives in full, hence
             // "body:completed", and then fails to decode, so a body failure stands where the
             // result would be.
             s.setRoute("/success.txt", HttpTestRoute::respond(200,
                                                               "succ\xFF"
                                                               "ss"));
         },
         2, "mozilla_success",
         with(kFullExchange, {"body:body_failed:body:format_error:unavailable"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routes and rules outlive a case, so each round first restores the valid answers and the
        // plain tunnels that an earlier setup may have replaced.
        server.setRoute("/generate_204", HttpTestRoute::respond(204, ""));
        server.setRoute("/cdn-cgi/trace", HttpTestRoute::respond(200, "fl=1\n"));
        server.setRoute("/success.txt", HttpTestRoute::respond(200, "success"));
        ConnectProxy::Rule tunnel;
        proxy.setRule(authority(), tunnel);
        proxy.setRule(authority("127.0.0.1"), tunnel);
        targetRecords.clear();
        runRecords.clear();
        // A run disposes of its lease when it ends, so the one from the previous round can no
        // longer be used.
        lease = service->captureObservationLease();
        ASSERT_NE(lease, nullptr);
        // A case about the CONNECT runs the primary target alone; the others change one route.
        std::vector<std::string> targets = localTargets();
        // A rule for "localhost" would also catch the third target, which has the same authority;
        // running the first alone keeps the case to one connection.
        if (c.position == 0) targets.resize(1);
        c.setup(proxy, server, authority());
        start(targets);
        waitDone();
        EXPECT_EQ(linesOf(c.recordTarget), c.lines);
        // The count is of settled targets, not of verified ones: the failed target is included.
        EXPECT_EQ(runLines().back(),
                  "completed:comparisons_settled:" + std::to_string(targets.size()));
        expectAllSafe();
        // Waits until the old run is destroyed, so that nothing of it can still write into the
        // lists cleared for the next round.
        std::weak_ptr<ProxyHttpsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

// The refused connection ends the target in its first phase: there are two records and no CONNECT.
// The run itself still completes, with one settled target.
TEST_F(ProxyHttpsDiagnosticProbeTest, NothingListeningFailsInTheTcpPhase) {
    const ::zorv::testing::ClosedTcpPort closed;
    listenerPort = closed.port();
    start({server.url("/generate_204", "localhost")});
    waitDone();
    // The cause carries the socket's error number, which ties this expected text to the platform
    // the test runs on.
    EXPECT_EQ(linesOf("google_204"),
              (std::vector<std::string>{
                  "proxy_tcp:started:proxy_tcp",
                  "proxy_tcp:proxy_tcp_failed:io_socket_os_code_pos_111:socket_error:unavailable",
              }));
    EXPECT_EQ(runLines().back(), "completed:comparisons_settled:1");
}

// The tunnel itself works, as the proxy has no rule for this server's port and connects by
// default; the failure comes from the handshake inside it.
TEST_F(ProxyHttpsDiagnosticProbeTest, AnUntrustedCertificateFailsTheHandshake) {
    HttpsTestServer untrusted(HttpsTestServer::Tls::SelfSigned);
    untrusted.setRoute("/generate_204", HttpTestRoute::respond(204, ""));
    start({untrusted.url("/generate_204", "localhost")});
    waitDone();
    // The cause is taken from the record itself because its code is not fixed here; the check
    // below pins just its "io_tls_code_" prefix.
    EXPECT_EQ(
        linesOf("google_204"),
        with(kReachedTls, {"tls:tls_failed:" + targetRecords.back().at("cause").get<std::string>() +
                           ":tls_handshake:reported_tls_certificate_verify"}));
    EXPECT_EQ(targetRecords.back().at("cause").get<std::string>().rfind("io_tls_code_", 0), 0u);
    expectAllSafe();
}

// Checks the exact head sent for different forms of target URL, and that a URL with user
// information or without TLS fails before a byte is sent.
TEST_F(ProxyHttpsDiagnosticProbeTest, ConnectAuthority) {
    struct Case {
        std::string name;
        std::string target;
        std::string head;  // the CONNECT line the proxy saw; empty: nothing was sent
        std::string last;
    };
    const std::string port = std::to_string(server.port());
    const std::vector<Case> cases = {
        {"ipv6_literal_bracketed", "https://[::1]:" + port + "/generate_204",
         "CONNECT [::1]:" + port + " HTTP/1.1\r\nHost: [::1]:" + port +
             "\r\nConnection: keep-alive\r\n\r\n",
         "proxy_connect:proxy_connect_failed:proxy_connect:http_error:proxy_connect_rejected:"
         "407"},
        {"default_port", "https://localhost/generate_204",
         "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\nConnection: keep-alive\r\n\r\n",
         "proxy_connect:proxy_connect_failed:proxy_connect:http_error:proxy_connect_rejected:"
         "407"},
        {"user_information", "https://user@localhost:" + port + "/generate_204", "",
         "proxy_connect:proxy_connect_failed:proxy_connect:format_error:unavailable"},
        {"plain_http", "http://localhost:" + port + "/generate_204", "",
         "proxy_connect:proxy_connect_failed:proxy_connect:format_error:unavailable"},
    };
    const std::string refusal = "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n";
    // The proxy refuses these two itself, so the head can be checked without a server on the IPv6
    // loopback or on port 443.
    proxy.setRule("[::1]:" + port, {ConnectProxy::Behaviour::reply, refusal});
    proxy.setRule("localhost:443", {ConnectProxy::Behaviour::reply, refusal});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        targetRecords.clear();
        lease = service->captureObservationLease();
        // Heads add up over the cases, so a new one is recognised by the list having grown.
        const auto before = proxy.heads().size();
        start({c.target});
        waitDone();
        ASSERT_FALSE(linesOf("google_204").empty());
        EXPECT_EQ(linesOf("google_204").back(), c.last);
        // The head is stored on a proxy thread, possibly after the run is done. For a rejected URL
        // the entry appears once the client closes its connection, and it is empty.
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return proxy.heads().size() > before; }));
        EXPECT_EQ(proxy.heads().back(), c.head);
        std::weak_ptr<ProxyHttpsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

// The first two targets hang side by side until their 4 s limit, and the third starts after them
// with what is left. With a total of 8 s it gets 4 s and times out at 8000 ms; with a total of 4 s
// nothing is left, so it is skipped at 4000 ms.
TEST_F(ProxyHttpsDiagnosticProbeTest, HangingTargetsShareTheBudget) {
    struct Case {
        std::string name;
        async::Duration total;
        std::vector<std::string> third;  // lines of the third target
        // Measured from the start of the run, not of the target: the third target runs for 4 s in
        // the first case, yet its last record says 8000.
        std::int64_t thirdEndsAtMs;
    };
    const std::vector<Case> cases = {
        {"third_gets_the_remaining_4s", 8s,
         with(kReachedTls, {"tls:timeout:tls:timeout:unavailable"}), 8000},
        {"third_finds_the_budget_spent", 4s, {"not_started:skipped:not_started:skip_budget"}, 4000},
    };
    proxy.setRule(authority(), {ConnectProxy::Behaviour::silentAfterOk, {}});
    proxy.setRule(authority("127.0.0.1"), {ConnectProxy::Behaviour::silentAfterOk, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        targetRecords.clear();
        runRecords.clear();
        lease = service->captureObservationLease();
        start(localTargets(), c.total);
        // Both must be inside the handshake before the clock moves; otherwise the timeout would
        // fall in an earlier phase and the lines would differ.
        ASSERT_TRUE(waitForLine("google_204", "tls:started:tls"));
        ASSERT_TRUE(waitForLine("cloudflare_numeric", "tls:started:tls"));
        // Checks the limit to the millisecond: at 3999 ms nothing has changed, and one more ends
        // both targets.
        clock->advance(3999ms);
        EXPECT_EQ(linesOf("google_204"), kReachedTls);
        clock->advance(1ms);
        const auto timedOut = with(kReachedTls, {"tls:timeout:tls:timeout:unavailable"});
        EXPECT_EQ(linesOf("google_204"), timedOut);
        EXPECT_EQ(linesOf("cloudflare_numeric"), timedOut);
        // With a total of 4 s the third target does not start, so there is no handshake to wait
        // for and no more time to let pass.
        if (c.total > 4s) {
            ASSERT_TRUE(waitForLine("mozilla_success", "tls:started:tls"));
            clock->advance(4s);
        }
        waitDone();
        EXPECT_EQ(linesOf("mozilla_success"), c.third);
        EXPECT_EQ(targetRecords.back().at("durationMs"), c.thirdEndsAtMs);
        // The skipped target counts as settled too, so both cases end with 3.
        EXPECT_EQ(runLines().back(), "completed:comparisons_settled:3");
        expectAllSafe();
        std::weak_ptr<ProxyHttpsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

// Disposing of the lease in the middle of a handshake ends the run with no further target records;
// the run's closing record is still written.
TEST_F(ProxyHttpsDiagnosticProbeTest, ARevokedLeaseCancelsTheRun) {
    proxy.setRule(authority(), {ConnectProxy::Behaviour::silentAfterOk, {}});
    proxy.setRule(authority("127.0.0.1"), {ConnectProxy::Behaviour::silentAfterOk, {}});
    start(localTargets());
    ASSERT_TRUE(waitForLine("google_204", "tls:started:tls"));
    const auto before = targetRecords.size();
    lease->dispose();
    waitDone();
    // Goes past both the target limit and the total budget, to show that no timer left over from
    // the cancelled run writes a late timeout.
    clock->advance(10s);
    EXPECT_EQ(targetRecords.size(), before);
    EXPECT_EQ(runLines(), (std::vector<std::string>{"started:verified_proxy_session:0",
                                                    "cancelled:observation_lease_revoked:0"}));
}

// Some reasons are recorded as given, while "lease_unavailable" and the empty string are recorded
// as "owner_cancelled".
TEST_F(ProxyHttpsDiagnosticProbeTest, CancelReasons) {
    struct Case {
        std::string reason;
        std::string recorded;
    };
    const std::vector<Case> cases = {{"mode_changed", "mode_changed"},
                                     {"lease_unavailable", "owner_cancelled"},
                                     {"explicit_stop", "explicit_stop"},
                                     {"", "owner_cancelled"}};
    // Silent before any answer, so the targets are cancelled while they wait for the CONNECT
    // response.
    proxy.setRule(authority(), {ConnectProxy::Behaviour::silent, {}});
    proxy.setRule(authority("127.0.0.1"), {ConnectProxy::Behaviour::silent, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        targetRecords.clear();
        runRecords.clear();
        lease = service->captureObservationLease();
        start(localTargets());
        ASSERT_TRUE(waitForLine("google_204", "proxy_connect:started:proxy_connect"));
        const auto before = targetRecords.size();
        run->cancel(c.reason);
        // A second cancel has no effect: the closing record keeps the first reason, and there is
        // just one such record.
        run->cancel("account_changed");
        waitDone();
        EXPECT_EQ(targetRecords.size(), before);
        EXPECT_EQ(runLines(), (std::vector<std::string>{"started:verified_proxy_session:0",
                                                        "cancelled:" + c.recorded + ":0"}));
        EXPECT_FALSE(lease->isActive());
        std::weak_ptr<ProxyHttpsDiagnosticRun> weak = run;
        run.reset();
        ASSERT_TRUE(::zorv::testing::pumpUntil([&] { return weak.expired(); }));
    }
}

// Flipping `current` does not wake the run by itself. The clock then brings the two hanging
// targets to their limit, and the run ends cancelled without writing their timeouts.
TEST_F(ProxyHttpsDiagnosticProbeTest, ASessionThatStopsBeingCurrentEndsCancelled) {
    proxy.setRule(authority(), {ConnectProxy::Behaviour::silentAfterOk, {}});
    proxy.setRule(authority("127.0.0.1"), {ConnectProxy::Behaviour::silentAfterOk, {}});
    start(localTargets());
    ASSERT_TRUE(waitForLine("google_204", "tls:started:tls"));
    ASSERT_TRUE(waitForLine("cloudflare_numeric", "tls:started:tls"));
    const auto before = targetRecords.size();
    current = false;
    clock->advance(4s);
    waitDone();
    EXPECT_EQ(targetRecords.size(), before);
    // The count is 2 for the two targets that reached their limit, whereas a run cancelled from
    // outside, as in the tests above, ends with 0.
    EXPECT_EQ(runLines(), (std::vector<std::string>{"started:verified_proxy_session:0",
                                                    "cancelled:owner_cancelled:2"}));
}

// With the lease already disposed of, the run ends before it starts: no "started" record, no
// target records and no head at the proxy.
TEST_F(ProxyHttpsDiagnosticProbeTest, AnInactiveLeaseWritesOnlyTheClosingRecord) {
    lease->dispose();
    start(localTargets());
    waitDone();
    EXPECT_TRUE(targetRecords.empty());
    EXPECT_EQ(runLines(), (std::vector<std::string>{"cancelled:observation_lease_revoked:0"}));
    EXPECT_TRUE(proxy.heads().empty());
}

// The probe carries its settings whatever the platform identity; only the session controller
// decides whether it runs (under the Windows identity, in proxy mode).
TEST(ProxyHttpsDiagnosticProbeProviderTest, DefaultsOfTheSessionController) {
    for (const bool windows : {true, false}) {
        SCOPED_TRACE(windows ? "windows" : "macos");
        // The two overrides are opposites, so each round has exactly one platform identity and the
        // same defaults must hold under both.
        providers::ProviderContainer container(
            {vpnPlatformIsWindowsProvider.overrideWithValue(windows),
             vpnPlatformIsMacOSProvider.overrideWithValue(!windows)});
        const auto probe = container.read(proxyHttpsDiagnosticProbeProvider);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(probe->targets(), ProxyHttpsDiagnosticProbe::defaultTargets());
        ASSERT_EQ(probe->targets().size(), 3u);
        EXPECT_EQ(probe->targets()[0].rfind("https://", 0), 0u);
        EXPECT_NE(probe->targets()[0].find("/generate_204"), std::string::npos);
        EXPECT_NE(probe->targets()[1].find("/cdn-cgi/trace"), std::string::npos);
        EXPECT_NE(probe->targets()[2].find("/success.txt"), std::string::npos);
        // The total is twice the limit of one target, which leaves the third a full 4 s after the
        // first two have both timed out, as in HangingTargetsShareTheBudget.
        EXPECT_EQ(probe->perTargetTimeout(), 4s);
        EXPECT_EQ(probe->totalBudget(), 8s);
        EXPECT_EQ(probe->listener().toString(), "127.0.0.1:2081");
    }
}

}  // namespace
}  // namespace zorv::vpn
