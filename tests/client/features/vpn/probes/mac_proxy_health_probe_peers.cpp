/*
 * Gives the proxy tests something to talk to: in-process peers that play a list of steps over a
 * socket, and child processes that run real proxies. Both scripted kinds hand a descriptor to
 * runSteps on a background thread and guard shared state with a mutex. Their destructors shut the
 * sockets down to wake blocked calls, then join, then close. The real proxies pick ports, start a
 * PeerProcess and poll with waitForListener, retrying on fresh ports, so callers must check
 * ready() first.
 */
#include "tests/client/features/vpn/probes/mac_proxy_health_probe_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

#include "tests/support/net_test_peers.h"

namespace zorv::testing {

namespace {

// Starts of a peer process before its fixture reports it not ready.
constexpr int kStartAttempts = 3;

// Loops because send may take only part of the bytes: of 10 it can take 6, and the next call
// starts at offset 6. MSG_NOSIGNAL turns a write to a closed connection into an error return,
// where SIGPIPE would end the whole test program.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Runs one script over a blocking descriptor; `received` gets every byte read.
void runSteps(int fd, const std::vector<PeerStep>& steps, std::mutex& mutex,
              std::string& received, bool& sawClose) {
    // False covers both an end of data and a read error. The lock is taken only after recv
    // returns, so received() does not wait on a silent client.
    const auto readSome = [&](std::string& into) {
        char buffer[16384];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex);
        received.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    // Bytes left over from one step stay here for the next. If one recv brings a request head and
    // 3 more bytes, the head is erased and a following read of 3 is met without another recv.
    std::string pending;
    for (const auto& step : steps) {
        switch (step.kind) {
            case PeerStep::Kind::readRequest: {
                while (pending.find("\r\n\r\n") == std::string::npos) {
                    if (!readSome(pending)) return;
                }
                pending.erase(0, pending.find("\r\n\r\n") + 4);
                break;
            }
            case PeerStep::Kind::readBytes:
                while (pending.size() < step.count) {
                    if (!readSome(pending)) return;
                }
                pending.erase(0, step.count);
                break;
            case PeerStep::Kind::write:
                if (!writeAll(fd, step.bytes)) return;
                break;
            case PeerStep::Kind::pause:
                std::this_thread::sleep_for(step.delay);
                break;
            case PeerStep::Kind::closeWrite:
                ::shutdown(fd, SHUT_WR);
                break;
            case PeerStep::Kind::awaitClose: {
                std::string ignored;
                while (readSome(ignored)) ignored.clear();
                std::lock_guard lock(mutex);
                sawClose = true;
                break;
            }
        }
    }
}

void setBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<PeerStep> steps) {
    int fds[2];
    // Each end has its own status flags, so clearing O_NONBLOCK on the far end below leaves the
    // near end non-blocking for TcpSocket.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair_failed");
    }
    client_ = std::make_unique<net::TcpSocket>(fds[0]);
    peerFd_ = fds[1];
    setBlocking(peerFd_);
    thread_ = std::thread([this, steps = std::move(steps)]() { runScript(steps); });
}

void ScriptedPeer::runScript(std::vector<PeerStep> steps) {
    runSteps(peerFd_, steps, mutex_, received_, sawClose_);
    std::lock_guard lock(mutex_);
    done_ = true;
}

// The shutdown wakes a script blocked in recv or send; the join still waits out a pause step,
// which the shutdown cannot cut short. The descriptor is closed last so that the thread never uses
// a number the system has handed out again.
ScriptedPeer::~ScriptedPeer() {
    ::shutdown(peerFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(peerFd_);
}

std::string ScriptedPeer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool ScriptedPeer::sawClose() const {
    std::lock_guard lock(mutex_);
    return sawClose_;
}

bool ScriptedPeer::scriptDone() const {
    std::lock_guard lock(mutex_);
    return done_;
}

ScriptedListener::ScriptedListener(std::vector<PeerStep> steps) : steps_(std::move(steps)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address lets the system choose a free port, and getsockname reads
    // back which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("listener_failed");
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this]() {
        while (true) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Taken after accept so that the wait holds no lock. A connection that arrives during
            // destruction is either in fds_ before stopping_ is set, and gets shut down, or finds
            // the flag set and is closed here.
            std::lock_guard lock(mutex_);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            ++connections_;
            fds_.push_back(fd);
            threads_.emplace_back([this, fd]() {
                std::string ignored;
                bool closed = false;
                runSteps(fd, steps_, mutex_, ignored, closed);
            });
        }
    });
}

ScriptedListener::~ScriptedListener() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joined without the lock, which the accept loop and the scripts take themselves. The accept
    // loop goes first: once it has ended, threads_ and fds_ can no longer grow.
    acceptThread_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
}

int ScriptedListener::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

PeerProcess::PeerProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers refer into argv's strings, so argv must stay unchanged until the fork. execvp
    // needs the closing null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Child only: its output is dropped. execvp returns only on failure, and _exit then ends
        // the child without running the test program's exit handlers.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

PeerProcess::~PeerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Polls for up to 100 x 20 ms, about 2 seconds, before SIGKILL. Both ways out reap the child,
    // so no zombie stays.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool PeerProcess::running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    // The child is reaped, so its number may be reused; -1 keeps the destructor from signalling a
    // stranger.
    pid_ = -1;
    return false;
}

bool waitForListener(std::uint16_t port, std::chrono::milliseconds limit, PeerProcess* process) {
    QDeadlineTimer deadline(limit.count());
    while (!deadline.hasExpired()) {
        if (process != nullptr && !process->running()) return false;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

V2rayProxies::V2rayProxies() {
    QTemporaryDir dir;
    // The directory must outlive this local object, so the destructor removes it instead.
    dir.setAutoRemove(false);
    dir_ = dir.path().toStdString();
    // A free port can be taken by another program before v2ray binds it (tests run side by
    // side); v2ray then ends, and the peer starts again on other ports.
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
        process_.reset();
        socksPort_ = unusedTcpPort();
        httpPort_ = unusedTcpPort();
        while (httpPort_ == socksPort_) httpPort_ = unusedTcpPort();
        const std::string config = R"({"log":{"loglevel":"none"},"inbounds":[)"
                                   R"({"listen":"127.0.0.1","port":)" +
                                   std::to_string(socksPort_) +
                                   R"(,"protocol":"socks","settings":{"auth":"noauth","udp":false}},)"
                                   R"({"listen":"127.0.0.1","port":)" +
                                   std::to_string(httpPort_) +
                                   R"(,"protocol":"http","settings":{}}],)"
                                   R"("outbounds":[{"protocol":"freedom","settings":{}}]})";
        const std::string path = dir_ + "/config.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // v2ray reads it.
        std::ofstream(path) << config;
        process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", path});
        ready_ = waitForListener(socksPort_, std::chrono::seconds(10), process_.get()) &&
                 waitForListener(httpPort_, std::chrono::seconds(10), process_.get());
    }
}

V2rayProxies::~V2rayProxies() {
    process_.reset();
    QDir(QString::fromStdString(dir_)).removeRecursively();
}

Microsocks::Microsocks(std::string user, std::string password) {
    for (int attempt = 0; attempt < kStartAttempts && !ready_; ++attempt) {
        process_.reset();
        port_ = unusedTcpPort();
        std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
        // An empty user leaves both flags out, and the password is then ignored. Both strings are
        // copied in, since a further attempt needs them again.
        if (!user.empty()) {
            argv.insert(argv.end(), {"-u", user, "-P", password});
        }
        process_ = std::make_unique<PeerProcess>(std::move(argv));
        ready_ = waitForListener(port_, std::chrono::seconds(10), process_.get());
    }
}

}  // namespace zorv::testing
