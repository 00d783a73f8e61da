#pragma once
// Programs the helper's tests start: the helper itself, its command-line client and the test
// tools. Output is captured; a program can run as another user.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sentrel::test {

struct ProgramResult {
    bool exited = false;   // ended by exit(); else by a signal (or still running at the limit)
    int exitStatus = -1;
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// A started program with pipes for standard input, output and error.
class ChildProgram {
public:
    // Starts `argv` (argv[0] is the path). With `uid`, the child drops to that user and its
    // group before it runs the program.
    explicit ChildProgram(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }
    void writeInput(const std::string& text);
    void closeInput();
    // Reads standard output until `needle` appeared at or after `from`, or the limit passed;
    // the position where it appeared.
    std::optional<std::size_t> waitForOutput(const std::string& needle, std::chrono::milliseconds limit,
                                             std::size_t from = 0);
    const std::string& outputSoFar() const { return out_; }
    void kill(int signal);
    bool running();
    // Waits for the end (killing it with SIGKILL at the limit) and collects the rest of the output.
    ProgramResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void drain(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    bool reaped_ = false;
    ProgramResult result_;
};

ProgramResult runProgram(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `condition` every 20 ms until it holds or the limit passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Hexadecimal SHA-256 of a file's content.
std::string sha256OfFile(const std::string& path);

}  // namespace sentrel::test

#include <thread>

template <typename Condition>
bool sentrel::test::eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}
