#pragma once
// Callers that crowd the helper's service: one process opening many connections and pipelining
// large requests on them without reading an answer, and a second caller (optionally of another
// user) that asks for the status on a connection of its own and times the answer.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sentrel::test {

class ConnectionFlood {
public:
    // Opens up to `count` connections to the service (those the service refuses are counted
    // as refused once it has closed them).
    ConnectionFlood(const std::string& socketPath, std::size_t count);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    std::size_t attempted() const { return attempted_; }
    // Connections the service has not ended (as far as this side can tell now).
    std::size_t open();
    // Sends "status" requests padded to about `payloadBytes` on every open connection, as fast
    // as the service takes them, reading nothing, until the object goes away.
    void startPipelining(std::size_t payloadBytes);
    std::size_t sent() const { return sent_.load(); }

private:
    void pipeline(std::string packet);

    std::size_t attempted_ = 0;
    std::mutex lock_;
    std::vector<int> fds_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

struct TimedStatus {
    bool answered = false;
    double seconds = 0;
    std::string state;
};

// A "status" request on a fresh connection from a forked process (running as `uid` when
// given), timed from the connect to the answer; unanswered after `limitSeconds`.
TimedStatus timedStatus(const std::string& socketPath, std::optional<uid_t> uid, double limitSeconds);

// Descriptors the process holds open, and a field of its /proc status in KiB ("VmRSS",
// "VmHWM"); -1 when it cannot be read.
long openDescriptors(pid_t pid);
long memoryKiB(pid_t pid, const std::string& field);

}  // namespace sentrel::test
