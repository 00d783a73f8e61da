#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sentrel {
class MacProxyHelperXPCClient;
}

namespace zorv::host {

// The host's road to the proxy-lease helper: the helper's own client half
// (sentrel::MacProxyHelperXPCClient) behind calls that never block the main thread. The client
// half blocks its caller and refuses the main thread, so every request runs, in order, on one
// worker thread of this object; results come back on the main thread.
//
// The helper ties a lease to the connection that acquired it: while this object lives the
// connection stays, and when it goes away (or the host dies) the helper restores the user's
// settings and ends the lease on its own.
class ProxyLeaseClient : public QObject {
    Q_OBJECT

public:
    struct Options {
        std::string socketPath;
        // Accept only a helper running this program (it must run as root in any case).
        std::optional<std::string> helperExecutable;
    };
    // ok, or the code of the failure: the helper's errorCode, or the client half's transport
    // code ("mac_proxy_helper_unavailable", "mac_proxy_helper_timeout", ...).
    struct Result {
        bool ok = false;
        std::string code;
    };
    using Done = std::function<void(Result)>;

    explicit ProxyLeaseClient(Options options, QObject* parent = nullptr);
    // Drops the connection (the helper then restores whatever lease it still owns) and waits
    // for the request in flight, if any, to give up.
    ~ProxyLeaseClient() override;
    ProxyLeaseClient(const ProxyLeaseClient&) = delete;
    ProxyLeaseClient& operator=(const ProxyLeaseClient&) = delete;

    // Whether the helper admits this program: a "status" exchange that gets an answer.
    void checkAdmission(Done done);
    // Takes the lease for `sessionId` (the canonical upper-case UUID text); the session is
    // registered first, so that losing the connection afterwards reports it (ownerLost).
    void acquire(const std::string& sessionId, Done done);
    // Gives the lease of `sessionId` back: "restore" and then "release". A lease the helper no
    // longer records counts as given back: it drops a lease only once its settings are back.
    void giveBack(const std::string& sessionId, Done done);

    // Called on the main thread, once, when the connection that owns `sessionId`'s lease ends
    // (the helper restores and ends that lease on its own then). `reason` is the client half's
    // raw failure reason ("connection_interrupted", ...).
    void setOwnerLostHandler(
        std::function<void(std::string sessionId, std::string reason)> handler);

private:
    struct Mailbox;
    void enqueue(std::function<void(sentrel::MacProxyHelperXPCClient&)> job);
    void post(std::function<void()> callback);
    void runWorker();

    std::shared_ptr<sentrel::MacProxyHelperXPCClient> client_;
    std::shared_ptr<Mailbox> mailbox_;
    std::function<void(std::string, std::string)> ownerLost_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void(sentrel::MacProxyHelperXPCClient&)>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zorv::host
