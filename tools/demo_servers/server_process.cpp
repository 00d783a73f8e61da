/*
 * Starts a program as the leader of a new process group, watches it, and ends it together with
 * that group. The constructor forks, execChild prepares the child and execs, and a pipe tells the
 * parent whether that worked. From then on pid_, reaped_ and status_ carry the state: running()
 * and stop() both record the exit through reap(), after which pid_ is not signalled again.
 * waitUntilAccepting adds the network side by polling running() and acceptsConnections in turn.
 */
#include "tools/demo_servers/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace zorv::demo {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(20);

std::string nameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The environment of this process with `extra` laid over it.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        bool overridden = false;
        // Whole names are compared: an extra "PATH=/x" drops the inherited "PATH=/bin" but leaves
        // "PATHS=/y" in place.
        for (const std::string& e : extra) overridden = overridden || nameOf(e) == nameOf(text);
        if (!overridden) merged.push_back(text);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The result points into the strings of `texts`, so that vector must outlive it and stay
// unchanged. The closing null marks the end of the array for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the child between fork and exec: only async-signal-safe calls. Reports a failure
// as its errno through `errorFd` and ends.
[[noreturn]] void execChild(pid_t parent, int logFd, int errorFd, char* const* argv,
                            char* const* envp) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above took effect.
    if (getppid() != parent) _exit(127);
    // Blocked or ignored signals survive exec; a server must answer SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (const int signal : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP})
        sigaction(signal, &standard, nullptr);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(logFd, STDOUT_FILENO) < 0 ||
        dup2(logFd, STDERR_FILENO) < 0) {
        const int error = errno;
        (void)!write(errorFd, &error, sizeof error);
        _exit(127);
    }
    // Returns only on failure. On success the kernel closes the close-on-exec errorFd, and the
    // parent reads end of file instead of an errno.
    execve(argv[0], argv, envp);
    const int error = errno;
    (void)!write(errorFd, &error, sizeof error);
    _exit(127);
}

// Fills `out` for connect() and returns the length that fits its family. A colon selects IPv6, as
// IPv4 text never holds one. inet_pton reads numeric addresses only, so a host name such as
// "localhost" throws.
socklen_t socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) != 1)
            throw DemoServerError("not an IP address: " + address);
        return sizeof(sockaddr_in6);
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) != 1)
        throw DemoServerError("not an IP address: " + address);
    return sizeof(sockaddr_in);
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments, std::string logPath,
                             std::vector<std::string> extraEnvironment)
    : arguments_(std::move(arguments)), logPath_(std::move(logPath)) {
    if (arguments_.empty()) throw DemoServerError("no program to start");
    std::vector<std::string> environment = mergedEnvironment(extraEnvironment);
    // Both arrays are built before the fork because allocating memory is not async-signal-safe, so
    // the child must find them ready.
    std::vector<char*> argv = pointers(arguments_);
    std::vector<char*> envp = pointers(environment);

    const int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) throw DemoServerError("cannot write " + logPath_ + ": " + std::strerror(errno));
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        close(logFd);
        throw DemoServerError(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) execChild(parent, logFd, errorPipe[1], argv.data(), envp.data());
    // Kept now, since the close calls below may change errno.
    const int forkError = errno;
    close(logFd);
    // The parent's copy of the write end has to go before the read below; while it stayed open,
    // that read would never reach end of file after a successful exec.
    close(errorPipe[1]);
    if (pid_ < 0) {
        close(errorPipe[0]);
        throw DemoServerError("cannot start " + program() + ": " + std::strerror(forkError));
    }
    // Both sides set the group, so that it exists before anyone signals it.
    setpgid(pid_, pid_);
    int childError = 0;
    ssize_t n;
    do {
        // Blocks until the child has either exec'd or failed: 0 bytes mean the program was
        // started, a whole int is the errno from execChild.
        n = read(errorPipe[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        // A constructor that throws gets no destructor call, so the failed child is collected here
        // or it would stay a zombie.
        waitpid(pid_, &status, 0);
        reaped_ = true;
        throw DemoServerError("cannot run " + program() + ": " + std::strerror(childError));
    }
}

ServerProcess::~ServerProcess() {
    stop();
}

void ServerProcess::reap(int status) {
    reaped_ = true;
    status_ = status;
}

bool ServerProcess::running() {
    if (reaped_) return false;
    int status = 0;
    // WNOHANG makes this return 0 at once while the program runs; only a return of pid_ carries a
    // status.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reap(status);
    return !reaped_;
}

std::string ServerProcess::exitDescription() {
    // running() also reaps a program that has just ended, so status_ is filled in before it is
    // decoded below.
    if (running()) return "running";
    if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended";
}

std::string ServerProcess::logTail(std::size_t maxBytes) const {
    std::ifstream in(logPath_, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A log of 5000 bytes with maxBytes 2048 is cut from offset 2952; a log that cannot be opened
    // gives an empty text.
    return text.size() > maxBytes ? text.substr(text.size() - maxBytes) : text;
}

void ServerProcess::stop(std::chrono::milliseconds grace) {
    // Once reaped, the id may belong to another process, so it must not be signalled. This also
    // makes a repeated stop(), such as the destructor's, do nothing.
    if (reaped_ || pid_ <= 0) return;
    // A negative pid addresses the whole process group, which has the leader's pid as its id.
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    siginfo_t info{};
    // WNOWAIT leaves the leader a zombie, so the group's id cannot be reused before the
    // stragglers of the group are killed below.
    while (true) {
        // With WNOHANG, waitid also succeeds while the program still runs; a si_pid left at 0
        // tells that case from an ended leader.
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno != EINTR)
            break;
        if (info.si_pid == pid_ || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPollStep);
    }
    kill(-pid_, SIGKILL);
    int status = 0;
    // Removes the zombie that WNOWAIT left, which frees its id, so no signal to the group may
    // follow this.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
}

bool acceptsConnections(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage;
    const socklen_t length = socketAddress(address, port, storage);
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    close(fd);
    return accepted;
}

void waitUntilAccepting(ServerProcess& process, const std::string& what, const std::string& address,
                        std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string where = address + ":" + std::to_string(port);
    while (true) {
        // Asked before the connection attempt, so that a port held by some other program does not
        // count as success once this one has ended.
        if (!process.running()) {
            throw DemoServerError(what + " (" + process.program() + ") " +
                                  process.exitDescription() + " before it accepted on " + where +
                                  "; its log " + process.logPath() + " ends:\n" +
                                  process.logTail());
        }
        if (acceptsConnections(address, port)) return;
        // Tested after an attempt, so even a zero limit tries once. The message shows whole
        // seconds, rounded down: 2500 ms reads "2 s".
        if (std::chrono::steady_clock::now() >= deadline) {
            throw DemoServerError(
                what + " (" + process.program() + ") did not accept on " + where + " within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                " s; its log " + process.logPath() + " ends:\n" + process.logTail());
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

}  // namespace zorv::demo
