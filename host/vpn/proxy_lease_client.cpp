#include "host/vpn/proxy_lease_client.h"

#include <QMetaObject>
#include <chrono>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/mac_proxy_helper_xpc_client.h"

namespace zorv::host {

namespace {

using sentrel::MacProxyHelperReply;
using sentrel::MacProxyHelperXPCClient;

// Seconds each exchange may take. An acquisition waits for the helper's listener check and an
// apply of up to 5 s; a restoration has up to 5 s of its own.
constexpr double kStatusLimit = 5.0;
constexpr double kAcquireLimit = 15.0;
constexpr double kRestoreLimit = 8.0;
constexpr double kReleaseLimit = 5.0;
// A lease whose owner connection was just lost is the helper's until it has handled the loss;
// a new connection asks again a few times meanwhile.
constexpr int kOwnerBusyTries = 4;
constexpr auto kOwnerBusyPause = std::chrono::milliseconds(300);

// One exchange: the reply (whatever it says), or the transport failure's code.
struct Exchange {
    std::optional<MacProxyHelperReply> reply;
    std::string transportCode;
};

Exchange exchange(MacProxyHelperXPCClient& client, const std::string& action,
                  const std::optional<std::string>& sessionId, double limit) {
    try {
        return Exchange{client.request(action, sessionId, limit), {}};
    } catch (const sentrel::MacProxyHelperTransportError& failure) {
        return Exchange{std::nullopt, failure.code()};
    } catch (const std::exception&) {
        return Exchange{std::nullopt, std::string(sentrel::codes::kHelperUnavailable)};
    }
}

ProxyLeaseClient::Result failure(const Exchange& done, std::string_view fallback) {
    if (!done.reply) return {false, done.transportCode};
    return {false, done.reply->errorCode.value_or(std::string(fallback))};
}

// The helper no longer records a lease of this session: nothing of it is left to give back.
bool notRecorded(const Exchange& done, const std::string& sessionId) {
    return done.reply && !done.reply->success &&
           done.reply->errorCode == sentrel::codes::kSessionMismatch &&
           done.reply->status.sessionId != sessionId;
}

}  // namespace

// Hands results to the main thread. The worker and the client half's own threads post here;
// the owner closes it before it goes away, so nothing reaches a dead object.
struct ProxyLeaseClient::Mailbox {
    std::mutex lock;
    QObject* target = nullptr;

    void post(std::function<void()> callback) {
        std::lock_guard<std::mutex> guard(lock);
        if (target == nullptr) return;
        QMetaObject::invokeMethod(target, std::move(callback), Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard<std::mutex> guard(lock);
        target = nullptr;
    }
};

ProxyLeaseClient::ProxyLeaseClient(Options options, QObject* parent)
    : QObject(parent), mailbox_(std::make_shared<Mailbox>()) {
    MacProxyHelperXPCClient::Options clientOptions;
    clientOptions.socketPath = options.socketPath;
    clientOptions.helperExecutable = options.helperExecutable;
    client_ = std::make_shared<MacProxyHelperXPCClient>(std::move(clientOptions));
    mailbox_->target = this;
    worker_ = std::thread([this] { runWorker(); });
}

ProxyLeaseClient::~ProxyLeaseClient() {
    mailbox_->close();
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    // Ends the exchange in flight at once and tells the helper that this owner is gone.
    client_->invalidate();
    if (worker_.joinable()) worker_.join();
    client_.reset();
}

void ProxyLeaseClient::setOwnerLostHandler(
    std::function<void(std::string sessionId, std::string reason)> handler) {
    ownerLost_ = std::move(handler);
}

void ProxyLeaseClient::post(std::function<void()> callback) {
    mailbox_->post(std::move(callback));
}

void ProxyLeaseClient::enqueue(std::function<void(MacProxyHelperXPCClient&)> job) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ProxyLeaseClient::runWorker() {
    while (true) {
        std::function<void(MacProxyHelperXPCClient&)> job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(*client_);
    }
}

void ProxyLeaseClient::checkAdmission(Done done) {
    enqueue([this, done = std::move(done)](MacProxyHelperXPCClient& client) {
        const Exchange status = exchange(client, "status", std::nullopt, kStatusLimit);
        const Result result = status.reply ? Result{true, {}} : failure(status, {});
        post([done, result] { done(result); });
    });
}

void ProxyLeaseClient::acquire(const std::string& sessionId, Done done) {
    std::weak_ptr<Mailbox> mailbox = mailbox_;
    enqueue([this, sessionId, mailbox, done = std::move(done)](MacProxyHelperXPCClient& client) {
        client.observeOwner(sessionId,
                            sentrel::MacProxyHelperFailureDetailCallback(
                                [this, mailbox](const std::string& session,
                                                sentrel::MacProxyHelperFailureReason reason) {
                                    const auto box = mailbox.lock();
                                    if (!box) return;
                                    std::string raw(sentrel::rawValue(reason));
                                    box->post([this, session, raw] {
                                        if (ownerLost_) ownerLost_(session, raw);
                                    });
                                }));
        const Exchange acquired = exchange(client, "acquire", sessionId, kAcquireLimit);
        const Result result = acquired.reply && acquired.reply->success
                                  ? Result{true, {}}
                                  : failure(acquired, sentrel::codes::kApplyFailed);
        post([done, result] { done(result); });
    });
}

void ProxyLeaseClient::giveBack(const std::string& sessionId, Done done) {
    enqueue([this, sessionId, done = std::move(done)](MacProxyHelperXPCClient& client) {
        const auto finish = [&](Result result) {
            if (result.ok) client.clearOwner(sessionId);
            post([done, result] { done(result); });
        };
        Exchange restored;
        for (int attempt = 1;; ++attempt) {
            restored = exchange(client, "restore", sessionId, kRestoreLimit);
            if (notRecorded(restored, sessionId)) return finish({true, {}});
            const bool busy = restored.reply && !restored.reply->success &&
                              restored.reply->errorCode == sentrel::codes::kOwnerBusy;
            if (!busy || attempt == kOwnerBusyTries) break;
            std::this_thread::sleep_for(kOwnerBusyPause);
        }
        if (!restored.reply || !restored.reply->success)
            return finish(failure(restored, sentrel::codes::kRestoreFailed));
        const Exchange released = exchange(client, "release", sessionId, kReleaseLimit);
        if ((released.reply && released.reply->success) || notRecorded(released, sessionId))
            return finish({true, {}});
        finish(failure(released, sentrel::codes::kCleanupPending));
    });
}

}  // namespace zorv::host
