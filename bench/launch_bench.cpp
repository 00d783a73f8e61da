// Launch to first frame and idle resident memory of the app, against a bare Qt Quick Controls
// window of the same Qt (bench_bare_window: same controls style, same window size, one label),
// both in the same run, alternating.
//
// The app is started the way a user starts it on this platform: the development host zorv-host
// as a fresh process, which loads libzorv_app.so and calls its entry point; not the test
// fixture, which builds the window inside a test program that already holds the app's code,
// Qt and the account service in memory and so has neither a launch nor a memory figure of its
// own. Both programs run offscreen with the software renderer (no display on build machines),
// each in a private HOME/XDG directory and D-Bus session with a keyring of its own
// (tests/support/with-secret-service.sh, which this program re-runs itself under), with the
// account service stand-in (zorv-account-service on a free port) as its server.
//
// - First frame: from fork to the scene graph's first "Frame rendered" line on the child's
//   standard error (Qt's render-loop timing log, the only log category switched on, for both
//   programs alike; the app's console prints it as "[App] event").
// - Memory idle: VmRSS (and Pss) of the child once its window has settled. The bare window and
//   the app's first screen of a fresh start are sampled 3 s after their first frame. Signed in
//   on the dashboard: the host first signs in through its walk (which stores the sign-in in the
//   private keyring) and is stopped once the walk reports "signed in"; a second start then goes
//   home by the stored sign-in, and is sampled 3 s after the host saved its picture of the
//   settled "/home" route.
// - Connected, only with --connected: a third start of the host, home by the stored sign-in,
//   walks straight to the server list (zorv-host --walk-hold-connected leaves out the settings
//   pages, which once opened stay in memory: some 16 MB) and connects to the first demo server
//   through the real pieces, set up as scripts/run.sh sets them up: the demo servers
//   (zorv-demo-servers, the demo subscription's fixed ports), the core (v2ray) on the fixed ports 127.0.0.1:2080/2081 trusting the trojan
//   server's CA (SSL_CERT_FILE), and the proxy-lease helper sentrel on a stand-in of the
//   network configuration in a fresh directory under /run (ZORV_SENTREL_SOCKET,
//   ZORV_SYSTEM_CONFIGURATION_DIR, ZORV_SENTREL_EXECUTABLE). The walk holds the connection
//   (zorv-host --walk-hold-connected) and the host is sampled 3 s after it reported
//   "connected", idle, no traffic; the core's own VmRSS (and Pss) is printed on a line of its
//   own and is not part of the app's figure. Then the walk disconnects and the host quits.
//   The app says "connected" only once a DNS question over TCP through its local SOCKS
//   listener, to a public resolver, is answered across the tunnel. So that the run neither
//   depends on the internet nor touches the machine's network (nor the fixed ports of anyone
//   else), a run with --connected takes place, whole, in a private network namespace of its
//   own: loopback up, every IPv4 address local (a "local" default route on lo), and a resolver
//   stand-in of this program on port 53 that answers every question with an empty NOERROR.
//   It needs root (the namespace, port 53 and the helper); it still fails, naming the port, if
//   2080/2081 or a demo server's port is taken. Every child is stopped at the end, also when
//   the run fails or is interrupted; anything left behind is named and killed.
//
// - Where the memory goes: the signed-in and connected samples are broken down by owner from
//   /proc/<pid>/smaps (the app's own code, anonymous memory, OpenSSL, the credential store's
//   stack, libcurl's, Qt, the rest), beside the bare window's, with the app's figure less the
//   three library stacks of its design.
//
// Run: cmake --build --preset default --target bench_launch && build/default/bench/bench_launch
//      [--rounds=N] (alternating launches of each program, default 15: on a shared machine a
//      single start moves by a fifth) [--connected] (as root)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/account_service/share_links.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage = "usage: bench_launch [--rounds=N] [--connected]\n";

constexpr auto kSettle = 3s;
// How long the walk stays connected: the sample 3 s in, with room for a slow machine.
constexpr int kHoldConnectedSeconds = 8;
constexpr const char* kFrameLine = "Frame rendered";
// The app prints every log message as "[App] event" (its console never shows message texts);
// with every log category but the render loop's switched off, such a line is a frame too.
constexpr const char* kHiddenLine = "[App] event";
// The core's loopback listeners in proxy mode (SOCKS, HTTP).
constexpr std::uint16_t kCoreSocksPort = 2080;
constexpr std::uint16_t kCoreHttpPort = 2081;
constexpr std::uint16_t kDnsPort = 53;

// Set by SIGINT, SIGTERM and SIGHUP: the run ends as a failure and stops its children.
volatile sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

bool isFrameLine(const std::string& line) {
    return line.find(kFrameLine) != std::string::npos || line == kHiddenLine;
}

// Resident memory of a process: VmRSS, Pss, and the resident KiB of each mapped file or
// anonymous kind ("[heap]", "[anon]", ...), from /proc/<pid>/smaps.
struct Memory {
    long rss = 0;
    long pss = 0;
    std::map<std::string, long> residentByMapping;
};

// A child process in a process group of its own, its standard output and error read by lines.
// It gets SIGTERM should this program end without stopping it.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t parent = ::getpid();
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(out[1]);
        ::close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Child() {
        stop();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // Reads lines until `match` accepts one (answers the time it arrived), the child ends or
    // `limit` passes (nothing). Throws once the run is interrupted.
    std::optional<Clock::time_point> waitForLine(const std::function<bool(const std::string&)>& match,
                                                 Clock::duration limit) {
        return read(match, limit, true);
    }

    // Keeps reading (so that the child never blocks on a full pipe) for `span`.
    void idle(Clock::duration span) { pass(span, true); }

    // Whether the child has ended (then reaped, with its exit status kept).
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        status_ = status;
        return true;
    }
    // Waits (reading on) until the child has ended; false when `limit` passed first.
    bool waitForEnd(Clock::duration limit) {
        for (const auto deadline = Clock::now() + limit; !ended();) {
            if (Clock::now() >= deadline) return false;
            idle(100ms);
        }
        return true;
    }
    // The exit code once ended on its own; -1 for a signal or while it runs.
    int exitCode() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
    // How it ended: "exit code N", "signal N", or "" while it runs.
    std::string howEnded() const {
        if (!status_) return {};
        return WIFEXITED(*status_) ? "exit code " + std::to_string(WEXITSTATUS(*status_))
                                   : "signal " + std::to_string(WTERMSIG(*status_));
    }

    // Its resident memory now (see Memory), in KiB.
    Memory memory() const { return memoryOf(pid_); }

    const std::string& log() const { return log_; }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (ended()) return;
            pass(100ms, false);
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    static Memory memoryOf(pid_t pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        Memory memory;
        memory.rss = procField(proc + "/status", "VmRSS:");
        memory.pss = procField(proc + "/smaps_rollup", "Pss:");
        // A mapping's header line: address range, permissions, offset, device, inode, then its
        // path (nothing for anonymous memory); its "Rss:" line follows.
        std::ifstream smaps(proc + "/smaps");
        std::string mapping;
        for (std::string line; std::getline(smaps, line);) {
            if (line.rfind("Rss:", 0) == 0) {
                memory.residentByMapping[mapping] += std::strtol(line.c_str() + 4, nullptr, 10);
                continue;
            }
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode;
            if (!(fields >> range >> permissions >> offset >> device >> inode) || range.find('-') == std::string::npos ||
                range.find(':') != std::string::npos) {
                continue;
            }
            // No path: the stream ends here and getline would leave the previous mapping's name.
            mapping.clear();
            std::getline(fields >> std::ws, mapping);
            if (mapping.empty()) mapping = "[anon]";
        }
        return memory;
    }

private:
    // Reads on for `span`; sleeps it once both pipes are closed.
    void pass(Clock::duration span, bool interruptible) {
        if (fds_[0] < 0 && fds_[1] < 0) {
            std::this_thread::sleep_for(span);
        } else {
            (void)read([](const std::string&) { return false; }, span, interruptible);
        }
    }

    std::optional<Clock::time_point> read(const std::function<bool(const std::string&)>& match,
                                          Clock::duration limit, bool interruptible) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (interruptible && gInterrupted) throw std::runtime_error("interrupted");
            // Both ends closed: the child has ended, nothing more will come.
            if (fds_[0] < 0 && fds_[1] < 0) return std::nullopt;
            pollfd polled[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(polled, 2, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds_[i] < 0) continue;
                if ((polled[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fds_[i]);
                    fds_[i] = -1;
                    continue;
                }
                const auto now = Clock::now();
                pending_[i].append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end; (end = pending_[i].find('\n')) != std::string::npos;) {
                    const std::string line = pending_[i].substr(0, end);
                    pending_[i].erase(0, end + 1);
                    log_ += line + "\n";
                    if (match(line)) return now;
                }
            }
        }
        return std::nullopt;
    }

    static long procField(const std::string& path, const std::string& key) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
        return -1;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    int fds_[2] = {-1, -1};
    std::string pending_[2];
    std::string log_;
    Clock::time_point started_;
};

bool contains(const std::string& line, const char* what) { return line.find(what) != std::string::npos; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string printedValue(const std::string& log, const std::string& key) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    throw std::runtime_error("no line " + key + "= was printed");
}

// The host's own lines of a log ("zorv-host: ..."), without the app's and the render loop's.
std::string hostLines(const std::string& log) {
    std::istringstream in(log);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("zorv-host:", 0) == 0) kept += line + "\n";
    }
    return kept;
}

// Whose resident memory a mapping is, for the breakdown of the app's memory against the bare
// window's. The three library owners are the stacks the app's design brings in: OpenSSL, the
// credential store's and libcurl's. The bare window loads a few of their members too (GLib runs
// its event loop), so an owner's figure that counts is its difference. Qt is one owner, modules
// and plugins alike.
// How an owner's mappings are recognised: by file name, or as what is left of a kind.
enum class OwnedBy { files, anonymous, qt, rest };

struct Owner {
    const char* name;
    OwnedBy by = OwnedBy::files;
    std::vector<const char*> files = {};  // file names, up to their ".so"
    bool designLibrary = false;           // one of the three library stacks of the app's design
};

const std::vector<Owner>& owners() {
    static const std::vector<Owner> kOwners{
        {"the app's own code (libzorv_app, zorv-host)", OwnedBy::files, {"libzorv_app.so", "zorv-host"}},
        {"heap, stacks and other anonymous memory", OwnedBy::anonymous},
        {"OpenSSL (libcrypto, libssl)", OwnedBy::files, {"libcrypto.so", "libssl.so"}, true},
        {"the credential store (QtKeychain, libsecret, GLib, D-Bus)", OwnedBy::files,
         {"libqt6keychain.so", "libsecret-1.so", "libgio-2.0.so", "libgobject-2.0.so", "libglib-2.0.so",
          "libgmodule-2.0.so", "libgcrypt.so", "libgpg-error.so", "libdbus-1.so", "libQt6DBus.so", "libselinux.so",
          "libmount.so", "libblkid.so", "libffi.so", "libpcre2-8.so"},
         true},
        {"libcurl and the libraries it is built with", OwnedBy::files,
         {"libcurl.so",      "libnghttp2.so",   "libidn2.so",     "librtmp.so",       "libssh2.so",
          "libpsl.so",       "libgssapi_krb5.so", "libkrb5.so",   "libk5crypto.so",   "libcom_err.so",
          "libkrb5support.so", "libkeyutils.so", "libldap",       "liblber",          "libsasl2.so",
          "libbrotlidec.so", "libbrotlicommon.so", "libzstd.so",  "libgnutls.so",     "libhogweed.so",
          "libnettle.so",    "libgmp.so",       "libp11-kit.so",  "libtasn1.so",      "libunistring.so",
          "libresolv.so"},
         true},
        {"Qt (libQt6*, plugins)", OwnedBy::qt},
        {"everything else (libc, libstdc++, fonts, ...)", OwnedBy::rest},
    };
    return kOwners;
}

std::size_t ownerIndex(OwnedBy by) {
    const auto& all = owners();
    return static_cast<std::size_t>(
        std::find_if(all.begin(), all.end(), [by](const Owner& owner) { return owner.by == by; }) - all.begin());
}

std::size_t ownerOf(const std::string& mapping) {
    if (mapping.empty() || mapping.front() == '[' || mapping.rfind("/memfd:", 0) == 0) {
        return ownerIndex(mapping == "[vdso]" || mapping == "[vvar]" ? OwnedBy::rest : OwnedBy::anonymous);
    }
    const std::string file = std::filesystem::path(mapping).filename().string();
    for (std::size_t i = 0; i < owners().size(); ++i) {
        for (const char* prefix : owners()[i].files) {
            if (file.rfind(prefix, 0) == 0) return i;
        }
    }
    if (file.rfind("libQt6", 0) == 0 || mapping.find("/qt6/") != std::string::npos) return ownerIndex(OwnedBy::qt);
    return ownerIndex(OwnedBy::rest);
}

// Where the app's resident memory goes, by owner, beside the bare window's.
void printWhereMemoryGoes(const char* when, const Memory& app, const Memory& bare) {
    std::vector<long> appBy(owners().size()), bareBy(owners().size());
    for (const auto& [mapping, kib] : app.residentByMapping) appBy[ownerOf(mapping)] += kib;
    for (const auto& [mapping, kib] : bare.residentByMapping) bareBy[ownerOf(mapping)] += kib;
    std::printf("Where the app's memory goes, %s (VmRSS by mapping, KiB):\n", when);
    std::printf("  %-58s %8s %8s %8s\n", "", "app", "bare", "more");
    long designLibraries = 0;
    for (std::size_t i = 0; i < owners().size(); ++i) {
        std::printf("  %-58s %8ld %8ld %+8ld\n", owners()[i].name, appBy[i], bareBy[i], appBy[i] - bareBy[i]);
        if (owners()[i].designLibrary) designLibraries += appBy[i] - bareBy[i];
    }
    const long without = app.rss - designLibraries;
    std::printf("  the app less OpenSSL, the credential store and libcurl %8ld  ratio %.2f\n", without,
                static_cast<double>(without) / static_cast<double>(bare.rss));
}

// Time from fork to the first frame, in ms.
double firstFrame(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Child child(argv, env);
    const auto frame = child.waitForLine(isFrameLine, 60s);
    if (!frame) throw std::runtime_error(argv[0] + " showed no frame:\n" + child.log());
    return millis(*frame - child.started());
}

// Resident memory 3 s after the first frame.
Memory idleMemory(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Child child(argv, env);
    if (!child.waitForLine(isFrameLine, 60s)) {
        throw std::runtime_error(argv[0] + " showed no frame:\n" + child.log());
    }
    child.idle(kSettle);
    return child.memory();
}

// ---------------------------------------------------------------------------- the connected run

// A TCP socket with SO_REUSEADDR bound to `host`:`port`; -1 when either step fails (errno set).
int boundTcpSocket(std::uint32_t host, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Fails, naming the port and what needs it, when something listens on 127.0.0.1:`port`.
void requireFreePort(std::uint16_t port, const std::string& what) {
    const int fd = boundTcpSocket(INADDR_LOOPBACK, port);
    const bool free = fd >= 0;
    const int error = errno;
    if (free) ::close(fd);
    if (!free) {
        throw std::runtime_error("127.0.0.1:" + std::to_string(port) + " (" + what + ") is taken (" +
                                 std::strerror(error) + "); the connected sample needs it");
    }
}

// The fixed ports of the connected run: the core's listeners and the demo subscription's servers.
void requireConnectedPorts() {
    const zorv::host::account::LoopbackNodes nodes;
    const std::pair<int, const char*> ports[] = {
        {kCoreSocksPort, "the core's SOCKS listener"},    {kCoreHttpPort, "the core's HTTP listener"},
        {nodes.shadowsocksPort, "the shadowsocks demo server"}, {nodes.vmessPort, "the vmess demo server"},
        {nodes.vlessPort, "the vless demo server"},       {nodes.trojanPort, "the trojan demo server"},
    };
    for (const auto& [port, what] : ports) requireFreePort(static_cast<std::uint16_t>(port), what);
}

// Runs a program to its end; throws with `what` when it fails.
void runProgram(const std::vector<std::string>& argv, const std::string& what) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(what);
}

// Moves this process into a network namespace of its own, where loopback is up and every IPv4
// address is local: a connect to any address reaches whatever listens here, and nothing leaves.
void enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        throw std::runtime_error(std::string("cannot make a private network namespace: ") + std::strerror(errno));
    }
    runProgram({"ip", "link", "set", "lo", "up"}, "ip link set lo up failed");
    runProgram({"ip", "route", "add", "local", "0.0.0.0/0", "dev", "lo"},
               "ip route add local 0.0.0.0/0 dev lo failed");
}

// The public resolver the app asks through the tunnel, stood in for on port 53 of every address:
// reads DNS questions over TCP and answers each with its own identifier and question, the
// response bit set, NOERROR and no records.
class ResolverStandIn {
public:
    ResolverStandIn() {
        listener_ = boundTcpSocket(INADDR_ANY, kDnsPort);
        if (listener_ < 0 || ::listen(listener_, 16) != 0) {
            const int error = errno;
            if (listener_ >= 0) ::close(listener_);
            throw std::runtime_error(std::string("the resolver stand-in cannot listen on port 53: ") +
                                     std::strerror(error));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ResolverStandIn() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    ResolverStandIn(const ResolverStandIn&) = delete;
    ResolverStandIn& operator=(const ResolverStandIn&) = delete;

    int answered() const { return answered_; }

private:
    void serve() {
        while (!stop_) {
            pollfd polled{listener_, POLLIN, 0};
            if (::poll(&polled, 1, 100) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            answer(fd);
            ::close(fd);
        }
    }

    static bool readAll(int fd, char* into, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::recv(fd, into + done, size - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void answer(int fd) {
        unsigned char prefix[2];
        if (!readAll(fd, reinterpret_cast<char*>(prefix), 2)) return;
        std::string message(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]), '\0');
        if (message.size() < 12 || !readAll(fd, message.data(), message.size())) return;
        // The header and the first question, nothing after it.
        std::size_t end = 12;
        while (end < message.size() && message[end] != 0) end += 1 + static_cast<unsigned char>(message[end]);
        end += 5;  // the root label, the type and the class
        if (end > message.size()) return;
        message.resize(end);
        message[2] = static_cast<char>(message[2] | 0x80);  // a response
        message[3] = static_cast<char>(0x80);               // recursion available, NOERROR
        std::fill(message.begin() + 4, message.begin() + 12, '\0');
        message[5] = 1;  // one question, no records
        std::string reply{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xFF)};
        reply += message;
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) ++answered_;
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

std::string sha256Of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

void writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::filesystem::permissions(path, perms);
}

// The helper's directory under /run: root's, readable by all, writable by root only (the helper
// trusts nothing else). Removed with everything in it.
class HelperDirectory {
public:
    HelperDirectory() {
        std::string pattern = "/run/zorv-sentrel-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("cannot make a directory under /run: ") + std::strerror(errno));
        }
        path_ = pattern;
        std::filesystem::permissions(path_, std::filesystem::perms(0755));
    }
    ~HelperDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    HelperDirectory(const HelperDirectory&) = delete;
    HelperDirectory& operator=(const HelperDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Processes whose command line holds `marker`, zombies left out.
std::vector<pid_t> processesWith(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (command.find(marker) == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

struct ConnectedSample {
    Memory app;
    Memory core;
    std::string server;
    int resolverAnswers = 0;
};

// The third start: connected to the first demo server, sampled 3 s after "connected".
ConnectedSample connectedMemory(const std::map<std::string, std::string>& baseEnv, const std::string& scratch) {
    ResolverStandIn resolver;

    Child servers({ZORV_DEMO_SERVERS_BINARY, "--ca-file", scratch + "/demo-ca.pem"}, {});
    if (!servers.waitForLine([](const std::string& line) { return line.rfind("ca_file=", 0) == 0; }, 60s)) {
        throw std::runtime_error("the demo servers did not start:\n" + servers.log());
    }
    // The core verifies the trojan server's certificate against the system's CAs and this one.
    std::string trust;
    {
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
        std::ifstream demo(scratch + "/demo-ca.pem");
        std::stringstream text;
        text << system.rdbuf() << demo.rdbuf();
        trust = text.str();
    }
    writeFile(scratch + "/core-trust.pem", trust, std::filesystem::perms(0644));

    // The helper: a stand-in of the network configuration with one enabled service without
    // proxies of its own, admitting this user's zorv-host.
    HelperDirectory helperDir;
    const auto config = helperDir.path() / "system-configuration";
    std::filesystem::create_directory(config);
    std::filesystem::permissions(config, std::filesystem::perms(0755));
    writeFile(config / "preferences.json",
              R"({"services":[{"id":"DEMO-WIFI","name":"Wi-Fi","enabled":true,"interface":"en0","proxies":{}}]})"
              "\n",
              std::filesystem::perms(0644));
    // Real paths: the helper compares them with what /proc says a process runs.
    const std::string host = std::filesystem::canonical(ZORV_HOST_BINARY).string();
    const std::string sentrel = std::filesystem::canonical(ZORV_SENTREL_BINARY).string();
    writeFile(helperDir.path() / "client-requirement.json",
              R"({"identifier":"com.velmarshnetworks.pellaroApp","team":"MWQ3R8XJN5","executables":[{"path":")" +
                  host + R"(","sha256":")" + sha256Of(host) + R"("}],"uids":[)" + std::to_string(::getuid()) +
                  "]}\n",
              std::filesystem::perms(0644));
    const std::string socket = (helperDir.path() / "run" / "sentrel.sock").string();
    Child helper({sentrel, "--journal-dir", (helperDir.path() / "journal").string(), "--system-configuration",
                  config.string(), "--socket", socket, "--client-requirement",
                  (helperDir.path() / "client-requirement.json").string()},
                 {});
    for (const auto deadline = Clock::now() + 30s;;) {
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) break;
        if (helper.ended()) throw std::runtime_error("sentrel did not start:\n" + helper.log());
        if (Clock::now() >= deadline) throw std::runtime_error("sentrel did not publish its socket within 30 s");
        helper.idle(100ms);
    }

    auto env = baseEnv;
    env["SSL_CERT_FILE"] = scratch + "/core-trust.pem";
    env["ZORV_SENTREL_SOCKET"] = socket;
    env["ZORV_SYSTEM_CONFIGURATION_DIR"] = config.string();
    env["ZORV_SENTREL_EXECUTABLE"] = sentrel;
    // Marks the core's command line, so that it can be found (and found gone).
    const std::string workDir = scratch + "/vpn-work";
    std::filesystem::create_directories(workDir);
    env["ZORV_VPN_WORK_DIR"] = workDir;

    ConnectedSample sample;
    {
        Child app({ZORV_HOST_BINARY, "--walk", scratch + "/connected-walk", "--walk-hold-connected",
                   std::to_string(kHoldConnectedSeconds)},
                  env);
        if (!app.waitForLine([](const std::string& line) { return line == "zorv-host: connected"; }, 240s)) {
            const std::string why =
                app.waitForEnd(5s) ? "zorv-host ended (" + app.howEnded() + ")" : "no \"connected\" in time";
            throw std::runtime_error("the walk did not connect, " + why + ":\n" + hostLines(app.log()));
        }
        app.idle(kSettle);
        if (app.ended()) {
            throw std::runtime_error("zorv-host ended (" + app.howEnded() + ") while held connected:\n" +
                                     hostLines(app.log()));
        }
        sample.app = app.memory();
        const auto cores = processesWith(workDir + "/");
        if (cores.size() != 1) {
            throw std::runtime_error(std::to_string(cores.size()) + " core processes run while connected");
        }
        sample.core = Child::memoryOf(cores.front());
        // Then the walk disconnects and the host quits on its own.
        if (!app.waitForEnd(kHoldConnectedSeconds * 1s + 60s)) {
            throw std::runtime_error("zorv-host did not quit after the walk:\n" + hostLines(app.log()));
        }
        if (app.exitCode() != 0) {
            throw std::runtime_error("the walk failed (" + app.howEnded() + "):\n" + hostLines(app.log()));
        }
        const std::string connecting = "connecting to ";
        const std::string lines = hostLines(app.log());
        if (const auto at = lines.find(connecting); at != std::string::npos) {
            sample.server = lines.substr(at + connecting.size(), lines.find('\n', at) - at - connecting.size());
        }
    }
    if (const auto left = processesWith(workDir + "/"); !left.empty()) {
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        throw std::runtime_error("the core outlived zorv-host (pid " + std::to_string(left.front()) + ", killed)");
    }
    sample.resolverAnswers = resolver.answered();
    return sample;
}

// Children of this process that outlived their parents (this program is their subreaper) or
// were never stopped: named on standard error, then killed and reaped. None after a clean run.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) children.push_back(pid);
    }
    return children;
}

void reapLeftovers() {
    // Orphans that are on their way out already (a parent's death signal) get a moment.
    for (int i = 0; i < 20; ++i) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (ownChildren().empty()) return;
        std::this_thread::sleep_for(100ms);
    }
    for (const pid_t pid : ownChildren()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::fprintf(stderr, "left behind: pid %d (%s), killed\n", static_cast<int>(pid), name.c_str());
        ::kill(pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

int run(int rounds, bool connected) {
    const std::string scratch = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";
    if (connected) requireConnectedPorts();
    Child service({ZORV_ACCOUNT_SERVICE_BINARY}, {});
    if (!service.waitForLine([](const std::string& line) { return line.rfind("demo_password=", 0) == 0; }, 60s)) {
        throw std::runtime_error("the account service did not start:\n" + service.log());
    }
    const std::string endpoint = printedValue(service.log(), "base_url");
    std::map<std::string, std::string> env{
        {"QT_QPA_PLATFORM", "offscreen"},
        {"QT_QUICK_BACKEND", "software"},
        {"QT_LOGGING_RULES", "*=false;qt.scenegraph.time.renderloop.debug=true"},
        {"ZORV_APP_LIBRARY", ZORV_APP_LIBRARY_FILE},
        {"ZORV_ACCOUNT_ENDPOINT", endpoint},
        {"ZORV_ACCOUNT_CA_FILE", printedValue(service.log(), "ca_file")},
        {"ZORV_UPDATE_SERVER", endpoint},
    };
    const std::vector<std::string> bare{BARE_WINDOW_BINARY};
    const std::vector<std::string> host{ZORV_HOST_BINARY};

    // Warm-up: the first start of each reads its files from disk.
    (void)firstFrame(bare, env);
    (void)firstFrame(host, env);
    std::vector<double> bareFrames, hostFrames;
    for (int round = 0; round < rounds; ++round) {
        bareFrames.push_back(firstFrame(bare, env));
        hostFrames.push_back(firstFrame(host, env));
    }
    const auto bareMemory = idleMemory(bare, env);
    const auto startMemory = idleMemory(host, env);

    // Signed in: the walk signs in and stores the sign-in; the next start goes home by it.
    std::optional<Memory> homeMemory;
    std::string homeFailure;
    {
        auto walkEnv = env;
        walkEnv["ZORV_WALK_EMAIL"] = printedValue(service.log(), "demo_email");
        walkEnv["ZORV_WALK_PASSWORD"] = printedValue(service.log(), "demo_password");
        const std::string walkDir = scratch + "/walk";
        Child walk({ZORV_HOST_BINARY, "--walk", walkDir}, walkEnv);
        if (!walk.waitForLine([](const std::string& line) { return contains(line, "signed in"); }, 90s)) {
            homeFailure = "the walk did not sign in:\n" + walk.log();
        }
    }
    if (homeFailure.empty()) {
        const std::string routesDir = scratch + "/routes";
        Child app({ZORV_HOST_BINARY, "--route-screenshots", routesDir}, env);
        if (app.waitForLine([](const std::string& line) { return contains(line, "-home.png"); }, 90s)) {
            app.idle(kSettle);
            homeMemory = app.memory();
        } else {
            homeFailure = "the stored sign-in did not lead home:\n" + app.log();
        }
    }

    // Connected: a third start, home by the stored sign-in.
    std::optional<ConnectedSample> connectedSample;
    std::string connectedFailure;
    if (connected && !homeFailure.empty()) {
        connectedFailure = "no stored sign-in (see above)";
    } else if (connected) {
        try {
            connectedSample = connectedMemory(env, scratch);
        } catch (const std::exception& e) {
            if (gInterrupted) throw;
            connectedFailure = e.what();
        }
    }

    const double bareFrame = median(bareFrames);
    const double hostFrame = median(hostFrames);
    std::printf("Launch, %d alternating starts each (medians; %ld cores), offscreen, software renderer%s:\n", rounds,
                sysconf(_SC_NPROCESSORS_ONLN), connected ? ", private network namespace" : "");
    std::printf("  first frame, bare Qt Quick Controls window  %8.1f ms\n", bareFrame);
    std::printf("  first frame, app (zorv-host + libzorv_app)  %8.1f ms  (best %.1f, worst %.1f)\n", hostFrame,
                *std::min_element(hostFrames.begin(), hostFrames.end()),
                *std::max_element(hostFrames.begin(), hostFrames.end()));
    std::printf("  ratio app / bare                            %8.2f     (goal <= 1.30: %s)\n", hostFrame / bareFrame,
                hostFrame / bareFrame <= 1.3 ? "met" : "NOT met");
    std::printf("Resident memory idle (VmRSS; Pss in brackets), KiB:\n");
    std::printf("  bare window                                 %8ld  (%ld)\n", bareMemory.rss, bareMemory.pss);
    std::printf("  app, first screen of a fresh start          %8ld  (%ld)  ratio %.2f\n", startMemory.rss,
                startMemory.pss, static_cast<double>(startMemory.rss) / static_cast<double>(bareMemory.rss));
    if (homeMemory) {
        const double ratio = static_cast<double>(homeMemory->rss) / static_cast<double>(bareMemory.rss);
        std::printf("  app, signed in, idle on the dashboard       %8ld  (%ld)  ratio %.2f  (goal <= 1.50: %s)\n",
                    homeMemory->rss, homeMemory->pss, ratio, ratio <= 1.5 ? "met" : "NOT met");
    } else {
        std::printf("  app, signed in, idle on the dashboard       not measured: %s\n", homeFailure.c_str());
    }
    if (connectedSample) {
        const double ratio = static_cast<double>(connectedSample->app.rss) / static_cast<double>(bareMemory.rss);
        std::printf("  app, connected, idle on the dashboard       %8ld  (%ld)  ratio %.2f  (goal <= 1.50: %s)\n",
                    connectedSample->app.rss, connectedSample->app.pss, ratio, ratio <= 1.5 ? "met" : "NOT met");
        std::printf("  the core (v2ray), its own process, apart    %8ld  (%ld)\n", connectedSample->core.rss,
                    connectedSample->core.pss);
        std::printf("  (connected to %s; the resolver stand-in answered %d DNS questions)\n",
                    connectedSample->server.c_str(), connectedSample->resolverAnswers);
    } else if (connected) {
        std::printf("  app, connected, idle on the dashboard       not measured: %s\n", connectedFailure.c_str());
        return 1;
    } else {
        std::printf("  app, connected                              not measured: bench_launch --connected (as root)\n");
    }
    if (homeMemory) printWhereMemoryGoes("signed in, idle on the dashboard", *homeMemory, bareMemory);
    if (connectedSample) printWhereMemoryGoes("connected", connectedSample->app, bareMemory);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    bool connected = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else if (std::strcmp(argv[i], "--connected") == 0) {
            connected = true;
        } else {
            std::fputs(kUsage, stderr);
            return 64;
        }
    }
    // Everything runs inside a private D-Bus session with its own keyring and throw-away HOME
    // and XDG directories, so that no run sees or changes a real keyring or profile.
    if (std::getenv("ZORV_BENCH_LAUNCH_INNER") == nullptr) {
        if (connected) {
            if (::geteuid() != 0) {
                std::fprintf(stderr, "bench_launch --connected needs root (a network namespace, port 53 and the "
                                     "proxy-lease helper)\n");
                return 1;
            }
            // Before the session bus, so that it and everything started later share the namespace.
            try {
                enterPrivateNetwork();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "benchmark failed: %s\n", e.what());
                return 1;
            }
        }
        ::setenv("ZORV_BENCH_LAUNCH_INNER", "1", 1);
        std::vector<std::string> args{"/bin/sh", SECRET_SERVICE_SCRIPT};
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        args.emplace_back(self);
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> raw;
        for (auto& arg : args) raw.push_back(arg.data());
        raw.push_back(nullptr);
        ::execv(raw[0], raw.data());
        std::perror("execv");
        return 1;
    }
    // Orphans of the children (the core, should the host die first) come back to this process,
    // which stops them; an interruption ends the run through the same stops.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
    int status = 1;
    try {
        status = run(rounds, connected);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    }
    reapLeftovers();
    return status;
}
