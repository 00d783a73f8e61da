#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::demo {

// A demo server (or a test's own peer) that did not come up, with the reason in its text.
class DemoServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One child program in a process group of its own, its standard output and error appended to a
// log file. It must not outlive its owner: the group is stopped when the object goes, and the
// kernel kills the program when the thread that started it ends first (a crashed or killed
// owner leaves no server holding a fixed port). Start it from a thread that lives as long as
// the object, such as the main thread.
class ServerProcess {
public:
    // Starts `arguments` (an absolute program path first) with the environment of this process
    // plus `extraEnvironment` ("NAME=value" entries, which win). Fails with DemoServerError when
    // the program cannot be run.
    ServerProcess(std::vector<std::string> arguments, std::string logPath,
                  std::vector<std::string> extraEnvironment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& program() const { return arguments_.front(); }
    const std::string& logPath() const { return logPath_; }

    // True while the program runs (an ended program is reaped here and its status kept).
    bool running();
    // "exited with status N", "killed by signal N" or "running".
    std::string exitDescription();
    // The end of the log (at most `maxBytes`), for failure messages.
    std::string logTail(std::size_t maxBytes = 2048) const;

    // Asks the whole group to end (SIGTERM), kills it after `grace`, and reaps the program.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    void reap(int status);

    std::vector<std::string> arguments_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// An address text ("127.0.0.1", "::1") and port accept a TCP connection.
bool acceptsConnections(const std::string& address, std::uint16_t port);

// Waits until `address`:`port` accepts a connection while `process` runs. Fails with
// DemoServerError naming `what`, the process's end or the time limit, and its log's end.
void waitUntilAccepting(ServerProcess& process, const std::string& what, const std::string& address,
                        std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace zorv::demo
