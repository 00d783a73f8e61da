/*
 * Puts load on a socket service and measures how it copes. ConnectionFlood connects in its
 * constructor, then one background thread sends the same encoded request over all its connections
 * until the destructor stops it. timedStatus() asks from a forked child, which can change its user
 * id without affecting the test process, and gets the result back through a pipe as a line of
 * text. The last two functions read a process's resource use from /proc.
 */
#include "support/connection_flood.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/transport/mac_proxy_helper_wire.h"
#include "core/transport/xpc/message.h"
#include "core/transport/xpc/seqpacket.h"
#include "support/scratch_dir.h"
#include "support/xpc_test_support.h"

namespace sentrel::test {

ConnectionFlood::ConnectionFlood(const std::string& socketPath, std::size_t count) {
    // Failed connects count as attempts too: with 100 asked and 3 failing, attempted() is 100 and
    // fds_ holds 97.
    for (; attempted_ < count; ++attempted_) {
        const int fd = xpc::connectService(socketPath);
        if (fd < 0) continue;
        fds_.push_back(fd);
    }
}

ConnectionFlood::~ConnectionFlood() {
    // The thread has to be joined before the descriptors are closed, or it could send on a number
    // that has since been reused for something else.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : fds_) close(fd);
}

std::size_t ConnectionFlood::open() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<pollfd> polled;
    for (const int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
    // A zero timeout only takes a snapshot. POLLHUP and POLLERR are reported without being
    // requested; unread answers raise just POLLIN, so such a connection still counts as open.
    if (!polled.empty()) (void)poll(polled.data(), polled.size(), 0);
    std::size_t alive = 0;
    for (const auto& entry : polled) {
        if ((entry.revents & (POLLHUP | POLLERR)) == 0) ++alive;
    }
    return alive;
}

void ConnectionFlood::startPipelining(std::size_t payloadBytes) {
    std::string request = R"({"version":1,"action":"status","padding":")";
    const std::string tail = "\"}";
    // The fixed parts take 42 + 2 bytes, so a payloadBytes of 1000 adds 956 'x'. At 44 or less
    // nothing is added. The size is that of the JSON before encoding.
    if (payloadBytes > request.size() + tail.size()) request.append(payloadBytes - request.size() - tail.size(), 'x');
    request += tail;
    // Call this once per object: assigning to a std::thread that is still joinable terminates the
    // process.
    thread_ = std::thread([this, packet = xpc::encode(xpctest::requestMessage(1, request))] { pipeline(packet); });
}

void ConnectionFlood::pipeline(std::string packet) {
    std::vector<int> fds;
    {
        // Working on a copy lets the sends run without the lock, so open() can be called
        // meanwhile.
        std::lock_guard<std::mutex> guard(lock_);
        fds = fds_;
    }
    std::vector<bool> ended(fds.size(), false);
    while (!stopping_) {
        bool any = false;
        for (std::size_t i = 0; i < fds.size() && !stopping_; ++i) {
            if (ended[i]) continue;
            // MSG_DONTWAIT keeps one full connection from holding up the others; MSG_NOSIGNAL
            // turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(fds[i], packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == static_cast<ssize_t>(packet.size())) {
                ++sent_;
                any = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // A full buffer or an interruption is retried in the next round; other errors
                // retire the connection for good.
                ended[i] = true;
            }
        }
        // Sleeps only after a round in which no packet went out, to avoid spinning while all
        // buffers are full.
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TimedStatus timedStatus(const std::string& socketPath, std::optional<uid_t> uid, double limitSeconds) {
    const std::string request = xpc::encode(xpctest::requestMessage(7, R"({"version":1,"action":"status"})"));
    int result[2];
    if (pipe(result) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        // The gid goes first, while the process may still change it. On failure nothing is
        // written, so the parent reads end of file and reports no answer.
        if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(1);
        const auto start = std::chrono::steady_clock::now();
        const int fd = xpc::connectService(socketPath);
        // Stands unless an answer arrives. The parent reads -1 and then finds no state, so
        // answered stays false.
        std::string line = "-1 \n";
        if (fd >= 0 && xpc::sendPacket(fd, request, limitSeconds)) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(limitSeconds * 1000)) > 0) {
                std::string buffer(xpc::kReceiveBufferSize, '\0');
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (n > 0) {
                    buffer.resize(static_cast<std::size_t>(n));
                    // A reply that cannot be decoded still counts as answered, with its time and
                    // the state "?".
                    std::string state = "?";
                    if (const auto message = xpc::decode(buffer); message && message->data("payload")) {
                        try {
                            state = MacProxyHelperWire::decodeReply(*message->data("payload")).status.state;
                        } catch (const std::exception&) {
                        }
                    }
                    line = std::to_string(seconds) + " " + state + "\n";
                }
            }
        }
        (void)!write(result[1], line.data(), line.size());
        _exit(0);
    }
    // While the parent held this write end, read() could not report end of file after the child's
    // exit.
    close(result[1]);
    TimedStatus timed;
    std::string text;
    char chunk[256];
    pollfd waiting{result[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSeconds + 5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&waiting, 1, 100) <= 0) continue;
        const ssize_t n = read(result[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(result[0]);
    // Does nothing to a child that has already exited; until waitpid() its pid cannot be reused,
    // so no other process is hit.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::istringstream fields(text);
    double seconds = -1;
    std::string state;
    if (fields >> seconds >> state && seconds >= 0) {
        timed.answered = true;
        timed.seconds = seconds;
        timed.state = state;
    }
    return timed;
}

long openDescriptors(pid_t pid) {
    DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (directory == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(directory)) {
        // Skips "." and ".."; the other entries are one descriptor each. Asked about the calling
        // process, the count includes the one opendir() holds.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(directory);
    return count;
}

long memoryKiB(pid_t pid, const std::string& field) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        // The colon keeps a field from matching a longer name. stol() skips the blanks and stops
        // at the unit: "VmRSS:   1234 kB" gives 1234.
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace sentrel::test
