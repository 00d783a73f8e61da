#pragma once
// The client half of the helper's protocol: sends one request to the helper's service, waits
// for the answer within a time budget, checks it, and turns every transport failure into a
// "mac_proxy_helper_" code. A host registers the session whose lease it owns and hears once,
// with a reason, when the connection that owns it breaks.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/helper_clock.h"
#include "core/transport/mac_proxy_helper_wire.h"
#include "core/transport/xpc/serial_queue.h"

namespace sentrel {

enum class MacProxyHelperFailureReason {
    unavailable,
    // Part of the protocol's vocabulary but never reported by this client: a reply that does not
    // come in time fails only its request, and the connection (the lease's owner on the helper's
    // side) stays.
    requestTimeout,
    invalidReply,
    connectionInterrupted,
    connectionInvalid,
    transportError,
    upgradeRequired,
};

std::string_view rawValue(MacProxyHelperFailureReason reason);
std::optional<MacProxyHelperFailureReason> failureReasonFromRawValue(std::string_view raw);

using MacProxyHelperFailureCallback = std::function<void(const std::string& sessionId)>;
using MacProxyHelperFailureDetailCallback =
    std::function<void(const std::string& sessionId, MacProxyHelperFailureReason reason)>;

class MacProxyHelperFailureObserving {
public:
    virtual ~MacProxyHelperFailureObserving() = default;
    virtual void observeOwner(const std::string& sessionId, MacProxyHelperFailureCallback onFailure) = 0;
    // An observer that cannot tell reasons apart hears every failure as the helper being
    // unavailable.
    virtual void observeOwner(const std::string& sessionId, MacProxyHelperFailureDetailCallback onFailureDetail) {
        observeOwner(sessionId, MacProxyHelperFailureCallback([onFailureDetail](const std::string& session) {
                         onFailureDetail(session, MacProxyHelperFailureReason::unavailable);
                     }));
    }
    virtual void clearOwner(const std::string& sessionId) = 0;
};

// The one registered owner session and the connection period it is bound to. Not locked on
// its own: the client touches it only under its state lock.
class MacProxyHelperFailureObservation {
public:
    void observe(const std::string& sessionId, const std::optional<std::string>& generation,
                 MacProxyHelperFailureDetailCallback callback);
    void connected(const std::string& generation);
    // The one-shot report for a registration bound to exactly this generation (emptied), or an
    // empty function.
    std::function<void()> failed(const std::string& generation, MacProxyHelperFailureReason reason);
    void clear(const std::optional<std::string>& sessionId);

    const std::optional<std::string>& sessionId() const { return sessionId_; }
    const std::optional<std::string>& generation() const { return generation_; }

private:
    std::optional<std::string> sessionId_;
    std::optional<std::string> generation_;
    MacProxyHelperFailureDetailCallback callback_;
};

class MacProxyHelperXPCClient : public MacProxyHelperFailureObserving {
public:
    struct Options {
        std::string socketPath;                         // empty: the default service socket
        // The helper's identity: the service must be run by root and, when given, by this
        // program (and with this SHA-256 digest, lower-case hexadecimal).
        std::optional<std::string> helperExecutable;
        std::optional<std::string> helperSha256;
        NowFunction now = systemUptime;
    };
    static constexpr double kDefaultTimeout = 5.0;
    static constexpr double kMaxTimeout = 30.0;

    MacProxyHelperXPCClient();
    explicit MacProxyHelperXPCClient(Options options);
    ~MacProxyHelperXPCClient() override;
    MacProxyHelperXPCClient(const MacProxyHelperXPCClient&) = delete;
    MacProxyHelperXPCClient& operator=(const MacProxyHelperXPCClient&) = delete;

    // The process-wide client (default options); lives as long as the process.
    static MacProxyHelperXPCClient& shared();

    // Blocks until the helper's reply is known; never on the process's main thread. A reply is
    // returned whatever it says; failures are MacProxyHelperTransportError.
    MacProxyHelperReply request(const std::string& action, const std::optional<std::string>& sessionId,
                                double timeout = kDefaultTimeout);

    void observeOwner(const std::string& sessionId, MacProxyHelperFailureCallback onFailure) override;
    void observeOwner(const std::string& sessionId, MacProxyHelperFailureDetailCallback onFailureDetail) override;
    void clearOwner(const std::string& sessionId) override;
    // Drops the connection and the registration; no callback runs.
    void invalidate();

private:
    struct Connection;
    struct PendingReply;

    std::pair<std::shared_ptr<Connection>, std::string> connected();
    void invalidate(const std::string& generation, MacProxyHelperFailureReason reason);
    void cancel(const std::shared_ptr<Connection>& connection);
    void watch(const std::shared_ptr<Connection>& connection);
    void runEvents();
    void handlePacket(const std::shared_ptr<Connection>& connection, const std::string& packet, std::size_t length,
                      bool truncated);
    void connectionEnded(const std::shared_ptr<Connection>& connection, MacProxyHelperFailureReason reason);
    bool helperIdentityVerified(int fd) const;

    Options options_;
    std::mutex stateLock_;
    xpc::Semaphore requestGate_{1};
    std::shared_ptr<Connection> connection_;
    std::string generation_;
    MacProxyHelperFailureObservation failureObservation_;

    // The events thread: reads every connection, runs reply handling and connection events.
    std::mutex watchLock_;
    std::vector<std::shared_ptr<Connection>> watched_;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread events_;
};

}  // namespace sentrel
