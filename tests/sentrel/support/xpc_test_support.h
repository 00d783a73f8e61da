#pragma once
// Test doubles for the helper's local service: a recording lease service, a raw socket client
// that sends any packet, a scriptable service that answers with any packet, and the caller
// requirement file.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/lease/mac_proxy_helper_engine.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/xpc/message.h"

namespace sentrel::xpctest {

// Records every call in arrival order; answers with a plain reply.
class FakeHelperService : public MacProxyHelperService {
public:
    struct Call {
        std::string kind;  // "handle", "mark" or "closed"
        std::string action;
        std::optional<std::string> sessionId;
        MacProxyHelperPeer peer;
    };

    MacProxyHelperReply handle(const std::string& action, const std::optional<std::string>& sessionId,
                               const MacProxyHelperPeer& peer) override;
    void markConnectionClosed(const MacProxyHelperPeer& peer) override;
    MacProxyHelperReply connectionClosed(const MacProxyHelperPeer& peer) override;

    std::vector<Call> calls() const;
    std::size_t count(const std::string& kind) const;
    // Waits (up to 20 s) until `count` calls of any kind have arrived.
    bool waitForCalls(std::size_t count) const;

    // While held, handle() blocks after recording its call.
    void holdRequests();
    void releaseRequests();
    // Text placed in the reply's status "reasonCode" (to make replies of a chosen size).
    void setReasonCode(std::string text);

private:
    void record(Call call);

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    bool held_ = false;
    std::optional<std::string> reasonCode_;
};

std::string selfExecutable();
std::string sha256OfFile(const std::string& path);

struct AllowedExecutable {
    std::string path;
    std::string sha256;
};
// Writes a caller requirement file (root-owned, mode as given).
void writeRequirementFile(const std::string& path, const std::vector<AllowedExecutable>& executables,
                          const std::optional<std::vector<unsigned>>& uids = std::nullopt, unsigned mode = 0644,
                          const std::string& identifier = "com.velmarshnetworks.pellaroApp",
                          const std::string& team = "MWQ3R8XJN5");

// Outcome of one receive on a raw socket.
struct RawPacket {
    bool closed = false;   // end of file or reset
    bool timedOut = false;
    std::string bytes;
};

// Sends arbitrary packets to a service socket and reads what comes back.
class RawServiceClient {
public:
    explicit RawServiceClient(const std::string& socketPath);
    ~RawServiceClient();
    bool connected() const { return fd_ >= 0; }
    bool sendRaw(const std::string& packet);
    bool send(const xpc::Message& message) { return sendRaw(xpc::encode(message)); }
    RawPacket receive(double seconds = 20);
    void close();
    // Hands the connection over; the client is closed afterwards.
    int takeDescriptor();

private:
    int fd_ = -1;
};

// A caller that sends "status" requests as fast as the service takes them and never reads an
// answer. It either connects by itself and connects again whenever the service ends its
// connection, or floods one connection it is given (and owns) until that ends.
class StallingClient {
public:
    explicit StallingClient(std::string socketPath);
    explicit StallingClient(int connectedFd);
    ~StallingClient();
    StallingClient(const StallingClient&) = delete;
    StallingClient& operator=(const StallingClient&) = delete;

    // Requests the service has taken so far, over all connections.
    std::size_t sent() const { return sent_.load(); }
    // Connections the service ended.
    std::size_t ended() const { return ended_.load(); }
    // True once the service has stopped taking this client's requests for a moment.
    bool heldBack() const { return heldBack_.load(); }
    void stop();

private:
    void run(int fd);
    bool flood(int fd);

    std::string path_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> ended_{0};
    std::atomic<bool> heldBack_{false};
    std::thread thread_;
};

// A request message with a data payload.
xpc::Message requestMessage(std::uint64_t id, const std::string& payload, bool wantsReply = true);

// A stand-in for the helper that the test scripts packet by packet.
class ScriptedService {
public:
    explicit ScriptedService(const std::string& socketPath);
    ~ScriptedService();
    // Takes the next connection; false when none comes in time.
    bool accept(double seconds = 20);
    // The next packet of the current connection, decoded; none on time-out or end.
    std::optional<xpc::Message> receive(double seconds = 20);
    bool sendRaw(const std::string& packet);
    bool send(const xpc::Message& message) { return sendRaw(xpc::encode(message)); }
    void closeConnection();
    int acceptedCount() const { return accepted_; }

private:
    std::string path_;
    int listener_ = -1;
    int connection_ = -1;
    int accepted_ = 0;
};

// The reply JSON of a plain "idle" answer with the given versions.
std::string replyJson(std::int64_t version = 1, std::int64_t helperVersion = 4, bool success = true,
                      const std::optional<std::string>& errorCode = std::nullopt,
                      const std::string& reasonCode = "");
// A valid reply JSON of exactly `size` bytes (padded in the status reason code).
std::string replyJsonOfSize(std::size_t size);

// Runs `body` and gives the transport error's code, or "ok" when it returns.
std::string transportCodeOf(const std::function<void()>& body);

// Runs `body` on a new thread (the client refuses the main thread).
template <typename Body>
auto onWorker(Body body) {
    return std::async(std::launch::async, std::move(body));
}

}  // namespace sentrel::xpctest
