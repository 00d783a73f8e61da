/*
 * Connects curl's multi handle to the Qt event loop. Curl says through two callbacks which sockets
 * and which deadline to watch; notifiers and a timer bring those events back through
 * onSocketReady, which lets curl work and then hands out results in dispatch. Running transfers
 * are owned by active_, keyed by their easy handle, until they finish or are aborted. Ending one
 * keeps a fixed order: settle the result, detach from curl, then wake the waiters, because a
 * resumed waiter may start requests, close the driver or drop its last owner.
 */
#include "platform/http/curl_multi_driver.h"

#include <chrono>
#include <vector>

namespace zorv::http::detail {

// The clock is read from options_, as the parameter has been moved from; options_ must stay
// declared before clock_.
CurlMultiDriver::CurlMultiDriver(HttpClientOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : async::Clock::system()),
      systemClock_(async::Clock::system()) {}

CurlMultiDriver::~CurlMultiDriver() {
    shutdown();
}

bool CurlMultiDriver::openMulti() {
    if (multi_) return true;
    // libcurl itself is opened here, by the first request of the process.
    curl_ = curlLibrary();
    if (!curl_) return false;
    multi_ = curl_->multi_init();
    if (!multi_) return false;
    curl_->multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::socketCallback);
    // Curl keeps this raw pointer, which stays valid because shutdown, run by the destructor at
    // the latest, destroys the multi handle first.
    curl_->multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_->multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::timerCallback);
    curl_->multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
}

std::shared_ptr<CurlTransfer> CurlMultiDriver::start(const HttpRequest& request,
                                                     CurlTransfer::Mode mode) {
    TransferLimits limits;
    // The request's own limit wins over the client's: 5 s on the request beats 30 s in the
    // options.
    limits.connect = request.connectTimeout.value_or(options_.connectTimeout);
    limits.total = request.totalTimeout ? request.totalTimeout : options_.totalTimeout;
    limits.idle = request.idleTimeout ? request.idleTimeout : options_.idleTimeout;
    limits.maxBodyBytes = request.maxBodyBytes.value_or(options_.maxBodyBytes);
    auto transfer = std::make_shared<CurlTransfer>(mode, limits, clock_);

    auto failAtOnce = [&](HttpErrorKind kind) {
        transfer->fail(kind);
        transfer->releaseHandle();
        transfer->wakeWaiters();  // nobody waits yet: this only settles the futures
        return transfer;
    };
    // This check must come before openMulti, which would otherwise create a new multi handle after
    // shutdown had cleaned up the old one.
    if (closed_) return failAtOnce(HttpErrorKind::ClientClosed);
    if (!openMulti()) return failAtOnce(HttpErrorKind::Unknown);
    if (request.cancelToken && request.cancelToken->isCancelled())
        return failAtOnce(HttpErrorKind::Cancelled);
    try {
        transfer->prepare(request, options_);
    } catch (const HttpError& e) {
        return failAtOnce(e.kind());
    }
    // Adding the handle does no network work yet. Curl asks for a timer instead, so the transfer
    // moves on from the event loop after start has returned.
    if (curl_->multi_add_handle(multi_, transfer->handle()) != CURLM_OK)
        return failAtOnce(HttpErrorKind::Unknown);
    // This share keeps the transfer alive while curl uses its handle, even if the caller drops its
    // own.
    active_.emplace(transfer->handle(), transfer);

    // The limits and the cancel watch are held by the transfer, so strong pointers here could make
    // it own itself or keep the driver alive.
    std::weak_ptr<CurlMultiDriver> weakDriver = weak_from_this();
    std::weak_ptr<CurlTransfer> weakTransfer = transfer;
    auto abortLater = [weakDriver, weakTransfer](HttpErrorKind kind) {
        auto driver = weakDriver.lock();
        auto t = weakTransfer.lock();
        if (driver && t) driver->abort(std::move(t), kind);
    };
    transfer->armLimits(abortLater);
    if (request.cancelToken) {
        auto token = *request.cancelToken;
        transfer->watchCancel(token, [abortLater]() { abortLater(HttpErrorKind::Cancelled); });
    }
    return transfer;
}

void CurlMultiDriver::abort(std::shared_ptr<CurlTransfer> transfer, HttpErrorKind kind) {
    // Several causes may race to end a transfer, such as a time limit and a cancel; the first one
    // decides the error and later ones stop here.
    if (transfer->finished()) return;
    transfer->fail(kind);  // reads the connection facts while the handle still exists
    detach(transfer);
    transfer->wakeWaiters();
}

void CurlMultiDriver::shutdown() {
    // Set before waiters are woken, so a request started by one of them fails with ClientClosed.
    closed_ = true;
    // Abort erases from active_, so the loop needs its own list. A waiter may also call shutdown
    // again; this outer run then finds the transfers finished and the multi handle gone.
    std::vector<std::shared_ptr<CurlTransfer>> running;
    running.reserve(active_.size());
    for (const auto& [easy, transfer] : active_) running.push_back(transfer);
    // Resumed waiters may call back into the client (and find it closed).
    for (auto& transfer : running) abort(transfer, HttpErrorKind::Cancelled);
    if (multi_) {
        // Runs after the aborts because curl wants the easy handles removed first. It calls
        // socketCallback, so sockets_ must still be intact here.
        curl_->multi_cleanup(multi_);  // closes the kept connections; reports their sockets removed
        multi_ = nullptr;
    }
    for (auto& [fd, w] : sockets_) {
        delete w.read;
        delete w.write;
    }
    sockets_.clear();
    // The timer's callback holds a plain driver pointer and must not fire after the driver is
    // gone. Cancelling last also covers a timer requested during the clean-up.
    curlTimer_.cancel();
}

int CurlMultiDriver::socketCallback(CURL* /*easy*/, curl_socket_t fd, int what, void* self,
                                    void* /*socketData*/) {
    auto* driver = static_cast<CurlMultiDriver*>(self);
    if (what == CURL_POLL_REMOVE) {
        driver->unwatch(fd);
    } else {
        driver->watch(fd, what);
    }
    return 0;
}

int CurlMultiDriver::timerCallback(CURLM* /*multi*/, long timeoutMs, void* self) {
    auto* driver = static_cast<CurlMultiDriver*>(self);
    // A negative time is curl's way of saying that it needs no timer now.
    if (timeoutMs < 0) {
        driver->curlTimer_.cancel();
        return 0;
    }
    // curl must not be called back from inside this callback: the timer always goes through
    // the event loop, also for a zero delay.
    driver->curlTimer_ = driver->systemClock_->singleShot(
        std::chrono::milliseconds(timeoutMs),
        [driver]() { driver->onSocketReady(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
}

// Curl passes the full set of wanted directions, not a change. After CURL_POLL_INOUT followed by
// CURL_POLL_IN both notifiers exist, with the write one disabled and kept for reuse.
void CurlMultiDriver::watch(curl_socket_t fd, int what) {
    Watch& w = sockets_[fd];
    const bool wantRead = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    const bool wantWrite = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    auto make = [this, fd](QSocketNotifier::Type type, int events) {
        auto* notifier = new QSocketNotifier(fd, type, &notifierOwner_);
        QObject::connect(notifier, &QSocketNotifier::activated, &notifierOwner_,
                         [this, fd, events]() { onSocketReady(fd, events); });
        return notifier;
    };
    if (wantRead && !w.read) w.read = make(QSocketNotifier::Read, CURL_CSELECT_IN);
    if (wantWrite && !w.write) w.write = make(QSocketNotifier::Write, CURL_CSELECT_OUT);
    if (w.read) w.read->setEnabled(wantRead);
    // A writable socket would keep firing an enabled write notifier and spin the event loop, so it
    // is on just while curl wants to write.
    if (w.write) w.write->setEnabled(wantWrite);
}

void CurlMultiDriver::unwatch(curl_socket_t fd) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) return;
    // Qt allows deleting a notifier from inside its own activated() signal.
    delete it->second.read;
    delete it->second.write;
    sockets_.erase(it);
}

// Serves socket events and curl's timer alike; the timer passes CURL_SOCKET_TIMEOUT with no event
// bits.
void CurlMultiDriver::onSocketReady(curl_socket_t fd, int events) {
    if (!multi_) return;
    // A resumed waiter may destroy the client that owns this driver.
    auto self = shared_from_this();
    int running = 0;
    // The running count is not used: finished transfers are read from curl's message queue in
    // dispatch.
    curl_->multi_socket_action(multi_, fd, events, &running);
    dispatch();
}

// The caller must hold its own share, not pass the one stored in active_, since the erase below
// destroys that one. A transfer whose handle is already released is left alone.
void CurlMultiDriver::detach(const std::shared_ptr<CurlTransfer>& transfer) {
    CURL* easy = transfer->handle();
    if (!easy) return;
    // The easy handle must leave the multi handle before releaseHandle gives it up.
    if (multi_) curl_->multi_remove_handle(multi_, easy);
    active_.erase(easy);
    transfer->releaseHandle();
}

// Works in two phases: first collect finished transfers and those with news for their waiters,
// then wake them. Waking inside the loops would let a waiter change active_ during the iteration.
void CurlMultiDriver::dispatch() {
    std::vector<std::shared_ptr<CurlTransfer>> ready;
    int left = 0;
    while (multi_) {
        CURLMsg* message = curl_->multi_info_read(multi_, &left);
        if (!message) break;
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active_.find(message->easy_handle);
        if (it == active_.end()) continue;
        auto transfer = it->second;
        // The result is read before detach, because removing the easy handle invalidates the
        // message curl returned.
        transfer->finishFromCurl(message->data.result);
        detach(transfer);
        ready.push_back(std::move(transfer));
    }
    // Picks up transfers that are still running but have something to report. Finished ones have
    // left active_ by now, so none is listed twice.
    for (const auto& [easy, transfer] : active_) {
        if (transfer->wakePending()) ready.push_back(transfer);
    }
    // From here on only the local list is used: a resumed coroutine may close this driver.
    for (auto& transfer : ready) transfer->wakeWaiters();
}

}  // namespace zorv::http::detail
