#pragma once
// The helper's local service: publishes the service socket, admits only callers that meet the
// client requirement, gives every admitted connection its identity, turns each request into
// one call of the lease engine and answers with the engine's reply, and tells the engine when
// a connection ends. Nothing here writes a log: a refusal is either a closed connection or an
// "error" text in the answer.
//
// No caller decides when the others are served: answers wait in their connection's own output
// queue, which the event thread sends as the caller takes them, so the request thread never
// waits for a socket. A connection has at most kMaxQueuedPerConnection requests taken and not
// yet answered in full; at that bound the event thread reads no more of its requests until it
// takes its answers. A connection whose oldest answer has waited kReplySendTimeout is ended,
// as any lost connection (a lease it owns is restored).
//
// Descriptors: every admitted connection holds two (its socket and a handle on the caller's
// process). The server admits at most kMaxConnections in all and kMaxConnectionsPerCaller per
// user, and never more than the descriptor limit allows once kDescriptorReserve descriptors are
// kept back for the lease work (journal, lock, network configuration) and the caller check; a
// connection over a limit is closed as soon as it is taken, before the caller check, and
// nothing else happens. A connection that owns no lease, waits for no answer and has sent no
// request for kIdleTimeout is ended as a lost one; so is a connection whose last packet was not
// a whole message when no whole message followed within kPartialFrameTimeout. The lease
// owner's connection is never ended for idleness.
//
// Requests are served in turn: callers (users) take turns, a caller's connections take turns,
// and a connection's requests and its loss report keep their order.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/lease/mac_proxy_helper_engine.h"
#include "core/transport/peer_requirement.h"
#include "core/transport/xpc/message.h"
#include "core/transport/xpc/fair_queue.h"

namespace sentrel {

class MacProxyHelperXPCServer {
public:
    static constexpr const char* kDefaultRequirementFile = "/etc/sentrel/client-requirement.json";
    // Requests of one connection taken and not yet answered in full.
    static constexpr std::size_t kMaxQueuedPerConnection = 32;
    // How long an answer may wait for its caller to take it before the connection is ended.
    static constexpr std::chrono::milliseconds kReplySendTimeout{5000};
    // Admitted connections, in all and per user (a client needs one).
    static constexpr std::size_t kMaxConnections = 512;
    static constexpr std::size_t kMaxConnectionsPerCaller = 32;
    // A connection that owns nothing, waits for nothing and sends nothing is ended after this.
    static constexpr std::chrono::milliseconds kIdleTimeout{60000};
    // A packet that is not a whole message ends its connection unless one follows within this.
    static constexpr std::chrono::milliseconds kPartialFrameTimeout{10000};
    // Descriptors never given to connections: the lease work and the caller check use them.
    static constexpr std::size_t kDescriptorReserve = 64;
    static constexpr std::size_t kDescriptorsPerConnection = 2;

    struct Options {
        std::string socketPath;           // empty: the default service socket
        std::string requirementFile;      // empty: the default client-requirement file
        std::size_t maxConnections = kMaxConnections;
        std::size_t maxConnectionsPerCaller = kMaxConnectionsPerCaller;
        std::chrono::milliseconds idleTimeout = kIdleTimeout;
        std::chrono::milliseconds partialFrameTimeout = kPartialFrameTimeout;
        std::size_t descriptorReserve = kDescriptorReserve;
    };
    // The connection limits in force, from the options and the descriptors left.
    struct ConnectionBudget {
        std::size_t total = 0;
        std::size_t perCaller = 0;
    };
    // With `softLimit` descriptors allowed and `inUse` already open: the total is what the
    // options allow and the descriptors left after the reserve carry; one caller gets at most
    // half of it.
    static ConnectionBudget connectionBudget(std::size_t softLimit, std::size_t inUse, const Options& options);

    explicit MacProxyHelperXPCServer(std::shared_ptr<MacProxyHelperService> engine);
    MacProxyHelperXPCServer(std::shared_ptr<MacProxyHelperService> engine, Options options);
    ~MacProxyHelperXPCServer();
    MacProxyHelperXPCServer(const MacProxyHelperXPCServer&) = delete;
    MacProxyHelperXPCServer& operator=(const MacProxyHelperXPCServer&) = delete;

    // Publishes the service. Throws MacProxyHelperTransportError: "mac_proxy_helper_root_required"
    // when not running as root, "mac_proxy_helper_identity_unverified" when the caller check
    // cannot be installed, "mac_proxy_helper_start_failed" when the socket cannot be published.
    void start();
    // Closes the service and every connection without reporting them (the helper itself never
    // stops its server; tests do).
    void stop();

    const std::string& socketPath() const { return socketPath_; }
    // The limits computed when the server started.
    ConnectionBudget budget() const { return budget_; }

private:
    struct Connection;

    void runEvents();
    int nextTimeoutMs();
    void accept();
    void readFrom(const std::shared_ptr<Connection>& connection);
    void receive(const std::shared_ptr<Connection>& connection, const std::string& packet, std::size_t length,
                 bool truncated);
    void connectionFailed(const std::shared_ptr<Connection>& connection);
    // Any thread: queues an answer on its connection and has the event thread send it.
    void answer(const std::shared_ptr<Connection>& connection, const xpc::Message& reply);
    // Event thread: sends what the connection's caller takes now, and watches for what it waits for.
    void flush(const std::shared_ptr<Connection>& connection);
    void flushAnswered();
    void updateInterest(const std::shared_ptr<Connection>& connection);
    void closeListener();
    // Event thread: ends every connection that is overdue, idle or stuck in a partial message,
    // and finds when the next one can become due.
    void sweep();
    void noteDeadline(std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<MacProxyHelperService> engine_;
    std::string socketPath_;
    std::string requirementFile_;
    std::shared_ptr<ExecutableDigestCache> digests_ = std::make_shared<ExecutableDigestCache>();
    Options options_;
    ConnectionBudget budget_;
    std::unique_ptr<xpc::FairQueue> requests_;
    std::thread events_;
    std::atomic<bool> stopping_{false};
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    // Events thread only: admitted connections that have not failed, by connection identifier,
    // and every watched connection by descriptor.
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::map<int, std::shared_ptr<Connection>> watched_;
    std::map<std::uint32_t, std::size_t> perCaller_;
    std::optional<std::chrono::steady_clock::time_point> nextDeadline_;
    // While the process is out of descriptors the listener is not watched until this passes.
    std::optional<std::chrono::steady_clock::time_point> listenerPausedUntil_;
    // Connections with answers queued since the event thread last looked.
    std::mutex answeredLock_;
    std::vector<std::shared_ptr<Connection>> answered_;
};

}  // namespace sentrel
