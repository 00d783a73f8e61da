/*
 * Runs a program as a child process with its standard streams on pipes, and hashes files. The
 * constructor forks and executes; after that, output reaches the two string buffers only through
 * drain(), which waitForOutput() and wait() call in their loops, so polling running() alone reads
 * nothing. The end of the child is recorded once, by running() or by wait() at its limit, and
 * reaped_ then keeps later calls from signalling a pid that the kernel may have given to another
 * process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace sentrel::test {
namespace {

// Setting -1 makes a second call harmless and marks the stream as finished for drain() and wait().
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProgram::ChildProgram(const std::vector<std::string>& argv, std::optional<uid_t> uid) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Without close-on-exec the child would keep a write end of its own input pipe and never see
    // end of file there. The copies dup2() makes do not carry the flag, so descriptors 0 to 2
    // survive execv().
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(inPipe[0], STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        if (uid) {
            // Groups and gid have to change first: after setuid() the process no longer has the
            // right to do it. The uid number serves as the gid too.
            if (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0) _exit(126);
        }
        execv(args[0], args.data());
        // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers
        // copied from the parent.
        _exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    in_ = inPipe[1];
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
}

ChildProgram::~ChildProgram() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait(std::chrono::seconds(5));
    }
    closeFd(in_);
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProgram::writeInput(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void ChildProgram::closeInput() { closeFd(in_); }

void ChildProgram::drain(int timeoutMs) {
    std::array<pollfd, 2> fds{{{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    char buffer[4096];
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Once the writer is gone and the pipe is empty, POLLHUP can come without POLLIN. The read
        // then returns 0 and the stream is closed, which the last loop of wait() depends on.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            closeFd(i == 0 ? outFd_ : errFd_);
        }
    }
}

std::optional<std::size_t> ChildProgram::waitForOutput(const std::string& needle, std::chrono::milliseconds limit,
                                                       std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Positions count from the start of all output. With "ready\nready\n" captured, searching
        // "ready" from 0 gives 0 and from 5 gives 6.
        if (from <= out_.size()) {
            const auto at = out_.find(needle, from);
            if (at != std::string::npos) return at;
        }
        // Checked after the search, so text already captured is found even with a limit of zero.
        if (std::chrono::steady_clock::now() >= deadline || (outFd_ < 0 && errFd_ < 0)) return std::nullopt;
        drain(20);
    }
}

void ChildProgram::kill(int signal) {
    if (!reaped_) ::kill(pid_, signal);
}

bool ChildProgram::running() {
    if (reaped_) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        reaped_ = true;
        // exit(3) gives exited true, exitStatus 3, signal 0; death by SIGTERM gives false, -1 and
        // 15.
        result_.exited = WIFEXITED(status);
        result_.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return false;
    }
    return true;
}

ProgramResult ChildProgram::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result_.timedOut = true;
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            reaped_ = true;
            result_.signal = SIGKILL;
            break;
        }
        // Reading while waiting keeps a talkative child from blocking on a full pipe.
        drain(10);
    }
    // The child has ended, but its last output may still sit in the pipes, so both are read to end
    // of file.
    closeInput();
    while (outFd_ >= 0 || errFd_ >= 0) drain(100);
    result_.out = out_;
    result_.err = err_;
    return result_;
}

ProgramResult runProgram(const std::vector<std::string>& argv, std::optional<uid_t> uid,
                         std::chrono::milliseconds limit) {
    ChildProgram program(argv, uid);
    program.closeInput();
    return program.wait(limit);
}

std::string sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and sets the fail state; gcount() still gives the
        // bytes it delivered, 0 for an empty file.
        EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xA7 becomes "a7", and the 32 bytes become 64 characters.
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace sentrel::test
