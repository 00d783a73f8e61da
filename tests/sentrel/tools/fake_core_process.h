#pragma once
// Starts the fake VPN core (tools/sentrel_fake_core.cpp) as a child and waits, without
// polling, until it reports its listeners: the child writes "ready <port>..." to a pipe and
// closes it. The child is killed and reaped when the object goes away, unless a test reaped it.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace sentrel::test {

class FakeCoreProcess {
public:
    // Runs `executable` with `arguments` (argv[1] onward; argv[0] is `argv0`, or the executable
    // when empty), as user `asUser` when given (root only). Throws when the core does not
    // report ready.
    FakeCoreProcess(const std::string& executable, const std::vector<std::string>& arguments,
                    std::optional<uid_t> asUser = std::nullopt, const std::string& argv0 = {}) {
        std::vector<std::string> argv{argv0.empty() ? executable : argv0};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers;
        for (auto& argument : argv) argvPointers.push_back(argument.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("SENTREL_FAKE_CORE_READY_FD=", 0) != 0) {
                environment.emplace_back(*entry);
            }
        }
        environment.emplace_back("SENTREL_FAKE_CORE_READY_FD=3");
        std::vector<char*> environmentPointers;
        for (auto& entry : environment) environmentPointers.push_back(entry.data());
        environmentPointers.push_back(nullptr);

        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            if (asUser &&
                (setgroups(0, nullptr) != 0 || setgid(*asUser) != 0 || setuid(*asUser) != 0)) {
                _exit(126);
            }
            if (ready[1] == 3) {
                fcntl(3, F_SETFD, 0);
            } else if (dup2(ready[1], 3) != 3) {
                _exit(126);
            }
            execve(executable.c_str(), argvPointers.data(), environmentPointers.data());
            _exit(127);
        }
        close(ready[1]);
        std::string message;
        char buffer[256];
        while (true) {
            const ssize_t n = read(ready[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            message.append(buffer, static_cast<std::size_t>(n));
        }
        close(ready[0]);
        std::istringstream words(message);
        std::string word;
        words >> word;
        if (word != "ready") {
            reap();
            throw std::runtime_error("the fake core did not start: " + executable);
        }
        unsigned port = 0;
        while (words >> port) ports_.push_back(static_cast<std::uint16_t>(port));
    }

    ~FakeCoreProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    FakeCoreProcess(const FakeCoreProcess&) = delete;
    FakeCoreProcess& operator=(const FakeCoreProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::vector<std::uint16_t>& ports() const { return ports_; }

    void kill(int signalNumber) const { ::kill(pid_, signalNumber); }

    // Blocks until the child has exited, leaving it a zombie (not reaped).
    void waitUntilExited() const {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
    }
    // True when the child has not exited; never reaps it.
    bool running() const {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return false;
        }
        return info.si_pid == 0;
    }
    // Reaps the child (blocking) and answers its wait status.
    int reap() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::vector<std::uint16_t> ports_;
};

}  // namespace sentrel::test
