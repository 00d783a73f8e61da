// Who listens on the loopback proxy ports 2080/2081: the table parser on fixture text, then the
// live check and the listener readiness wait with real sockets on those ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/helper_clock.h"
#include "core/lease/loopback_listener_owners.h"
#include "core/lease/mac_proxy_listener_readiness.h"
#include "core/lease/mac_proxy_owned_process_store.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "support/scratch_dir.h"
#include "tools/fake_core_process.h"

namespace sentrel {
namespace {

constexpr std::uint32_t kUs = 1000;
constexpr std::uint32_t kThem = 2000;
// The table prints the state as two hexadecimal digits, so a listener's row reads 0A and an
// established connection's 01.
constexpr unsigned kListen = 0x0A;
constexpr unsigned kEstablished = 0x01;
const std::set<std::uint16_t> kProxyPorts = {2080, 2081};

const std::string kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string kTcp6Heading =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The address as the kernel prints it: each 32-bit word's in-memory value in hexadecimal.
std::string kernelHex(const char* address) {
    unsigned char bytes[16] = {};
    const bool v6 = std::strchr(address, ':') != nullptr;
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, address, bytes), 1) << address;
    std::string hex;
    for (int w = 0; w < (v6 ? 4 : 1); ++w) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + 4 * w, 4);
        char text[9];
        std::snprintf(text, sizeof text, "%08X", word);
        hex += text;
    }
    return hex;
}

std::string row(const char* address, std::uint16_t port, unsigned state, std::uint32_t uid,
                std::uint64_t inode = 4242) {
    const bool v6 = std::strchr(address, ':') != nullptr;
    char text[400];
    // The remote address has the same width as the local one, 8 or 32 digits, because the rows of
    // one table hold one address family. Ports are plain hexadecimal numbers, not byte-swapped:
    // 2080 prints as 0820.
    std::snprintf(text, sizeof text,
                  "   0: %s:%04X %s:0000 %02X 00000000:00000000 00:00000000 00000000 %5u "
                  "0 %llu 1 0000000000000000 100 0 0 10 0\n",
                  kernelHex(address).c_str(), port, v6 ? "00000000000000000000000000000000" : "00000000",
                  state, uid, static_cast<unsigned long long>(inode));
    return text;
}

TEST(LoopbackListenerOwnersTest, ParsesTheKernelTableRows) {
    // The extra newline puts a blank line between the two rows; it must neither count as a row nor
    // make the parse fail.
    const auto rows = parseProcNetTcp(
        kTcpHeading + row("127.0.0.1", 2080, kListen, 501, 991) + "\n" +
            row("10.1.2.3", 443, kEstablished, 0, 7),
        false);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    const auto& first = (*rows)[0];
    EXPECT_FALSE(first.ipv6);
    EXPECT_EQ((std::vector<int>{first.localAddress[0], first.localAddress[1],
                                first.localAddress[2], first.localAddress[3]}),
              (std::vector<int>{127, 0, 0, 1}));
    EXPECT_EQ(first.localPort, 2080);
    EXPECT_EQ(first.state, kListen);
    EXPECT_EQ(first.uid, 501u);
    EXPECT_EQ(first.inode, 991u);
    EXPECT_EQ((*rows)[1].localAddress[0], 10);

    const auto v6 = parseProcNetTcp(kTcp6Heading + row("::ffff:127.0.0.1", 2081, kListen, 7), true);
    ASSERT_TRUE(v6.has_value());
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ((*v6)[0].localAddress[10], 0xFF);
    EXPECT_EQ((*v6)[0].localAddress[12], 127);
    EXPECT_EQ((*v6)[0].localPort, 2081);

    // Empty text is a valid table without rows, while text without a heading or with a broken row
    // gives no value, so a caller can tell an absent table from an unreadable one.
    EXPECT_TRUE(parseProcNetTcp("", false).has_value());  // no table at all
    EXPECT_FALSE(parseProcNetTcp(row("127.0.0.1", 2080, kListen, 1), false));  // no heading
    EXPECT_FALSE(parseProcNetTcp(kTcpHeading + "   0: 0100007F:0820 garbage\n", false));
    // A 32-digit address in a table parsed as IPv4 is refused rather than cut short.
    EXPECT_FALSE(parseProcNetTcp(kTcpHeading + row("::1", 2080, kListen, 1), false));
}

TEST(LoopbackListenerOwnersTest, EveryListenerReachableAt127001OnBothPortsMustBelongToTheUser) {
    const std::string ours = row("127.0.0.1", 2080, kListen, kUs) + row("127.0.0.1", 2081, kListen, kUs);
    struct Case {
        const char* name;
        std::string tcp;
        std::string tcp6;
        bool ownedByUs;
    };
    const std::vector<Case> cases = {
        {"both ports on 127.0.0.1", ours, "", true},
        {"both ports on 0.0.0.0", row("0.0.0.0", 2080, kListen, kUs) + row("0.0.0.0", 2081, kListen, kUs), "", true},
        {"both ports on ::", "", row("::", 2080, kListen, kUs) + row("::", 2081, kListen, kUs), true},
        {"only 2080", row("127.0.0.1", 2080, kListen, kUs), "", false},
        {"no listener at all", "", "", false},
        {"2081 only connected, not listening",
         row("127.0.0.1", 2080, kListen, kUs) + row("127.0.0.1", 2081, kEstablished, kUs), "", false},
        {"another user also on 0.0.0.0:2081", ours + row("0.0.0.0", 2081, kListen, kThem), "", false},
        {"another user also on 127.0.0.1:2080 (shared port)", ours + row("127.0.0.1", 2080, kListen, kThem), "", false},
        {"another user on ::", ours, row("::", 2081, kListen, kThem), false},
        {"another user on ::ffff:127.0.0.1", ours, row("::ffff:127.0.0.1", 2080, kListen, kThem), false},
        {"another user on ::ffff:0.0.0.0", ours, row("::ffff:0.0.0.0", 2080, kListen, kThem), false},
        {"another user only on ::1", ours, row("::1", 2081, kListen, kThem), true},
        {"another user only on 127.0.0.2", ours + row("127.0.0.2", 2081, kListen, kThem), "", true},
        {"another user on another port", ours + row("0.0.0.0", 2082, kListen, kThem), "", true},
        {"another user's connection from the port", ours + row("127.0.0.1", 2080, kEstablished, kThem), "", true},
        {"a row that does not parse", ours + "   9: nonsense\n", "", false},
        {"an IPv6 table that does not parse", ours, "   9: nonsense\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tcp = kTcpHeading + c.tcp;
        // No heading is added when the row list is empty, so those cases run with no IPv6 table at
        // all.
        const std::string tcp6 = c.tcp6.empty() ? "" : kTcp6Heading + c.tcp6;
        EXPECT_EQ(loopbackListenersOwnedBy(kUs, kProxyPorts, tcp, tcp6), c.ownedByUs);
        // Nobody else owns what we hold.
        EXPECT_FALSE(loopbackListenersOwnedBy(kThem, kProxyPorts, tcp, tcp6));
    }
    // An empty port set is refused instead of being true by default, and port 0 spoils the set
    // even next to an owned port.
    EXPECT_FALSE(loopbackListenersOwnedBy(kUs, {}, kTcpHeading + ours, ""));
    EXPECT_FALSE(loopbackListenersOwnedBy(kUs, {0, 2080}, kTcpHeading + ours, ""));
}

// A TCP socket on a fixed port; listening unless `listening` is false (then it only holds the
// port so that nothing else can listen there).
class Socket {
public:
    Socket(const char* address, std::uint16_t port, bool listening = true) {
        const bool v6 = std::strchr(address, ':') != nullptr;
        // With SOCK_CLOEXEC a program started by exec does not inherit the descriptor, which would
        // keep the port taken after this object closes it.
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        const int on = 1;
        // The tests bind the same two ports again and again; without SO_REUSEADDR a bind can fail
        // while old connections on the port are still in TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int result = -1;
        if (v6) {
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, address, &a.sin6_addr);
            result = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, address, &a.sin_addr);
            result = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // listen is tried after a successful bind and just for listening sockets. errno is saved
        // first because close may overwrite it.
        if (result != 0 || (listening && listen(fd_, 4) != 0)) {
            error_ = errno;
            close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string error() const { return std::strerror(error_); }

private:
    int fd_ = -1;
    int error_ = 0;
};

// ASSERT_TRUE returns from the enclosing function on failure, so use this directly in a test body;
// in a helper the test would carry on.
#define ASSERT_SOCKET(s) ASSERT_TRUE((s).ok()) << #s << ": " << (s).error()

TEST(LoopbackListenerOwnersTest, LiveTablesShowOurOwnListenersOnBothPorts) {
    {
        Socket socks("127.0.0.1", 2080);
        Socket http("127.0.0.1", 2081);
        ASSERT_SOCKET(socks);
        ASSERT_SOCKET(http);
        EXPECT_TRUE(loopbackProxyListenersOwnedBy(getuid()));
        EXPECT_FALSE(loopbackProxyListenersOwnedBy(getuid() + 1));
    }
    {
        Socket socks("127.0.0.1", 2080);
        Socket held("127.0.0.1", 2081, false);  // bound, never listening
        ASSERT_SOCKET(socks);
        ASSERT_SOCKET(held);
        EXPECT_FALSE(loopbackProxyListenersOwnedBy(getuid()));
    }
}

TEST(LoopbackListenerOwnersTest, AnotherUsersListenerOnAnyAddressSpoilsTheCheck) {
    if (!test::runningAsRoot()) GTEST_SKIP() << "needs root to listen as another user";
    // Ours: 127.0.0.1:2080 and an IPv6-only [::]:2081 (which counts as reachable); theirs:
    // 0.0.0.0:2081, which can coexist with an IPv6-only socket.
    Socket socks("127.0.0.1", 2080);
    Socket http("::", 2081);
    ASSERT_SOCKET(socks);
    if (!http.ok()) GTEST_SKIP() << "no IPv6 listener: " << http.error();
    // The baseline: the check passes before the other user listens, so a later false can be put
    // down to that listener.
    ASSERT_TRUE(loopbackProxyListenersOwnedBy(getuid()));

    // The child reports through this pipe once its listen attempt is over; checking earlier could
    // find the tables without its socket.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The group changes first, because after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        Socket theirs("0.0.0.0", 2081);
        const char answer = theirs.ok() ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        close(ready[1]);
        while (true) pause();
    }
    // With the parent's copy of the write end closed, read returns 0 if the child exits without
    // reporting; otherwise it would block for good.
    close(ready[1]);
    char answer = 0;
    const bool reported = read(ready[0], &answer, 1) == 1;
    close(ready[0]);
    const bool listening = reported && answer == 'y';
    // A failed start is asserted further down, after the child is killed and reaped, because
    // returning here would leave it running.
    if (listening) {
        EXPECT_FALSE(loopbackProxyListenersOwnedBy(getuid()));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(listening) << "the other user's listener did not start";
    // waitpid has returned, so the child's sockets are closed and the same check passes again.
    EXPECT_TRUE(loopbackProxyListenersOwnedBy(getuid()));
}

class FixedPortCoreTest : public ::testing::Test {
protected:
    std::unique_ptr<test::FakeCoreProcess> startCore(const std::string& directives) {
        const std::string config = dir_ / "core.conf";
        test::writeFile(config, directives);
        return std::make_unique<test::FakeCoreProcess>(SENTREL_FAKE_CORE_BINARY,
                                                       std::vector<std::string>{"run", "-c", config});
    }
    test::TrustedScratchDir dir_;
};

TEST_F(FixedPortCoreTest, TheReadinessWaitSucceedsOnceTheCoreListensOnBothProxyPorts) {
    const auto core = startCore("listen 127.0.0.1 2080\nlisten 127.0.0.1 2081\n");
    // The default listener test and the real clock.
    const MacProxyListenerReadiness readiness;
    EXPECT_NO_THROW(readiness.wait(MacProxyChildProcess(core->pid()), 5, [] { return true; }));
    EXPECT_TRUE(MacProxyOwnedProcessStore().ownsListeningSockets(core->pid(), kProxyPorts));
    EXPECT_TRUE(loopbackProxyListenersOwnedBy(getuid()));
}

TEST_F(FixedPortCoreTest, TheReadinessWaitRunsOutWhenTheCoreDoesNotListenOn127001ForBothPorts) {
    const std::vector<std::string> setups = {
        "listen 127.0.0.1 2080\n",
        "listen 0.0.0.0 2080\nlisten 0.0.0.0 2081\n",
    };
    for (const auto& directives : setups) {
        SCOPED_TRACE(directives);
        const auto core = startCore(directives);
        // Virtual time, the real listener test.
        double time = 0;
        const MacProxyListenerReadiness readiness([&time] { return time; },
                                                  [&time](double seconds) { time += seconds; });
        try {
            readiness.wait(MacProxyChildProcess(core->pid()), 5, [] { return true; });
            ADD_FAILURE() << "the wait succeeded";
        } catch (const MacProxyLeaseError& error) {
            EXPECT_EQ(error.code(), codes::kListenersUnavailable);
        }
    }
}

}  // namespace
}  // namespace sentrel
